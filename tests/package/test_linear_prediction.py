"""predict of the linear regressors (LinearRegression, Ridge, Lasso,
ElasticNet): native on dense X, NumPy's X @ coef_.T + intercept_ in value,
dtype and shape; and the fits' check of X's finiteness in their native pass,
which must raise scikit-learn's errors."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import linear_model as sk

import tarnbok
from tarnbok import _native
from tarnbok import linear_model as tb

REGRESSORS = [
    ("LinearRegression", {}),
    ("Ridge", {"alpha": 0.5}),
    ("Lasso", {"alpha": 0.05}),
    ("ElasticNet", {"alpha": 0.05, "l1_ratio": 0.5}),
]


def misaligned(X):
    """X's values at an address that is not a multiple of 8."""
    buffer = np.zeros(X.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(buffer.data, dtype=X.dtype, count=X.size, offset=1).reshape(X.shape)
    view[...] = X
    return view


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "rows strided": lambda X: np.repeat(X, 2, axis=0)[::2],
    "columns strided": lambda X: np.repeat(X, 3, axis=1)[:, ::3],
    "reversed": lambda X: X[::-1, ::-1].copy()[::-1, ::-1],
    "float32": lambda X: X.astype(np.float32),
    "float32 F": lambda X: np.asfortranarray(X, dtype=np.float32),
    "misaligned": misaligned,
    "int64": lambda X: np.round(X * 100).astype(np.int64),
    "big-endian": lambda X: X.astype(">f8"),
    "list": lambda X: X.tolist(),
}


@pytest.fixture
def native_calls(monkeypatch):
    """The X of every native prediction made while the test runs."""
    calls = []
    predict = _native.linear_scores

    def recorded(X, *args):
        calls.append(X)
        return predict(X, *args)

    monkeypatch.setattr(_native, "linear_scores", recorded)
    return calls


@pytest.fixture(scope="module")
def fitted(diabetes):
    X, y = diabetes
    Y = np.column_stack([y, -0.5 * y + 3.0, np.sqrt(np.abs(y))])
    models = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, params in REGRESSORS:
            for targets in (1, 3):
                models[name, targets] = getattr(tb, name)(**params).fit(X, y if targets == 1 else Y)
    return models


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("targets", [1, 3])
@pytest.mark.parametrize("name", [name for name, _ in REGRESSORS])
def test_prediction_is_numpys_product_for_every_layout(diabetes, fitted, native_calls, name, targets, layout):
    model = fitted[name, targets]
    X = LAYOUTS[layout](diabetes[0][:101])
    expected = np.asarray(X) @ model.coef_.T + model.intercept_
    predicted = model.predict(X)
    assert len(native_calls) == 1
    if layout not in ("int64", "big-endian", "list"):
        # Read in place, not converted.
        assert native_calls[0] is X
    assert predicted.shape == expected.shape
    assert predicted.dtype == expected.dtype
    # Summed in float64 where NumPy sums float32 data in float32.
    rtol = 1e-6 if expected.dtype == np.float32 else 1e-12
    np.testing.assert_allclose(predicted, expected, rtol=rtol, atol=rtol * np.abs(expected).max())


@pytest.mark.parametrize("name, params", REGRESSORS)
def test_prediction_of_a_float32_fit_keeps_float32(diabetes, name, params):
    X, y = diabetes
    X32 = X.astype(np.float32)
    ours = getattr(tb, name)(**params).fit(X32, y)
    theirs = getattr(sk, name)(**params).fit(X32, y)
    assert ours.predict(X32).dtype == theirs.predict(X32).dtype == np.float32
    assert ours.predict(X).dtype == theirs.predict(X).dtype == np.float64
    np.testing.assert_allclose(ours.predict(X32), theirs.predict(X32), rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("name, params", REGRESSORS)
def test_prediction_is_identical_at_every_thread_count(name, params):
    rng = np.random.RandomState(0)
    X = rng.randn(40000, 13) * np.logspace(0, 2, 13) + 3.0
    model = getattr(tb, name)(**params).fit(X[:2000], X[:2000] @ rng.randn(13) + rng.randn(2000))
    answers = []
    for threads in (1, 3):
        with tarnbok.thread_limit(threads):
            answers.append(model.predict(X))
    np.testing.assert_array_equal(answers[0], answers[1])


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("name, params", REGRESSORS)
def test_non_finite_x_in_predict_raises_scikit_learns_error(diabetes, name, params, value):
    X, y = diabetes
    ours = getattr(tb, name)(**params).fit(X, y)
    theirs = getattr(sk, name)(**params).fit(X, y)
    query = X.copy()
    query[-1, 4] = value
    with pytest.raises(ValueError) as expected:
        theirs.predict(query)
    with pytest.raises(ValueError) as raised:
        ours.predict(query)
    assert raised.value.args[0] == expected.value.args[0]


@pytest.mark.parametrize("name, params", REGRESSORS)
def test_sparse_x_and_replaced_attributes_are_predicted_as_scikit_learn_does(diabetes, native_calls, name, params):
    X, y = diabetes
    model = getattr(tb, name)(**params).fit(X, y)
    np.testing.assert_allclose(model.predict(sp.csr_matrix(X)), X @ model.coef_ + model.intercept_, rtol=1e-12)
    assert not native_calls
    # A model whose attributes were set by hand (here integers) is NumPy's to
    # evaluate, in NumPy's dtype.
    model.coef_ = np.arange(X.shape[1])
    model.intercept_ = 2
    np.testing.assert_array_equal(model.predict(X), X @ np.arange(X.shape[1]) + 2)
    assert not native_calls


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("where", ["X", "y", "X and y", "X inf"])
@pytest.mark.parametrize("name, params", REGRESSORS + [("Ridge", {"solver": "svd"})])
def test_non_finite_training_data_raise_scikit_learns_error(diabetes, name, params, where, weighted):
    # X's finiteness is checked in the native pass, after y's: the error
    # must still be scikit-learn's, about X first.
    X, y = diabetes[0].copy(), diabetes[1].copy()
    if where.startswith("X"):
        X[7, 3] = np.inf if where == "X inf" else np.nan
    if "y" in where:
        y[11] = np.nan
    weights = np.linspace(0.5, 2.0, len(y)) if weighted else None
    with pytest.raises(ValueError) as expected:
        getattr(sk, name)(**params).fit(X, y, sample_weight=weights)
    with pytest.raises(ValueError) as raised:
        getattr(tb, name)(**params).fit(X, y, sample_weight=weights)
    assert raised.value.args[0] == expected.value.args[0]
