import logging
import pickle
import re

import numpy as np
import pytest
from sklearn import ensemble as sklearn_ensemble
from sklearn.datasets import load_breast_cancer, load_digits, load_iris
from sklearn.model_selection import cross_val_score
from sklearn.utils.estimator_checks import parametrize_with_checks

import tarnbok
from tarnbok._base import native_threads
from tarnbok.ensemble import RandomForestClassifier

@pytest.fixture(autouse=True)
def native_on_small_data(monkeypatch):
    # The data sets here are small; the native path is what is tested.
    monkeypatch.setattr(RandomForestClassifier, "_native_min_samples", 1)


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
    "params, fit_params, reason",
    [
        ({"bootstrap": False}, {}, "bootstrap=False"),
        ({"oob_score": True}, {}, "oob_score=True"),
        ({"max_samples": 0.5}, {}, "max_samples=0.5"),
        ({"min_samples_leaf": 3}, {}, "min_samples_leaf=3"),
        ({}, {"min_samples": 10_000}, "fewer than 10000 samples"),
        ({"ccp_alpha": 0.01}, {}, "ccp_alpha=0.01"),
        ({"max_leaf_nodes": 16}, {}, "max_leaf_nodes=16"),
        ({"class_weight": "balanced"}, {}, "class_weight='balanced'"),
        ({}, {"sample_weight": np.arange(150) % 3 + 1.0}, "sample_weight"),
        ({}, {"nan": True}, "NaN or infinity in X"),
    ],
)
@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
def test_unsupported_calls_run_scikit_learns_fit(
    params, fit_params, reason, caplog, monkeypatch
):
    X, y = load_iris(return_X_y=True)
    monkeypatch.setattr(
        RandomForestClassifier, "_native_min_samples", fit_params.pop("min_samples", 1)
    )
    if fit_params.pop("nan", False):
        X = X.copy()
        X[::7, 1] = np.nan
    ours = RandomForestClassifier(n_estimators=5, random_state=0, **params)
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        ours.fit(X, y, **fit_params)
    assert ours.fallback_reason_ == reason
    assert caplog.records[-1].getMessage() == (
        f"RandomForestClassifier.fit: scikit-learn fallback ({reason})"
    )
    theirs = sklearn_ensemble.RandomForestClassifier(n_estimators=5, random_state=0, **params)
    theirs.fit(X, y, **fit_params)
    np.testing.assert_array_equal(ours.predict_proba(X), theirs.predict_proba(X))
    np.testing.assert_array_equal(ours.feature_importances_, theirs.feature_importances_)
    with tarnbok.config_context(fallback=False):
        with pytest.raises(ValueError, match=re.escape(reason)):
            RandomForestClassifier(n_estimators=5, **params).fit(X, y, **fit_params)


def test_native_forest_has_scikit_learns_trees():
    X, y = load_digits(return_X_y=True)
    labels = np.array([f"digit {k}" for k in range(10)])
    forest = RandomForestClassifier(n_estimators=8, random_state=0).fit(X, labels[y])
    assert forest.fallback_reason_ is None
    assert len(forest.estimators_) == 8
    # The trees, built from the native ones, vote as the native forest does.
    proba = np.mean([tree.predict_proba(X) for tree in forest.estimators_], axis=0)
    np.testing.assert_allclose(forest.predict_proba(X), proba, atol=1e-12)
    native_importances = forest.feature_importances_
    del forest._feature_importances
    forest.__dict__.pop("_forest")
    # scikit-learn's importances over those trees: the core's.
    np.testing.assert_allclose(forest.feature_importances_, native_importances, atol=1e-12)
    leaves = forest.apply(X)
    assert leaves.shape == (len(X), 8)
    indicator, offsets = forest.decision_path(X)
    assert indicator.shape == (len(X), offsets[-1])


def test_native_forest_pickles_and_refits_to_fallback():
    X, y = load_iris(return_X_y=True)
    forest = RandomForestClassifier(n_estimators=4, random_state=0).fit(X, y)
    again = pickle.loads(pickle.dumps(forest))
    np.testing.assert_array_equal(again.predict_proba(X), forest.predict_proba(X))
    assert len(again.estimators_) == 4
    # A refit that falls back leaves nothing of the native model behind.
    forest.set_params(bootstrap=False).fit(X, y)
    theirs = sklearn_ensemble.RandomForestClassifier(n_estimators=4, random_state=0)
    theirs.set_params(bootstrap=False).fit(X, y)
    np.testing.assert_array_equal(forest.predict_proba(X), theirs.predict_proba(X))


@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
def test_warm_start_after_a_native_fit_grows_scikit_learns_forest():
    # scikit-learn's out-of-bag samples of a tree are drawn again from its
    # seed: they must never be taken for the core's bootstrap samples.
    X, y = load_iris(return_X_y=True)
    forest = RandomForestClassifier(n_estimators=4, random_state=0).fit(X, y)
    with pytest.raises(AttributeError, match="estimators_samples_"):
        forest.estimators_samples_
    forest.set_params(warm_start=True, n_estimators=7, oob_score=True).fit(X, y)
    assert forest.fallback_reason_ == "oob_score=True"
    theirs = sklearn_ensemble.RandomForestClassifier(
        n_estimators=7, random_state=0, warm_start=True, oob_score=True
    ).fit(X, y)
    assert forest.oob_score_ == theirs.oob_score_
    np.testing.assert_array_equal(forest.apply(X), theirs.apply(X))


def test_missing_values_at_prediction_go_where_scikit_learns_trees_send_them():
    X, y = load_breast_cancer(return_X_y=True)
    forest = RandomForestClassifier(n_estimators=6, random_state=0).fit(X, y)
    X_missing = X[:40].copy()
    X_missing[::3, :10] = np.nan
    proba = np.mean([tree.predict_proba(X_missing) for tree in forest.estimators_], axis=0)
    np.testing.assert_allclose(forest.predict_proba(X_missing), proba)
    with pytest.raises(ValueError, match="infinity"):
        forest.predict(np.where(np.isnan(X_missing), np.inf, X_missing))


@parametrize_with_checks(
    [RandomForestClassifier(n_estimators=10)],
    expected_failed_checks=lambda estimator: {
        name: "sample_weight runs scikit-learn's fit, repeated samples the native one"
        for name in (
            "check_sample_weight_equivalence_on_dense_data",
            "check_sample_weight_equivalence_on_sparse_data",
        )
    },
)
def test_native_path_conformance(estimator, check):
    # As for the tree: the native fits through scikit-learn's checks.
    check(estimator)
