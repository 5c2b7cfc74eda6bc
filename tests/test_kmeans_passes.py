"""The package's native k-means passes, called directly on odd shapes and
bad input (so that the sanitizer pass sees them)."""

import numpy as np
import pytest
from sklearn.cluster._kmeans import _kmeans_plusplus
from sklearn.utils.extmath import row_norms

from tarnbok import _native


def squared_distances(X, centres):
    return ((X[:, None, :].astype(np.float64) - centres[None, :, :]) ** 2).sum(axis=2)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n, m, k", [(1, 1, 1), (7, 3, 4), (5000, 2, 3), (3000, 0, 2)])
@pytest.mark.parametrize("weighted", [False, True])
def test_assignment_sums_and_distances_match_numpy(dtype, n, m, k, weighted):
    rng = np.random.RandomState(n + m + k)
    X = rng.normal(size=(n, m)).astype(dtype)
    centres = rng.normal(size=(k, m))
    weights = rng.uniform(0.1, 2.0, n) if weighted else None
    w = np.ones(n) if weights is None else weights
    distances = squared_distances(X, centres)
    expected = np.argmin(distances, axis=1)

    labels, sums, in_clusters, inertia = _native.lloyd_assignment(X, weights, centres, True)
    assert labels.dtype == np.int32
    np.testing.assert_array_equal(labels, expected)
    for c in range(k):
        np.testing.assert_allclose(sums[c], (X[labels == c] * w[labels == c, None]).sum(axis=0), atol=1e-9)
        assert in_clusters[c] == pytest.approx(w[labels == c].sum())
    best = distances[np.arange(n), expected]
    assert inertia == pytest.approx((w * best).sum(), rel=1e-12, abs=1e-12)
    assert _native.lloyd_assignment(X, weights, centres, False)[1] is None
    assert _native.labelled_inertia(X, weights, centres, labels) == pytest.approx(inertia, rel=1e-12, abs=1e-12)
    np.testing.assert_allclose(_native.labelled_distances(X, centres, labels), best, rtol=1e-12)
    np.testing.assert_allclose(_native.centre_distances(X, centres), np.sqrt(distances), rtol=1e-12)
    expected_variance = np.mean(np.var(X.astype(np.float64), axis=0)) if m else 0.0
    assert _native.mean_feature_variance(X) == pytest.approx(expected_variance, rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("n, k, seed", [(10, 1, 0), (10, 10, 1), (4000, 7, 2), (30_000, 16, 3)])
def test_greedy_seeding_picks_scikit_learns_rows(n, k, seed, weighted):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 4)) + rng.randint(0, 5, size=(n, 1)) * 6.0
    weights = rng.uniform(0.0, 2.0, n) if weighted else np.ones(n)
    random_state = np.random.RandomState(seed)
    _, expected = _kmeans_plusplus(X, k, row_norms(X, squared=True), weights, random_state)
    # The same stream, consumed as scikit-learn consumes it.
    random_state = np.random.RandomState(seed)
    first = random_state.choice(n, p=weights / weights.sum())
    trials = 2 + int(np.log(k))
    uniforms = np.array([random_state.uniform(size=trials) for _ in range(k - 1)]).reshape(k - 1, trials)
    indices = _native.kmeans_plusplus_indices(X, weights if weighted else None, first, uniforms)
    np.testing.assert_array_equal(indices, expected)


def test_identical_points_and_huge_values_stay_in_bounds():
    X = np.zeros((50, 3))
    indices = _native.kmeans_plusplus_indices(X, None, 49, np.full((4, 3), 0.999))
    assert ((0 <= indices) & (indices < 50)).all()
    huge = np.array([[1e300, -1e300], [0.0, 0.0], [1e300, 1e300]])
    labels, _, _, inertia = _native.lloyd_assignment(huge, None, np.array([[0.0, 0.0], [1.0, 1.0]]), True)
    assert ((0 <= labels) & (labels < 2)).all() and np.isinf(inertia)


X_GOOD = np.ones((4, 2))
CENTRES = np.zeros((2, 2))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _native.lloyd_assignment(np.ones(4), None, CENTRES, True), "2-dimensional"),
        (lambda: _native.lloyd_assignment(np.asfortranarray(np.ones((4, 2))), None, CENTRES, True), "C-contiguous"),
        (lambda: _native.lloyd_assignment(np.ones((4, 2), dtype=np.int64), None, CENTRES, True), "float32 or float64"),
        (lambda: _native.lloyd_assignment(X_GOOD, None, np.zeros((2, 3)), True), "features of X"),
        (lambda: _native.lloyd_assignment(X_GOOD, None, np.zeros((0, 2)), True), "at least one"),
        (lambda: _native.lloyd_assignment(X_GOOD, np.ones(3), CENTRES, True), "one value per row"),
        (lambda: _native.labelled_inertia(X_GOOD, None, CENTRES, np.array([0, 1, 2, 0], dtype=np.int32)), "labels must lie"),
        (lambda: _native.labelled_distances(X_GOOD, CENTRES, np.array([0, -1, 0, 0], dtype=np.int32)), "labels must lie"),
        (lambda: _native.labelled_distances(X_GOOD, CENTRES, np.zeros(4, dtype=np.int64)), "int32"),
        (lambda: _native.labelled_distances(X_GOOD, CENTRES, np.zeros(3, dtype=np.int32)), "one value per row"),
        (lambda: _native.kmeans_plusplus_indices(X_GOOD, None, 4, np.zeros((1, 2))), "index of a row"),
        (lambda: _native.kmeans_plusplus_indices(X_GOOD, None, 0, np.zeros(2)), "trials"),
        (lambda: _native.kmeans_plusplus_indices(X_GOOD, None, 0, np.zeros((2, 0))), "at least one trial"),
        (lambda: _native.centre_distances(X_GOOD, np.zeros(2)), "features of X"),
    ],
)
def test_bad_input_is_rejected(call, message):
    with pytest.raises(ValueError, match=message):
        call()
