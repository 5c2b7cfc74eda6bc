import numpy as np
import pytest
from sklearn.linear_model import ElasticNet

import c_tarnbok_core as c

SOLVERS = [c.ElasticNetSolverMode.FISTA, c.ElasticNetSolverMode.ADMM]
LASSO_OF = {SOLVERS[0]: c.LassoSolverMode.FISTA, SOLVERS[1]: c.LassoSolverMode.ADMM}


def design(X):
    return np.column_stack([X, np.ones(len(X))])


def converged(lambda1, lambda2, mode, penalize_bias=False, rho=1.0):
    return c.ElasticnetRegression(lambda1, lambda2, 1_000_000, 1e-12, mode, rho, penalize_bias)


@pytest.mark.parametrize("mode", SOLVERS)
@pytest.mark.parametrize("max_iter, penalize_bias", [(7, False), (1_000_000, False), (300, True)])
def test_without_l2_term_is_the_lasso(diabetes, mode, max_iter, penalize_bias):
    X, y = diabetes
    net = c.ElasticnetRegression(3.0, 0.0, max_iter, 1e-12, mode, 2.0, penalize_bias)
    lasso = c.LassoRegression(3.0, max_iter, 1e-12, LASSO_OF[mode], 2.0, penalize_bias)
    net.fit(X, y)
    lasso.fit(X, y)
    assert net.get_weights() == lasso.get_weights()
    assert net.get_bias() == lasso.get_bias()


@pytest.mark.parametrize("mode", SOLVERS)
@pytest.mark.parametrize("lambda2", [0.5, 20.0])
def test_without_l1_term_is_ridge_with_shrunk_bias(diabetes, mode, lambda2):
    X, y = diabetes
    A = design(X)
    expected = np.linalg.solve(A.T @ A + lambda2 * np.eye(A.shape[1]), A.T @ y)
    model = converged(0.0, lambda2, mode)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), expected[:-1], atol=1e-5)
    assert model.get_bias() == pytest.approx(expected[-1], rel=1e-9)
    assert abs(model.get_bias()) < abs(y.mean())


@pytest.mark.parametrize("mode", SOLVERS)
@pytest.mark.parametrize("alpha, l1_ratio", [(0.01, 0.5), (0.1, 0.9)])
def test_matches_sklearn_elastic_net_on_centred_data(diabetes, mode, alpha, l1_ratio):
    # The L2 term shrinks our bias too; on centred X and y the optimal bias
    # is 0, so the problem is scikit-learn's, scaled by n:
    # lambda1 = n·alpha·l1_ratio, lambda2 = n·alpha·(1 − l1_ratio).
    X, y = diabetes
    Xc, yc = X - X.mean(0), y - y.mean()
    n = len(y)
    theirs = ElasticNet(alpha=alpha, l1_ratio=l1_ratio, tol=1e-14, max_iter=1_000_000).fit(Xc, yc)
    ours = converged(n * alpha * l1_ratio, n * alpha * (1 - l1_ratio), mode)
    ours.fit(Xc, yc)
    w = np.array(ours.get_weights())
    np.testing.assert_allclose(w, theirs.coef_, atol=1e-5)
    np.testing.assert_array_equal(w == 0.0, theirs.coef_ == 0.0)
    assert abs(ours.get_bias()) < 1e-8


@pytest.mark.parametrize("mode", SOLVERS)
def test_large_l1_zeroes_every_weight(diabetes, mode):
    X, y = diabetes
    model = c.ElasticnetRegression(1e6, 1.0, 100_000, 1e-10, mode)
    model.fit(X, y)
    assert model.get_weights() == [0.0] * X.shape[1]
    # Only the L2 term acts on the bias: n·b = Σy − λ2·b.
    assert model.get_bias() == pytest.approx(y.sum() / (len(y) + 1.0), rel=1e-9)


@pytest.mark.parametrize("args, message", [
    ((0.1, 0.1, 0, 1e-4), "max_iter must be > 0"),
    ((0.1, 0.1, 0, 0.0), "max_iter must be > 0"),
    ((0.1, 0.1, 10, 0.0), "tol must be > 0"),
    ((-1.0, -1.0, 0, 1e-4), "max_iter must be > 0"),
    ((-1.0, -1.0, 10, 1e-4), "lambda1 must be >= 0"),
    ((0.1, -1.0, 10, 1e-4), "lambda2 must be >= 0"),
    ((0.1, 0.1, 10, 1e-4, SOLVERS[1], 0.0), "admm_rho must be > 0"),
    ((0.1, 0.1, 10, 1e-4, SOLVERS[0], -1.0), "admm_rho must be > 0"),
])
def test_constructor_validation_order(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        c.ElasticnetRegression(*args)


def test_constructor_keywords_and_defaults():
    keywords = {"lambda1": 1.0, "lambda2": 0.5, "max_iter": 50, "tol": 1e-8, "mode": c.ADMM,
                "admm_rho": 2.0, "penalize_bias": True}
    assert isinstance(c.ElasticnetRegression(**keywords), c.RegressionBase)
    c.ElasticnetRegression(0.0, 0.0, 1, 1e-3)
    with pytest.raises(TypeError):
        c.ElasticnetRegression(1.0, 1.0, 50, 1e-8, c.LassoSolverMode.FISTA)


@pytest.mark.parametrize("mode", SOLVERS)
def test_unfitted_model_mismatch_and_failed_fit(mode):
    model = c.ElasticnetRegression(0.1, 0.1, 1000, 1e-10, mode)
    assert model.get_weights() == [] and model.get_bias() == 0.0
    message = r"^Feature dimension does not match the trained model$"
    with pytest.raises(ValueError, match=message):
        model.predict(np.ones((3, 2)))
    X, y = np.arange(12.0).reshape(4, 3), np.arange(4.0)
    model.fit(X, y)
    with pytest.raises(ValueError, match=message):
        model.predict(np.ones((3, 2)))
    before = (model.get_weights(), model.get_bias())
    X[0, 0] = np.nan
    with pytest.raises(RuntimeError):
        model.fit(X, y)
    assert (model.get_weights(), model.get_bias()) == before
    np.testing.assert_allclose(model.predict(np.ones((2, 3))),
                               np.full(2, sum(before[0]) + before[1]))
    with pytest.raises(ValueError, match=r"^Invalid dimensions for X$"):
        model.fit(np.zeros((0, 3)), np.zeros(0))
