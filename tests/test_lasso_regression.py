import numpy as np
import pytest
from sklearn.linear_model import Lasso

import c_tarnbok_core as c

SOLVERS = [c.LassoSolverMode.FISTA, c.LassoSolverMode.ADMM]


def design(X):
    return np.column_stack([X, np.ones(len(X))])


def converged(lam, mode, penalize_bias=False, rho=1.0):
    return c.LassoRegression(lam, 1_000_000, 1e-12, mode, rho, penalize_bias)


def objective(X, y, w, b, lam, penalize_bias=False):
    r = y - X @ w - b
    return 0.5 * r @ r + lam * (np.abs(w).sum() + (abs(b) if penalize_bias else 0.0))


@pytest.mark.parametrize("mode", SOLVERS)
@pytest.mark.parametrize("lam", [1.0, 10.0, 200.0])
def test_matches_sklearn_lasso(diabetes, lam, mode):
    # Our loss is the plain half sum of squares, scikit-learn's is averaged
    # over the n samples: the same minimiser for alpha = lambda / n.
    X, y = diabetes
    theirs = Lasso(alpha=lam / len(y), tol=1e-14, max_iter=1_000_000).fit(X, y)
    ours = converged(lam, mode)
    ours.fit(X, y)
    w = np.array(ours.get_weights())
    np.testing.assert_allclose(w, theirs.coef_, atol=1e-5)
    assert ours.get_bias() == pytest.approx(theirs.intercept_, rel=1e-10)
    # Weights scikit-learn prunes are exact zeros here too.
    np.testing.assert_array_equal(w == 0.0, theirs.coef_ == 0.0)
    assert objective(X, y, w, ours.get_bias(), lam) == pytest.approx(
        objective(X, y, theirs.coef_, theirs.intercept_, lam), rel=1e-12)


@pytest.mark.parametrize("rho", [1.0, 50.0])
def test_admm_reaches_fista_solution(diabetes, rho):
    # ADMM stops only when both the primal and the dual residual are small;
    # the primal residual alone is tiny after a few iterations here.
    X, y = diabetes
    fista, admm = converged(1.0, SOLVERS[0]), converged(1.0, SOLVERS[1], rho=rho)
    fista.fit(X, y)
    admm.fit(X, y)
    np.testing.assert_allclose(admm.get_weights(), fista.get_weights(), atol=1e-5)
    assert admm.get_bias() == pytest.approx(fista.get_bias(), rel=1e-10)


@pytest.mark.parametrize("mode", SOLVERS)
def test_zero_lambda_is_least_squares(diabetes, mode):
    X, y = diabetes
    expected, *_ = np.linalg.lstsq(design(X), y, rcond=None)
    model = converged(0.0, mode)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), expected[:-1], atol=1e-5)
    assert model.get_bias() == pytest.approx(expected[-1], rel=1e-10)


@pytest.mark.parametrize("mode", SOLVERS)
def test_penalised_bias_matches_sklearn_on_ones_column(diabetes, mode):
    # Penalising the bias is the lasso on [X | 1] without an intercept.
    X, y = diabetes
    lam = 5000.0
    theirs = Lasso(alpha=lam / len(y), fit_intercept=False, tol=1e-14,
                   max_iter=1_000_000).fit(design(X), y)
    model = converged(lam, mode, penalize_bias=True)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), theirs.coef_[:-1], atol=1e-5)
    assert model.get_bias() == pytest.approx(theirs.coef_[-1], rel=1e-8)
    assert 0.0 < model.get_bias() < y.mean()


@pytest.mark.parametrize("mode", SOLVERS)
def test_large_lambda_zeroes_every_weight(diabetes, mode):
    X, y = diabetes
    # Above max |Xcᵀ(y − ȳ)| the optimum has no weights at all.
    lam = 2 * np.max(np.abs((X - X.mean(0)).T @ (y - y.mean())))
    model = c.LassoRegression(lam, 100_000, 1e-10, mode)
    model.fit(X, y)
    assert model.get_weights() == [0.0] * X.shape[1]
    assert model.get_bias() == pytest.approx(y.mean(), rel=1e-9)
    np.testing.assert_allclose(model.predict(X[:5]), np.full(5, model.get_bias()))

    penalised = c.LassoRegression(1e9, 100, 1e-10, mode, 1.0, True)
    penalised.fit(X, y)
    assert penalised.get_weights() == [0.0] * X.shape[1]
    assert penalised.get_bias() == 0.0


def test_one_fista_iteration_is_one_proximal_step(diabetes):
    X, y = diabetes
    A = design(X)
    lipschitz = np.linalg.eigvalsh(A.T @ A).max()
    lam = 30.0
    step = A.T @ y / lipschitz
    kappa = lam / lipschitz
    expected = np.sign(step) * np.maximum(np.abs(step) - kappa, 0.0)
    model = c.LassoRegression(lam, 1, 1e-4)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), expected[:-1], rtol=1e-9, atol=1e-12)
    assert model.get_bias() == pytest.approx(step[-1], rel=1e-12)


@pytest.mark.parametrize("mode", SOLVERS)
def test_each_fit_starts_from_zero(diabetes, mode):
    X, y = diabetes
    model = c.LassoRegression(1.0, 25, 1e-12, mode)
    model.fit(X, y)
    first = (model.get_weights(), model.get_bias())
    model.fit(X[:, :4], y)
    model.fit(X, y)
    assert (model.get_weights(), model.get_bias()) == first


@pytest.mark.parametrize("mode, where, error, message", [
    (SOLVERS[0], "X", RuntimeError, r"^Eigenvalue computation failed in computeLipschitzConstant$"),
    (SOLVERS[1], "X", RuntimeError, r"^Cholesky factorization failed in ADMM$"),
    (SOLVERS[1], "y", ValueError, r"^fit: y must not contain NaN or infinite values$"),
])
def test_failed_fit_keeps_previous_model(mode, where, error, message):
    X = np.array([[1.0], [2.0], [3.0]])
    y = np.array([2.0, 4.0, 6.0])
    model = c.LassoRegression(0.0, 10_000, 1e-12, mode)
    model.fit(X, y)
    before = (model.get_weights(), model.get_bias())
    X_bad, y_bad = X.copy(), y.copy()
    (X_bad if where == "X" else y_bad)[0] = np.nan
    with pytest.raises(error, match=message):
        model.fit(X_bad, y_bad)
    assert (model.get_weights(), model.get_bias()) == before


@pytest.mark.parametrize("args, message", [
    ((-1.0, 10, 1e-4), "lambda must be >= 0"),
    ((0.1, 0, 1e-4), "max_iter must be > 0"),
    ((0.1, 10, 0.0), "tol must be > 0"),
    ((-1.0, 0, 0.0), "lambda must be >= 0"),
    ((0.1, -5, -1.0), "max_iter must be > 0"),
    ((0.1, 10, 1e-4, SOLVERS[1], 0.0), "admm_rho must be > 0"),
    ((0.1, 10, 1e-4, SOLVERS[0], -2.0), "admm_rho must be > 0"),
    ((0.1, 10, 1e-4, SOLVERS[1], float("nan")), "admm_rho must be > 0"),
    ((0.1, 10, -1.0, SOLVERS[1], 0.0), "tol must be > 0"),
])
def test_constructor_validation_order(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        c.LassoRegression(*args)


def test_constructor_keywords_defaults_and_enums():
    assert c.FISTA is c.ElasticNetSolverMode.FISTA and c.ADMM is c.ElasticNetSolverMode.ADMM
    assert (int(c.LassoSolverMode.FISTA), int(c.LassoSolverMode.ADMM)) == (0, 1)
    c.LassoRegression(float("nan"), 1, float("nan"))  # NaN fails no comparison
    keywords = {"lambda": 1.0, "max_iter": 50, "tol": 1e-8, "mode": c.LassoSolverMode.ADMM,
                "admm_rho": 2.0, "penalize_bias": True}
    assert isinstance(c.LassoRegression(**keywords), c.RegressionBase)
    with pytest.raises(TypeError):
        c.LassoRegression(1.0, 50, 1e-8, c.ElasticNetSolverMode.ADMM)
    with pytest.raises(TypeError):
        c.LassoRegression(1.0, 50)


def test_unfitted_model_and_feature_count_mismatch():
    model = c.LassoRegression(0.1, 100, 1e-6)
    assert model.get_weights() == [] and model.get_bias() == 0.0
    message = r"^Feature dimension does not match the trained model$"
    with pytest.raises(ValueError, match=message):
        model.predict(np.ones((3, 2)))
    model.fit(np.arange(12.0).reshape(4, 3), np.arange(4.0))
    with pytest.raises(ValueError, match=message):
        model.predict(np.ones((3, 2)))


@pytest.mark.parametrize("shape", [(0, 2), (3, 0)])
def test_empty_dimensions(shape):
    model = c.LassoRegression(0.1, 100, 1e-6)
    with pytest.raises(ValueError, match=r"^Invalid dimensions for X$"):
        model.fit(np.zeros(shape), np.zeros(shape[0]))
    model.fit(np.ones((3, 2)), np.ones(3))
    with pytest.raises(ValueError, match=r"^Invalid dimensions for X$"):
        model.predict(np.zeros(shape))
