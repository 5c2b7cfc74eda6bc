import logging
import pickle
import re

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import cluster as sk
from sklearn.datasets import make_blobs
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV

import tarnbok
from tarnbok import cluster as tb


def first_rows(X, n_clusters, random_state):
    return X[:n_clusters] + 0.0


INITS = {
    "array": lambda X, k: X[np.random.RandomState(3).choice(len(X), k, replace=False)],
    "random": lambda X, k: "random",
    "callable": lambda X, k: first_rows,
}


def assert_same_model(ours, theirs):
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    np.testing.assert_allclose(ours.cluster_centers_, theirs.cluster_centers_, rtol=1e-12, atol=1e-12)
    assert ours.inertia_ == pytest.approx(theirs.inertia_, rel=1e-12)
    assert ours.n_iter_ == theirs.n_iter_
    assert ours.labels_.dtype == theirs.labels_.dtype


@pytest.mark.parametrize("dataset, n_clusters", [("iris", 3), ("digits", 10)])
@pytest.mark.parametrize("init", INITS)
@pytest.mark.parametrize("algorithm", ["lloyd", "elkan"])
@pytest.mark.parametrize("tol", [1e-4, 0.0])
def test_native_fit_is_scikit_learns_model(request, dataset, n_clusters, init, algorithm, tol):
    X, _ = request.getfixturevalue(dataset)
    # An array is one run; the other seedings keep the best of three.
    n_init = 1 if init == "array" else 3
    params = dict(n_clusters=n_clusters, init=INITS[init](X, n_clusters), n_init=n_init, tol=tol,
                  algorithm=algorithm, random_state=0)
    ours = tb.KMeans(**params).fit(X)
    assert ours.fallback_reason_ is None
    assert_same_model(ours, sk.KMeans(**params).fit(X))
    np.testing.assert_array_equal(ours.predict(X), ours.labels_)


@pytest.mark.parametrize(
    "X, init, max_iter",
    [
        # A centre far from every sample is left empty and takes the sample
        # farthest from its own centre.
        (np.array([[0.0, 0.0], [0.1, 0.2], [0.3, 0.1], [5.0, 5.0], [5.2, 5.1]]),
         np.array([[0.0, 0.0], [5.0, 5.0], [100.0, 100.0]]), 300),
        # Two centres empty at once, relocated farthest sample first.
        (make_blobs(60, centers=3, random_state=1)[0], np.array([[0.0, 0.0], [1e3, 1e3], [-1e3, 1e3]]), 300),
        # The iteration cap stops before convergence; labels follow the last centres.
        (make_blobs(200, centers=4, cluster_std=3.0, random_state=2)[0], "random", 2),
    ],
)
def test_empty_clusters_and_iteration_cap_as_scikit_learn(X, init, max_iter):
    params = dict(n_clusters=len(init) if not isinstance(init, str) else 4, init=init, n_init=1, max_iter=max_iter,
                  random_state=0)
    ours = tb.KMeans(**params).fit(X)
    assert ours.fallback_reason_ is None
    assert_same_model(ours, sk.KMeans(**params).fit(X))


def test_more_clusters_than_distinct_samples():
    X = np.array([[0, 0], [1, 1], [1, 1], [1, 0], [0, 1]], dtype=float)
    with pytest.warns(ConvergenceWarning, match=r"distinct clusters \(4\) found smaller than n_clusters \(5\)"):
        ours = tb.KMeans(n_clusters=5, init=X).fit(X)
    assert ours.fallback_reason_ is None
    assert_same_model(ours, sk.KMeans(n_clusters=5, init=X).fit(X))


def test_fitted_attributes_agree_with_each_other(digits):
    X, _ = digits
    model = tb.KMeans(n_clusters=10, init="random", n_init=2, random_state=1).fit(X)
    centres = model.cluster_centers_
    distances = np.linalg.norm(X[:, None, :] - centres[None, :, :], axis=2)
    np.testing.assert_allclose(model.transform(X), distances, rtol=1e-10, atol=1e-10)
    np.testing.assert_array_equal(model.labels_, np.argmin(distances, axis=1))
    assert model.inertia_ == pytest.approx(np.sum(np.min(distances, axis=1) ** 2))
    assert model.score(X) == pytest.approx(-model.inertia_)
    for c in np.unique(model.labels_):
        np.testing.assert_allclose(centres[c], X[model.labels_ == c].mean(axis=0), atol=1e-9)
    restored = pickle.loads(pickle.dumps(model))
    assert restored.fallback_reason_ is None
    np.testing.assert_array_equal(restored.predict(X), model.labels_)


def test_separated_blobs_are_found():
    X, y = make_blobs(n_samples=300, centers=4, cluster_std=0.3, random_state=0)
    labels = tb.KMeans(n_clusters=4, init="random", n_init=5, random_state=0).fit_predict(X)
    assert len(set(zip(labels, y))) == 4


@pytest.mark.parametrize(
    "params, data, reason",
    [
        ({}, lambda X: (X, None), "init='k-means++'"),
        ({"init": "random"}, lambda X: (X, np.linspace(1.0, 2.0, len(X))), "sample_weight"),
        ({"init": "random"}, lambda X: (sp.csr_matrix(X), None), "sparse X"),
        ({"init": "random"}, lambda X: (X.astype(np.float32), None), "float32 X"),
        ({"init": "random", "verbose": 1}, lambda X: (X, None), "verbose=1"),
    ],
)
def test_fallback_is_scikit_learns_fit(iris, caplog, capsys, params, data, reason):
    X, sample_weight = data(iris[0])
    params = dict(n_clusters=3, random_state=0, **params)
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        ours = tb.KMeans(**params).fit(X, sample_weight=sample_weight)
    assert caplog.records[-1].getMessage() == f"KMeans.fit: scikit-learn fallback ({reason})"
    assert ours.fallback_reason_ == reason
    theirs = sk.KMeans(**params).fit(X, sample_weight=sample_weight)
    assert_same_model(ours, theirs)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    with tarnbok.config_context(fallback=False), pytest.raises(ValueError, match=re.escape(reason)):
        tb.KMeans(**params).fit(X, sample_weight=sample_weight)


@pytest.mark.parametrize(
    "params",
    [
        {"n_clusters": 0},
        {"algorithm": "hamerly"},
        {"n_clusters": 200, "init": "random"},
        {"n_clusters": 3, "init": np.zeros((2, 4))},
        {"n_clusters": 2, "init": np.zeros((2, 3))},
    ],
)
def test_invalid_settings_raise_scikit_learns_errors(iris, params):
    X, _ = iris
    with pytest.raises(ValueError) as theirs:
        sk.KMeans(**params).fit(X)
    with pytest.raises(ValueError) as ours:
        tb.KMeans(**params).fit(X)
    assert str(ours.value) == str(theirs.value)


def test_grid_search_over_n_clusters(iris):
    X, _ = iris
    search = GridSearchCV(tb.KMeans(init="random", random_state=0), {"n_clusters": [2, 3, 5]}, cv=3).fit(X)
    # score is the negative inertia, so more clusters always score better.
    assert search.best_params_ == {"n_clusters": 5}
