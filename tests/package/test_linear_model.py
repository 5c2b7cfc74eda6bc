import logging
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn import linear_model as sk
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import cross_val_score

import tarnbok
from tarnbok import linear_model as tb


def relative_error(ours, theirs):
    return np.max(np.abs(np.asarray(ours) - theirs)) / np.max(np.abs(theirs))


# scikit-learn's solution; the lasso and elastic net are compared in
# test_coordinate_descent.py.
REGRESSORS = [
    ("LinearRegression", {}),
    ("LinearRegression", {"solver": "qr"}),
    ("LinearRegression", {"solver": "cholesky"}),
    ("Ridge", {"alpha": 0.1}),
    ("Ridge", {"alpha": 0.0}),
]


@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("name, params", REGRESSORS)
def test_native_regressors_are_scikit_learns_model(diabetes, name, params, fit_intercept):
    X, y = diabetes
    model = getattr(tb, name)(fit_intercept=fit_intercept, **params).fit(X, y)
    assert model.fallback_reason_ is None
    theirs = {k: v for k, v in params.items() if k != "solver"}
    reference = getattr(sk, name)(fit_intercept=fit_intercept, **theirs).fit(X, y)
    assert relative_error(model.coef_, reference.coef_) < 1e-8
    assert model.intercept_ == pytest.approx(reference.intercept_, rel=1e-8, abs=1e-9)
    np.testing.assert_allclose(model.predict(X), reference.predict(X), rtol=1e-8)


MULTI_TARGET = [
    ("LinearRegression", {}),
    ("Ridge", {"alpha": 0.0}),
    ("Ridge", {"alpha": 1.0, "solver": "svd"}),
    ("Ridge", {"alpha": 1.0, "solver": "cholesky"}),
]


@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("n_targets", [1, 3])
@pytest.mark.parametrize("name, params", MULTI_TARGET)
def test_every_target_of_a_2d_y_is_fitted_natively(diabetes, name, params, fit_intercept, n_targets):
    # A column y keeps scikit-learn's shapes, which differ between classes.
    X, y = diabetes
    y = np.column_stack([y * (k + 1) + X[:, k] * 100 for k in range(n_targets)])
    model = getattr(tb, name)(fit_intercept=fit_intercept, **params).fit(X, y)
    reference = getattr(sk, name)(fit_intercept=fit_intercept, **params).fit(X, y)
    assert model.fallback_reason_ is None
    assert model.coef_.shape == reference.coef_.shape
    assert np.shape(model.intercept_) == np.shape(reference.intercept_)
    for attribute in ("solver_", "rank_", "n_iter_", "dual_gap_"):
        if hasattr(reference, attribute):
            assert np.shape(getattr(model, attribute)) == np.shape(getattr(reference, attribute))
    np.testing.assert_allclose(model.coef_, reference.coef_, rtol=1e-8, atol=1e-8 * np.abs(reference.coef_).max())
    np.testing.assert_allclose(model.intercept_, reference.intercept_, rtol=1e-8, atol=1e-8)


@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("weights", ["random", "number"])
@pytest.mark.parametrize("name, params", MULTI_TARGET)
def test_sample_weights_are_fitted_natively(diabetes, name, params, fit_intercept, weights):
    X, y = diabetes
    rng = np.random.RandomState(0)
    # Zero weights drop samples; a number weighs all alike.
    sample_weight = rng.randint(0, 4, len(y)).astype(float) if weights == "random" else 2.5
    model = getattr(tb, name)(fit_intercept=fit_intercept, **params).fit(X, y, sample_weight=sample_weight)
    reference = getattr(sk, name)(fit_intercept=fit_intercept, **params).fit(X, y, sample_weight=sample_weight)
    assert model.fallback_reason_ is None
    np.testing.assert_allclose(model.coef_, reference.coef_, rtol=1e-8, atol=1e-8 * np.abs(reference.coef_).max())
    assert model.intercept_ == pytest.approx(reference.intercept_, rel=1e-8, abs=1e-8)
    if weights == "random":
        kept = sample_weight > 0
        repeated = getattr(tb, name)(fit_intercept=fit_intercept, **params).fit(
            np.repeat(X[kept], sample_weight[kept].astype(int), axis=0),
            np.repeat(y[kept], sample_weight[kept].astype(int)),
        )
        np.testing.assert_allclose(model.coef_, repeated.coef_, rtol=1e-7, atol=1e-7 * np.abs(reference.coef_).max())


@pytest.mark.parametrize("fit_intercept", [True, False])
def test_rank_deficient_least_squares_is_the_minimum_norm_solution(fit_intercept):
    rng = np.random.RandomState(0)
    X = rng.randn(30, 4)
    X = np.hstack([X, X[:, :2] * 1e3, X[:, 1:2] - X[:, 3:4]])
    y = rng.randn(30)
    model = tb.LinearRegression(fit_intercept=fit_intercept, solver="cholesky").fit(X, y)
    reference = sk.LinearRegression(fit_intercept=fit_intercept).fit(X, y)
    assert model.fallback_reason_ is None
    assert model.rank_ == reference.rank_ == 4
    np.testing.assert_allclose(model.singular_, reference.singular_, rtol=1e-10, atol=1e-9 * reference.singular_[0])
    np.testing.assert_allclose(model.coef_, reference.coef_, rtol=1e-8, atol=1e-12)


@pytest.mark.parametrize("name", ["LinearRegression", "Ridge", "Lasso", "ElasticNet"])
def test_float32_input_gives_float32_attributes(diabetes, name):
    X, y = diabetes
    model = getattr(tb, name)().fit(X.astype(np.float32), y.astype(np.float32))
    reference = getattr(sk, name)().fit(X.astype(np.float32), y.astype(np.float32))
    assert model.coef_.dtype == reference.coef_.dtype == np.float32
    np.testing.assert_allclose(model.coef_, reference.coef_, rtol=1e-3, atol=1e-3 * np.abs(reference.coef_).max())


def test_lasso_past_alpha_max_and_without_convergence(diabetes):
    X, y = diabetes
    model = tb.Lasso(alpha=1e4).fit(X, y)
    assert np.all(model.coef_ == 0.0)
    assert model.intercept_ == pytest.approx(y.mean())
    # A constant y gives a zero tolerance, which scikit-learn never meets.
    with pytest.warns(ConvergenceWarning, match="Objective did not converge"):
        tb.Lasso(alpha=0.1, max_iter=3).fit(X, np.ones(len(y)))


@pytest.mark.parametrize("C", [0.1, 1.0, 10.0])
@pytest.mark.parametrize("solver", ["lbfgs", "newton-cg"])
def test_binary_logistic_without_intercept_is_native(breast_cancer_scaled, C, solver):
    X, y = breast_cancer_scaled
    labels = np.where(y == 1, "benign", "malignant")
    model = tb.LogisticRegression(C=C, solver=solver, fit_intercept=False, tol=1e-8, max_iter=1000).fit(X, labels)
    reference = sk.LogisticRegression(C=C, fit_intercept=False, tol=1e-12, max_iter=10000).fit(X, labels)
    assert model.fallback_reason_ is None
    np.testing.assert_array_equal(model.classes_, reference.classes_)
    assert relative_error(model.coef_, reference.coef_) < 1e-4
    np.testing.assert_array_equal(model.intercept_, [0.0])
    assert model.n_iter_.dtype == np.int32 and model.n_iter_.shape == (1,)
    np.testing.assert_allclose(model.predict_proba(X), reference.predict_proba(X), atol=1e-5)
    np.testing.assert_array_equal(model.predict(X), reference.predict(X))


# estimator, fit keywords, reason, target transform
FALLBACKS = [
    (tb.Ridge(solver="sag", max_iter=3, random_state=0), {}, "max_iter=3", None),
    (tb.Ridge(solver="saga", fit_intercept=False, max_iter=3, random_state=0), {"sparse": True}, "max_iter=3", None),
]


def _fit_arguments(diabetes, fit_kwargs, target):
    X, y = diabetes
    X = np.asfortranarray(X)
    if target == "binary":
        y = (y > np.median(y)).astype(int)
    elif target == "three":
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    kwargs = dict(fit_kwargs)
    if kwargs.pop("sparse", False):
        X = sp.csr_matrix(X)
    if kwargs.pop("two_targets", False):
        y = np.column_stack([y, -y])
    if kwargs.get("sample_weight") == "ones":
        kwargs["sample_weight"] = np.ones(len(y))
    return X, y, kwargs


@pytest.mark.parametrize("estimator, fit_kwargs, reason, target", FALLBACKS, ids=lambda v: str(v)[:30])
def test_fallback_is_scikit_learns_fit_logged_and_can_be_refused(diabetes, caplog, estimator, fit_kwargs, reason, target):
    X, y, kwargs = _fit_arguments(diabetes, fit_kwargs, target)
    name = type(estimator).__name__
    ours = clone(estimator)
    with caplog.at_level(logging.INFO, logger="tarnbok"), warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        ours.fit(X.copy(order="F") if not sp.issparse(X) else X, y, **kwargs)
        theirs = getattr(sk, name)()
        theirs.set_params(**{k: v for k, v in estimator.get_params().items() if k in theirs.get_params()})
        reference = theirs.fit(X.copy(order="F") if not sp.issparse(X) else X, y, **kwargs)
    messages = [r.getMessage() for r in caplog.records if r.name == "tarnbok"]
    assert messages == [f"{name}.fit: scikit-learn fallback ({ours.fallback_reason_})"]
    assert ours.fallback_reason_.startswith(reason)
    np.testing.assert_allclose(ours.coef_, reference.coef_)
    np.testing.assert_allclose(ours.predict(X), reference.predict(X))
    restored = pickle.loads(pickle.dumps(ours))
    np.testing.assert_array_equal(restored.coef_, ours.coef_)
    with tarnbok.config_context(fallback=False):
        with pytest.raises(ValueError, match=reason.replace("(", r"\(").replace("[", r"\[")):
            clone(estimator).fit(X, y, **kwargs)


@pytest.mark.parametrize(
    "estimator, message",
    [
        (tb.LogisticRegression(C=-1.0), "'C' parameter"),
        (tb.LogisticRegression(solver="liblinear", penalty="elasticnet"), "Only 'saga' solver supports elasticnet"),
        (tb.Lasso(alpha=-1.0), "'alpha' parameter"),
        (tb.ElasticNet(l1_ratio=1.5), "'l1_ratio' parameter"),
        (tb.Ridge(solver="lbfgs"), "'lbfgs' solver can be used only when positive=True"),
        (tb.LinearRegression(solver="lu"), "'solver' parameter"),
    ],
)
def test_invalid_parameters_raise_scikit_learns_errors(diabetes, estimator, message):
    X, y = diabetes
    y = y > np.median(y) if isinstance(estimator, tb.LogisticRegression) else y
    with pytest.raises(ValueError, match=message):
        estimator.fit(X, y)


def test_single_class_is_rejected_as_scikit_learn_does(iris):
    X, _ = iris
    with pytest.raises(ValueError, match="contains only one class"):
        tb.LogisticRegression(fit_intercept=False).fit(X, np.zeros(len(X)))


def test_works_in_scikit_learn_tools(breast_cancer_scaled, diabetes):
    X, y = breast_cancer_scaled
    scores = cross_val_score(tb.LogisticRegression(), X, y, cv=3, n_jobs=2)
    assert np.all(scores > 0.9)
    X, y = diabetes
    assert np.mean(cross_val_score(tb.Lasso(alpha=0.1), X, y, cv=3, n_jobs=2)) > 0.3


def test_dataframe_columns_become_feature_names(diabetes):
    X, y = diabetes
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])
    model = tb.ElasticNet(alpha=0.01).fit(frame, y)
    assert model.fallback_reason_ is None
    np.testing.assert_array_equal(model.feature_names_in_, frame.columns)
    np.testing.assert_allclose(model.predict(frame), X @ model.coef_ + model.intercept_)
