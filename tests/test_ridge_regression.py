import numpy as np
import pytest
from sklearn.linear_model import Ridge

import c_tarnbok_core as c

HAND_X = np.array([[1.0], [2.0], [3.0]])
HAND_Y = np.array([3.0, 5.0, 7.0])


def design(X):
    return np.column_stack([X, np.ones(len(X))])


@pytest.mark.parametrize(
    "penalize_bias, weight, bias", [(False, 4 / 3, 7 / 3), (True, 23 / 12, 7 / 8)])
def test_hand_example(penalize_bias, weight, bias):
    model = c.RidgeRegression(1.0, penalize_bias)
    model.fit(HAND_X, HAND_Y)
    np.testing.assert_allclose(model.get_weights(), [weight], rtol=1e-12)
    assert model.get_bias() == pytest.approx(bias, rel=1e-12)
    np.testing.assert_allclose(model.predict(np.array([[4.0], [0.0]])),
                               [4 * weight + bias, bias], rtol=1e-12)


def test_bias_unpenalised_by_default():
    model = c.RidgeRegression(1.0)
    assert isinstance(model, c.RegressionBase)
    model.fit(HAND_X, HAND_Y)
    assert model.get_bias() == pytest.approx(7 / 3, rel=1e-12)


@pytest.mark.parametrize("lam", [0.01, 1.0, 100.0])
def test_matches_sklearn_ridge_with_free_intercept(diabetes, lam):
    X, y = diabetes
    ours = c.RidgeRegression(lam)
    ours.fit(X, y)
    theirs = Ridge(alpha=lam, solver="cholesky").fit(X, y)
    np.testing.assert_allclose(ours.get_weights(), theirs.coef_, rtol=1e-8, atol=1e-8)
    assert ours.get_bias() == pytest.approx(theirs.intercept_, rel=1e-10)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-10)


@pytest.mark.parametrize("lam", [0.1, 10.0])
def test_penalised_bias_solves_regularised_normal_equations(diabetes, lam):
    X, y = diabetes
    A = design(X)
    expected = np.linalg.solve(A.T @ A + lam * np.eye(A.shape[1]), A.T @ y)
    model = c.RidgeRegression(lam, True)
    model.fit(X, y)
    np.testing.assert_allclose(model.get_weights(), expected[:-1], rtol=1e-8, atol=1e-8)
    assert model.get_bias() == pytest.approx(expected[-1], rel=1e-10)


def test_large_lambda_leaves_mean_as_bias(diabetes):
    X, y = diabetes
    model = c.RidgeRegression(1e12)
    model.fit(X, y)
    assert np.max(np.abs(model.get_weights())) < 1e-8
    assert model.get_bias() == pytest.approx(y.mean(), rel=1e-12)


def test_identical_columns_share_the_weight():
    x = np.array([1.0, 2.0, 3.0, 4.0])
    model = c.RidgeRegression(0.5)
    model.fit(np.column_stack([x, x]), 2 * x + 1)
    w = model.get_weights()
    assert w[0] == pytest.approx(w[1], rel=1e-12)


@pytest.mark.parametrize("lam", [0.0, -1.0])
def test_lambda_must_be_positive(lam):
    with pytest.raises(ValueError, match=r"^lambda must be > 0$"):
        c.RidgeRegression(lam)


def test_lambda_has_no_default():
    with pytest.raises(TypeError):
        c.RidgeRegression()


def test_unfitted_model_and_feature_count_mismatch():
    model = c.RidgeRegression(1.0)
    assert model.get_weights() == [] and model.get_bias() == 0.0
    message = r"^Feature dimension does not match the trained model$"
    with pytest.raises(ValueError, match=message):
        model.predict(HAND_X)
    model.fit(HAND_X, HAND_Y)
    assert len(model.get_weights()) == 1
    with pytest.raises(ValueError, match=message):
        model.predict(np.ones((3, 2)))


@pytest.mark.parametrize("shape", [(0, 2), (3, 0)])
def test_empty_dimensions(shape):
    model = c.RidgeRegression(1.0)
    with pytest.raises(ValueError, match=r"^Invalid dimensions for X$"):
        model.fit(np.zeros(shape), np.zeros(shape[0]))
    model.fit(HAND_X, HAND_Y)
    with pytest.raises(ValueError, match=r"^Invalid dimensions for X$"):
        model.predict(np.zeros(shape))


@pytest.mark.parametrize("where, error, message", [
    ("X", RuntimeError, r"^Cholesky factorization failed in ridge regression$"),
    ("y", ValueError, r"^fit: y must not contain NaN or infinite values$"),
])
def test_failed_fit_keeps_previous_model(where, error, message):
    model = c.RidgeRegression(1.0)
    model.fit(HAND_X, HAND_Y)
    X, y = HAND_X.copy(), HAND_Y.copy()
    (X if where == "X" else y)[1] = np.nan
    with pytest.raises(error, match=message):
        model.fit(X, y)
    assert model.get_weights() == pytest.approx([4 / 3])
    assert model.get_bias() == pytest.approx(7 / 3)
