"""The package's native k-means passes over CSR X, called directly on odd
layouts and bad input (so that the sanitizer pass sees them)."""

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.cluster._kmeans import _kmeans_plusplus, _kmeans_single_lloyd
from sklearn.utils.extmath import row_norms
from sklearn.utils.sparsefuncs import mean_variance_axis

from tarnbok import _native


def arrays(X):
    return X.indptr, X.indices, X.data, X.shape[0], X.shape[1]


def odd_csr(n, m, dtype=np.float64, index=np.int32, shuffled=False, seed=0, density=0.3):
    """CSR X with empty rows and all-zero columns, of the given value and
    index types, its indices in each row optionally out of order."""
    rng = np.random.RandomState(seed)
    dense = rng.normal(size=(n, m)) * (rng.uniform(size=(n, m)) < density)
    if n > 2:
        dense[::3] = 0.0
    if m > 2:
        dense[:, 1] = 0.0
    X = sp.csr_matrix(dense.astype(dtype))
    X.indptr, X.indices = X.indptr.astype(index), X.indices.astype(index)
    if shuffled:
        for i in range(n):
            start, stop = X.indptr[i], X.indptr[i + 1]
            order = rng.permutation(stop - start)
            X.indices[start:stop] = X.indices[start:stop][order]
            X.data[start:stop] = X.data[start:stop][order]
        X.has_sorted_indices = False
    return X


LAYOUTS = [
    pytest.param(dict(), id="f64-int32"),
    pytest.param(dict(dtype=np.float32), id="f32-int32"),
    pytest.param(dict(index=np.int64), id="f64-int64"),
    pytest.param(dict(dtype=np.float32, index=np.int64, shuffled=True), id="f32-int64-unsorted"),
    pytest.param(dict(shuffled=True), id="f64-int32-unsorted"),
]


def squared_distances(dense, centres):
    return ((dense[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("n, m, k", [(1, 1, 1), (40, 9, 4), (700, 9000, 6), (30, 5, 33)])
@pytest.mark.parametrize("weighted", [False, True])
def test_passes_match_numpy_on_the_densified_rows(layout, n, m, k, weighted):
    X = odd_csr(n, m, **layout, seed=n + k)
    dense = X.toarray().astype(np.float64)
    rng = np.random.RandomState(k)
    centres = rng.normal(size=(k, m))
    weights = rng.uniform(0.1, 2.0, n) if weighted else None
    w = np.ones(n) if weights is None else weights
    distances = squared_distances(dense, centres)

    labels, inertia = _native.sparse_assignment(*arrays(X), weights, centres, True, True)
    assert labels.dtype == np.int32
    np.testing.assert_array_equal(labels, np.argmin(distances, axis=1))
    assert inertia == pytest.approx((w * distances.min(axis=1)).sum(), rel=1e-10)
    assert _native.sparse_assignment(*arrays(X), weights, centres, False)[1] is None
    np.testing.assert_allclose(_native.sparse_centre_distances(*arrays(X), centres), np.sqrt(distances),
                               rtol=1e-9, atol=1e-7)
    expected_variance = np.mean(np.var(dense, axis=0))
    assert _native.sparse_mean_feature_variance(*arrays(X)) == pytest.approx(expected_variance, rel=1e-12)


def test_empty_and_featureless_matrices():
    empty = sp.csr_matrix((0, 4))
    labels, inertia = _native.sparse_assignment(*arrays(empty), None, np.zeros((2, 4)), True)
    assert labels.shape == (0,) and inertia == 0.0
    assert _native.sparse_centre_distances(*arrays(empty), np.zeros((2, 4))).shape == (0, 2)
    assert _native.sparse_mean_feature_variance(*arrays(empty)) == 0.0
    featureless = sp.csr_matrix((5, 0))
    labels, inertia = _native.sparse_assignment(*arrays(featureless), None, np.zeros((3, 0)), True)
    np.testing.assert_array_equal(labels, np.zeros(5))
    assert inertia == 0.0
    all_zero = sp.csr_matrix((6, 3))
    labels, _, centres, n_iter = _native.sparse_lloyd(*arrays(all_zero), None, np.ones((2, 3)), 10, 0.0)
    np.testing.assert_array_equal(labels, np.zeros(6))
    np.testing.assert_array_equal(centres, np.zeros((2, 3)))


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("n, m, k, seed", [(10, 5, 1, 0), (12, 6, 12, 1), (3000, 400, 9, 2), (20_000, 50, 16, 3)])
def test_greedy_seeding_picks_scikit_learns_rows(n, m, k, seed, weighted):
    rng = np.random.RandomState(seed)
    groups = rng.randint(0, 5, size=n)
    dense = (rng.uniform(size=(n, m)) < 0.2) * (1.0 + groups[:, None] * (np.arange(m) % 5 == groups[:, None]))
    X = sp.csr_matrix(dense)
    weights = rng.uniform(0.1, 2.0, n) if weighted else np.ones(n)
    _, expected = _kmeans_plusplus(X, k, row_norms(X, squared=True), weights, np.random.RandomState(seed))
    # scikit-learn's draws, in its order.
    random_state = np.random.RandomState(seed)
    trials = 2 + int(np.log(k))
    first = random_state.choice(n, p=weights / weights.sum())
    uniforms = np.array([random_state.uniform(size=trials) for _ in range(k - 1)]).reshape(k - 1, trials)
    ours = _native.sparse_kmeans_plusplus_indices(*arrays(X), None if not weighted else weights, first,
                                                  uniforms)
    np.testing.assert_array_equal(ours, expected)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_seeding_layouts_agree(layout):
    X = odd_csr(500, 60, **layout, seed=4)
    reference = odd_csr(500, 60, seed=4)
    uniforms = np.random.RandomState(0).uniform(size=(7, 3))
    ours = _native.sparse_kmeans_plusplus_indices(*arrays(X), None, 17, uniforms)
    np.testing.assert_array_equal(ours, _native.sparse_kmeans_plusplus_indices(*arrays(reference), None, 17,
                                                                               uniforms))
    assert ours[0] == 17 and ((0 <= ours) & (ours < 500)).all()


def scikit_learn_lloyd(X, weights, centres, max_iter, tol):
    X = sp.csr_matrix(X, dtype=np.float64, copy=True)
    X.indptr, X.indices = X.indptr.astype(np.int32), X.indices.astype(np.int32)
    weights = np.ones(X.shape[0]) if weights is None else weights
    return _kmeans_single_lloyd(X, weights, centres.copy(), max_iter=max_iter, tol=tol)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("max_iter, tol", [(300, 1e-4), (3, 0.0), (300, 0.0)])
def test_lloyd_run_is_scikit_learns(layout, weighted, max_iter, tol):
    X = odd_csr(900, 7000, **layout, seed=5, density=0.01)
    rng = np.random.RandomState(6)
    weights = rng.uniform(0.5, 2.0, X.shape[0]) if weighted else None
    centres = X[rng.choice(X.shape[0], 8, replace=False)].toarray().astype(np.float64)
    expected_labels, expected_inertia, expected_centres, expected_iterations = scikit_learn_lloyd(
        X, weights, centres, max_iter, tol)

    given = centres.copy()
    labels, inertia, ours, n_iter = _native.sparse_lloyd(*arrays(X), weights, given, max_iter, tol)
    assert ours is given  # the run's centres replace the initial ones
    np.testing.assert_array_equal(labels, expected_labels)
    np.testing.assert_allclose(ours, expected_centres, rtol=1e-6 if layout.get("dtype") else 1e-12,
                               atol=1e-9)
    assert inertia == pytest.approx(expected_inertia, rel=1e-6)
    assert n_iter == expected_iterations


def test_a_large_cluster_summed_by_bands_is_scikit_learns():
    # Wide X with sorted indices: the sums of a cluster of many rows are split
    # into bands of features, which must leave every value as it was.
    rng = np.random.RandomState(11)
    n, m = 3000, 20_000
    dense = sp.random(n, m, density=0.001, random_state=rng, format="csr")
    crowd = sp.diags((np.arange(n) < 1800) * 1.0) @ sp.random(n, 100, density=0.3, random_state=rng)
    X = sp.hstack([crowd, dense[:, 100:]], format="csr")
    X.sort_indices()
    centres = X[[0, 1, 1900, 2100, 2500, 2900]].toarray()
    expected = scikit_learn_lloyd(X, None, centres, 50, 0.0)
    labels, inertia, ours, n_iter = _native.sparse_lloyd(*arrays(X), None, centres.copy(), 50, 0.0)
    assert np.bincount(labels).max() * 6 >= 2 * n  # a cluster of twice the average at least
    np.testing.assert_array_equal(labels, expected[0])
    np.testing.assert_allclose(ours, expected[2], rtol=1e-12, atol=1e-15)
    assert inertia == pytest.approx(expected[1], rel=1e-12)
    assert n_iter == expected[3]


def test_empty_clusters_take_the_farthest_rows():
    dense = np.array([[0.0, 0.0, 1.0], [0.0, 0.2, 1.0], [0.0, 0.1, 0.0], [5.0, 5.0, 0.0], [5.2, 5.1, 0.0],
                      [9.0, 0.0, 0.0]])
    X = sp.csr_matrix(dense)
    centres = np.array([[0.0, 0.0, 1.0], [5.0, 5.0, 0.0], [100.0, 100.0, 100.0], [-90.0, 50.0, 0.0]])
    for max_iter in (1, 300):
        expected = scikit_learn_lloyd(X, None, centres, max_iter, 1e-4)
        labels, inertia, ours, n_iter = _native.sparse_lloyd(*arrays(X), None, centres.copy(), max_iter, 1e-4)
        np.testing.assert_array_equal(labels, expected[0])
        np.testing.assert_allclose(ours, expected[2], rtol=1e-12, atol=1e-12)
        assert inertia == pytest.approx(expected[1], rel=1e-12, abs=1e-12)
        assert n_iter == expected[3]


def test_lloyd_and_seeding_do_not_depend_on_the_thread_count():
    X = odd_csr(20_000, 3000, seed=8, density=0.005)
    centres = X[:12].toarray()
    uniforms = np.random.RandomState(1).uniform(size=(11, 4))
    answers = []
    previous = _native.tbb_thread_limit()
    try:
        for threads in (1, 3, None):
            _native.set_tbb_thread_limit(threads)
            run = _native.sparse_lloyd(*arrays(X), None, centres.copy(), 50, 0.0)
            seeds = _native.sparse_kmeans_plusplus_indices(*arrays(X), None, 5, uniforms)
            variance = _native.sparse_mean_feature_variance(*arrays(X))
            answers.append((run[0].tobytes(), run[1], run[2].tobytes(), run[3], seeds.tobytes(), variance))
    finally:
        _native.set_tbb_thread_limit(previous)
    assert answers[0] == answers[1] == answers[2]


def test_tolerance_variance_is_scikit_learns():
    X = odd_csr(300, 40, seed=9)
    expected = np.mean(mean_variance_axis(X, axis=0)[1])
    assert _native.sparse_mean_feature_variance(*arrays(X)) == pytest.approx(expected, rel=1e-12)


def test_non_finite_values_are_found():
    X = odd_csr(600, 8, seed=10)
    for bad in (np.nan, np.inf, -np.inf):
        X.data[-1] = bad
        with pytest.raises(ValueError, match="NaN or infinity"):
            _native.sparse_assignment(*arrays(X), None, np.zeros((2, 8)), False, True)
    # Unchecked, the labels still lie among the centres.
    labels, _ = _native.sparse_assignment(*arrays(X), None, np.zeros((2, 8)), False)
    assert ((0 <= labels) & (labels < 2)).all()


GOOD = sp.csr_matrix(np.eye(4, 3))
CENTRES = np.zeros((2, 3))


def broken(**changes):
    offsets, indices, values = GOOD.indptr.copy(), GOOD.indices.copy(), GOOD.data.copy()
    arrays_ = dict(offsets=offsets, indices=indices, values=values, rows=4, columns=3)
    arrays_.update(changes)
    return arrays_


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _native.sparse_assignment(**broken(offsets=np.array([0, 2, 1, 3, 3], np.int32)), sample_weight=None,
                                           centers=CENTRES), "offsets"),
        (lambda: _native.sparse_assignment(**broken(indices=np.array([0, 1, 3], np.int32)), sample_weight=None,
                                           centers=CENTRES), "indices must lie"),
        (lambda: _native.sparse_assignment(**broken(rows=5), sample_weight=None, centers=CENTRES), "one more entry"),
        (lambda: _native.sparse_assignment(**broken(values=GOOD.data[:2]), sample_weight=None, centers=CENTRES),
         "fewer entries"),
        (lambda: _native.sparse_assignment(**broken(indices=GOOD.indices.astype(np.int64)), sample_weight=None,
                                           centers=CENTRES), "int32 or both int64"),
        (lambda: _native.sparse_assignment(**broken(values=GOOD.data.astype(np.int64)), sample_weight=None,
                                           centers=CENTRES), "float"),
        (lambda: _native.sparse_assignment(**broken(), sample_weight=None, centers=np.zeros((2, 4))), "features of X"),
        (lambda: _native.sparse_assignment(**broken(), sample_weight=None, centers=np.zeros((0, 3))), "at least one"),
        (lambda: _native.sparse_assignment(**broken(), sample_weight=np.ones(3), centers=CENTRES), "one value per row"),
        (lambda: _native.sparse_centre_distances(**broken(), centers=np.zeros(3)), "features of X"),
        (lambda: _native.sparse_lloyd(**broken(), sample_weight=None, centers=CENTRES.astype(np.float32), max_iter=5,
                                      tol=0.0), "float64"),
        (lambda: _native.sparse_lloyd(**broken(), sample_weight=None, centers=np.zeros((2, 3), order="F"),
                                      max_iter=5, tol=0.0), "C-ordered"),
        (lambda: _native.sparse_lloyd(**broken(), sample_weight=None, centers=np.zeros((2, 3))[:, :2], max_iter=5,
                                      tol=0.0), "writable, C-ordered"),
        (lambda: _native.sparse_lloyd(**broken(), sample_weight=None, centers=np.zeros((5, 3)), max_iter=5, tol=0.0),
         "at least as many rows"),
        (lambda: _native.sparse_lloyd(**broken(), sample_weight=None, centers=np.zeros((2, 3)), max_iter=0, tol=0.0),
         "max_iter"),
        (lambda: _native.sparse_kmeans_plusplus_indices(**broken(), sample_weight=None, first=4,
                                                        uniforms=np.zeros((1, 2))), "index of a row"),
        (lambda: _native.sparse_kmeans_plusplus_indices(**broken(), sample_weight=None, first=0,
                                                        uniforms=np.zeros((2, 0))), "at least one trial"),
    ],
)
def test_bad_input_is_rejected(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_read_only_centres_are_refused():
    centres = np.zeros((2, 3))
    centres.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        _native.sparse_lloyd(*arrays(GOOD), None, centres, 5, 0.0)


def test_ctrl_c_stops_a_long_run(isolated):
    code = """
import os, signal, threading
from tarnbok import _native
rng = np.random.RandomState(0)
n, m, per_row = 200_000, 2000, 20
offsets = np.arange(0, n * per_row + 1, per_row, dtype=np.int32)
indices = rng.randint(0, m, n * per_row).astype(np.int32)
values = rng.uniform(size=n * per_row)
centres = np.zeros((300, m))
for c in range(300):
    row = slice(offsets[c * 600], offsets[c * 600 + 1])
    np.add.at(centres[c], indices[row], values[row])
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
inside = False
try:
    # Runs until stopped, whatever the load makes of the timer.
    while True:
        inside = True
        _native.sparse_lloyd(offsets, indices, values, n, m, None, centres.copy(), 10**9, -1.0)
        inside = False
except KeyboardInterrupt:
    print("interrupted", "inside" if inside else "outside")
"""
    result = isolated(code, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == ["interrupted", "inside"], result.stdout + result.stderr
