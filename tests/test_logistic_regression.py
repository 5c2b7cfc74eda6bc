"""LogisticRegression: the summed, fully penalised logistic loss minimised by
L-BFGS or the truncated Newton method."""

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression as SklearnLogisticRegression

import c_tarnbok_core as c

WARNING = "Warning: Line search did not converge after 50 iterations."


def coefficients(model):
    return np.array(model.get_weights() + [model.get_bias()])


def fitted(X, y, *args, **kwargs):
    model = c.LogisticRegression(*args, **kwargs)
    model.fit(X, y)
    return model


def sklearn_minimiser(X, y, lam):
    """Our objective sum(loss) + lambda/2 |theta|^2 over (weights, intercept)
    is scikit-learn's C * sum(loss) + 1/2 |w|^2 on [X | 1] with C = 1 / lambda
    and no separate (unpenalised) intercept."""
    design = np.hstack([X, np.ones((len(X), 1))])
    reference = SklearnLogisticRegression(fit_intercept=False, C=1.0 / lam, tol=1e-12,
                                          max_iter=100_000).fit(design, y)
    return reference.coef_.ravel()


@pytest.mark.parametrize("lam", [1.0, 0.05])
@pytest.mark.parametrize("solver", [c.LBFGS, c.NEWTON])
def test_reaches_sklearn_minimiser(breast_cancer_scaled, solver, lam):
    X, y = breast_cancer_scaled
    model = fitted(X, y, solver, lam, 1e-8, 1000)
    np.testing.assert_allclose(coefficients(model), sklearn_minimiser(X, y, lam), atol=1e-4)


def test_default_settings(breast_cancer_scaled):
    X, y = breast_cancer_scaled
    explicit = fitted(X, y, c.LBFGS, 1.0, 1e-6, 100, 1.0, 0.5, 1e-4, 10, 1)
    np.testing.assert_array_equal(coefficients(fitted(X, y)), coefficients(explicit))
    np.testing.assert_allclose(coefficients(explicit), sklearn_minimiser(X, y, 1.0), atol=1e-4)


def test_keyword_names(breast_cancer_scaled):
    X, y = breast_cancer_scaled
    by_name = fitted(X, y, solver=c.NEWTON, tol=1e-7, maxIter=30, ls_alpha_init=0.5,
                     ls_rho=0.25, ls_c=1e-3, history_size=4, lbfgs_k=3, **{"lambda": 2.0})
    by_position = fitted(X, y, c.NEWTON, 2.0, 1e-7, 30, 0.5, 0.25, 1e-3, 4, 3)
    np.testing.assert_array_equal(coefficients(by_name), coefficients(by_position))


@pytest.mark.parametrize("settings", [{}, {"history_size": 3, "maxIter": 15}])
def test_cd_runs_the_lbfgs_path_and_lbfgs_k_is_inert(breast_cancer_scaled, settings):
    X, y = breast_cancer_scaled
    reference = coefficients(fitted(X, y, c.LBFGS, **settings))
    np.testing.assert_array_equal(coefficients(fitted(X, y, c.CD, **settings)), reference)
    np.testing.assert_array_equal(coefficients(fitted(X, y, c.CD, lbfgs_k=7, **settings)),
                                  reference)


@pytest.mark.parametrize("solver", [c.LBFGS, c.NEWTON])
def test_refit_equals_fresh_fit(breast_cancer_scaled, digits, solver):
    X, y = breast_cancer_scaled
    digit_X, digit_y = digits
    model = fitted(digit_X[:, :30] / 16.0, (digit_y == 3).astype(float), solver)
    model.fit(X, y)
    np.testing.assert_array_equal(coefficients(model), coefficients(fitted(X, y, solver)))


def test_intercept_is_penalised_like_the_weights():
    # 95 % ones: an unpenalised intercept would sit near logit(0.95) = 2.9.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    y = (np.arange(200) % 20 != 0).astype(float)
    model = fitted(X, y, c.LBFGS, 1e6)
    assert abs(model.get_bias()) < 1e-3
    assert np.abs(model.get_weights()).max() < 1e-3
    np.testing.assert_allclose(coefficients(fitted(X, y, c.NEWTON, 1e6)), coefficients(model),
                               atol=1e-9)


@pytest.mark.parametrize("solver", [c.LBFGS, c.NEWTON])
def test_predictions_follow_the_fitted_scores(breast_cancer_scaled, solver):
    X, y = breast_cancer_scaled
    model = fitted(X, y, solver)
    scores = X @ np.array(model.get_weights()) + model.get_bias()
    positive = 1.0 / (1.0 + np.exp(-scores))
    proba = model.predict_proba(X)
    assert proba.shape == (len(X), 2)
    np.testing.assert_allclose(proba[:, 1], positive, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(model.predict(X), (scores >= 0).astype(float))
    assert (model.predict(X) == y).mean() > 0.97


def test_zero_samples_leave_a_zero_model(isolated):
    # Every score of the zero model is exactly 0: label 1.0, probabilities
    # (0.5, 0.5). BLAS must not be handed a leading dimension of 0 (it would
    # complain on standard error).
    result = isolated("""
        for solver in (c.LBFGS, c.NEWTON):
            model = c.LogisticRegression(solver)
            model.fit(np.empty((0, 3)), np.empty(0))
            assert model.get_weights() == [0.0, 0.0, 0.0] and model.get_bias() == 0.0
            X = np.array([[1.0, -2.0, 3.0], [0.0, 5.0, 1.0]])
            assert model.predict(X).tolist() == [1.0, 1.0]
            assert model.predict_proba(X).tolist() == [[0.5, 0.5], [0.5, 0.5]]
        print("ok")
    """)
    assert result.stdout == "ok\n" and result.stderr == "", result.stderr


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
def test_feature_count_must_match_the_fit(method):
    X, y = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]]), np.array([0.0, 1.0, 1.0])
    fresh = c.LogisticRegression()
    with pytest.raises(ValueError) as info:
        getattr(fresh, method)(X)
    assert str(info.value) == f"{method}: X has 2 features, but the model has no weights; call fit first"
    model = fitted(X, y)
    for wrong in (X[:, :1], np.hstack([X, X])):
        with pytest.raises(ValueError) as info:
            getattr(model, method)(wrong)
        assert str(info.value) == (
            f"{method}: X has {wrong.shape[1]} features, but the model was fitted with 2 features")


def test_history_size_below_one_is_rejected_by_lbfgs(breast_cancer_scaled):
    X, y = breast_cancer_scaled
    model = fitted(X, y)
    before = coefficients(model)
    for history_size in (0, -3):
        for solver in (c.LBFGS, c.CD):
            broken = c.LogisticRegression(solver, history_size=history_size)
            with pytest.raises(ValueError) as info:
                broken.fit(X, y)
            assert str(info.value) == "history_size must be at least 1"
            assert broken.get_weights() == []
    # The Newton path never reads history_size.
    newton = fitted(X, y, c.NEWTON, history_size=0)
    np.testing.assert_array_equal(coefficients(newton), coefficients(fitted(X, y, c.NEWTON)))
    np.testing.assert_array_equal(coefficients(model), before)


@pytest.mark.parametrize("rho", ["1.0", "2.0", "float('nan')"])
def test_lbfgs_line_search_ends_when_the_step_cannot_shrink(isolated, rho):
    # The first unit step on the summed loss is far too long and is rejected;
    # a step that never shrinks would retry it forever.
    result = isolated(f"""
        from sklearn.datasets import load_breast_cancer
        X, y = load_breast_cancer(return_X_y=True)
        X = (X - X.mean(axis=0)) / X.std(axis=0)
        model = c.LogisticRegression(c.LBFGS, ls_rho={rho})
        model.fit(X, y.astype(float))
        print(np.isfinite(model.get_weights()).all())
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"


def test_newton_warning_line_on_standard_error(isolated):
    # ls_c = 2 rejects every trial: one warning per exhausted line search,
    # and the fit still completes.
    result = isolated("""
        rng = np.random.default_rng(1)
        X = rng.normal(size=(50, 2))
        y = (X[:, 0] > 0).astype(float)
        for max_iter in (1, 2):
            c.LogisticRegression(c.NEWTON, maxIter=max_iter, ls_c=2.0).fit(X, y)
        c.LogisticRegression(c.NEWTON, maxIter=1, ls_rho=1.0, ls_c=2.0).fit(X, y)
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert result.stderr == (WARNING + "\n") * 4


def test_registration():
    assert [int(c.LBFGS), int(c.NEWTON), int(c.CD)] == [0, 1, 2]
    assert c.CD is c.LogisticRegressionSolverType.CD
    model = c.LogisticRegression()
    assert not isinstance(model, c.ClassificationBase)
    assert not isinstance(model, c.EstimatorBase)
    with pytest.raises(TypeError):
        c.LogisticRegression(2)
    with pytest.raises(TypeError):
        model.fit(X=np.ones((2, 1)), y=np.ones(2))
