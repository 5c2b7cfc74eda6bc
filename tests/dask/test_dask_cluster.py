"""Distributed k-means against scikit-learn's Lloyd iterations."""

import pickle
import warnings

import dask
import dask.array as da
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import cluster

from tarnbok.dask import KMeans


def on_workers(X, rows):
    """X as a dask array already in the workers' memory, as a fit that makes
    one pass per iteration wants it."""
    return da.from_array(X, chunks=(rows, -1)).persist()


@pytest.mark.parametrize(
    "data, k, rows",
    [("iris", 3, 150), ("iris", 3, (7, 1, 100, 42)), ("breast_cancer_scaled", 4, 100)],
)
def test_lloyd_from_given_centroids_equals_scikit_learn(client, request, data, k, rows):
    X, _ = request.getfixturevalue(data)
    initial = cluster.kmeans_plusplus(X, k, random_state=3)[0]
    model = KMeans(n_clusters=k, init=initial, tol=0.0).fit(on_workers(X, rows))
    theirs = cluster.KMeans(k, init=initial, n_init=1, tol=0.0, algorithm="lloyd").fit(X)
    np.testing.assert_allclose(model.cluster_centers_, theirs.cluster_centers_, rtol=1e-10)
    assert model.inertia_ == pytest.approx(theirs.inertia_, rel=1e-10)
    labels = model.labels_
    assert isinstance(labels, da.Array)
    np.testing.assert_array_equal(labels.compute(), theirs.labels_)


def test_seeding_is_reproducible_whatever_the_chunks(client, breast_cancer_scaled):
    X, _ = breast_cancer_scaled
    fits = [
        KMeans(n_clusters=5, random_state=11, init_sample_size=300).fit(on_workers(X, rows))
        for rows in [569, 64]
    ]
    np.testing.assert_allclose(fits[0].cluster_centers_, fits[1].cluster_centers_, rtol=1e-10)
    with dask.config.set(scheduler="threads"), warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Running on a single-machine scheduler")
        again = KMeans(n_clusters=5, random_state=11, init_sample_size=300).fit(on_workers(X, 64))
    np.testing.assert_array_equal(again.cluster_centers_, fits[1].cluster_centers_)


def test_inertia_close_to_scikit_learns(client, breast_cancer_scaled):
    X, _ = breast_cancer_scaled
    ours = KMeans(n_clusters=4, n_init=3, random_state=0).fit(on_workers(X, 200))
    theirs = cluster.KMeans(4, n_init=3, random_state=0).fit(X)
    assert ours.inertia_ <= theirs.inertia_ * 1.01


def test_tolerance_and_iteration_limit(client, iris):
    X, _ = iris
    initial = X[:3]
    Xd = on_workers(X, 50)
    capped = KMeans(n_clusters=3, init=initial, max_iter=2, tol=0.0).fit(Xd)
    theirs = cluster.KMeans(3, init=initial, n_init=1, max_iter=2, tol=0.0, algorithm="lloyd").fit(X)
    assert capped.n_iter_ == 2
    np.testing.assert_allclose(capped.cluster_centers_, theirs.cluster_centers_, rtol=1e-10)
    # The inertia is measured under the centroids returned.
    np.testing.assert_allclose(capped.inertia_, -theirs.score(X), rtol=1e-10)
    loose = KMeans(n_clusters=3, init=initial, tol=1e3).fit(Xd)
    assert loose.n_iter_ == 1


def test_empty_cluster_is_reseeded(client, iris):
    X, _ = iris
    initial = np.vstack([X[:2], np.full((1, 4), 1e3)])
    model = KMeans(n_clusters=3, init=initial, random_state=0).fit(on_workers(X, 50))
    assert np.abs(model.cluster_centers_).max() < 100
    assert len(np.unique(model.labels_.compute())) == 3


def test_prediction_and_transform_are_lazy_and_exact(client, iris):
    X, _ = iris
    model = KMeans(n_clusters=3, random_state=0).fit(on_workers(X, 50))
    reference = cluster.KMeans(3, init=model.cluster_centers_, n_init=1, max_iter=1).fit(X)
    reference.cluster_centers_ = model.cluster_centers_
    Xd = on_workers(X, 40)
    for method in ["predict", "transform"]:
        lazy = getattr(model, method)(Xd)
        assert isinstance(lazy, da.Array)
        np.testing.assert_allclose(lazy.compute(), getattr(reference, method)(X), rtol=1e-12)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.labels_.compute(), model.predict(X))


@pytest.mark.parametrize(
    "estimator, message",
    [
        (KMeans(n_clusters=200), "n_clusters=200"),
        (KMeans(n_clusters=3, init=np.zeros((2, 4))), "initial centers"),
        (KMeans(n_clusters=0), "n_clusters"),
    ],
    ids=["too-many-clusters", "init-shape", "zero-clusters"],
)
def test_rejected_parameters(client, iris, estimator, message):
    X, _ = iris
    with pytest.raises(ValueError, match=message):
        estimator.fit(da.from_array(X, chunks=50))


def test_non_finite_input_is_rejected(client, iris):
    X, _ = iris
    X = X.copy()
    X[70, 1] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        KMeans(n_clusters=3, init=X[:3]).fit(da.from_array(X, chunks=50))


def sparse_on_workers(X, rows):
    """X as a dask array of CSR row blocks in the workers' memory."""
    return da.from_array(sp.csr_matrix(X), chunks=(rows, -1), asarray=False).persist()


def sparse_text(n=1200, m=300, seed=0):
    rng = np.random.RandomState(seed)
    groups = rng.randint(0, 4, size=n)
    dense = (rng.uniform(size=(n, m)) < 0.03) | ((np.arange(m) % 4 == groups[:, None]) & (rng.uniform(size=(n, m)) < 0.2))
    return dense * rng.uniform(0.5, 1.5, size=(n, m))


@pytest.mark.parametrize("rows", [1200, (7, 1, 900, 292)])
def test_sparse_chunks_give_the_dense_chunks_model(client, rows):
    X = sparse_text()
    initial = X[[3, 400, 800, 1100]]
    dense = KMeans(n_clusters=4, init=initial, tol=0.0).fit(on_workers(X, rows))
    ours = KMeans(n_clusters=4, init=initial, tol=0.0).fit(sparse_on_workers(X, rows))
    theirs = cluster.KMeans(4, init=initial, n_init=1, tol=0.0).fit(sp.csr_matrix(X))
    for model in (dense, ours):
        np.testing.assert_allclose(model.cluster_centers_, theirs.cluster_centers_, rtol=1e-10, atol=1e-12)
        assert model.inertia_ == pytest.approx(theirs.inertia_, rel=1e-10)
        np.testing.assert_array_equal(model.labels_.compute(), theirs.labels_)
    assert ours.n_iter_ == dense.n_iter_
    np.testing.assert_allclose(ours.transform(sparse_on_workers(X, rows)).compute(), theirs.transform(X),
                               rtol=1e-9, atol=1e-7)
    np.testing.assert_array_equal(ours.predict(sp.csr_matrix(X)), theirs.labels_)


def test_sparse_seeding_and_in_memory_sparse_input(client):
    X = sparse_text(seed=1)
    fits = [KMeans(n_clusters=4, random_state=5, init_sample_size=500).fit(data)
            for data in (sparse_on_workers(X, 300), sparse_on_workers(X, 170), sp.csr_matrix(X))]
    for fit in fits[1:]:
        np.testing.assert_allclose(fit.cluster_centers_, fits[0].cluster_centers_, rtol=1e-10, atol=1e-12)
    reference = cluster.KMeans(4, n_init=5, random_state=0).fit(sp.csr_matrix(X))
    assert fits[0].inertia_ == pytest.approx(reference.inertia_, rel=5e-2)


def test_non_finite_sparse_input_is_rejected(client):
    X = sp.csr_matrix(sparse_text())
    X.data[10] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        KMeans(n_clusters=3, init=X[:3].toarray()).fit(da.from_array(X, chunks=(400, -1), asarray=False))
