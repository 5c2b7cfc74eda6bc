import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split

import c_tarnbok_core as c

UNLIMITED = 1 << 30


def forest(n_trees=10, max_depth=6, max_features=0, random_seed=7, criterion=c.Gini,
           max_bins=255, n_jobs=1):
    return c.RandomForestClassification(n_trees, max_depth, 1, 2, 0.0, UNLIMITED, max_bins,
                                        criterion, c.Standard, max_features, n_jobs, random_seed)


def proba(model, X):
    """predict_proba through the flat binding: feature-major values, n, m."""
    n, m = X.shape
    flat = model.predict_proba(list(np.asarray(X).ravel(order="F")), n, m)
    assert isinstance(flat, list) and len(flat) % n == 0
    return np.array(flat).reshape(n, -1)


def test_registration_and_getters():
    model = c.RandomForestClassification(3, 4, 2, 5, 0.25, 17, 64, c.Entropy, c.Histogram, 6)
    assert isinstance(model, c.ClassificationBase)
    assert (model.get_n_trees(), model.get_max_depth(), model.get_min_samples_leaf(),
            model.get_min_samples_split(), model.get_min_impurity_decrease(),
            model.get_max_bins(), model.get_max_features(), model.get_n_jobs()) == (
                3, 4, 2, 5, 0.25, 64, 6, 1)
    assert model.get_tree_mode() == c.Criterion.Entropy
    assert model.get_tree_split_mode() == c.SplitAlgorithm.Histogram
    assert c.RandomForestClassification(1, 1, 1, 2, 0.0, 5, 8, c.Gini, c.Standard, 0,
                                        n_jobs=8).get_n_jobs() == 8
    assert "list[float], arg1: int, arg2: int) -> list[float]" in \
        c.RandomForestClassification.predict_proba.__doc__
    X = np.arange(8.0).reshape(4, 2)
    with pytest.raises(TypeError):
        model.fit(X=X, y=np.zeros(4))


def test_check_initialize_and_probabilities(breast_cancer_scaled):
    X, y = breast_cancer_scaled
    model = forest(max_features=5)
    assert model.check_initialize() == 0
    model.fit(X, y)
    assert model.check_initialize() == 1
    probabilities = proba(model, X)
    assert probabilities.shape == (len(X), 2)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, atol=1e-12)
    importances = model.feature_importances()
    assert len(importances) == 30 and abs(sum(importances) - 1.0) < 1e-12
    # The flat list is sample-major: one tree's probabilities pick its class.
    single = forest(n_trees=1)
    single.fit(X, y)
    np.testing.assert_array_equal(proba(single, X).argmax(axis=1), single.predict(X))


def test_same_seed_gives_identical_forests_and_refits_draw_anew(digits):
    X, y = digits
    first, second = forest(random_seed=123), forest(random_seed=123, max_features=64)
    first.fit(X, y)
    second.fit(X, y)
    np.testing.assert_array_equal(first.predict(X), second.predict(X))
    np.testing.assert_array_equal(proba(first, X[:50]), proba(second, X[:50]))
    assert first.feature_importances() == second.feature_importances()
    other_seed = forest(random_seed=-2)
    other_seed.fit(X, y)
    assert not np.array_equal(proba(other_seed, X[:50]), proba(first, X[:50]))
    # The engine moves on: a second fit draws new bootstrap samples.
    before = proba(first, X[:50])
    first.fit(X, y)
    assert not np.array_equal(proba(first, X[:50]), before)


def test_zero_trees():
    model = forest(n_trees=0)
    X = np.arange(12.0).reshape(4, 3)
    model.fit(X, np.array([0.0, 1.0, 1.0, 0.0]))
    assert model.check_initialize() == 1
    np.testing.assert_array_equal(model.predict(X), 0.0)
    assert np.isnan(proba(model, X)).all() and proba(model, X).shape == (4, 1)
    assert np.isnan(model.feature_importances()).all()


@pytest.mark.parametrize("data, max_features", [("breast_cancer_scaled", 5), ("digits", 8)])
def test_held_out_accuracy_close_to_scikit_learn(request, data, max_features):
    X, y = request.getfixturevalue(data)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.3, random_state=0, stratify=y)
    ours = forest(n_trees=50, max_depth=10, max_features=max_features, random_seed=1)
    ours.fit(X_train, y_train)
    our_accuracy = np.mean(ours.predict(X_test) == y_test)
    theirs = RandomForestClassifier(n_estimators=50, max_depth=10, random_state=1)
    their_accuracy = theirs.fit(X_train, y_train).score(X_test, y_test)
    assert our_accuracy >= their_accuracy - 0.04


def test_bad_input_is_rejected(isolated):
    result = isolated("""
        def outcome(call):
            try:
                call()
                return "ok"
            except Exception as error:
                return type(error).__name__ + ": " + str(error)

        def make(n_trees=3, max_bins=16):
            return c.RandomForestClassification(n_trees, 3, 1, 2, 0.0, 100, max_bins, c.Gini,
                                                c.Standard, 0, 1, 0)

        X = np.arange(12.0).reshape(6, 2)
        y = np.array([0.0, 1, 0, 1, 0, 1])
        f = make()
        print(outcome(lambda: f.predict(X)))
        print(outcome(lambda: f.predict_proba([1.0, 2.0], 1, 2)))
        print(outcome(lambda: f.feature_importances()))
        f.fit(X, y)
        print(outcome(lambda: f.predict_proba([1.0, 2.0, 3.0], 1, 2)))
        print(outcome(lambda: f.predict_proba([1.0], 1, 2)))
        print(outcome(lambda: f.predict(X[:, :1])))
        Z = X.copy()
        Z[2, 0] = np.nan
        print(outcome(lambda: f.fit(Z, y)))
        print(outcome(lambda: make(max_bins=0).fit(X, y)))
        print(outcome(lambda: make(n_trees=-1).fit(X, y)))
        print(outcome(lambda: f.predict_proba([1.0, 2.0], 1, 2)))
        """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert all(line.startswith("RuntimeError") and "not fitted" in line for line in lines[:3])
    assert all(line.startswith("ValueError") for line in lines[3:9])
    assert "NaN" in lines[6] and "max_bins" in lines[7]
    assert lines[8] == "ValueError: vector::_M_default_append"
    assert lines[9] == "ok"
