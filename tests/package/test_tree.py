import logging
import pickle
import re

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import tree as sklearn_tree
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer, load_digits, load_iris
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.utils.estimator_checks import parametrize_with_checks

import c_tarnbok_core as core
import tarnbok
from tarnbok import _native
from tarnbok.tree import DecisionTreeClassifier

@pytest.fixture(autouse=True)
def native_on_small_data(monkeypatch):
    # The data sets here are small; the native path is what is tested.
    monkeypatch.setattr(DecisionTreeClassifier, "_native_min_samples", 1)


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
    "params, fit_params, reason",
    [
        ({"splitter": "random"}, {}, "splitter='random'"),
        ({"max_leaf_nodes": 8}, {}, "max_leaf_nodes=8"),
        ({"ccp_alpha": 0.02}, {}, "ccp_alpha=0.02"),
        ({"min_weight_fraction_leaf": 0.1}, {}, "min_weight_fraction_leaf=0.1"),
        ({"class_weight": "balanced"}, {}, "class_weight='balanced'"),
        ({"monotonic_cst": [1, 0, 0, 0]}, {}, "monotonic_cst"),
        ({"max_features": 2}, {}, "max_features below the feature count"),
        ({}, {"sample_weight": np.arange(150) % 3 + 1.0}, "sample_weight"),
        ({}, {"nan": True}, "NaN or infinity in X"),
        ({}, {"two_d": True}, "2-D y"),
        ({}, {"min_samples": 10_000}, "fewer than 10000 samples"),
    ],
)
def test_unsupported_calls_run_scikit_learns_fit(
    params, fit_params, reason, caplog, monkeypatch
):
    X, y = load_iris(return_X_y=True)
    # Two classes: scikit-learn's monotonicity constraints need them.
    y = (y == 2).astype(int)
    if fit_params.pop("nan", False):
        X = X.copy()
        X[::7, 1] = np.nan
    if fit_params.pop("two_d", False):
        y = np.column_stack([y, y % 2])
    monkeypatch.setattr(
        DecisionTreeClassifier, "_native_min_samples", fit_params.pop("min_samples", 1)
    )
    ours = DecisionTreeClassifier(random_state=0, **params)
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        ours.fit(X, y, **fit_params)
    assert reason in ours.fallback_reason_
    assert caplog.records[-1].getMessage().startswith(
        "DecisionTreeClassifier.fit: scikit-learn fallback ("
    )
    # The fallback is scikit-learn's model, fitted attribute by attribute.
    theirs = sklearn_tree.DecisionTreeClassifier(random_state=0, **params).fit(X, y, **fit_params)
    assert ours.tree_.node_count == theirs.tree_.node_count
    np.testing.assert_array_equal(ours.tree_.threshold, theirs.tree_.threshold)
    np.testing.assert_array_equal(ours.predict_proba(X)[0], theirs.predict_proba(X)[0])
    with tarnbok.config_context(fallback=False):
        with pytest.raises(ValueError, match=re.escape(reason)):
            DecisionTreeClassifier(random_state=0, **params).fit(X, y, **fit_params)


def test_native_tree_is_scikit_learns_tree_object(caplog):
    X, y = load_digits(return_X_y=True)
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        clf = DecisionTreeClassifier(criterion="entropy", max_depth=6).fit(X, y)
    assert caplog.records[-1].getMessage() == "DecisionTreeClassifier.fit: native"
    assert clf.fallback_reason_ is None
    tree = clf.tree_
    # scikit-learn's Tree answers as the core's own tree does.
    core_tree = core.DecisionTreeClassification(
        6, 2, 255, criterion=core.Entropy, max_leaf_nodes=2**31 - 1, max_features=64
    )
    _native.set_growth_rules(core_tree, pure_nodes_are_leaves=True, weighted_impurity_decrease=True)
    core_tree.fit(X.astype(np.float32).astype(np.float64), y.astype(float))
    np.testing.assert_allclose(clf.predict_proba(X), _native.predict_proba(core_tree, X))
    np.testing.assert_allclose(clf.feature_importances_, core_tree.feature_importances())
    # Node by node: sample counts add up, every sample reaches one leaf, and
    # the root's entropy is in bits as scikit-learn's.
    split = tree.children_left >= 0
    np.testing.assert_array_equal(
        tree.n_node_samples[split],
        tree.n_node_samples[tree.children_left[split]]
        + tree.n_node_samples[tree.children_right[split]],
    )
    leaves = clf.apply(X)
    assert not split[leaves].any()
    np.testing.assert_array_equal(np.bincount(leaves, minlength=tree.node_count)[~split],
                                  tree.n_node_samples[~split])
    counts = np.bincount(y) / len(y)
    assert tree.impurity[0] == pytest.approx(-(counts * np.log2(counts)).sum())
    assert clf.get_depth() == tree.max_depth <= 6
    assert clf.get_n_leaves() == (~split).sum()
    # Every path starts at the root and ends at the sample's leaf.
    paths = clf.decision_path(X).toarray()
    assert paths[:, 0].all() and paths[np.arange(len(X)), leaves].all()
    # Leaf values are the class fractions of the samples that reach them.
    for leaf in np.unique(leaves)[:5]:
        fractions = np.bincount(y[leaves == leaf], minlength=10) / (leaves == leaf).sum()
        np.testing.assert_allclose(tree.value[leaf, 0], fractions)


def test_native_fit_of_sparse_x_is_the_dense_fit():
    X, y = load_digits(return_X_y=True)
    dense = DecisionTreeClassifier(max_depth=5).fit(X, y)
    sparse = DecisionTreeClassifier(max_depth=5).fit(sp.csr_matrix(X), y)
    assert sparse.fallback_reason_ is None
    np.testing.assert_array_equal(sparse.tree_.threshold, dense.tree_.threshold)
    np.testing.assert_array_equal(sparse.predict(sp.csr_matrix(X)), dense.predict(X))


def test_native_tree_pickles_and_clones():
    X, y = load_iris(return_X_y=True)
    clf = DecisionTreeClassifier(max_depth=3).fit(X, y)
    again = pickle.loads(pickle.dumps(clf))
    np.testing.assert_array_equal(again.predict_proba(X), clf.predict_proba(X))
    assert clone(clf).get_params() == clf.get_params()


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


@parametrize_with_checks(
    [DecisionTreeClassifier()],
    expected_failed_checks=lambda estimator: {
        name: "sample_weight runs scikit-learn's fit, repeated samples the native one"
        for name in (
            "check_sample_weight_equivalence_on_dense_data",
            "check_sample_weight_equivalence_on_sparse_data",
        )
    },
)
def test_native_path_conformance(estimator, check):
    # scikit-learn's checks use small data: with the native path opened to
    # it, they check the native fits (the shared conformance suite checks
    # the defaults).
    check(estimator)
