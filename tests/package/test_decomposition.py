import logging
import re
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import sklearn
from sklearn import decomposition as sk
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import tarnbok
from tarnbok import decomposition as tb
from tarnbok._base import native_threads


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "every other row and column": lambda X: np.repeat(np.repeat(X, 2, axis=0), 2, axis=1)[::2, ::2],
}


def distinct_components(explained_variance):
    """Components whose eigenvalue is apart from its neighbours': the others
    are any basis of their eigenspace."""
    d = len(explained_variance)
    distinct = np.ones(d, dtype=bool)
    if d > 1:
        close = np.abs(np.diff(explained_variance)) <= 1e-6 * explained_variance[0]
        distinct[:-1] &= ~close
        distinct[1:] &= ~close
    return distinct


@pytest.fixture(scope="module")
def tall():
    rng = np.random.default_rng(0)
    return rng.normal(size=(3000, 40)) @ rng.normal(size=(40, 40)) + 5.0


@pytest.fixture(scope="module")
def wide():
    rng = np.random.default_rng(1)
    return rng.normal(size=(60, 300)) @ rng.normal(size=(300, 300)) - 2.0


@pytest.fixture
def data(request, iris, digits, tall, wide):
    return {"iris": iris[0], "digits": digits[0], "tall": tall, "wide": wide}[request.param]


def assert_same_model(ours, theirs, X, rtol=1e-9):
    """ours is theirs: attributes, signs of the components, projections and
    likelihoods, where they are defined by the data."""
    assert ours.fallback_reason_ is None
    assert ours._fit_svd_solver == theirs._fit_svd_solver
    assert ours.n_components_ == theirs.n_components_
    largest = theirs.explained_variance_[0] if theirs.n_components_ else 1.0
    for name in ["mean_", "explained_variance_", "explained_variance_ratio_"]:
        np.testing.assert_allclose(getattr(ours, name), getattr(theirs, name), rtol=rtol, atol=1e-12 * largest, err_msg=name)
    # The square root magnifies the rounding left in a direction without
    # variance: compare the squares.
    np.testing.assert_allclose(ours.singular_values_**2, theirs.singular_values_**2, rtol=rtol, atol=1e-12 * largest * len(X))
    assert ours.noise_variance_ == pytest.approx(theirs.noise_variance_, rel=1e-8, abs=1e-12 * largest)
    # Same signs (scikit-learn's convention), not merely the same axes; only
    # for directions with variance that no other component shares.
    defined = distinct_components(theirs.explained_variance_) & (theirs.explained_variance_ > 1e-9 * largest)
    np.testing.assert_allclose(ours.components_[defined], theirs.components_[defined], atol=1e-8)
    projected = ours.transform(X)
    scale = np.abs(theirs.transform(X)).max() if theirs.n_components_ else 1.0
    np.testing.assert_allclose(projected[:, defined], theirs.transform(X)[:, defined], atol=1e-9 * scale)
    np.testing.assert_allclose(ours.fit_transform(X)[:, defined], theirs.fit_transform(X)[:, defined], atol=1e-9 * scale)
    assert ours.fallback_reason_ is None
    # Without noise variance the probabilistic model is singular: its
    # likelihood would only measure the rounding of vanishing eigenvalues.
    if theirs.noise_variance_ > 1e-6 * largest:
        np.testing.assert_allclose(ours.get_covariance(), theirs.get_covariance(), rtol=1e-8, atol=1e-10 * largest)
        assert ours.score(X) == pytest.approx(theirs.score(X), rel=1e-8)


SOLVERS = ["full", "covariance_eigh", "arpack", "randomized", "auto"]


@pytest.mark.parametrize("data", ["iris", "digits", "tall", "wide"], indirect=True)
@pytest.mark.parametrize("svd_solver", SOLVERS)
@pytest.mark.parametrize("n_components", [1, 3, None, 0.85, "mle"])
@pytest.mark.parametrize("whiten", [False, True])
def test_every_solver_is_scikit_learns_model(data, svd_solver, n_components, whiten):
    X = data
    settings = dict(n_components=n_components, svd_solver=svd_solver, whiten=whiten, random_state=0)
    try:
        theirs = sk.PCA(**settings).fit(X)
    except ValueError as error:
        # A setting the solver does not take is refused as scikit-learn refuses it.
        with pytest.raises(ValueError) as ours:
            tb.PCA(**settings).fit(X)
        assert str(ours.value) == str(error)
        return
    assert_same_model(tb.PCA(**settings).fit(X), theirs, X)


@pytest.mark.parametrize(
    "settings",
    [
        dict(power_iteration_normalizer="QR"),
        dict(power_iteration_normalizer="LU", iterated_power=1),
        dict(power_iteration_normalizer="none", iterated_power=3),
        dict(power_iteration_normalizer="auto", iterated_power=0, n_oversamples=2),
        dict(n_oversamples=200),  # more columns than X has: the range shrinks
    ],
    ids=["QR", "LU-1", "none-3", "no-iteration", "oversampled"],
)
@pytest.mark.parametrize("data", ["digits", "wide"], indirect=True)
def test_randomized_options_follow_the_same_random_stream(data, settings):
    X = data
    ours = tb.PCA(5, svd_solver="randomized", random_state=np.random.RandomState(3), **settings).fit(X)
    theirs = sk.PCA(5, svd_solver="randomized", random_state=np.random.RandomState(3), **settings).fit(X)
    # Few iterations leave the randomized components far from the exact ones:
    # being equal to scikit-learn's means drawing the same test matrix.
    assert_same_model(ours, theirs, X, rtol=1e-8)
    if "n_oversamples" not in settings:
        other = tb.PCA(5, svd_solver="randomized", random_state=4, **settings).fit(X)
        assert not np.allclose(ours.components_, other.components_)


@pytest.mark.parametrize("svd_solver", ["full", "covariance_eigh", "arpack", "randomized"])
def test_float32_keeps_float32(digits, svd_solver):
    X = digits[0].astype(np.float32)
    ours = tb.PCA(5, svd_solver=svd_solver, whiten=True, random_state=0).fit(X)
    theirs = sk.PCA(5, svd_solver=svd_solver, whiten=True, random_state=0).fit(X)
    assert ours.fallback_reason_ is None
    for name in ["components_", "explained_variance_", "explained_variance_ratio_", "singular_values_", "mean_"]:
        assert getattr(ours, name).dtype == np.float32, name
        np.testing.assert_allclose(getattr(ours, name), getattr(theirs, name), rtol=2e-4, atol=2e-5, err_msg=name)
    for projected in (ours.transform(X), ours.fit_transform(X)):
        assert projected.dtype == np.float32
        np.testing.assert_allclose(projected, theirs.transform(X), rtol=1e-3, atol=1e-3)
    # A float64 model projects float32 data in float64, as scikit-learn does.
    assert tb.PCA(2).fit(digits[0]).transform(X).dtype == np.float64


@pytest.mark.parametrize("svd_solver", ["full", "covariance_eigh", "arpack", "randomized"])
def test_identical_at_one_and_two_threads(tall, svd_solver):
    X = np.vstack([tall] * 30)  # rows enough for many blocks
    fitted = []
    for threads in (1, 2):
        with native_threads(threads):
            model = tb.PCA(4, svd_solver=svd_solver, whiten=True, random_state=0).fit(X)
            fitted.append((model.components_, model.explained_variance_, model.noise_variance_, model.transform(X)))
    for first, second in zip(*fitted):
        np.testing.assert_array_equal(first, second)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_give_the_covariances_eigenvectors(diabetes, layout):
    X, _ = diabetes
    model = tb.PCA(n_components=4, svd_solver="covariance_eigh").fit(LAYOUTS[layout](X))
    eigenvalues, eigenvectors = np.linalg.eigh(np.cov(X, rowvar=False))
    eigenvalues, eigenvectors = eigenvalues[::-1], eigenvectors[:, ::-1].T
    np.testing.assert_allclose(model.explained_variance_, eigenvalues[:4], rtol=1e-12)
    np.testing.assert_allclose(model.explained_variance_ratio_, eigenvalues[:4] / eigenvalues.sum(), rtol=1e-12)
    assert model.noise_variance_ == pytest.approx(eigenvalues[4:].mean(), rel=1e-10)
    signs = np.sign(eigenvectors[np.arange(4), np.argmax(np.abs(eigenvectors[:4]), axis=1)])
    np.testing.assert_allclose(model.components_, eigenvectors[:4] * signs[:, None], atol=1e-10)
    np.testing.assert_allclose(model.inverse_transform(model.transform(X)),
                               (X - X.mean(0)) @ model.components_.T @ model.components_ + X.mean(0), atol=1e-10)


@pytest.mark.parametrize(
    "params, data, reason",
    [
        ({}, lambda X: X[:1], "fewer than 2 samples"),
    ],
)
def test_fallback_is_scikit_learns_fit(digits, caplog, params, data, reason):
    X = data(digits[0])
    with caplog.at_level(logging.INFO, logger="tarnbok"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        ours = tb.PCA(random_state=0, **params)
        ours_projected = ours.fit_transform(X)
        theirs = sk.PCA(random_state=0, **params)
        theirs_projected = theirs.fit_transform(X)
    assert caplog.records[-1].getMessage() == f"PCA.fit: scikit-learn fallback ({reason})"
    assert ours.fallback_reason_ == reason
    np.testing.assert_array_equal(ours.components_, theirs.components_)
    np.testing.assert_array_equal(ours_projected, theirs_projected)
    with tarnbok.config_context(fallback=False), pytest.raises(ValueError, match=re.escape(reason)):
        tb.PCA(**params).fit(X)


@pytest.mark.parametrize(
    "n_components, svd_solver, X_shape",
    [
        (5, "auto", (10, 4)),
        (5, "covariance_eigh", (10, 4)),
        (50, "covariance_eigh", (100, 40)),
        ("mle", "covariance_eigh", (3, 4)),
        (-1, "auto", (10, 4)),
        (None, "covariance_eigh", (10,)),
        ("mle", "arpack", (10, 4)),
        (0.5, "randomized", (10, 4)),
        (4, "arpack", (10, 4)),
        (0, "randomized", (10, 4)),
        (5, "full", (4, 10)),
    ],
)
def test_invalid_settings_raise_scikit_learns_errors(n_components, svd_solver, X_shape):
    X = np.arange(np.prod(X_shape), dtype=float).reshape(X_shape) ** 1.5
    with pytest.raises(ValueError) as theirs:
        sk.PCA(n_components=n_components, svd_solver=svd_solver).fit(X)
    with pytest.raises(ValueError) as ours:
        tb.PCA(n_components=n_components, svd_solver=svd_solver).fit(X)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("svd_solver", SOLVERS)
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("shape", [(200, 5), (5, 30)])
def test_values_that_are_not_finite_raise_scikit_learns_error(svd_solver, value, shape):
    # The covariance's pass finds them itself; the other solvers check first.
    X = np.random.default_rng(0).normal(size=shape)
    X[3, 2] = value
    with pytest.raises(ValueError) as theirs:
        sk.PCA(2, svd_solver=svd_solver).fit(X)
    with pytest.raises(ValueError) as ours:
        tb.PCA(2, svd_solver=svd_solver).fit(X)
    assert str(ours.value) == str(theirs.value)


def test_in_a_pipeline(digits):
    X, y = digits
    pipeline = make_pipeline(StandardScaler(), tb.PCA(n_components=20), LogisticRegression(max_iter=300))
    assert pipeline.fit(X, y).score(X, y) > 0.9
    assert pipeline[1].fallback_reason_ is None
    np.testing.assert_array_equal(pipeline[1].get_feature_names_out(), [f"pca{i}" for i in range(20)])


def scikit_learns_twin(ours):
    """scikit-learn's PCA holding our fitted model, so that the two
    transforms differ only in how they compute."""
    theirs = sk.PCA(ours.n_components, whiten=ours.whiten)
    theirs.__dict__.update({k: v for k, v in vars(ours).items() if k.endswith("_")})
    return theirs


@pytest.mark.parametrize("layout", [*LAYOUTS, "float32", "list"])
@pytest.mark.parametrize("whiten", [False, True])
def test_transform_is_scikit_learns(tall, layout, whiten):
    ours = tb.PCA(6, whiten=whiten).fit(tall)
    X = np.vstack([tall[:700]] * 3) * 1.5 + 3.0
    X = {"float32": lambda X: X.astype(np.float32), "list": lambda X: X.tolist(), **LAYOUTS}[layout](X)
    projected = ours.transform(X)
    expected = scikit_learns_twin(ours).transform(X)
    assert projected.dtype == expected.dtype and projected.flags.c_contiguous
    rtol = 1e-5 if layout == "float32" else 1e-12
    np.testing.assert_allclose(projected, expected, rtol=rtol, atol=rtol * np.abs(expected).max())


@pytest.mark.parametrize("value", [np.nan, np.inf])
@pytest.mark.parametrize("layout", ["C", "F", "float32"])
def test_transform_of_values_that_are_not_finite_raises_scikit_learns_error(tall, value, layout):
    ours = tb.PCA(3).fit(tall)
    X = tall.copy()
    X[2500, 7] = value
    X = {"float32": lambda X: X.astype(np.float32), **LAYOUTS}[layout](X)
    with pytest.raises(ValueError) as theirs:
        scikit_learns_twin(ours).transform(X)
    with pytest.raises(ValueError) as raised:
        ours.transform(X)
    assert str(raised.value) == str(theirs.value)
    # Told to assume finite data, scikit-learn projects whatever it is given.
    with sklearn.config_context(assume_finite=True):
        projected = ours.transform(X)
    assert not np.isfinite(projected[2500]).any() and np.isfinite(np.delete(projected, 2500, axis=0)).all()


@pytest.fixture(scope="module")
def sparse_data():
    """Sparse rows with a well-separated leading spectrum and a dense column
    whose mean is far from 0 (where implicit centring matters)."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(600, 80)) * (rng.random((600, 80)) < 0.15)
    X[:, :6] *= np.array([9.0, 7.0, 5.0, 4.0, 3.0, 2.5])
    X[:, 10] = rng.normal(size=600) + 20.0
    return X


def as_sparse(X, fmt, index_dtype, value_dtype):
    A = (sp.csr_matrix if fmt == "csr" else sp.csc_matrix)(X.astype(value_dtype))
    A.indptr, A.indices = A.indptr.astype(index_dtype), A.indices.astype(index_dtype)
    return A


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float64, np.float32])
@pytest.mark.parametrize("svd_solver, whiten", [("arpack", False), ("covariance_eigh", True), ("auto", False)])
def test_sparse_fit_is_scikit_learns_on_the_dense_data(sparse_data, fmt, index_dtype, value_dtype, svd_solver, whiten):
    A = as_sparse(sparse_data, fmt, index_dtype, value_dtype)
    dense = A.toarray()
    ours = tb.PCA(8, svd_solver=svd_solver, whiten=whiten, random_state=0).fit(A)
    # "auto" is "arpack" for sparse X, as scikit-learn picks it.
    dense_solver = "arpack" if svd_solver == "auto" else svd_solver
    theirs = sk.PCA(8, svd_solver=dense_solver, whiten=whiten, random_state=0).fit(dense)
    assert ours.fallback_reason_ is None and ours._fit_svd_solver == dense_solver
    # scikit-learn computes float32 data in float32, the native fit in float64.
    rtol = 1e-4 if value_dtype == np.float32 else 1e-10
    for name in ["mean_", "explained_variance_", "explained_variance_ratio_", "singular_values_", "components_"]:
        assert getattr(ours, name).dtype == value_dtype, name
        expected = getattr(theirs, name)
        np.testing.assert_allclose(getattr(ours, name), expected, rtol=rtol, atol=rtol * np.abs(expected).max(), err_msg=name)
    assert ours.noise_variance_ == pytest.approx(theirs.noise_variance_, rel=rtol)
    scale = np.abs(theirs.transform(dense)).max()
    for projected in (ours.transform(A), ours.fit_transform(A)):
        assert isinstance(projected, np.ndarray) and projected.dtype == value_dtype
        np.testing.assert_allclose(projected, theirs.transform(dense), atol=rtol * scale)


def test_sparse_fit_matches_scikit_learns_sparse_fit(sparse_data):
    # scikit-learn's own sparse arpack fit: its ARPACK run on the implicitly
    # centred operator, which the Lanczos iteration reproduces.
    A = sp.csr_matrix(sparse_data)
    ours = tb.PCA(8, svd_solver="arpack", random_state=0).fit(A)
    theirs = sk.PCA(8, svd_solver="arpack", random_state=0).fit(A)
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_, rtol=1e-12)
    np.testing.assert_allclose(ours.components_, theirs.components_, atol=1e-10)
    np.testing.assert_allclose(ours.fit_transform(A), theirs.fit_transform(A), atol=1e-9)


@pytest.mark.parametrize("svd_solver", ["full", "randomized"])
def test_sparse_with_other_solvers_raises_scikit_learns_error(sparse_data, svd_solver):
    A = sp.csr_matrix(sparse_data)
    with pytest.raises(TypeError) as theirs:
        sk.PCA(2, svd_solver=svd_solver).fit(A)
    with pytest.raises(TypeError) as ours:
        tb.PCA(2, svd_solver=svd_solver).fit(A)
    assert str(ours.value) == str(theirs.value)


def test_sparse_values_that_are_not_finite_raise_scikit_learns_error(sparse_data):
    A = sp.csr_matrix(sparse_data)
    A.data[3] = np.nan
    for call in (lambda model: model.fit(A), lambda model: model.fit(sp.csr_matrix(sparse_data)).transform(A)):
        with pytest.raises(ValueError) as theirs:
            call(sk.PCA(2, svd_solver="arpack"))
        with pytest.raises(ValueError) as ours:
            call(tb.PCA(2, svd_solver="arpack"))
        assert str(ours.value) == str(theirs.value)


def test_sparse_duplicates_are_summed(sparse_data):
    A = sp.coo_matrix(sparse_data)
    # Every entry split in two halves: the same matrix, not canonical.
    doubled = sp.csr_matrix((np.tile(A.data / 2, 2), (np.tile(A.row, 2), np.tile(A.col, 2))), shape=A.shape)
    doubled = sp.csr_matrix((doubled.data, doubled.indices, doubled.indptr), shape=A.shape)
    for svd_solver in ("arpack", "covariance_eigh"):
        ours = tb.PCA(4, svd_solver=svd_solver, random_state=0).fit(doubled)
        theirs = sk.PCA(4, svd_solver=svd_solver, random_state=0).fit(sparse_data)
        np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_, rtol=1e-10)


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_wide_sparse_is_never_densified(fmt):
    # Densified, X would take 1.6 GB; the Lanczos basis has 60 rows.
    rng = np.random.default_rng(2)
    n, m = 60, 3_500_000
    rows = np.repeat(np.arange(n), 20)
    A = sp.csr_matrix((rng.normal(size=rows.size), (rows, rng.integers(0, m, rows.size))), shape=(n, m))
    A = A.asformat(fmt)
    ours = tb.PCA(3, svd_solver="arpack", random_state=0).fit(A)
    theirs = sk.PCA(3, svd_solver="arpack", random_state=0).fit(A)
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_, rtol=1e-10)


def test_sparse_identical_at_one_and_two_threads(sparse_data):
    A = sp.csr_matrix(np.vstack([sparse_data] * 10))
    fitted = []
    for threads in (1, 2):
        with native_threads(threads):
            model = tb.PCA(5, svd_solver="arpack", random_state=0).fit(A)
            fitted.append((model.components_, model.explained_variance_, model.transform(A)))
    for first, second in zip(*fitted):
        np.testing.assert_array_equal(first, second)
