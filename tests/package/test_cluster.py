import numpy as np
import pytest
from sklearn import cluster as sk
from sklearn.datasets import make_blobs
from sklearn.model_selection import GridSearchCV

from tarnbok import cluster as tb


@pytest.mark.parametrize("dataset, n_clusters, n_init", [("iris", 3, 10), ("digits", 10, 4)])
@pytest.mark.parametrize("use_kdtree", [False, True])
def test_inertia_within_one_percent_of_scikit_learn(request, dataset, n_clusters, n_init, use_kdtree):
    X, _ = request.getfixturevalue(dataset)
    model = tb.KMeans(n_clusters=n_clusters, n_init=n_init, random_state=0, use_kdtree=use_kdtree).fit(X)
    reference = sk.KMeans(n_clusters=n_clusters, n_init=n_init, random_state=0).fit(X)
    assert model.inertia_ <= 1.01 * reference.inertia_
    assert model.n_iter_ >= 1


def test_fitted_attributes_agree_with_each_other(digits):
    X, _ = digits
    model = tb.KMeans(n_clusters=10, n_init=2, random_state=1).fit(X)
    centres = model.cluster_centers_
    assert centres.shape == (10, X.shape[1])
    distances = np.linalg.norm(X[:, None, :] - centres[None, :, :], axis=2)
    np.testing.assert_allclose(model.transform(X), distances, rtol=1e-10, atol=1e-10)
    np.testing.assert_array_equal(model.labels_, np.argmin(distances, axis=1))
    np.testing.assert_array_equal(model.predict(X), model.labels_)
    assert model.inertia_ == pytest.approx(np.sum(np.min(distances, axis=1) ** 2))
    assert model.score(X) == pytest.approx(-model.inertia_)
    # Each centre is the mean of its cluster.
    for c in np.unique(model.labels_):
        np.testing.assert_allclose(centres[c], X[model.labels_ == c].mean(axis=0), atol=1e-9)


def test_random_state_gives_the_same_clustering(digits):
    X, _ = digits
    first = tb.KMeans(n_clusters=10, n_init=3, random_state=7).fit(X)
    again = tb.KMeans(n_clusters=10, n_init=3, random_state=7).fit(X)
    np.testing.assert_array_equal(first.cluster_centers_, again.cluster_centers_)
    np.testing.assert_array_equal(first.labels_, again.labels_)


def test_separated_blobs_are_found():
    X, y = make_blobs(n_samples=300, centers=4, cluster_std=0.3, random_state=0)
    labels = tb.KMeans(n_clusters=4, n_init=5, random_state=0).fit_predict(X)
    # The same partition up to renaming of the clusters.
    pairs = set(zip(labels, y))
    assert len(pairs) == 4


@pytest.mark.parametrize(
    "parameters, message",
    [
        ({"init": "random"}, "'init' parameter"),
        ({"n_clusters": 0}, "'n_clusters' parameter"),
        ({"n_clusters": 200}, "n_samples=150 should be >= n_clusters=200"),
        ({"algorithm": "hamerly"}, "'algorithm' parameter"),
    ],
)
def test_invalid_settings_are_rejected(iris, parameters, message):
    X, _ = iris
    with pytest.raises(ValueError, match=message):
        tb.KMeans(**parameters).fit(X)


def test_grid_search_over_n_clusters(iris):
    X, _ = iris
    search = GridSearchCV(tb.KMeans(random_state=0), {"n_clusters": [2, 3, 5]}, cv=3).fit(X)
    # score is the negative inertia, so more clusters always score better.
    assert search.best_params_ == {"n_clusters": 5}
