"""tarnbok.svm.SVC: one-vs-one results against scikit-learn's SVC on the
bundled data (its estimator checks run with the package's others)."""

import pickle

import numpy as np
import pytest
from sklearn import datasets
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC as SklearnSVC

from tarnbok.svm import SVC


@pytest.fixture(scope="module")
def digits_scaled():
    X, y = datasets.load_digits(return_X_y=True)
    return StandardScaler().fit_transform(X), y


@pytest.mark.parametrize("settings", [
    dict(kernel="rbf", C=1.0),
    dict(kernel="poly", degree=2, coef0=1.0, gamma="auto", C=0.5),
    dict(kernel="linear", C=0.01, class_weight="balanced"),
])
def test_multiclass_matches_sklearn(digits_scaled, settings):
    X, y = digits_scaled
    ours = SVC(**settings).fit(X, y)
    theirs = SklearnSVC(**settings).fit(X, y)
    np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    np.testing.assert_array_equal(ours.n_support_, theirs.n_support_)
    np.testing.assert_array_equal(ours.support_, theirs.support_)
    np.testing.assert_allclose(ours.dual_coef_, theirs.dual_coef_, atol=2e-3 * ours.C)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, atol=1e-2)
    for shape in ("ovo", "ovr"):
        ours.set_params(decision_function_shape=shape)
        theirs.set_params(decision_function_shape=shape)
        np.testing.assert_allclose(ours.decision_function(X), theirs.decision_function(X),
                                   atol=2e-2)
    assert np.mean(ours.predict(X) == theirs.predict(X)) >= 0.995


def test_binary_signs_and_break_ties(breast_cancer_scaled, iris):
    X, y = breast_cancer_scaled
    ours, theirs = SVC().fit(X, y), SklearnSVC().fit(X, y)
    np.testing.assert_allclose(ours.decision_function(X), theirs.decision_function(X),
                               atol=1e-2)
    np.testing.assert_allclose(ours.dual_coef_, theirs.dual_coef_, atol=2e-3)
    assert abs(ours.score(X, y) - theirs.score(X, y)) <= 0.005

    X, y = iris
    ours = SVC(break_ties=True).fit(X, y)
    scores = ours.decision_function(X)
    np.testing.assert_array_equal(ours.predict(X), ours.classes_[scores.argmax(axis=1)])
    with pytest.raises(ValueError, match="break_ties"):
        ours.set_params(decision_function_shape="ovo").predict(X)


def test_probabilities_close_to_sklearn(iris):
    X, y = iris
    ours = SVC(probability=True, random_state=0).fit(X, y)
    theirs = SklearnSVC(probability=True, random_state=0).fit(X, y)
    # Folds are drawn differently, so the sigmoids agree only roughly.
    ours_p, theirs_p = ours.predict_proba(X), theirs.predict_proba(X)
    np.testing.assert_allclose(ours_p.sum(axis=1), 1.0)
    assert np.abs(ours_p - theirs_p).max() < 0.15
    assert np.mean(ours_p.argmax(axis=1) == theirs_p.argmax(axis=1)) >= 0.97
    assert not hasattr(SVC().fit(X, y), "predict_proba")


def test_pickle_round_trip(iris):
    X, y = iris
    model = SVC(probability=True, random_state=0).fit(X, y)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.decision_function(X), model.decision_function(X))
    np.testing.assert_array_equal(restored.predict_proba(X), model.predict_proba(X))


def test_max_iter_warns(breast_cancer_scaled):
    from sklearn.exceptions import ConvergenceWarning

    X, y = breast_cancer_scaled
    with pytest.warns(ConvergenceWarning, match="max_iter=5"):
        model = SVC(max_iter=5).fit(X, y)
    assert model.fit_status_ == 1 and model.n_iter_[0] == 5
