"""The package's native k-means passes, called directly on odd shapes and
bad input (so that the sanitizer pass sees them)."""

import numpy as np
import pytest
from sklearn.cluster._kmeans import _kmeans_plusplus
from sklearn.datasets import make_blobs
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
        (lambda: _native.kmeans_plusplus_indices(X_GOOD, None, 0, np.zeros((2, 65))), "at most 64"),
        (lambda: _native.centre_distances(X_GOOD, np.zeros(2)), "features of X"),
    ],
)
def test_bad_input_is_rejected(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def sequential_distances(X, centres):
    """Squared distances summed feature by feature in feature order: the
    exact form, bit for bit, whatever the number of features."""
    X = X.astype(np.float64)
    distances = np.zeros((X.shape[0], centres.shape[0]))
    for f in range(X.shape[1]):
        distances += (X[:, f, None] - centres[None, :, f]) ** 2
    return distances


def near_tie_data(kind, dtype):
    rng = np.random.RandomState(7)
    if kind == "exact ties":  # integer grid: many samples equidistant from several centres
        X = rng.randint(0, 4, size=(3000, 3)).astype(float)
        centres = np.array([[0, 0, 0], [2, 0, 0], [0, 2, 0], [1, 1, 1], [2, 2, 2]], dtype=float)
    elif kind == "far from the origin":  # norms dwarf the distances
        X = rng.normal(size=(3000, 5)) * 1e-3 + 1e5
        centres = X[:6].astype(np.float64)
    else:  # centres a rounding apart: every sample is a near tie
        X = rng.normal(size=(3000, 30))
        base = rng.normal(size=30)
        centres = np.array([base, base * (1 + 1e-15), base + 1e-13, -base])
    return X.astype(dtype), centres


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind", ["exact ties", "far from the origin", "rounding apart"])
def test_assignment_is_the_exact_forms_argmin_on_near_ties(kind, dtype):
    X, centres = near_tie_data(kind, dtype)
    distances = sequential_distances(X, centres)
    labels, _, _, inertia = _native.lloyd_assignment(X, None, centres, True)
    np.testing.assert_array_equal(labels, np.argmin(distances, axis=1))
    best = distances[np.arange(len(X)), labels]
    np.testing.assert_array_equal(_native.labelled_distances(X, centres, labels), best)
    assert inertia == pytest.approx(best.sum(), rel=1e-13)
    assert _native.lloyd_assignment(X, None, centres, False, False)[3] is None


def reference_greedy_seeding(X, weights, first, uniforms):
    """Greedy k-means++ with the native passes' arithmetic: exact-form
    distances, potentials summed in row order within the fixed row chunks
    and chunk by chunk, each draw reaching into its chunk's cumulative sum."""
    n, m = X.shape
    trials = uniforms.shape[1]
    count = max(min(64, n // 1024, n * max(m, 1) // 16 // (trials + 1)), 1)
    rows = -(-n // count)
    bounds = list(range(0, n, rows)) + [n]

    def chunk_sums(values):
        return np.array([np.cumsum(values[a:b])[-1] for a, b in zip(bounds[:-1], bounds[1:])])

    def pick(closest, target):
        prefixes = np.concatenate(([0.0], np.cumsum(chunk_sums(weights * closest))))
        for chunk, (a, b) in enumerate(zip(bounds[:-1], bounds[1:])):
            if prefixes[chunk + 1] >= target:
                within = prefixes[chunk] + np.cumsum(weights[a:b] * closest[a:b])
                reached = np.flatnonzero(within >= target)
                return a + (reached[0] if reached.size else b - a - 1)
        return n - 1

    closest = sequential_distances(X, X[[first]].astype(np.float64))[:, 0]
    chosen = [first]
    for step in uniforms:
        potential = np.cumsum(chunk_sums(weights * closest))[-1]
        candidates = [pick(closest, u * potential) for u in step]
        candidate_distances = sequential_distances(X, X[candidates].astype(np.float64))
        potentials = [np.cumsum(chunk_sums(weights * np.minimum(closest, candidate_distances[:, j])))[-1]
                      for j in range(trials)]
        best = int(np.argmin(potentials))
        chosen.append(candidates[best])
        closest = np.minimum(closest, candidate_distances[:, best])
    return np.array(chosen)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("dtype, n, m, k", [(np.float64, 6000, 4, 9), (np.float32, 2500, 30, 5), (np.float64, 900, 2, 30)])
def test_greedy_seeding_matches_its_arithmetic(dtype, n, m, k, weighted):
    rng = np.random.RandomState(n + k)
    # Several tight groups, so that many distances are skipped or screened away.
    X = (rng.normal(size=(n, m)) + rng.randint(0, 8, size=(n, 1)) * 5.0).astype(dtype)
    weights = rng.uniform(0.1, 2.0, n) if weighted else np.ones(n)
    trials = 2 + int(np.log(k))
    uniforms = rng.uniform(size=(k - 1, trials))
    indices = _native.kmeans_plusplus_indices(X, weights if weighted else None, 3, uniforms)
    np.testing.assert_array_equal(indices, reference_greedy_seeding(X, weights, 3, uniforms))


def at_odd_address(array):
    """The same values in a buffer one byte past an aligned address."""
    buffer = bytearray(array.nbytes + 1)
    view = np.frombuffer(buffer, dtype=array.dtype, offset=1, count=array.size).reshape(array.shape)
    view[...] = array
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_arrays_at_odd_addresses_give_the_aligned_results(dtype):
    rng = np.random.RandomState(3)
    X = rng.normal(size=(2100, 3)).astype(dtype)
    weights = rng.uniform(0.5, 1.5, len(X))
    centres = X[:4].astype(np.float64)
    uniforms = rng.uniform(size=(3, 3))
    odd_X, odd_weights, odd_centres = at_odd_address(X), at_odd_address(weights), at_odd_address(centres)
    expected = _native.lloyd_assignment(X, weights, centres, True)
    for got, want in zip(_native.lloyd_assignment(odd_X, odd_weights, odd_centres, True), expected):
        np.testing.assert_array_equal(got, want)
    labels = expected[0]
    odd_labels = at_odd_address(labels)
    assert _native.labelled_inertia(odd_X, odd_weights, odd_centres, odd_labels) == _native.labelled_inertia(
        X, weights, centres, labels)
    np.testing.assert_array_equal(_native.labelled_distances(odd_X, odd_centres, odd_labels),
                                  _native.labelled_distances(X, centres, labels))
    np.testing.assert_array_equal(_native.centre_distances(odd_X, odd_centres), _native.centre_distances(X, centres))
    assert _native.mean_feature_variance(odd_X) == _native.mean_feature_variance(X)
    np.testing.assert_array_equal(
        _native.kmeans_plusplus_indices(odd_X, odd_weights, 5, at_odd_address(uniforms)),
        _native.kmeans_plusplus_indices(X, weights, 5, uniforms))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_finiteness_check_of_the_assignment(dtype):
    X = np.random.RandomState(0).normal(size=(5000, 6)).astype(dtype)
    centres = X[:3].astype(np.float64)
    expected = _native.lloyd_assignment(X, None, centres, False, False)[0]
    np.testing.assert_array_equal(_native.lloyd_assignment(X, None, centres, False, False, True)[0], expected)
    for value in [np.nan, np.inf]:
        bad = X.copy()
        bad[4999, 5] = value
        with pytest.raises(ValueError, match="NaN or infinity"):
            _native.lloyd_assignment(bad, None, centres, False, False, True)
        # Unchecked, a non-finite sample still gets a label in range.
        labels = _native.lloyd_assignment(bad, None, centres, False, False)[0]
        assert 0 <= labels[4999] < 3
    huge = X.copy()
    huge[17] = np.finfo(dtype).max
    labels = _native.lloyd_assignment(huge, None, centres, False, False, True)[0]
    np.testing.assert_array_equal(np.delete(labels, 17), np.delete(expected, 17))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind", ["blobs", "split blob", "exact ties", "far from the origin", "rounding apart"])
@pytest.mark.parametrize("with_reaches", [False, True])
def test_bounded_lloyd_steps_equal_the_full_assignment(kind, dtype, with_reaches):
    if kind == "blobs":
        X, _ = make_blobs(6000, 5, centers=6, random_state=1)
        X = X.astype(dtype)
        centres = X[:6].astype(np.float64)
    elif kind == "split blob":
        # Two centres seeded in one blob and none in another: one centre
        # moves far while the others stay, which only the separations bound.
        X, y = make_blobs(6000, 5, centers=6, random_state=1)
        X = X.astype(dtype)
        firsts = [np.flatnonzero(y == c)[0] for c in range(5)]
        centres = X[firsts + [np.flatnonzero(y == 0)[1]]].astype(np.float64)
    else:
        X, centres = near_tie_data(kind, dtype)
    weights = np.random.RandomState(2).uniform(0.5, 1.5, len(X))
    bounds = np.empty((2, len(X)) if with_reaches else len(X), dtype=np.float32)
    gaps = bounds[0] if with_reaches else bounds
    previous = None
    for _ in range(6):
        expected = _native.lloyd_assignment(X, weights, centres, True)
        got = _native.lloyd_assignment(X, weights, centres, True, True, False, bounds,
                                       *(previous or (None, None)))
        for ours, full in zip(got, expected):
            np.testing.assert_array_equal(ours, full)
        # Each gap is a lower bound on how much farther the second nearest
        # centre is, each reach an upper bound on the distance to the nearest.
        distances = np.sqrt(sequential_distances(X, centres))
        nearest = distances[np.arange(len(X)), got[0]]
        if with_reaches:
            assert (bounds[1] >= nearest - 1e-9).all()
        distances[np.arange(len(X)), got[0]] = np.inf
        assert (gaps <= distances.min(axis=1) - nearest + 1e-9).all()
        previous = (got[0], centres)
        centres = got[1] / np.maximum(got[2], 1e-300)[:, None]


def test_bounds_are_checked():
    X = np.random.RandomState(0).normal(size=(10, 2))
    centres = X[:3].copy()
    labels = _native.lloyd_assignment(X, None, centres, False, False)[0]
    gaps = np.zeros(10, dtype=np.float32)
    for kwargs, message in [
        ({"gaps": np.zeros(10)}, "float32"),
        ({"gaps": np.zeros(9, dtype=np.float32)}, "one value per row"),
        ({"gaps": np.zeros((3, 10), dtype=np.float32)}, "one value per row"),
        ({"gaps": gaps, "previous_labels": labels}, "go together"),
        ({"gaps": gaps, "previous_labels": labels, "previous_centers": centres[:2]}, "as many centres"),
    ]:
        with pytest.raises(ValueError, match=message):
            _native.lloyd_assignment(X, None, centres, True, **kwargs)
    with pytest.raises(ValueError, match="with sums only"):
        _native.lloyd_assignment(X, None, centres, False, gaps=gaps)
