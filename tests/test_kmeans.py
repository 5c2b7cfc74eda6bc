import numpy as np
import pytest
from sklearn.cluster import KMeans as SkKMeans
from sklearn.metrics import adjusted_rand_score

import c_tarnbok_core as c


def blobs(n=300, m=4, k=4, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=6.0, size=(k, m))
    return centres[rng.integers(k, size=n)] + rng.normal(size=(n, m))


def centroids_of(model, k):
    """Centroids as a (k, m) array from the feature-major list."""
    flat = np.asarray(model.get_centroids())
    return flat.reshape(-1, k).T


def is_row_of(point, X):
    return bool(np.any(np.all(X == point, axis=1)))


def test_registration_and_defaults():
    model = c.KMeans(n_clusters=3, max_iter=10, tol=1e-4)
    assert isinstance(model, c.UnsupervisedEstimatorBase)
    assert int(c.KMeansAlgorithm.HAMERLY) == 2 and c.ELKAN == c.KMeansAlgorithm.ELKAN
    assert model.get_centroids() == [] and model.check_initialize() is False
    names = list(vars(c))
    assert names.index("PCA") < names.index("KMeansAlgorithm") < names.index("KMeans")


@pytest.mark.parametrize("algorithm", [c.STANDARD, c.ELKAN, c.HAMERLY])
@pytest.mark.parametrize("use_kdtree", [False, True])
def test_single_cluster_is_the_mean(iris, algorithm, use_kdtree):
    X, _ = iris
    model = c.KMeans(1, 50, 0.0, algorithm, use_kdtree)
    labels = model.fit_predict(X)
    assert np.array_equal(labels, np.zeros(len(X)))
    np.testing.assert_allclose(centroids_of(model, 1)[0], X.mean(axis=0), rtol=1e-13)


def test_no_iterations_keeps_samples_as_seeds(iris):
    X, _ = iris
    model = c.KMeans(5, 0, 1e-4)
    model.fit(X)
    assert model.check_initialize() is True
    assert all(is_row_of(centroid, X) for centroid in centroids_of(model, 5))


def test_seeding_weights_by_squared_distance():
    # After any first pick, only the other location has a positive weight.
    X = np.array([[0.0, 0.0]] * 6 + [[10.0, -3.0]])
    for _ in range(20):
        model = c.KMeans(2, 0, 0.0)
        model.fit(X)
        seeds = {tuple(point) for point in centroids_of(model, 2)}
        assert seeds == {(0.0, 0.0), (10.0, -3.0)}


@pytest.mark.parametrize("use_kdtree", [False, True])
def test_fit_ends_at_a_lloyd_fixed_point(use_kdtree):
    X = blobs()
    model = c.KMeans(4, 500, 0.0, use_kdtree=use_kdtree)
    labels = model.fit_predict(X)
    centroids = centroids_of(model, 4)
    distances = np.linalg.norm(X[:, None, :] - centroids[None, :, :], axis=2)
    np.testing.assert_allclose(model.transform(X), distances, rtol=1e-12, atol=1e-12)
    assert np.array_equal(labels, distances.argmin(axis=1))
    for cluster in range(4):
        np.testing.assert_allclose(centroids[cluster], X[labels == cluster].mean(axis=0),
                                   rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("use_kdtree", [False, True])
def test_predict_is_argmin_of_transform(digits, use_kdtree):
    X, _ = digits
    model = c.KMeans(10, 20, 1e-4, use_kdtree=use_kdtree)
    fit_labels = model.fit_predict(X)
    distances = model.transform(X)
    assert distances.shape == (len(X), 10)
    assert np.array_equal(model.predict(X), distances.argmin(axis=1))
    assert np.array_equal(fit_labels, model.predict(X))
    assert np.array_equal(model.fit_transform(X), model.transform(X))


def test_equal_distances_go_to_the_lower_index():
    model = c.KMeans(2, 10, 0.0)
    model.fit(np.array([[0.0], [0.0], [10.0], [10.0]]))
    assert sorted(model.get_centroids()) == [0.0, 10.0]
    assert model.predict(np.array([[5.0]]))[0] == 0.0


@pytest.mark.parametrize("use_kdtree", [False, True])
def test_identical_samples(use_kdtree):
    X = np.tile([1.5, -2.0, 3.0], (8, 1))
    model = c.KMeans(3, 10, 1e-4, use_kdtree=use_kdtree)
    labels = model.fit_predict(X)
    assert np.all(centroids_of(model, 3) == X[0])
    assert np.unique(labels).size == 1
    assert np.all(model.transform(X) == 0.0)


def test_refit_with_another_feature_count(iris):
    X, _ = iris
    model = c.KMeans(3, 20, 1e-4)
    model.fit(X)
    model.fit(X[:, :2])
    assert len(model.get_centroids()) == 6
    assert model.predict(X[:, :2]).shape == (len(X),)


def test_no_features_gives_zero_distances():
    model = c.KMeans(2, 5, 1e-4)
    labels = model.fit_predict(np.empty((6, 0)))
    assert np.array_equal(labels, np.zeros(6))
    assert model.transform(np.empty((6, 0))).tolist() == [[0.0, 0.0]] * 6


def test_iris_agrees_with_scikit_learn(iris):
    X, y = iris
    theirs = SkKMeans(3, n_init=10, random_state=0).fit(X)
    # Our seeding draws from the entropy source: keep the best of a few fits,
    # as scikit-learn keeps the best of its n_init runs.
    fits = []
    for _ in range(5):
        model = c.KMeans(3, 300, 1e-8)
        labels = model.fit_predict(X)
        fits.append((np.sum(model.transform(X).min(axis=1) ** 2), labels))
    inertia, labels = min(fits, key=lambda fit: fit[0])
    assert inertia <= theirs.inertia_ * (1 + 1e-3)
    assert adjusted_rand_score(y, labels) == pytest.approx(
        adjusted_rand_score(y, theirs.labels_), abs=0.03)


FIT_ERRORS = [
    ("c.KMeans(2, 10, 1e-4).fit(np.empty((0, 3)))", "ValueError", "no samples"),
    ("c.KMeans(0, 10, 1e-4).fit(np.ones((5, 3)))", "ValueError", "n_clusters must be at least 1"),
    ("c.KMeans(-2, 10, 1e-4).fit(np.ones((5, 3)))", "ValueError", "n_clusters must be at least 1"),
    ("c.KMeans(6, 10, 1e-4).fit(np.ones((5, 3)))", "ValueError",
     "n_clusters (6) exceeds the number of samples (5)"),
    ("X = np.ones((5, 3)); X[2, 1] = np.nan; c.KMeans(2, 10, 1e-4).fit(X)", "ValueError",
     "NaN or infinite"),
    ("X = np.ones((5, 3)); X[4, 0] = -np.inf; c.KMeans(2, 10, 1e-4, use_kdtree=True).fit(X)",
     "ValueError", "NaN or infinite"),
    # Finite values whose squared distances overflow leave samples unassigned.
    ("X = np.array([[1e200], [-1e200], [0.0]]); c.KMeans(1, 10, 1e-4).fit(X)", "ValueError",
     "no finite distance"),
    ("c.KMeans(2, 10, 1e-4).predict(np.ones((5, 3)))", "RuntimeError", "not fitted"),
    ("c.KMeans(2, 10, 1e-4).transform(np.ones((5, 3)))", "RuntimeError", "not fitted"),
    ("k = c.KMeans(2, 10, 1e-4); k.fit(np.eye(4)); k.predict(np.ones((5, 3)))", "ValueError",
     "X has 3 features but the model was fitted with 4"),
    ("k = c.KMeans(2, 10, 1e-4); k.fit(np.eye(4)); k.transform(np.ones((5, 5)))", "ValueError",
     "X has 5 features but the model was fitted with 4"),
    ("c.KMeans(2, 10, 1e-4).fit(np.ones(5))", "RuntimeError",
     "fit: X must be a 2-dimensional array"),
    ("c.KMeans(2, 10, 1e-4).fit_predict(np.ones(5))", "RuntimeError",
     "fit_predict: X must be a 2-dimensional array"),
]


@pytest.mark.parametrize("code, error, message", FIT_ERRORS)
def test_bad_input_is_rejected(raised, code, error, message):
    outcome = raised(code)
    assert outcome.startswith(error) and message in outcome


def test_rejected_fit_keeps_the_model(iris):
    X, _ = iris
    model = c.KMeans(3, 20, 1e-4)
    model.fit(X)
    before = model.get_centroids()
    bad = X.copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError):
        model.fit(bad)
    assert model.get_centroids() == before


def test_nan_sample_in_predict_has_no_cluster(iris):
    X, _ = iris
    model = c.KMeans(3, 20, 1e-4)
    model.fit(X)
    query = X[:3].copy()
    query[1, 2] = np.nan
    labels = model.predict(query)
    assert labels[1] == -1.0 and labels[0] >= 0 and labels[2] >= 0
    assert np.isnan(model.transform(query)[1]).all()
