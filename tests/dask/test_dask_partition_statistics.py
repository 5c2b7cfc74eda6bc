"""The native per-partition statistics and their merges, against NumPy."""

import numpy as np
import pytest

from tarnbok import _native


def layouts(X):
    """The same values as a row-major, column-major, strided and reversed
    array: the four ways a block can reach the native code."""
    wide = np.zeros((X.shape[0], 2 * X.shape[1]))
    wide[:, ::2] = X
    return {
        "C": np.ascontiguousarray(X),
        "F": np.asfortranarray(X),
        "strided": wide[:, ::2],
        "reversed": np.ascontiguousarray(X[::-1])[::-1],
    }


@pytest.fixture(scope="module")
def block():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(37, 5)) * [1.0, 10.0, 0.1, 3.0, 1e3] + [0.0, -4.0, 2.0, 1e4, 7.0]
    y = X @ [1.0, -2.0, 0.5, 0.0, 3.0] + rng.normal(size=37)
    return X, y


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_normal_equations_of_every_layout(block, layout):
    X, y = block
    A = np.hstack([X, np.ones((len(X), 1))])
    gram, moments = _native.normal_equations(layouts(X)[layout], y)
    np.testing.assert_allclose(gram, A.T @ A, rtol=1e-13)
    np.testing.assert_allclose(moments, A.T @ y, rtol=1e-13)


def test_merged_normal_equations_solve_the_whole_problem(block):
    # Standardised, so that squaring the condition number in AᵀA costs
    # nothing measurable.
    X, y = block
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    parts = [_native.normal_equations(X[a:b], y[a:b]) for a, b in [(0, 3), (3, 3), (3, 37)]]
    merged = _native.merge_normal_equations(_native.merge_normal_equations(*parts[:2]), parts[2])
    A = np.hstack([X, np.ones((len(X), 1))])
    beta = _native.solve_normal_equations(merged, 0.0, 0)
    np.testing.assert_allclose(beta, np.linalg.lstsq(A, y, rcond=None)[0], rtol=1e-10)
    # A penalty on the first m coefficients is ridge with a free intercept.
    ridge = _native.solve_normal_equations(merged, 2.5, 5)
    penalty = np.diag([2.5] * 5 + [0.0])
    np.testing.assert_allclose(ridge, np.linalg.solve(A.T @ A + penalty, A.T @ y), rtol=1e-10)


@pytest.mark.parametrize("with_bias", [True, False])
def test_merged_triangular_factors_factor_the_whole_design(block, with_bias):
    X, y = block
    A = np.hstack([X, np.ones((len(X), 1))]) if with_bias else X
    # A block shorter than p, an empty one, a strided one and a long one.
    bounds = [(0, 3), (3, 3), (3, 20), (20, 37)]
    parts = [_native.triangular_factor(layouts(X[a:b])["strided"], y[a:b], with_bias) for a, b in bounds]
    merged = _native.merge_triangular_factors(
        _native.merge_triangular_factors(parts[0], parts[1]),
        _native.merge_triangular_factors(parts[2], parts[3]),
    )
    R, c = merged
    np.testing.assert_allclose(np.tril(R, -1), 0.0)
    np.testing.assert_allclose(R.T @ R, A.T @ A, rtol=1e-12, atol=1e-9)
    expected = np.linalg.lstsq(A, y, rcond=None)[0]
    for method in ["qr", "svd"]:
        np.testing.assert_allclose(_native.solve_triangular_factor(merged, method), expected, rtol=1e-10)


def test_singular_normal_equations_fail_clearly():
    X = np.ones((4, 2))
    statistics = _native.normal_equations(X, np.arange(4.0))
    with pytest.raises(RuntimeError, match="rank deficient"):
        _native.solve_normal_equations(statistics, 0.0, 0)
    # The SVD solve drops the (numerically) zero singular values instead.
    factor = _native.triangular_factor(X, np.arange(4.0), True)
    np.testing.assert_allclose(_native.solve_triangular_factor(factor, "svd"), [0.5, 0.5, 0.5])


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_scatter_of_every_layout(block, layout):
    X, _ = block
    count, mean, scatter = _native.scatter_statistics(layouts(X)[layout])
    assert count == len(X)
    np.testing.assert_allclose(mean, X.mean(axis=0), rtol=1e-14)
    np.testing.assert_allclose(scatter, np.cov(X, rowvar=False) * (len(X) - 1), rtol=1e-12)


def test_merged_scatter_is_the_covariance_of_the_union():
    # Blocks far apart and far from the origin: XᵀX - n·mean·meanᵀ would lose
    # most digits here, the pairwise centred merge none.
    rng = np.random.RandomState(1)
    blocks = [rng.normal(size=(n, 3)) + offset for n, offset in [(5, 1e7), (0, 0.0), (40, -1e7), (1, 3.0)]]
    parts = [_native.scatter_statistics(b) for b in blocks]
    merged = parts[0]
    for part in parts[1:]:
        merged = _native.merge_scatter(merged, part)
    X = np.vstack(blocks)
    assert merged[0] == len(X)
    np.testing.assert_allclose(merged[1], X.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(merged[2], np.cov(X, rowvar=False) * (len(X) - 1), rtol=1e-10)


def test_principal_axes_are_the_covariance_eigenvectors(block):
    X, _ = block
    eigenvalues, components = _native.principal_axes(_native.scatter_statistics(X), 2)
    expected_values, expected_vectors = np.linalg.eigh(np.cov(X, rowvar=False))
    np.testing.assert_allclose(eigenvalues, expected_values, atol=1e-12 * expected_values.max())
    for got, want in zip(components, expected_vectors[:, -2:].T):
        np.testing.assert_allclose(got * np.sign(got @ want), want, atol=1e-10)
    with pytest.raises(ValueError, match="n_components"):
        _native.principal_axes(_native.scatter_statistics(X), 6)
    with pytest.raises(ValueError, match="2 samples"):
        _native.principal_axes(_native.scatter_statistics(X[:1]), 1)


@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_cluster_sums_and_assignment(block, layout):
    X, _ = block
    centroids = X[[0, 5, 9]] + 0.5
    distances = np.sqrt(((X[:, None, :] - centroids[None]) ** 2).sum(axis=2))
    labels = distances.argmin(axis=1)
    view = layouts(X)[layout]
    sums, counts, inertia = _native.cluster_sums(view, centroids)
    for c in range(3):
        np.testing.assert_allclose(sums[c], X[labels == c].sum(axis=0), rtol=1e-13)
    np.testing.assert_array_equal(counts, np.bincount(labels, minlength=3))
    np.testing.assert_allclose(inertia, (distances.min(axis=1) ** 2).sum(), rtol=1e-12)
    np.testing.assert_array_equal(_native.nearest_centroids(view, centroids), labels)
    np.testing.assert_allclose(_native.centroid_distances(view, centroids), distances, rtol=1e-12)


def test_assignment_ties_go_to_the_lowest_index():
    X = np.array([[0.0, 0.0], [2.0, 0.0]])
    centroids = np.array([[1.0, 0.0], [1.0, 0.0], [5.0, 0.0]])
    np.testing.assert_array_equal(_native.nearest_centroids(X, centroids), [0, 0])


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_statistics_reject_non_finite_values(block, bad):
    X, y = block
    X = X.copy()
    X[3, 2] = bad
    with pytest.raises(ValueError, match="NaN or infinity"):
        _native.normal_equations(X, y)
    with pytest.raises(ValueError, match="NaN or infinity"):
        _native.scatter_statistics(X)
    with pytest.raises(ValueError, match="no finite distance"):
        _native.cluster_sums(X, X[:2])


def test_kmeans_plusplus_is_seeded(block):
    X, _ = block
    first = _native.kmeans_plusplus(X, 4, 7)
    np.testing.assert_array_equal(first, _native.kmeans_plusplus(np.asfortranarray(X), 4, 7))
    assert not np.array_equal(first, _native.kmeans_plusplus(X, 4, 8))
    # Every centroid is a distinct sample.
    rows = {np.flatnonzero((X == centroid).all(axis=1))[0] for centroid in first}
    assert len(rows) == 4
    with pytest.raises(ValueError, match="n_clusters"):
        _native.kmeans_plusplus(X[:3], 4, 7)


def test_shapes_are_checked(block):
    X, y = block
    with pytest.raises(ValueError, match="one value per row"):
        _native.normal_equations(X, y[:-1])
    with pytest.raises(ValueError, match="2-dimensional"):
        _native.scatter_statistics(y)
    with pytest.raises(ValueError, match="centroids"):
        _native.cluster_sums(X, X[:2, :3])
    with pytest.raises(ValueError, match="features"):
        _native.predict_linear(X, np.ones(4), 0.0)
