"""The distributed random forest: trees grown per worker, merged into one."""

import pickle

import dask.array as da
import numpy as np
import pytest
from sklearn.datasets import make_classification
from sklearn.ensemble import RandomForestClassifier as SklearnRandomForestClassifier
from sklearn.model_selection import train_test_split

from tarnbok import ensemble
from tarnbok.dask import RandomForestClassifier


@pytest.fixture(scope="module")
def digits_split(digits):
    X, y = digits
    return train_test_split(X, y.astype(int), test_size=0.4, random_state=0, stratify=y)


@pytest.mark.parametrize("persisted", [True, False])
def test_accuracy_matches_a_single_machine_forest(client, digits_split, persisted):
    X_train, X_test, y_train, y_test = digits_split
    Xd = da.from_array(X_train, chunks=(180, -1))
    yd = da.from_array(y_train, chunks=180)
    if persisted:
        Xd, yd = Xd.persist(), yd.persist()
    ours = RandomForestClassifier(n_estimators=200, random_state=0).fit(Xd, yd)
    local = ensemble.RandomForestClassifier(n_estimators=200, random_state=0).fit(X_train, y_train)
    assert ours.n_partitions_ >= 2
    assert abs(ours.score(X_test, y_test) - local.score(X_test, y_test)) <= 0.01
    np.testing.assert_array_equal(ours.classes_, local.classes_)
    assert ours.feature_importances_.sum() == pytest.approx(1.0)


@pytest.fixture(scope="module")
def native_sized_data():
    """Data large enough for the single-machine forest's native fit."""
    return make_classification(
        n_samples=ensemble.RandomForestClassifier._native_min_samples,
        n_features=12,
        n_informative=6,
        n_classes=3,
        random_state=0,
    )


@pytest.mark.parametrize(
    "params",
    [
        {},
        {"min_impurity_decrease": 0.01},
        {"criterion": "entropy", "max_features": 0.5},
        {"max_depth": 4, "max_bins": 16},
    ],
)
def test_one_partition_grows_the_single_machine_forest(client, native_sized_data, params):
    # One block, one group: the same rows, settings and seeds as the
    # single-machine estimator's core forest, so the same trees.
    X, y = native_sized_data
    Xd, yd = da.from_array(X, chunks=-1), da.from_array(y, chunks=-1)
    ours = RandomForestClassifier(n_estimators=20, random_state=5, **params)
    # A fit on fewer features first: nothing it derived may outlive the refit.
    ours.fit(Xd[:, :3], yd)
    assert ours.feature_importances_.shape == (3,) and len(ours.estimators_) == 20
    ours.fit(Xd, yd)
    local = ensemble.RandomForestClassifier(n_estimators=20, random_state=5, **params)
    local._fit_core(X, y)
    assert ours._is_native() and ours.n_partitions_ == 1
    np.testing.assert_array_equal(ours.predict_proba(X), local.predict_proba(X))
    np.testing.assert_array_equal(ours.feature_importances_, local.feature_importances_)
    assert [(t.random_state, t.tree_.node_count) for t in ours.estimators_] == [
        (t.random_state, t.tree_.node_count) for t in local.estimators_
    ]


def test_merged_forest_serves_the_single_machine_api(client, iris):
    X, y = iris
    labels = np.array(["setosa", "versicolor", "virginica"])[y.astype(int)]
    Xd = da.from_array(X, chunks=(40, -1)).persist()
    forest = RandomForestClassifier(n_estimators=30, random_state=1).fit(Xd, da.from_array(labels, chunks=40))
    local = forest.to_local()
    assert type(local) is ensemble.RandomForestClassifier
    assert forest._is_native() and local._is_native()
    proba = forest.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(local.predict_proba(X), proba)
    # scikit-learn's own averaging over the merged trees, read as its Tree objects.
    assert len(local.estimators_) == 30
    np.testing.assert_allclose(SklearnRandomForestClassifier.predict_proba(local, X), proba, rtol=1e-12)
    assert local.apply(X).shape == (len(X), 30)
    np.testing.assert_array_equal(local.predict(X), forest.predict(X))
    assert set(forest.predict(X)) <= set(labels)

    restored = pickle.loads(pickle.dumps(local))
    np.testing.assert_array_equal(restored.predict_proba(X), proba)

    lazy = forest.predict_proba(Xd)
    assert isinstance(lazy, da.Array) and lazy.shape == (len(X), 3)
    np.testing.assert_array_equal(lazy.compute(), proba)
    np.testing.assert_array_equal(forest.predict(Xd).compute(), forest.predict(X))


def test_seeded_forest_is_reproducible(client, iris):
    X, y = iris
    Xd, yd = da.from_array(X, chunks=(50, -1)), da.from_array(y, chunks=50)
    first = RandomForestClassifier(n_estimators=10, random_state=3).fit(Xd, yd)
    second = RandomForestClassifier(n_estimators=10, random_state=3).fit(Xd, yd)
    np.testing.assert_array_equal(first.predict_proba(X), second.predict_proba(X))


@pytest.mark.parametrize(
    "params, message",
    [({"bootstrap": False}, "bootstrap"), ({"oob_score": True}, "oob_score")],
)
def test_unsupported_parameters_are_rejected(client, iris, params, message):
    X, y = iris
    with pytest.raises(ValueError, match=message):
        RandomForestClassifier(**params).fit(da.from_array(X, chunks=50), da.from_array(y, chunks=50))


def test_class_weight_is_not_a_parameter():
    # No sample weights in the core: the parameter is not accepted at all.
    with pytest.raises(TypeError, match="class_weight"):
        RandomForestClassifier(class_weight="balanced")
