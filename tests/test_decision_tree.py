import numpy as np
import pytest
from sklearn import datasets
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

import c_tarnbok_core as c

UNLIMITED = 1 << 30


def tree(max_depth=5, max_bins=255, criterion=c.Gini, min_samples_split=2, min_samples_leaf=1,
         max_leaf_nodes=UNLIMITED, min_impurity_decrease=0.0, max_features=0):
    return c.DecisionTreeClassification(max_depth, min_samples_split, max_bins, criterion,
                                        c.Standard, min_samples_leaf, max_leaf_nodes,
                                        min_impurity_decrease, max_features)


@pytest.fixture(scope="module")
def wine():
    X, y = datasets.load_wine(return_X_y=True)
    return X, y.astype(float)


def test_registration():
    assert [int(v) for v in (c.Entropy, c.Gini, c.Logloss)] == [0, 1, 2]
    assert [int(v) for v in (c.Standard, c.Histogram)] == [0, 1]
    assert c.Gini is c.Criterion.Gini and c.Histogram is c.SplitAlgorithm.Histogram
    names = list(vars(c))
    assert names.index("Criterion") < names.index("SplitAlgorithm") < names.index(
        "DecisionTreeClassification")
    model = c.DecisionTreeClassification(3, 2, 16)
    assert isinstance(model, c.ClassificationBase)
    assert not hasattr(model, "predict_proba")
    X = np.arange(8.0).reshape(4, 2)
    with pytest.raises(TypeError):
        model.fit(X=X, y=np.zeros(4))


def test_hand_example_threshold_at_bin_centre():
    # Values 1..4 with classes 0, 0, 1, 1 and four bins: the split sits at the
    # centre of bin 1, 2.125; a value equal to it goes left, NaN goes right.
    model = tree(max_depth=1, max_bins=4)
    model.fit(np.array([[1.0], [2.0], [3.0], [4.0]]), np.array([0.0, 0.0, 1.0, 1.0]))
    X = np.array([[2.125], [np.nextafter(2.125, 3.0)], [np.nan], [-np.inf], [np.inf]])
    np.testing.assert_array_equal(model.predict(X), [0, 1, 1, 0, 1])
    # With two bins the split moves to 1.75, so the value 2 lands right.
    model = tree(max_depth=1, max_bins=2)
    model.fit(np.array([[1.0], [2.0], [3.0], [4.0]]), np.array([0.0, 0.0, 1.0, 1.0]))
    np.testing.assert_array_equal(model.predict(np.array([[1.75], [2.0]])), [0, 1])


@pytest.mark.parametrize("labels, expected", [
    ([1.9, 1.9, -0.5], 1.0),  # truncation toward zero: classes 1, 1, 0
    ([1.9, -0.5, -0.5], 0.0),
    ([-1.5, -1.5, 0.0], 0.0),  # -1 is never counted
    ([-1.0, -2.0, -3.0], 0.0),  # nobody counted: class 0
    ([2.0, 0.0, 2.0, 0.0], 0.0),  # equal counts: lowest class
])
def test_single_leaf_predicts_majority_of_truncated_labels(labels, expected):
    X = np.arange(len(labels), dtype=float).reshape(-1, 1)
    model = tree(max_depth=0)
    model.fit(X, np.array(labels))
    np.testing.assert_array_equal(model.predict(X), expected)


@pytest.mark.parametrize("settings", [
    dict(max_depth=0),
    dict(min_samples_split=151),
    dict(max_leaf_nodes=0),
    dict(max_leaf_nodes=-4),
    dict(min_samples_split=-1),
    dict(min_samples_leaf=-1),
])
def test_stop_rules_that_leave_a_single_leaf(settings, iris):
    X, y = iris
    model = tree(**settings)
    model.fit(X, y)
    np.testing.assert_array_equal(model.predict(X), 0.0)  # iris classes are 50/50/50
    assert model.feature_importances() == [0.0] * 4


def test_depth_one_makes_one_split(iris):
    X, y = iris
    model = tree(max_depth=1)
    model.fit(X, y)
    assert len(np.unique(model.predict(X))) == 2
    importances = np.array(model.feature_importances())
    assert np.count_nonzero(importances) == 1 and importances.sum() == 1.0


def test_leaf_limit_acts_depth_first():
    # Values 0..5 with classes 0, 0, 1, 1, 2, 2: the root splits 0 0 | 1 1 2 2,
    # its pure left child still splits (purity is no stop rule) and makes the
    # first leaf; from then on the right side stays one leaf of class 1 (the
    # lowest of the tied majority).
    X = np.arange(6.0).reshape(-1, 1)
    y = np.array([0.0, 0.0, 1.0, 1.0, 2.0, 2.0])
    limited = tree(max_bins=6, max_leaf_nodes=1)
    limited.fit(X, y)
    np.testing.assert_array_equal(limited.predict(X), [0, 0, 1, 1, 1, 1])
    full = tree(max_bins=6)
    full.fit(X, y)
    np.testing.assert_array_equal(full.predict(X), y)


def test_min_samples_leaf_zero_accepts_the_constant_feature_fallback():
    # Feature 0 is constant: with min_samples_leaf 0 its fallback (impurity 0,
    # everything left) is accepted before the separating feature 1, so the
    # tree never separates the classes; a sample above the constant reaches
    # the empty right leaf, class 0.
    X = np.array([[5.0, 0.0], [5.0, 1.0], [5.0, 1.0]])
    y = np.array([0.0, 1.0, 1.0])
    model = tree(max_depth=3, min_samples_leaf=0)
    model.fit(X, y)
    np.testing.assert_array_equal(model.predict(X), [1, 1, 1])
    np.testing.assert_array_equal(model.predict(np.array([[6.0, 0.0]])), [0])
    assert np.isfinite(model.feature_importances()).all()
    separating = tree(max_depth=3, min_samples_leaf=1)
    separating.fit(X, y)
    np.testing.assert_array_equal(separating.predict(X), y)


def test_importances_of_a_single_split():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(200, 4))
    y = (X[:, 2] > 0.3).astype(float)
    model = tree(max_depth=1)
    model.fit(X, y)
    assert model.feature_importances() == pytest.approx([0.0, 0.0, 1.0, 0.0], abs=1e-15)
    # A split that lowers nothing (one class only) adds no importance.
    model.fit(X, np.zeros(200))
    assert model.feature_importances() == [0.0] * 4


def test_importances_of_two_splits_match_hand_values_and_scikit_learn():
    # Root (Gini 42/64) splits on feature 0 at weighted 0.3, beating feature
    # 1 (0.375); its right child (Gini 0.48, 5 samples) then splits on feature
    # 1 into pure leaves: importances 2.85 and 2.4, normalised.
    X = np.array([[1, 0], [1, 0], [1, 0], [3, 0], [3, 0], [3, 0], [3, 1], [3, 1]], float)
    y = np.array([0, 0, 0, 1, 1, 1, 2, 2], float)
    model = tree(max_depth=3)
    model.fit(X, y)
    np.testing.assert_array_equal(model.predict(X), y)
    expected = np.array([2.85, 2.4]) / 5.25
    np.testing.assert_allclose(model.feature_importances(), expected, rtol=1e-14)
    theirs = DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, y)
    np.testing.assert_allclose(model.feature_importances(), theirs.feature_importances_,
                               rtol=1e-12)


def test_importances_sum_to_one_on_real_data(breast_cancer_scaled):
    X, y = breast_cancer_scaled
    model = tree(max_depth=4)
    model.fit(X, y)
    ours = np.array(model.feature_importances())
    assert ours.shape == (30,) and abs(ours.sum() - 1.0) < 1e-12 and (ours >= 0).all()


def test_repeated_fits_give_identical_trees(digits):
    # Empty bins between occupied ones tie exactly; the tie must not depend
    # on thread scheduling.
    X, y = digits
    first = tree(max_depth=12, max_bins=1024)
    first.fit(X, y)
    for max_features in (0, -3, 64, 100):
        again = tree(max_depth=12, max_bins=1024, max_features=max_features)
        again.fit(X, y)
        np.testing.assert_array_equal(again.predict(X), first.predict(X))
        assert again.feature_importances() == first.feature_importances()


def test_feature_subsets_still_learn(digits):
    X, y = digits
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    model = tree(max_depth=10, max_features=8)
    model.fit(X_train, y_train)
    assert np.mean(model.predict(X_test) == y_test) > 0.6


@pytest.mark.parametrize("data", ["breast_cancer_scaled", "wine"])
@pytest.mark.parametrize("depth", [2, 4, 8])
@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_held_out_accuracy_close_to_scikit_learn(request, data, depth, criterion):
    X, y = request.getfixturevalue(data)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.3, random_state=0, stratify=y)
    ours = tree(max_depth=depth, criterion=c.Gini if criterion == "gini" else c.Entropy)
    ours.fit(X_train, y_train)
    our_accuracy = np.mean(ours.predict(X_test) == y_test)
    theirs = DecisionTreeClassifier(max_depth=depth, criterion=criterion, random_state=0)
    their_accuracy = theirs.fit(X_train, y_train).score(X_test, y_test)
    assert our_accuracy >= their_accuracy - 0.06


def test_logloss_criterion_learns(breast_cancer_scaled):
    X, y = breast_cancer_scaled
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    model = tree(max_depth=4, criterion=c.Logloss)
    model.fit(X_train, y_train)
    assert np.mean(model.predict(X_test) == y_test) > 0.8


def test_invalid_criterion_fails_fit():
    model = tree(criterion=c.Criterion(7))
    with pytest.raises(RuntimeError, match="^Unknown criterion$"):
        model.fit(np.eye(3), np.arange(3.0))
    with pytest.raises(RuntimeError, match="not fitted"):
        model.predict(np.eye(3))


def test_bad_input_is_rejected(isolated):
    result = isolated("""
        def outcome(call):
            try:
                call()
                return "ok"
            except Exception as error:
                return type(error).__name__ + ": " + str(error)

        t = c.DecisionTreeClassification(3, 2, 16)
        X = np.arange(12.0).reshape(6, 2)
        y = np.array([0.0, 1, 0, 1, 0, 1])
        print(outcome(lambda: t.predict(X)))
        print(outcome(lambda: t.feature_importances()))
        for bins in (0, -5):
            print(outcome(lambda: c.DecisionTreeClassification(3, 2, bins).fit(X, y)))
        t.fit(X, y)
        before = t.predict(X)
        for bad in (np.nan, np.inf, -np.inf):
            Z = X.copy()
            Z[3, 1] = bad
            print(outcome(lambda: t.fit(Z, y)))
        print((t.predict(X) == before).all())
        print(outcome(lambda: t.predict(X[:, :1])))
        print(outcome(lambda: t.predict(np.hstack([X, X]))))
        """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert all(line.startswith("RuntimeError") and "not fitted" in line for line in lines[:2])
    assert all(line.startswith("ValueError") and "max_bins" in line for line in lines[2:4])
    assert all(line.startswith("ValueError") and "NaN or infinite" in line
               for line in lines[4:7])
    assert lines[7] == "True"
    assert lines[8].startswith("ValueError") and "features" in lines[8]
    assert lines[9] == "ok"
