import numpy as np
import pytest
from sklearn import ensemble as sklearn_ensemble
from sklearn.datasets import load_breast_cancer, load_digits, load_iris
from sklearn.model_selection import cross_val_score

from tarnbok._base import native_threads
from tarnbok.ensemble import RandomForestClassifier

DATASETS = {
    "breast_cancer": load_breast_cancer,
    "iris": load_iris,
    "digits": load_digits,
}


@pytest.mark.skip_under_sanitizers
@pytest.mark.parametrize("name", sorted(DATASETS))
def test_accuracy_matches_scikit_learn(name):
    X, y = DATASETS[name](return_X_y=True)
    ours = cross_val_score(RandomForestClassifier(n_estimators=30, random_state=0), X, y, cv=3)
    theirs = cross_val_score(
        sklearn_ensemble.RandomForestClassifier(n_estimators=30, random_state=0), X, y, cv=3
    )
    assert ours.mean() >= theirs.mean() - 0.02


def test_same_random_state_same_forest_whatever_the_thread_count():
    X, y = load_digits(return_X_y=True)

    def fitted(random_state, n_jobs=None):
        with native_threads(n_jobs):
            clf = RandomForestClassifier(n_estimators=16, random_state=random_state, n_jobs=n_jobs)
            return clf.fit(X, y)

    reference = fitted(0)
    for again in (fitted(0), fitted(0, n_jobs=1)):
        np.testing.assert_array_equal(again.predict_proba(X), reference.predict_proba(X))
        np.testing.assert_array_equal(again.feature_importances_, reference.feature_importances_)
    assert not np.array_equal(fitted(1).predict_proba(X), reference.predict_proba(X))


@pytest.mark.parametrize(
    "labels",
    [np.array([0, 5]), np.array([-1.0, 2.0]), np.array(["benign", "malignant"])],
    ids=["ints", "negative-floats", "strings"],
)
def test_labels_probabilities_and_importances(labels):
    X, codes = load_breast_cancer(return_X_y=True)
    y = labels[codes]
    clf = RandomForestClassifier(n_estimators=20, random_state=0).fit(X, y)
    np.testing.assert_array_equal(clf.classes_, labels)
    assert clf.n_classes_ == 2
    proba = clf.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # Soft vote, as scikit-learn's forest.
    np.testing.assert_array_equal(clf.predict(X), labels[np.argmax(proba, axis=1)])
    assert clf.feature_importances_.sum() == pytest.approx(1.0)
    assert clf.feature_importances_.shape == (X.shape[1],)


@pytest.mark.parametrize(
    "params, message",
    [
        ({"bootstrap": False}, "bootstrap must be True"),
        ({"oob_score": True}, "oob_score must be False"),
        ({"warm_start": True}, "warm_start must be False"),
        ({"max_samples": 0.5}, "max_samples must be None"),
        ({"ccp_alpha": 0.01}, "ccp_alpha must be 0.0"),
        ({"max_leaf_nodes": 16}, "max_leaf_nodes must be None"),
    ],
)
def test_unhonoured_parameters_are_rejected_at_fit(params, message):
    X, y = load_iris(return_X_y=True)
    with pytest.raises(ValueError, match=message):
        RandomForestClassifier(n_estimators=2, **params).fit(X, y)
