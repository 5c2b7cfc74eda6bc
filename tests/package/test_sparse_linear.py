"""LinearRegression, Ridge, Lasso and ElasticNet on sparse X: native fits
that read CSR and CSC in place, against our own dense fit on the densified
data (the same model to 1e-10 where the closed form runs) and scikit-learn's
sparse fit (within its solvers' tolerance, or iterate for iterate)."""

import logging
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import linear_model as sk
from sklearn.exceptions import ConvergenceWarning

from tarnbok import linear_model as tb


def relative_error(ours, theirs):
    theirs = np.asarray(theirs)
    return np.max(np.abs(np.asarray(ours) - theirs)) / max(np.max(np.abs(theirs)), 1e-300)


def sparse_regression(n=400, p=30, density=0.2, targets=1, seed=0):
    """Non-negative sparse X with large column means (the centring matters)
    and an empty column; y with an offset."""
    rng = np.random.default_rng(seed)
    X = sp.random(n, p, density=density, random_state=seed, format="csr")
    X.data = 1.0 + 3.0 * X.data
    X = X.tolil()
    X[:, 2] = 0.0
    X = X.tocsr()
    y = X @ rng.normal(size=(p, targets)) + 0.1 * rng.normal(size=(n, targets)) + 5.0
    return X, y[:, 0] if targets == 1 else y, rng.uniform(0.1, 3.0, n)


CLOSED_FORMS = [
    (tb.LinearRegression, {}),
    (tb.Ridge, {"alpha": 0.7}),
    (tb.Ridge, {"alpha": 0.7, "solver": "lsqr"}),
    (tb.Ridge, {"alpha": np.array([0.5, 3.0])}),
    (tb.Ridge, {"alpha": 0.7, "positive": True}),
]


@pytest.mark.parametrize("cls, params", CLOSED_FORMS, ids=lambda v: str(v)[:40])
@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("fit_intercept", [True, False])
def test_closed_form_is_the_dense_fit_and_scikit_learns(cls, params, fmt, weighted, fit_intercept):
    X, y, weights = sparse_regression(targets=2)
    if fmt == "csc" and cls is tb.Ridge and "solver" not in params and not params.get("positive"):
        params = dict(params, solver="sparse_cg")
    X = X.asformat(fmt)
    w = weights if weighted else None
    ours = cls(fit_intercept=fit_intercept, **params).fit(X, y, sample_weight=w)
    dense = cls(fit_intercept=fit_intercept, **params).fit(X.toarray(), y, sample_weight=w)
    assert ours.fallback_reason_ is None
    assert relative_error(ours.coef_, dense.coef_) < 1e-10
    assert relative_error(ours.intercept_, dense.intercept_) < 1e-10
    np.testing.assert_allclose(ours.predict(X), dense.predict(X.toarray()), rtol=1e-10)
    theirs = getattr(sk, cls.__name__)(fit_intercept=fit_intercept, **params).fit(X, y, sample_weight=w)
    if params.get("positive"):
        # scikit-learn's L-BFGS stops short of the constrained optimum.
        assert ridge_objective(ours, X, y, w, 0.7) <= ridge_objective(theirs, X, y, w, 0.7) * (1 + 1e-12)
    else:
        # scikit-learn's solvers stop at their tolerances (lsqr's 1e-6, sparse_cg's 1e-4 residual).
        assert relative_error(ours.coef_, theirs.coef_) < 1e-3
    if cls is tb.Ridge:
        assert ours.solver_ == theirs.solver_
    else:
        assert not hasattr(ours, "rank_") and not hasattr(ours, "singular_")


def ridge_objective(model, X, y, weights, alpha):
    residual = y - model.predict(X)
    w = np.ones(len(y)) if weights is None else weights
    return float(np.sum(w[:, None] * residual.reshape(len(y), -1) ** 2) + alpha * np.sum(model.coef_**2))


def closed_form_ridge(D, y, weights, alpha, fit_intercept):
    """The ridge weights by NumPy, in the kernel form when wide."""
    if fit_intercept:
        D = D - np.average(D, axis=0, weights=weights)
        y = y - np.average(y, axis=0, weights=weights)
    root = np.sqrt(weights)[:, None]
    Z, t = D * root, y * root
    n, p = Z.shape
    if p > n:
        return (Z.T @ np.linalg.solve(Z @ Z.T + alpha * np.eye(n), t)).T
    return np.linalg.solve(Z.T @ Z + alpha * np.eye(p), Z.T @ t).T


@pytest.mark.parametrize(
    "params",
    [{"solver": "auto"}, {"solver": "lsqr"}, {"solver": "sparse_cg", "fit_intercept": False}, {"solver": "lsqr", "max_iter": 5}],
    ids=repr,
)
@pytest.mark.parametrize("shape", [(300, 2000), (3000, 1500)], ids=["kernel", "primal"])
def test_wide_ridge_is_at_least_as_close_as_scikit_learns(params, shape):
    X, y, weights = sparse_regression(*shape, density=0.005, targets=2, seed=1)
    ours = tb.Ridge(alpha=0.3, **params).fit(X, y, sample_weight=weights)
    theirs = sk.Ridge(alpha=0.3, **params).fit(X, y, sample_weight=weights)
    exact = closed_form_ridge(X.toarray(), y, weights, 0.3, params.get("fit_intercept", True))
    assert ours.fallback_reason_ is None and ours.solver_ == theirs.solver_
    # As close to the closed form as scikit-learn's answer: its iterations
    # where they are ours (the kernel systems amplify rounding to about 1e-4
    # of the weights), a smaller residual where conjugate gradients are
    # preconditioned, so at most scikit-learn's own error apart from it.
    their_error = relative_error(theirs.coef_, exact)
    assert relative_error(ours.coef_, exact) < 1.1 * their_error + 1e-12
    assert relative_error(ours.coef_, theirs.coef_) < max(1e-3, 2 * their_error)
    assert relative_error(ours.intercept_, theirs.intercept_) < max(1e-3, 2 * their_error)
    if theirs.n_iter_ is None:
        assert ours.n_iter_ is None
    else:
        np.testing.assert_array_equal(ours.n_iter_, theirs.n_iter_)


def test_ill_conditioned_least_squares_runs_lsqr():
    # Two nearly equal columns: the normal equations would lose the answer.
    X, y, _ = sparse_regression(500, 10)
    X = sp.hstack([X, X[:, [0]] * (1 + 1e-9)]).tocsr()
    ours = tb.LinearRegression().fit(X, y)
    theirs = sk.LinearRegression().fit(X, y)
    assert ours.fallback_reason_ is None
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-9)
    assert relative_error(ours.coef_, theirs.coef_) < 1e-6


DESCENTS = [
    (tb.Lasso, {"alpha": 0.01}),
    (tb.ElasticNet, {"alpha": 0.02, "l1_ratio": 0.3}),
    (tb.ElasticNet, {"alpha": 0.02, "positive": True, "selection": "random", "random_state": 4}),
    (tb.Lasso, {"alpha": 0.01, "fit_intercept": False, "tol": 1e-8}),
]


@pytest.mark.parametrize("cls, params", DESCENTS, ids=lambda v: str(v)[:40])
@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("weighted", [False, True])
def test_coordinate_descent_takes_scikit_learns_sparse_iterates(cls, params, fmt, weighted):
    X, y, weights = sparse_regression(targets=2)
    X = X.asformat(fmt)
    w = weights if weighted else None
    ours = cls(**params).fit(X, y, sample_weight=w)
    theirs = getattr(sk, cls.__name__)(**params).fit(X, y, sample_weight=w)
    assert ours.fallback_reason_ is None
    assert relative_error(ours.coef_, theirs.coef_) < 1e-10
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-10)
    assert ours.n_iter_ == theirs.n_iter_
    np.testing.assert_allclose(ours.dual_gap_, theirs.dual_gap_, rtol=1e-4, atol=1e-12)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-10)
    # The same optimum as the dense fit of the densified data, within tol.
    dense = cls(**dict(params, tol=1e-10)).fit(X.toarray(), y, sample_weight=w)
    assert relative_error(ours.coef_, dense.coef_) < 1e-2


def test_warm_start_continues_from_the_previous_sparse_fit():
    X, y, _ = sparse_regression()
    ours = tb.Lasso(alpha=0.05, warm_start=True, max_iter=3)
    theirs = sk.Lasso(alpha=0.05, warm_start=True, max_iter=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        for _ in range(2):
            ours.fit(X, y)
            theirs.fit(X, y)
    assert relative_error(ours.coef_, theirs.coef_) < 1e-10


def test_float32_sparse_x_keeps_its_dtype_and_predicts_natively(caplog):
    X, y, _ = sparse_regression()
    X32 = X.astype(np.float32)
    for model in (tb.Ridge(alpha=1.0), tb.Lasso(alpha=0.01), tb.LinearRegression()):
        with caplog.at_level(logging.INFO, logger="tarnbok"):
            model.fit(X32, y)
        reference = type(model)(**model.get_params()).fit(X.toarray(), y)
        assert model.fallback_reason_ is None and model.coef_.dtype == np.float32
        prediction = model.predict(X32)
        assert prediction.dtype == np.float32
        np.testing.assert_allclose(prediction, reference.predict(X.toarray()), rtol=1e-4, atol=1e-4)
    assert "scikit-learn fallback" not in caplog.text


def test_sparse_prediction_of_coo_and_integer_x():
    X, y, _ = sparse_regression(targets=2)
    model = tb.Ridge().fit(X, y)
    counts = sp.coo_matrix(np.rint(X.toarray()).astype(np.int64))
    np.testing.assert_allclose(model.predict(counts), counts.toarray() @ model.coef_.T + model.intercept_, rtol=1e-12)
    with pytest.raises(ValueError, match="features"):
        model.predict(X[:, :5])


@pytest.mark.parametrize(
    "estimator, error, message",
    [
        (tb.Ridge(solver="cholesky"), ValueError, "does not support fitting the intercept on sparse data"),
        (tb.Ridge(solver="svd", fit_intercept=False), TypeError, "SVD solver does not support sparse inputs"),
        (tb.LinearRegression(positive=True), TypeError, "Sparse data was passed"),
    ],
    ids=repr,
)
def test_what_scikit_learn_refuses_on_sparse_x_is_refused_alike(estimator, error, message):
    X, y, _ = sparse_regression()
    with pytest.raises(error, match=message):
        estimator.fit(X, y)


def test_lasso_refuses_int64_indices_as_scikit_learn_does():
    X, y, _ = sparse_regression()
    X = X.tocsc()
    X.indices, X.indptr = X.indices.astype(np.int64), X.indptr.astype(np.int64)
    with pytest.raises(ValueError) as ours:
        tb.Lasso().fit(X, y)
    with pytest.raises(ValueError) as theirs:
        sk.Lasso().fit(X, y)
    assert str(ours.value) == str(theirs.value)
    # Ridge and LinearRegression take them.
    assert tb.Ridge().fit(X, y).fallback_reason_ is None


def test_wide_ridge_without_an_iterative_path_falls_back():
    X, y, _ = sparse_regression(200, 3000, density=0.002)
    model = tb.Ridge(solver="saga", fit_intercept=False, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(X, y)
    assert model.fallback_reason_.startswith("solver='saga' on sparse X too wide")
