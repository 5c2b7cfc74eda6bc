import logging
import pickle
import re

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import tree as sklearn_tree
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer, load_digits, load_iris
from sklearn.utils.estimator_checks import parametrize_with_checks

import c_tarnbok_core as core
import tarnbok
from tarnbok import _native
from tarnbok.tree import DecisionTreeClassifier

DATASETS = {
    "breast_cancer": load_breast_cancer,
    "iris": load_iris,
    "digits": load_digits,
}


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


def test_native_fit_of_sparse_x_is_the_dense_fit():
    X, y = load_digits(return_X_y=True)
    dense = DecisionTreeClassifier(max_depth=5, random_state=0).fit(X, y)
    sparse = DecisionTreeClassifier(max_depth=5, random_state=0).fit(sp.csr_matrix(X), y)
    assert sparse.fallback_reason_ is None
    np.testing.assert_array_equal(sparse.tree_.threshold, dense.tree_.threshold)
    np.testing.assert_array_equal(sparse.predict(sp.csr_matrix(X)), dense.predict(X))


def test_native_tree_pickles_and_clones():
    X, y = load_iris(return_X_y=True)
    clf = DecisionTreeClassifier(max_depth=3).fit(X, y)
    again = pickle.loads(pickle.dumps(clf))
    np.testing.assert_array_equal(again.predict_proba(X), clf.predict_proba(X))
    assert clone(clf).get_params() == clf.get_params()


def test_unweighted_log_loss_is_the_core_criterion(monkeypatch):
    monkeypatch.setattr(DecisionTreeClassifier, "_native_min_samples", 1)
    X, y = load_iris(return_X_y=True)
    ours = DecisionTreeClassifier(criterion="unweighted_log_loss", max_depth=3).fit(X, y)
    direct = core.DecisionTreeClassification(
        3, 2, 255, criterion=core.Logloss, min_samples_leaf=1, max_leaf_nodes=2**31 - 1,
        max_features=4,
    )
    direct.fit(X, y.astype(float))
    np.testing.assert_array_equal(ours.predict(X), direct.predict(X))



def _iris_with_nan():
    X, y = load_iris(return_X_y=True)
    X = X.copy()
    X[np.random.RandomState(0).rand(*X.shape) < 0.2] = np.nan
    return X, y


def _weights(n):
    return np.random.RandomState(0).randint(0, 4, size=n).astype(float)


def _two_outputs():
    X, y = load_iris(return_X_y=True)
    return X, np.column_stack([y, (X[:, 0] > 5.5).astype(int)])


def _signed_values():
    # Negative values, and zeros of both signs that are one value to every
    # comparison, so they must share a bin.
    X, y = load_iris(return_X_y=True)
    X = np.round(X - X.mean(axis=0), 1)
    X[::3][X[::3] == 0.0] = -0.0
    return X, y


DATA = {
    "iris": lambda: load_iris(return_X_y=True),
    "signed_values": _signed_values,
    "breast_cancer": lambda: load_breast_cancer(return_X_y=True),
    "digits": lambda: load_digits(return_X_y=True),
    "iris_nan": _iris_with_nan,
    "two_outputs": _two_outputs,
}

# (data, parameters, sample weights): each native tree must be scikit-learn's
# node for node. Features with at most max_bins values are searched exactly
# and the splitter draws scikit-learn's features, so even ties agree.
SAME_TREE_CASES = [
    ("iris", {}, False),
    ("iris", {"criterion": "entropy"}, False),
    ("iris", {"criterion": "log_loss", "max_depth": 3}, False),
    ("iris", {}, True),
    ("iris", {"class_weight": "balanced"}, True),
    ("iris", {"class_weight": {0: 1.0, 1: 3.0, 2: 0.5}}, False),
    ("iris", {"min_weight_fraction_leaf": 0.1}, True),
    ("iris", {"min_samples_leaf": 5, "min_samples_split": 12}, False),
    ("iris", {"min_impurity_decrease": 0.01}, False),
    ("iris", {"max_leaf_nodes": 5}, False),
    ("iris", {"splitter": "random"}, False),
    ("iris", {"ccp_alpha": 0.02}, False),
    ("iris_nan", {"max_leaf_nodes": 6}, False),
    ("signed_values", {}, True),
    ("two_outputs", {}, False),
    ("two_outputs", {"max_leaf_nodes": 7, "criterion": "entropy"}, True),
    ("breast_cancer", {}, False),
    ("breast_cancer", {"max_features": "sqrt", "min_samples_leaf": 0.01}, True),
    ("digits", {"max_features": "sqrt"}, False),
    ("digits", {"max_leaf_nodes": 20, "max_features": 0.3}, False),
    ("digits", {"splitter": "random", "max_features": 10}, True),
]


def _assert_same_tree(ours, theirs):
    split = theirs.children_left >= 0
    for name in (
        "children_left",
        "children_right",
        "feature",
        "n_node_samples",
    ):
        np.testing.assert_array_equal(getattr(ours, name), getattr(theirs, name), err_msg=name)
    for name in ("threshold", "impurity", "weighted_n_node_samples", "value"):
        np.testing.assert_allclose(
            getattr(ours, name), getattr(theirs, name), rtol=1e-12, atol=1e-12, err_msg=name
        )
    np.testing.assert_array_equal(
        ours.missing_go_to_left[split], theirs.missing_go_to_left[split]
    )
    assert ours.max_depth == theirs.max_depth


@pytest.mark.parametrize("name, params, weighted", SAME_TREE_CASES)
def test_native_tree_is_scikit_learns_tree(name, params, weighted, caplog):
    X, y = DATA[name]()
    sample_weight = _weights(len(y)) if weighted else None
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        ours = DecisionTreeClassifier(random_state=0, **params).fit(X, y, sample_weight)
    assert caplog.records[-1].getMessage() == "DecisionTreeClassifier.fit: native"
    theirs = sklearn_tree.DecisionTreeClassifier(random_state=0, **params)
    theirs.fit(X, y, sample_weight)
    _assert_same_tree(ours.tree_, theirs.tree_)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_, atol=1e-12)
    assert ours.max_features_ == theirs.max_features_
    assert ours.n_outputs_ == theirs.n_outputs_
    np.testing.assert_array_equal(ours.n_classes_, theirs.n_classes_)


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_pruning_path_is_scikit_learns(criterion):
    X, y = load_breast_cancer(return_X_y=True)
    ours = DecisionTreeClassifier(criterion=criterion, random_state=0)
    theirs = sklearn_tree.DecisionTreeClassifier(criterion=criterion, random_state=0)
    path, expected = ours.cost_complexity_pruning_path(X, y), theirs.cost_complexity_pruning_path(X, y)
    np.testing.assert_allclose(path.ccp_alphas, expected.ccp_alphas, atol=1e-14)
    np.testing.assert_allclose(path.impurities, expected.impurities, atol=1e-14)
    alpha = path.ccp_alphas[-3]
    pruned = ours.set_params(ccp_alpha=alpha).fit(X, y)
    assert pruned.fallback_reason_ is None
    _assert_same_tree(pruned.tree_, theirs.set_params(ccp_alpha=alpha).fit(X, y).tree_)


@pytest.mark.parametrize("params", [{}, {"max_leaf_nodes": 9}, {"splitter": "random"}])
def test_weight_of_two_is_a_duplicated_row(params):
    X, y = load_iris(return_X_y=True)
    repeats = np.random.RandomState(1).randint(1, 3, size=len(y))
    weighted = DecisionTreeClassifier(random_state=0, **params).fit(X, y, repeats.astype(float))
    duplicated = DecisionTreeClassifier(random_state=0, **params)
    duplicated.fit(np.repeat(X, repeats, axis=0), np.repeat(y, repeats))
    tree, reference = weighted.tree_, duplicated.tree_
    np.testing.assert_array_equal(tree.feature, reference.feature)
    np.testing.assert_array_equal(tree.threshold, reference.threshold)
    np.testing.assert_allclose(tree.value, reference.value)
    np.testing.assert_allclose(tree.weighted_n_node_samples, reference.weighted_n_node_samples)


def test_tree_tools_print_what_they_print_for_scikit_learns_tree():
    data = load_iris()
    ours = DecisionTreeClassifier(max_depth=3, random_state=0).fit(data.data, data.target)
    theirs = sklearn_tree.DecisionTreeClassifier(max_depth=3, random_state=0)
    theirs.fit(data.data, data.target)
    names = list(data.feature_names)
    assert sklearn_tree.export_text(ours, feature_names=names, show_weights=True) == (
        sklearn_tree.export_text(theirs, feature_names=names, show_weights=True)
    )
    assert sklearn_tree.export_graphviz(ours, filled=True) == sklearn_tree.export_graphviz(
        theirs, filled=True
    )
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    texts = [a.get_text() for a in sklearn_tree.plot_tree(ours, feature_names=names)]
    assert texts == [a.get_text() for a in sklearn_tree.plot_tree(theirs, feature_names=names)]
    plt.close("all")


def test_queries_agree_with_the_tree_structure():
    X, y = _iris_with_nan()
    clf = DecisionTreeClassifier(random_state=0).fit(X, y)
    tree = clf.tree_
    split = tree.children_left >= 0
    # Training samples reach the leaves the fit put them in, missing values
    # included: prediction sends them where the fit sent them.
    leaves = clf.apply(X)
    assert not split[leaves].any()
    np.testing.assert_array_equal(
        np.bincount(leaves, minlength=tree.node_count)[~split], tree.n_node_samples[~split]
    )
    np.testing.assert_array_equal(
        tree.n_node_samples[split],
        tree.n_node_samples[tree.children_left[split]]
        + tree.n_node_samples[tree.children_right[split]],
    )
    # scikit-learn 1.6's decision_path ignores missing_go_to_left: complete
    # rows only.
    complete = ~np.isnan(X).any(axis=1)
    paths = clf.decision_path(X[complete]).toarray()
    assert paths[:, 0].all() and paths[np.arange(complete.sum()), leaves[complete]].all()
    assert clf.get_depth() == tree.max_depth
    assert clf.get_n_leaves() == (~split).sum()
    # Leaf values are the class fractions of the samples that reach them.
    for leaf in np.unique(leaves):
        fractions = np.bincount(y[leaves == leaf], minlength=3) / (leaves == leaf).sum()
        np.testing.assert_allclose(tree.value[leaf, 0], fractions)


@pytest.mark.parametrize("outputs", [1, 2])
@pytest.mark.parametrize(
    "layout",
    [lambda X: X, lambda X: X.astype(np.float32), np.asfortranarray, sp.csr_matrix],
    ids=["float64", "float32", "fortran", "sparse"],
)
def test_predictions_are_scikit_learns_on_the_same_tree(outputs, layout):
    # scikit-learn's own methods, called on our fitted tree, read tree_ with
    # scikit-learn's code: the truth for the native engine's answers.
    X, y = _iris_with_nan()
    if outputs == 2:
        y = np.column_stack([y, (X[:, 0] > 5.8).astype(int) * 2 + 1])
    if layout is sp.csr_matrix:
        X = np.nan_to_num(X)
    clf = DecisionTreeClassifier(min_samples_leaf=4, random_state=0).fit(X, y)
    rng = np.random.default_rng(0)
    samples = layout(X + rng.choice([0.0, 0.05, -0.05], size=X.shape))
    theirs = sklearn_tree.DecisionTreeClassifier
    np.testing.assert_array_equal(clf.predict(samples), theirs.predict(clf, samples))
    np.testing.assert_array_equal(clf.apply(samples), theirs.apply(clf, samples))
    ours, expected = clf.predict_proba(samples), theirs.predict_proba(clf, samples)
    if outputs == 1:
        ours, expected = [ours], [expected]
    for mine, truth in zip(ours, expected):
        np.testing.assert_array_equal(mine, truth)
    assert clf.predict(samples).dtype == theirs.predict(clf, samples).dtype


def test_features_with_more_values_than_bins_split_between_node_values():
    X, y = load_breast_cancer(return_X_y=True)
    X = np.tile(X, (8, 1)) + np.random.RandomState(0).normal(scale=1e-3, size=(8 * len(X), 30))
    y = np.tile(y, 8)
    clf = DecisionTreeClassifier(max_bins=16, random_state=0).fit(X, y)
    tree = clf.tree_
    leaves = clf.apply(X)
    np.testing.assert_array_equal(
        np.bincount(leaves, minlength=tree.node_count)[tree.children_left < 0],
        tree.n_node_samples[tree.children_left < 0],
    )
    # The root (4552 samples, more than the exact search takes) splits on a
    # quantile bin boundary, at the midpoint of the values on either side.
    f, threshold = tree.feature[0], tree.threshold[0]
    values = X[:, f].astype(np.float32).astype(np.float64)
    below, above = values[values <= threshold].max(), values[values > threshold].min()
    assert threshold == pytest.approx(below / 2 + above / 2, rel=1e-12)
    theirs = sklearn_tree.DecisionTreeClassifier(random_state=0).fit(X, y)
    assert clf.score(X, y) == theirs.score(X, y) == 1.0


@pytest.mark.parametrize(
    "params, fit_params, reason",
    [
        ({"monotonic_cst": [1, 0, 0, 0]}, {}, "monotonic_cst"),
        ({}, {"sample_weight": np.where(np.arange(150) % 7 == 0, -1.0, 1.0)},
         "negative sample_weight"),
    ],
)
def test_unsupported_calls_run_scikit_learns_fit(params, fit_params, reason, caplog):
    X, y = load_iris(return_X_y=True)
    # Two classes: scikit-learn's monotonicity constraints need them.
    y = (y == 2).astype(int)
    ours = DecisionTreeClassifier(random_state=0, **params)
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        try:
            ours.fit(X, y, **fit_params)
        except ValueError as error:
            # scikit-learn's own refusal, raised from its fit.
            with pytest.raises(ValueError, match=re.escape(str(error))):
                sklearn_tree.DecisionTreeClassifier(random_state=0, **params).fit(
                    X, y, **fit_params
                )
        else:
            theirs = sklearn_tree.DecisionTreeClassifier(random_state=0, **params)
            np.testing.assert_array_equal(
                ours.tree_.threshold, theirs.fit(X, y, **fit_params).tree_.threshold
            )
    assert caplog.records[-1].getMessage().startswith(
        f"DecisionTreeClassifier.fit: scikit-learn fallback ({reason}"
    )
    with tarnbok.config_context(fallback=False):
        with pytest.raises(ValueError, match=re.escape(reason)):
            DecisionTreeClassifier(random_state=0, **params).fit(X, y, **fit_params)


def test_infinity_is_refused_as_scikit_learn_refuses_it():
    X, y = load_iris(return_X_y=True)
    X = X.copy()
    X[3, 2] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        DecisionTreeClassifier().fit(X, y)


@parametrize_with_checks([DecisionTreeClassifier()])
def test_native_path_conformance(estimator, check):
    # scikit-learn's checks use small data, all of it grown natively.
    check(estimator)


def test_best_first_reservation_beyond_memory_fails_as_in_scikit_learn():
    X, y = load_iris(return_X_y=True)
    with pytest.raises(MemoryError):
        DecisionTreeClassifier(max_leaf_nodes=2**62).fit(X, y)
