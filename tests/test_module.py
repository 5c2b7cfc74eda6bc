"""The module surface: entry, registrations, adapters and exception mapping."""

import glob
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import c_tarnbok_core as c


def test_docstring():
    assert c.__doc__ == "Tarnbok core module with multiple ML algorithms"


def test_exported_enumeration_members():
    assert c.LU is c.LinearDecompositionMode.LU
    assert [int(c.LU), int(c.QR), int(c.SVD)] == [0, 1, 2]


def test_class_tree():
    assert issubclass(c.RegressionBase, c.EstimatorBase)
    assert issubclass(c.ClassificationBase, c.EstimatorBase)
    assert issubclass(c.UnsupervisedEstimatorBase, c.EstimatorBase)
    assert isinstance(c.LinearRegression(), c.RegressionBase)


@pytest.mark.parametrize("base", ["EstimatorBase", "RegressionBase", "ClassificationBase",
                                  "UnsupervisedEstimatorBase"])
def test_abstract_bases_cannot_be_instantiated(base):
    with pytest.raises(TypeError):
        getattr(c, base)()


def test_methods_are_positional_only():
    X, y = np.array([[1.0], [2.0], [3.0]]), np.array([2.0, 4.0, 6.0])
    with pytest.raises(TypeError):
        c.LinearRegression().fit(X=X, y=y)
    assert c.LinearRegression(mode=c.SVD) is not None


def test_enum_argument_type_is_checked():
    with pytest.raises(TypeError):
        c.LinearRegression(1)


def test_import_under_another_interpreter_reports_version_mismatch(tmp_path):
    """The built module, loaded by an interpreter of another minor version
    (3.10, or 3.9 when the build is for 3.10), refuses to initialise."""
    compiled_for = "%d.%d" % sys.version_info[:2]
    other = "3.9" if compiled_for == "3.10" else "3.10"
    interpreters = sorted(glob.glob(f"/root/.pyenv/versions/{other}.*/bin/python{other}"))
    if not interpreters:
        pytest.skip(f"no CPython {other} on this machine")
    # The plain ".so" suffix is importable by every CPython version.
    shutil.copy(c.__file__, tmp_path / "c_tarnbok_core.so")
    result = subprocess.run([interpreters[-1], "-c", "import c_tarnbok_core"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    version = subprocess.run([interpreters[-1], "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True).stdout.strip()
    expected = ("ImportError: Python version mismatch: module was compiled for Python "
                f"{compiled_for}, but the interpreter version is incompatible: {version}.")
    if sys.version_info[:2] > (3, 10):
        # A build for a newer CPython may name functions an older one lacks:
        # the dynamic loader then refuses it before the version check runs.
        assert expected in result.stderr or "undefined symbol" in result.stderr
    else:
        assert expected in result.stderr


# --- array adapters -------------------------------------------------------

@pytest.fixture
def regression_problem():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 4))
    y = X @ np.array([1.0, -2.0, 0.5, 3.0]) + 1.5 + 0.01 * rng.normal(size=30)
    return X, y


def fitted(X, y):
    model = c.LinearRegression(c.QR)
    model.fit(X, y)
    return model.get_weights() + [model.get_bias()]


@pytest.mark.parametrize("convert", [
    np.ascontiguousarray,
    np.asfortranarray,
    lambda X: X.tolist(),
    lambda X: np.repeat(X, 2, axis=1)[:, ::2],            # strided view
    lambda X: np.flipud(np.ascontiguousarray(np.flipud(X))),  # negative row stride
    lambda X: np.flipud(np.asfortranarray(np.flipud(X))),     # Fortran, negative row stride
], ids=["C", "F", "list", "strided", "reversed", "fortran-reversed"])
def test_layouts_give_the_same_model(regression_problem, convert):
    X, y = regression_problem
    np.testing.assert_array_equal(fitted(convert(X), y), fitted(X, y))


def test_integer_features_are_converted():
    X = np.array([[1], [2], [3], [4]], dtype=np.int32)
    model = c.LinearRegression(c.QR)
    model.fit(X, np.array([3, 5, 7, 9]))
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], [2.0, 1.0], atol=1e-12)
    assert model.predict(X).dtype == np.float64


def test_column_targets_and_extra_elements(regression_problem):
    X, y = regression_problem
    assert fitted(X, y.reshape(-1, 1)) == fitted(X, y)
    assert fitted(X, np.concatenate([y, [1e9, -1e9]])) == fitted(X, y)


def test_short_targets_are_rejected(regression_problem):
    X, y = regression_problem
    with pytest.raises(ValueError, match="y has 29 elements but X has 30 rows"):
        c.LinearRegression().fit(X, y[:-1])


@pytest.mark.parametrize("method,X,message", [
    ("fit", np.ones(3), "fit: X must be a 2-dimensional array"),
    ("fit", np.ones((2, 2, 2)), "fit: X must be a 2-dimensional array"),
    ("fit", 5.0, "fit: X must be a 2-dimensional array"),
    ("predict", np.ones(3), "predict: X must be a 2-dimensional array"),
    ("predict", np.ones((1, 1, 1)), "predict: X must be a 2-dimensional array"),
])
def test_wrong_dimensions(method, X, message):
    model = c.LinearRegression()
    args = (X, np.ones(3)) if method == "fit" else (X,)
    with pytest.raises(RuntimeError) as info:
        getattr(model, method)(*args)
    assert str(info.value) == message


def test_unconvertible_argument_is_a_type_error():
    with pytest.raises(TypeError):
        c.LinearRegression().fit("not an array", [1.0])
