"""LogisticRegression on sparse X: the native fit reads X's stored entries
only and lands on scikit-learn's optimum, the dense fit's on the densified
X; prediction is scikit-learn's."""

import logging
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import datasets
from sklearn import linear_model as sk
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import log_loss

from tarnbok import linear_model as tb
from tarnbok._threads import thread_limit


def sparsified(X, y, threshold=0.7):
    X = np.where(np.abs(X) < threshold, 0.0, X)
    X[:, 2] = 0.0  # an empty column
    X[7] = 0.0  # an empty row
    return X, y


DATA = {
    "binary": lambda: sparsified(*datasets.make_classification(n_samples=300, n_features=8, n_informative=4, flip_y=0.1, random_state=0)),
    "3-class": lambda: sparsified(*datasets.make_classification(n_samples=300, n_features=8, n_informative=4, n_redundant=0, n_classes=3, flip_y=0.1, random_state=1)),
}


@pytest.fixture(scope="module")
def data():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = DATA[name]()
        return cache[name]

    return get


def coefficients(model):
    return np.hstack([model.coef_, np.reshape(model.intercept_, (-1, 1)) * np.ones((len(model.coef_), 1))])


def with_int64_indices(X):
    # scipy's constructor narrows indices that fit in 32 bits.
    X.indices, X.indptr = X.indices.astype(np.int64), X.indptr.astype(np.int64)
    return X


def with_unsorted_indices(X):
    X = sp.csr_matrix(X)
    order = np.concatenate([np.arange(X.indptr[i], X.indptr[i + 1])[::-1] for i in range(X.shape[0])])
    return sp.csr_matrix((X.data[order], X.indices[order], X.indptr), shape=X.shape)


LAYOUTS = {
    "csr": sp.csr_matrix,
    "csc": sp.csc_matrix,
    "csr_float32": lambda X: sp.csr_matrix(X.astype(np.float32)),
    "csr_int64": lambda X: with_int64_indices(sp.csr_matrix(X)),
    "csr_unsorted": with_unsorted_indices,
}

# Our parameters and scikit-learn's solver for the reference (the one that
# reaches the optimum exactly on sparse X).
MODELS = [
    (dict(), "newton-cholesky"),
    (dict(C=0.1, fit_intercept=False), "newton-cholesky"),
    (dict(solver="newton-cg", penalty=None), "newton-cholesky"),
    (dict(solver="liblinear", C=0.5), "liblinear"),
    (dict(solver="liblinear", C=0.5, penalty="l1", intercept_scaling=2.0), "liblinear"),
    (dict(solver="saga", C=0.5, penalty="l1"), "saga"),
    (dict(solver="saga", C=0.5, penalty="elasticnet", l1_ratio=0.4), "saga"),
    (dict(solver="sag", class_weight="balanced"), "newton-cholesky"),
]


@pytest.mark.parametrize("name", list(DATA))
@pytest.mark.parametrize("params, reference_solver", MODELS, ids=lambda v: str(v)[:40])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_sparse_fit_is_scikit_learns_and_the_dense_fit(data, name, params, reference_solver, weighted):
    X, y = data(name)
    sample_weight = np.random.RandomState(0).randint(1, 4, len(y)).astype(float) if weighted else None
    ours = tb.LogisticRegression(tol=1e-10, max_iter=1000, random_state=0, **params).fit(sp.csr_matrix(X), y, sample_weight=sample_weight)
    assert ours.fallback_reason_ is None
    dense = tb.LogisticRegression(tol=1e-10, max_iter=1000, random_state=0, **params).fit(X, y, sample_weight=sample_weight)
    np.testing.assert_allclose(coefficients(ours), coefficients(dense), rtol=0, atol=1e-9)
    tol = 1e-13 if reference_solver == "saga" else 1e-10
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        theirs = sk.LogisticRegression(**dict(params, solver=reference_solver), tol=tol, max_iter=100_000, random_state=0).fit(
            sp.csr_matrix(X), y, sample_weight=sample_weight
        )
    scale = max(np.abs(coefficients(theirs)).max(), 1.0)
    np.testing.assert_allclose(coefficients(ours), coefficients(theirs), rtol=0, atol=1e-6 * scale)
    assert ours.coef_.shape == theirs.coef_.shape and ours.n_iter_.shape == theirs.n_iter_.shape


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("name", list(DATA))
def test_every_sparse_layout_fits_natively(data, layout, name):
    X, y = data(name)
    csr = tb.LogisticRegression(solver="newton-cg", tol=1e-10).fit(sp.csr_matrix(X), y)
    other = tb.LogisticRegression(solver="newton-cg", tol=1e-10).fit(LAYOUTS[layout](X), y)
    assert other.fallback_reason_ is None
    # float32 values keep float32 coefficients, as scikit-learn's fit does.
    float32 = layout == "csr_float32"
    assert other.coef_.dtype == (np.float32 if float32 else np.float64)
    np.testing.assert_allclose(coefficients(other), coefficients(csr), rtol=0, atol=1e-5 if float32 else 1e-12)


def test_wide_sparse_fit_matches_scikit_learn():
    # More than 2048 columns: L-BFGS preconditioned by the diagonal alone.
    rng = np.random.RandomState(0)
    X = sp.random(600, 3000, density=0.01, random_state=rng, format="csr")
    y = (X @ rng.randn(3000) + 0.1 * rng.randn(600) > 0).astype(int) + (np.arange(600) % 3 == 0)
    ours = tb.LogisticRegression(C=10.0, tol=1e-8, max_iter=2000).fit(X, y)
    theirs = sk.LogisticRegression(C=10.0, solver="newton-cg", tol=1e-10, max_iter=1000).fit(X, y)
    assert ours.fallback_reason_ is None
    np.testing.assert_allclose(coefficients(ours), coefficients(theirs), rtol=0, atol=1e-5 * np.abs(coefficients(theirs)).max())
    np.testing.assert_allclose(log_loss(y, ours.predict_proba(X)), log_loss(y, theirs.predict_proba(X)), rtol=1e-6)


def test_warm_start_on_sparse_X(data):
    X, y = data("3-class")
    model = tb.LogisticRegression(warm_start=True, tol=1e-8).fit(sp.csr_matrix(X), y)
    first = model.coef_.copy()
    model.fit(sp.csr_matrix(X), y)
    assert model.fallback_reason_ is None and model.n_iter_[0] == 0
    np.testing.assert_array_equal(model.coef_, first)


def test_sparse_results_do_not_depend_on_the_thread_count():
    rng = np.random.RandomState(0)
    X = sp.random(20_000, 3000, density=0.005, random_state=rng, format="csr")
    y = (X @ rng.randn(3000, 3)).argmax(axis=1)
    answers = []
    for threads in (1, 2, 5):
        with thread_limit(threads):
            model = tb.LogisticRegression(max_iter=30).fit(X, y)
            answers.append((coefficients(model), model.predict_proba(X), model.predict(X)))
    for answer in answers[1:]:
        for ours, first in zip(answer, answers[0]):
            np.testing.assert_array_equal(ours, first)


def scikit_learn_twin(model):
    twin = sk.LogisticRegression(**model.get_params())
    for name in ("coef_", "intercept_", "classes_", "n_features_in_", "n_iter_"):
        setattr(twin, name, getattr(model, name))
    return twin


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize(
    "name, params", [("binary", dict()), ("3-class", dict()), ("3-class", dict(solver="liblinear")), ("binary", dict(multi_class="multinomial"))]
)
def test_sparse_prediction_is_scikit_learns(data, caplog, layout, name, params):
    X, y = data(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        model = tb.LogisticRegression(**params).fit(X, y)
    twin = scikit_learn_twin(model)
    # More rows than one native block holds, some scores beyond the range
    # of the vectorised exponential.
    query = LAYOUTS[layout](np.vstack([X] * 10 + [X * 200.0]))
    for method in ("decision_function", "predict_proba", "predict_log_proba"):
        ours, theirs = getattr(model, method)(query), getattr(twin, method)(query)
        assert ours.shape == theirs.shape and ours.dtype == theirs.dtype
        floor = 1e-14 * max(1.0, np.abs(theirs[np.isfinite(theirs)]).max(initial=0.0))
        np.testing.assert_allclose(ours, theirs, rtol=1e-11, atol=floor, err_msg=method)
    np.testing.assert_array_equal(model.predict(query), twin.predict(query))


@pytest.mark.parametrize("bad, message", [(np.nan, "Input X contains NaN"), (np.inf, "Input X contains infinity")])
def test_non_finite_sparse_X_raises_scikit_learns_error(data, bad, message):
    X, y = data("binary")
    X = sp.csr_matrix(X)
    model = tb.LogisticRegression().fit(X, y)
    X.data[3] = bad
    with pytest.raises(ValueError, match=message):
        tb.LogisticRegression().fit(X, y)
    with pytest.raises(ValueError, match=message):
        model.predict_proba(X)


@pytest.mark.parametrize("solver", ["liblinear", "sag", "saga"])
def test_int64_indices_are_refused_where_scikit_learn_refuses_them(data, solver):
    X, y = data("binary")
    with pytest.raises(ValueError, match="Only sparse matrices with 32-bit integer indices"):
        tb.LogisticRegression(solver=solver).fit(LAYOUTS["csr_int64"](X), y)


def test_wide_l1_on_sparse_X_is_scikit_learns_fit(caplog):
    rng = np.random.RandomState(0)
    X = sp.random(200, 5000, density=0.01, random_state=rng, format="csr")
    y = np.arange(200) % 2
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        model = tb.LogisticRegression(solver="liblinear", penalty="l1", random_state=0).fit(X, y)
    assert model.fallback_reason_ == "l1 penalty on sparse X with more than 4096 coefficients"
    reference = sk.LogisticRegression(solver="liblinear", penalty="l1", random_state=0).fit(X, y)
    np.testing.assert_array_equal(model.coef_, reference.coef_)
