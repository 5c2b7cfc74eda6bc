import numpy as np
import pandas as pd
import pytest
from sklearn import linear_model as sk
from sklearn.base import clone
from sklearn.model_selection import cross_val_score

from tarnbok import linear_model as tb


def relative_error(ours, theirs):
    return np.max(np.abs(np.asarray(ours) - theirs)) / np.max(np.abs(theirs))


# Tight tolerances on both sides, so the comparison measures the objectives and
# not where each solver happened to stop.
REGRESSORS = [
    ("LinearRegression", {}, {}),
    ("LinearRegression", {"solver": "qr"}, {}),
    ("LinearRegression", {"solver": "cholesky"}, {}),
    ("Ridge", {"alpha": 0.1}, {"alpha": 0.1}),
    ("Ridge", {"alpha": 0.0}, {"alpha": 0.0}),
    ("Lasso", {"alpha": 0.1, "tol": 1e-12, "max_iter": 100000}, {"alpha": 0.1, "tol": 1e-14, "max_iter": 100000}),
    ("Lasso", {"alpha": 0.05, "tol": 1e-14, "max_iter": 1000000, "solver": "fista"},
     {"alpha": 0.05, "tol": 1e-14, "max_iter": 100000}),
    ("ElasticNet", {"alpha": 0.01, "l1_ratio": 0.3, "tol": 1e-12, "max_iter": 100000},
     {"alpha": 0.01, "l1_ratio": 0.3, "tol": 1e-14, "max_iter": 100000}),
    ("ElasticNet", {"alpha": 0.001, "l1_ratio": 0.8, "tol": 1e-14, "max_iter": 1000000, "solver": "fista"},
     {"alpha": 0.001, "l1_ratio": 0.8, "tol": 1e-14, "max_iter": 100000}),
]


@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("name, ours, theirs", REGRESSORS)
def test_regressors_match_scikit_learn(diabetes, name, ours, theirs, fit_intercept):
    X, y = diabetes
    model = getattr(tb, name)(fit_intercept=fit_intercept, **ours).fit(X, y)
    reference = getattr(sk, name)(fit_intercept=fit_intercept, **theirs).fit(X, y)
    assert relative_error(model.coef_, reference.coef_) < 1e-6
    assert model.intercept_ == pytest.approx(reference.intercept_, rel=1e-6, abs=1e-9)
    np.testing.assert_allclose(model.predict(X), reference.predict(X), rtol=1e-6, atol=1e-6 * np.abs(y).max())


@pytest.mark.parametrize("name", ["Lasso", "ElasticNet"])
@pytest.mark.parametrize("solver", ["admm", "fista"])
def test_default_tolerance_converges_like_scikit_learn(diabetes, name, solver):
    X, y = diabetes
    model = getattr(tb, name)(alpha=0.05, solver=solver).fit(X, y)
    reference = getattr(sk, name)(alpha=0.05, tol=1e-14, max_iter=100000).fit(X, y)
    default = getattr(sk, name)(alpha=0.05).fit(X, y)
    assert model.n_iter_ < 1000
    # Within a small multiple of scikit-learn's own error at its default tol.
    assert relative_error(model.coef_, reference.coef_) < max(20 * relative_error(default.coef_, reference.coef_), 1e-4)


def test_lasso_zeroes_weights_exactly(diabetes):
    X, y = diabetes
    model = tb.Lasso(alpha=1.0).fit(X, y)
    reference = sk.Lasso(alpha=1.0).fit(X, y)
    np.testing.assert_array_equal(model.coef_ == 0, reference.coef_ == 0)
    # Past alpha_max every weight is zero and the intercept is the mean.
    model = tb.Lasso(alpha=1e4).fit(X, y)
    assert np.all(model.coef_ == 0.0)
    assert model.intercept_ == pytest.approx(y.mean())


@pytest.mark.parametrize("C", [0.1, 1.0, 10.0])
@pytest.mark.parametrize("solver", ["lbfgs", "newton-cg"])
def test_binary_logistic_regression_matches_penalised_intercept_configuration(breast_cancer_scaled, C, solver):
    # Our intercept is penalised like the weights: scikit-learn fits the same
    # objective with a constant column and no intercept of its own.
    X, y = breast_cancer_scaled
    model = tb.LogisticRegression(C=C, solver=solver, tol=1e-8, max_iter=1000).fit(X, y)
    with_ones = np.hstack([X, np.ones((len(X), 1))])
    reference = sk.LogisticRegression(C=C, fit_intercept=False, tol=1e-12, max_iter=10000).fit(with_ones, y)
    ours = np.r_[model.coef_.ravel(), model.intercept_]
    assert relative_error(ours, reference.coef_.ravel()) < 1e-4
    np.testing.assert_allclose(model.predict_proba(X), reference.predict_proba(with_ones), atol=1e-5)
    assert np.all(model.n_iter_ >= 1)


def test_intercept_scaling_weakens_the_intercept_penalty(breast_cancer_scaled):
    X, y = breast_cancer_scaled
    s = 10.0
    model = tb.LogisticRegression(intercept_scaling=s, tol=1e-8, max_iter=1000).fit(X, y)
    with_constant = np.hstack([X, np.full((len(X), 1), s)])
    reference = sk.LogisticRegression(fit_intercept=False, tol=1e-12, max_iter=10000).fit(with_constant, y)
    ours = np.r_[model.coef_.ravel(), model.intercept_ / s]
    assert relative_error(ours, reference.coef_.ravel()) < 1e-4


@pytest.mark.parametrize("penalty, C", [("l2", 1.0), (None, 1.0)])
def test_logistic_without_intercept(breast_cancer_scaled, penalty, C):
    X, y = breast_cancer_scaled
    X = X[:, :5]  # not separable, so penalty=None has a finite optimum
    model = tb.LogisticRegression(penalty=penalty, C=C, fit_intercept=False, tol=1e-8, max_iter=1000).fit(X, y)
    reference = sk.LogisticRegression(penalty=penalty, C=C, fit_intercept=False, tol=1e-12, max_iter=10000).fit(X, y)
    assert model.intercept_ == pytest.approx([0.0])
    assert relative_error(model.coef_, reference.coef_) < 1e-4


def test_one_vs_rest_matches_scikit_learn_ovr(iris):
    X, y = iris
    labels = np.array(["setosa", "versicolor", "virginica"])[y.astype(int)]
    model = tb.LogisticRegression(tol=1e-8, max_iter=1000).fit(X, labels)
    with_ones = np.hstack([X, np.ones((len(X), 1))])
    reference = sk.LogisticRegression(fit_intercept=False, tol=1e-12, max_iter=10000)
    references = [clone(reference).fit(with_ones, labels == label) for label in model.classes_]
    np.testing.assert_array_equal(model.classes_, ["setosa", "versicolor", "virginica"])
    for k, fitted in enumerate(references):
        assert relative_error(np.r_[model.coef_[k], model.intercept_[k]], fitted.coef_.ravel()) < 1e-4
    probabilities = model.predict_proba(X)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0)
    positives = np.column_stack([r.predict_proba(with_ones)[:, 1] for r in references])
    np.testing.assert_allclose(probabilities, positives / positives.sum(axis=1, keepdims=True), atol=1e-5)
    np.testing.assert_array_equal(model.predict(X), model.classes_[np.argmax(probabilities, axis=1)])
    assert model.score(X, labels) > 0.9


def test_one_vs_rest_is_identical_whatever_n_jobs(digits):
    X, y = digits
    fits = [tb.LogisticRegression(C=0.01, n_jobs=n_jobs).fit(X[:600], y[:600]) for n_jobs in (1, 2, None)]
    for other in fits[1:]:
        np.testing.assert_array_equal(other.coef_, fits[0].coef_)
        np.testing.assert_array_equal(other.intercept_, fits[0].intercept_)


@pytest.mark.parametrize(
    "estimator, message",
    [
        (tb.LinearRegression(positive=True), "positive=True"),
        (tb.Ridge(positive=True), "positive=True"),
        (tb.LogisticRegression(C=-1.0), "'C' parameter"),
        (tb.LogisticRegression(penalty="l1"), "'penalty' parameter"),
        (tb.LogisticRegression(solver="saga"), "'solver' parameter"),
        (tb.Lasso(alpha=-1.0), "'alpha' parameter"),
        (tb.ElasticNet(l1_ratio=1.5), "'l1_ratio' parameter"),
        (tb.Ridge(solver="sag"), "'solver' parameter"),
    ],
)
def test_parameters_the_core_cannot_honour_are_rejected_at_fit(diabetes, estimator, message):
    X, y = diabetes
    y = y > np.median(y) if isinstance(estimator, tb.LogisticRegression) else y
    with pytest.raises(ValueError, match=message):
        estimator.fit(X, y)


@pytest.mark.parametrize("parameter", ["class_weight", "warm_start", "l1_ratio", "dual", "multi_class"])
def test_logistic_regression_does_not_accept_unsupported_parameters(parameter):
    with pytest.raises(TypeError):
        tb.LogisticRegression(**{parameter: None})


def test_single_class_is_rejected(iris):
    X, _ = iris
    with pytest.raises(ValueError, match="only one class"):
        tb.LogisticRegression().fit(X, np.zeros(len(X)))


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
    np.testing.assert_array_equal(model.feature_names_in_, frame.columns)
    np.testing.assert_allclose(model.predict(frame), X @ model.coef_ + model.intercept_)
