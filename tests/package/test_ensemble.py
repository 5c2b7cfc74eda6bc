import copy
import logging
import pickle
import re

import numpy as np
import pytest
from sklearn import ensemble as sklearn_ensemble
from sklearn.datasets import load_breast_cancer, load_digits, load_iris
from sklearn.metrics import accuracy_score
from sklearn.model_selection import cross_val_score
from sklearn.utils.estimator_checks import parametrize_with_checks

import tarnbok
from tarnbok._base import native_threads
from tarnbok.ensemble import RandomForestClassifier
from tarnbok.ensemble._forest import pack_trees, split_outputs
from tarnbok.tree import DecisionTreeClassifier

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


@pytest.fixture(scope="module")
def digits():
    X, y = load_digits(return_X_y=True)
    return X, y


def scikit_learn_forest(X, y, sample_weight=None, **params):
    forest = sklearn_ensemble.RandomForestClassifier(random_state=0, **params)
    return forest.fit(X, y, sample_weight=sample_weight)


@pytest.mark.parametrize(
    "case",
    ["float32-edges", "missing-values", "multi-output", "fortran-float64"],
)
def test_engine_answers_as_scikit_learn_on_its_own_trees(case):
    rng = np.random.default_rng(0)
    # Values on a coarse float32 grid put many samples exactly on thresholds
    # and just beside them after the float64 -> float32 cast.
    X = np.round(rng.normal(size=(600, 5)), 1)
    y = (X[:, 0] + X[:, 1] > 0).astype(int) + (X[:, 2] > 0.5)
    X_test = np.round(rng.normal(size=(400, 5)), 1) + rng.choice([0, 1e-9, -1e-9], size=(400, 5))
    if case == "missing-values":
        X[rng.random(X.shape) < 0.2] = np.nan
        X_test[rng.random(X_test.shape) < 0.2] = np.nan
    if case == "multi-output":
        y = np.c_[y, X[:, 3] > 0, (X[:, 4] > 0).astype(int) * 3]
    if case == "fortran-float64":
        X_test = np.asfortranarray(X_test)
    theirs = scikit_learn_forest(X, y, n_estimators=7, max_features=2)
    packed = pack_trees([e.tree_ for e in theirs.estimators_], 5, theirs.n_classes_)
    expected = theirs.predict_proba(X_test)
    proba = split_outputs(packed.predict_proba(X_test), theirs.n_classes_)
    if case != "multi-output":
        proba, expected = [proba], [expected]
    for ours_k, theirs_k in zip(proba, expected):
        np.testing.assert_array_equal(ours_k, theirs_k)
    np.testing.assert_array_equal(packed.apply(X_test), theirs.apply(X_test))


# Integer-valued features: the histogram search sees every distinct value, so
# the trees are scikit-learn's up to the rounding of weighted sums.
@pytest.mark.parametrize(
    "params, fit_params",
    [
        ({}, {}),
        ({"bootstrap": False, "max_features": None}, {}),
        ({"max_samples": 0.3}, {}),
        ({"max_samples": 100, "criterion": "entropy"}, {}),
        ({"oob_score": True}, {"sample_weight": True}),
        ({"max_leaf_nodes": 20, "ccp_alpha": 0.001}, {}),
        ({"min_samples_leaf": 3, "min_weight_fraction_leaf": 0.01}, {"sample_weight": True}),
    ],
)
def test_forest_options_match_scikit_learn(digits, params, fit_params):
    X, y = digits
    if fit_params.pop("sample_weight", False):
        fit_params["sample_weight"] = np.arange(len(y)) % 3 + 0.5
    ours = RandomForestClassifier(n_estimators=10, random_state=0, **params).fit(
        X, y, **fit_params
    )
    assert ours.fallback_reason_ is None
    theirs = scikit_learn_forest(X, y, n_estimators=10, **params, **fit_params)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-12)
    np.testing.assert_array_equal(ours.apply(X), theirs.apply(X))
    assert [e.random_state for e in ours.estimators_] == [
        e.random_state for e in theirs.estimators_
    ]
    if params.get("oob_score"):
        assert ours.oob_score_ == pytest.approx(theirs.oob_score_)
        np.testing.assert_allclose(
            ours.oob_decision_function_, theirs.oob_decision_function_, atol=1e-12
        )


@pytest.mark.parametrize(
    "class_weight", ["balanced", "balanced_subsample", {0: 1.0, 1: 3.0, 2: 0.5}]
)
def test_class_weights_weigh_each_bootstrap_as_scikit_learn(digits, class_weight):
    X, y = digits
    weights = np.arange(len(y)) % 4 + 1.0
    ours = RandomForestClassifier(n_estimators=6, random_state=0, class_weight=class_weight)
    ours.fit(X, y, sample_weight=weights)
    theirs = scikit_learn_forest(
        X, y, n_estimators=6, class_weight=class_weight, sample_weight=weights
    )
    # Each tree's root holds the total weight its fit was given.
    for tree, reference in zip(ours.estimators_, theirs.estimators_):
        assert tree.tree_.weighted_n_node_samples[0] == pytest.approx(
            reference.tree_.weighted_n_node_samples[0], rel=1e-12
        )
        np.testing.assert_allclose(tree.tree_.value[0], reference.tree_.value[0], rtol=1e-12)
    assert abs(ours.score(X, y) - theirs.score(X, y)) < 0.01


def out_of_bag_by_scikit_learn(forest, X, y):
    """scikit-learn's out-of-bag fractions over our forest's trees."""
    y = np.asarray(y).reshape(len(y), -1)
    # As during scikit-learn's fit, before it unwraps the one output's classes.
    forest = copy.copy(forest)
    forest.n_classes_ = [forest.n_classes_]
    return sklearn_ensemble._forest.BaseForest._compute_oob_predictions(
        forest, X.astype(np.float32), y
    )


@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
@pytest.mark.parametrize(
    "oob_score, n_estimators", [(True, 25), (True, 3), ("balanced_accuracy", 25)]
)
def test_out_of_bag_estimate_is_scikit_learns_formula_on_our_trees(oob_score, n_estimators):
    X, y = load_breast_cancer(return_X_y=True)
    X = X.copy()
    X[::11, 2] = np.nan
    if oob_score == "balanced_accuracy":
        from sklearn.metrics import balanced_accuracy_score as oob_score
    forest = RandomForestClassifier(
        n_estimators=n_estimators, random_state=0, oob_score=oob_score, max_samples=0.5
    ).fit(X, y)
    expected = out_of_bag_by_scikit_learn(forest, X, y)[..., 0]
    np.testing.assert_array_equal(forest.oob_decision_function_, expected)
    scorer = oob_score if callable(oob_score) else accuracy_score
    assert forest.oob_score_ == scorer(y, np.argmax(expected, axis=1))


def test_out_of_bag_warns_when_samples_were_never_left_out():
    X, y = load_iris(return_X_y=True)
    with pytest.warns(UserWarning, match="Some inputs do not have OOB scores"):
        RandomForestClassifier(n_estimators=2, oob_score=True, random_state=0).fit(X, y)
    multi = np.c_[y == 0, y == 1]
    forest = RandomForestClassifier(n_estimators=20, oob_score=True, random_state=0)
    forest.fit(X, multi)
    assert forest.oob_decision_function_.shape == (len(y), 2, 2)
    with pytest.raises(ValueError, match="multiclass-multioutput"):
        RandomForestClassifier(n_estimators=2, oob_score=True).fit(X, np.c_[y, y])


def test_warm_start_adds_the_trees_a_single_fit_would_grow(digits):
    X, y = digits
    forest = RandomForestClassifier(n_estimators=4, random_state=0, warm_start=True, oob_score=True)
    with pytest.warns(UserWarning):
        forest.fit(X, y)
    first_trees = list(forest.estimators_)
    forest.set_params(n_estimators=9).fit(X, y)
    assert forest.estimators_[:4] == first_trees
    whole = RandomForestClassifier(n_estimators=9, random_state=0, oob_score=True).fit(X, y)
    np.testing.assert_array_equal(forest.predict_proba(X), whole.predict_proba(X))
    assert forest.oob_score_ == whole.oob_score_
    with pytest.warns(UserWarning, match="without increasing n_estimators"):
        forest.fit(X, y)
    with pytest.raises(ValueError, match="must be larger or equal"):
        forest.set_params(n_estimators=3).fit(X, y)


def test_trees_built_when_first_read_are_the_grown_trees(digits):
    # The fit keeps the grown node arrays and builds the estimators on first
    # read: predictions before, the trees after, a pickle taken before and a
    # warm start from an unread forest all see the same trees.
    X, y = digits
    forest = RandomForestClassifier(n_estimators=6, random_state=0).fit(X, y)
    proba, leaves = forest.predict_proba(X), forest.apply(X)
    assert "_grown_trees" in vars(forest)
    pickled = pickle.dumps(forest)
    for tree, column in zip(forest.estimators_, leaves.T):
        np.testing.assert_array_equal(tree.tree_.apply(X.astype(np.float32)), column)
    assert "_grown_trees" not in vars(forest)
    np.testing.assert_array_equal(forest.predict_proba(X), proba)
    again = pickle.loads(pickled)
    for ours, theirs in zip(again.estimators_, forest.estimators_):
        np.testing.assert_array_equal(ours.tree_.threshold, theirs.tree_.threshold)
        np.testing.assert_array_equal(ours.tree_.value, theirs.tree_.value)
    grown = RandomForestClassifier(n_estimators=3, random_state=0, warm_start=True).fit(X, y)
    grown.set_params(n_estimators=6).fit(X, y)
    np.testing.assert_array_equal(grown.predict_proba(X), proba)
    assert [tree.random_state for tree in grown] == [tree.random_state for tree in forest]


def test_fitted_forest_is_scikit_learns_model(digits):
    X, y = digits
    Y = np.c_[y, y % 2]
    forest = RandomForestClassifier(n_estimators=5, random_state=0).fit(X, Y)
    assert forest.n_outputs_ == 2 and len(forest) == 5
    assert all(isinstance(tree, DecisionTreeClassifier) for tree in forest)
    assert forest[2] is forest.estimators_[2]
    theirs = sklearn_ensemble.RandomForestClassifier
    for ours_k, theirs_k in zip(forest.predict_proba(X), theirs.predict_proba(forest, X)):
        np.testing.assert_array_equal(ours_k, theirs_k)
    np.testing.assert_array_equal(forest.predict(X), theirs.predict(forest, X))
    indicator, offsets = forest.decision_path(X)
    leaves = forest.apply(X)
    assert indicator[np.arange(len(X)), offsets[2] + leaves[:, 2]].all()
    assert forest.feature_importances_.sum() == pytest.approx(1.0)
    samples = forest.estimators_samples_
    assert len(samples) == 5 and samples[0].shape == (len(X),)
    again = pickle.loads(pickle.dumps(forest))
    np.testing.assert_array_equal(again.apply(X), leaves)
    # Trees removed from estimators_ no longer vote.
    del forest.estimators_[4]
    np.testing.assert_array_equal(forest.apply(X), leaves[:, :4])


@pytest.mark.parametrize(
    "params, fit_params, reason",
    [
        ({"monotonic_cst": [1] + [0] * 63}, {}, "monotonic_cst=<array>"),
        ({}, {"sample_weight": np.where(np.arange(1797) == 0, -1.0, 1.0)},
         "negative sample_weight"),
    ],
)
def test_unsupported_calls_run_scikit_learns_fit(digits, params, fit_params, reason, caplog):
    X, y = digits[0], digits[1] % 2
    ours = RandomForestClassifier(n_estimators=3, random_state=0, **params)
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        ours.fit(X, y, **fit_params)
    assert ours.fallback_reason_ == reason
    assert caplog.records[-1].getMessage() == (
        f"RandomForestClassifier.fit: scikit-learn fallback ({reason})"
    )
    theirs = scikit_learn_forest(X, y, n_estimators=3, **params, **fit_params)
    np.testing.assert_array_equal(ours.predict_proba(X), theirs.predict_proba(X))
    with tarnbok.config_context(fallback=False):
        with pytest.raises(ValueError, match=re.escape(reason)):
            RandomForestClassifier(n_estimators=3, **params).fit(X, y, **fit_params)


def test_core_criterion_keeps_the_core_forest(digits):
    X, y = digits
    forest = RandomForestClassifier(n_estimators=4, criterion="unweighted_log_loss", random_state=0)
    forest.fit(X, y)
    assert forest.fallback_reason_ is None and forest._is_native_forest()
    proba = np.mean([tree.predict_proba(X) for tree in forest.estimators_], axis=0)
    np.testing.assert_allclose(forest.predict_proba(X), proba, atol=1e-12)
    with pytest.raises(ValueError, match="no scikit-learn fallback"):
        forest.set_params(bootstrap=False).fit(X, y)


@parametrize_with_checks(
    [RandomForestClassifier(n_estimators=10)],
    expected_failed_checks=lambda estimator: {
        name: "bootstraps draw rows, not weight: scikit-learn's forest fails it too"
        for name in (
            "check_sample_weight_equivalence_on_dense_data",
            "check_sample_weight_equivalence_on_sparse_data",
        )
    },
)
def test_native_path_conformance(estimator, check):
    # As for the tree: the native fits through scikit-learn's checks.
    check(estimator)
