import numpy as np
import pytest
from sklearn import tree as sklearn_tree
from sklearn.datasets import load_breast_cancer, load_digits, load_iris
from sklearn.model_selection import StratifiedKFold, cross_val_score

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._base import native_threads
from tarnbok.tree import DecisionTreeClassifier

DATASETS = {
    "breast_cancer": load_breast_cancer,
    "iris": load_iris,
    "digits": load_digits,
}


@pytest.mark.skip_under_sanitizers
@pytest.mark.parametrize("name", sorted(DATASETS))
@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_accuracy_matches_scikit_learn(name, criterion):
    X, y = DATASETS[name](return_X_y=True)
    cv = StratifiedKFold(5, shuffle=True, random_state=0)
    ours = cross_val_score(DecisionTreeClassifier(criterion=criterion), X, y, cv=cv).mean()
    # A single tree's accuracy moves by about 0.02 with the order in which
    # equally good splits are met: compare with scikit-learn's average over
    # its feature orders.
    theirs = np.mean(
        [
            cross_val_score(
                sklearn_tree.DecisionTreeClassifier(criterion=criterion, random_state=seed),
                X,
                y,
                cv=cv,
            ).mean()
            for seed in range(3)
        ]
    )
    assert ours >= theirs - 0.02


@pytest.mark.parametrize(
    "labels",
    [
        np.array([3, 7, 11]),
        np.array([-2.0, 0.0, 3.0]),
        np.array(["setosa", "versicolor", "virginica"]),
    ],
    ids=["ints", "negative-floats", "strings"],
)
def test_labels_of_any_type_go_through_classes(labels):
    X, codes = load_iris(return_X_y=True)
    y = labels[codes]
    clf = DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, y)
    np.testing.assert_array_equal(clf.classes_, labels)
    assert clf.n_classes_ == 3
    proba = clf.predict_proba(X)
    assert proba.shape == (len(X), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # predict is the most probable class, in the labels' own type.
    np.testing.assert_array_equal(clf.predict(X), labels[np.argmax(proba, axis=1)])
    assert (clf.predict(X) == y).mean() > 0.95


def test_feature_subsets_are_reproducible_with_random_state():
    X, y = load_digits(return_X_y=True)

    def fitted(random_state, threads=None):
        with native_threads(threads):
            return DecisionTreeClassifier(max_features="sqrt", random_state=random_state).fit(X, y)

    reference = fitted(4)
    for again in (fitted(4), fitted(4, threads=1)):
        np.testing.assert_array_equal(again.predict_proba(X), reference.predict_proba(X))
        np.testing.assert_array_equal(again.feature_importances_, reference.feature_importances_)
    assert not np.array_equal(fitted(5).feature_importances_, reference.feature_importances_)


def test_unseeded_core_tree_keeps_drawing_fresh_subsets():
    # Used directly, the core's tree takes its feature subsets from the
    # system's entropy source: two fits differ.
    X, y = load_digits(return_X_y=True)
    importances = []
    for _ in range(2):
        tree = core.DecisionTreeClassification(30, 2, 64, max_leaf_nodes=10**6, max_features=4)
        tree.fit(X, y.astype(float))
        importances.append(tree.feature_importances())
    assert importances[0] != importances[1]


def test_seed_estimator_accepts_only_estimators_that_draw():
    _native.seed_estimator(core.KMeans(2, 10, 1e-4), 3)
    with pytest.raises(TypeError):
        _native.seed_estimator(core.LinearRegression(), 3)
    with pytest.raises(TypeError):
        _native.seed_estimator(core.KMeans(2, 10, 1e-4), -1)


def test_feature_importances_and_stump():
    X, y = load_breast_cancer(return_X_y=True)
    stump = DecisionTreeClassifier(max_depth=1).fit(X, y)
    # One split: all the importance on its feature.
    assert np.count_nonzero(stump.feature_importances_) == 1
    assert stump.feature_importances_.max() == 1.0
    full = DecisionTreeClassifier(random_state=0).fit(X, y)
    assert full.feature_importances_.sum() == pytest.approx(1.0)
    assert full.score(X, y) == 1.0


@pytest.mark.parametrize(
    "max_features, expected",
    [(None, 64), ("sqrt", 8), ("log2", 6), (10, 10), (0.25, 16), (0.001, 1)],
)
def test_max_features_resolves_as_in_scikit_learn(max_features, expected):
    X, y = load_digits(return_X_y=True)
    clf = DecisionTreeClassifier(max_features=max_features, max_depth=2, random_state=0)
    assert clf.fit(X, y).max_features_ == expected


@pytest.mark.parametrize(
    "params, message",
    [
        ({"splitter": "random"}, "splitter must be 'best'"),
        ({"max_leaf_nodes": 8}, "max_leaf_nodes must be None"),
        ({"ccp_alpha": 0.1}, "ccp_alpha must be 0.0"),
        ({"min_weight_fraction_leaf": 0.1}, "min_weight_fraction_leaf must be 0.0"),
        ({"monotonic_cst": [1, 0, 0, 0]}, "monotonic_cst must be None"),
        ({"max_features": 5}, r"max_features must be in \(0, n_features\]"),
    ],
)
def test_unhonoured_parameters_are_rejected_at_fit(params, message):
    X, y = load_iris(return_X_y=True)
    with pytest.raises(ValueError, match=message):
        DecisionTreeClassifier(**params).fit(X, y)


def test_unweighted_log_loss_is_the_core_criterion():
    X, y = load_iris(return_X_y=True)
    ours = DecisionTreeClassifier(criterion="unweighted_log_loss", max_depth=3).fit(X, y)
    direct = core.DecisionTreeClassification(
        3, 2, 255, criterion=core.Logloss, min_samples_leaf=1, max_leaf_nodes=2**31 - 1,
        max_features=4,
    )
    direct.fit(X, y.astype(float))
    np.testing.assert_array_equal(ours.predict(X), direct.predict(X))


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_min_impurity_decrease_means_what_it_means_in_scikit_learn(criterion):
    # Digits take integer values, so every candidate partition of the
    # histogram search is one of scikit-learn's: the best root split has the
    # same impurity decrease (entropy in bits) on both sides.
    X, y = load_digits(return_X_y=True)
    stump = sklearn_tree.DecisionTreeClassifier(criterion=criterion, max_depth=1).fit(X, y).tree_
    n = stump.weighted_n_node_samples
    decrease = stump.impurity[0] - (n[1] * stump.impurity[1] + n[2] * stump.impurity[2]) / n[0]

    def leaves(min_impurity_decrease):
        clf = DecisionTreeClassifier(
            criterion=criterion, max_depth=1, min_impurity_decrease=min_impurity_decrease
        )
        return len(np.unique(clf.fit(X, y).predict_proba(X), axis=0))

    assert leaves(decrease * (1 - 1e-6)) == 2
    assert leaves(decrease * (1 + 1e-6)) == 1
    # Deeper nodes weigh their decrease by their share of the samples.
    deep = DecisionTreeClassifier(criterion=criterion, min_impurity_decrease=0.01).fit(X, y)
    theirs = sklearn_tree.DecisionTreeClassifier(criterion=criterion, min_impurity_decrease=0.01)
    n_leaves = len(np.unique(deep.predict_proba(X), axis=0))
    assert abs(n_leaves - theirs.fit(X, y).get_n_leaves()) <= 3
