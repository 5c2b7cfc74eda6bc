"""The package's native PCA solvers called directly, on odd shapes and bad
input (the sanitizer pass covers this folder, not tests/package)."""

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.utils.extmath import randomized_svd, svd_flip

from tarnbok import _native


def centred(X):
    return X - X.mean(axis=0)


def flipped(U, Vt):
    return svd_flip(U, Vt, u_based_decision=False)


SHAPES = {
    "tall": lambda rng: rng.normal(size=(300, 7)) + 4.0,
    "wide": lambda rng: rng.normal(size=(6, 40)),
    "one row": lambda rng: rng.normal(size=(1, 5)),
    "one column": lambda rng: rng.normal(size=(9, 1)),
    "Fortran": lambda rng: np.asfortranarray(rng.normal(size=(50, 8))),
    "strided": lambda rng: rng.normal(size=(80, 18))[::2, ::3],
    "reversed": lambda rng: rng.normal(size=(30, 6))[::-1, ::-1],
}


@pytest.mark.parametrize("shape", SHAPES)
def test_centred_svd_is_numpys(shape):
    X = SHAPES[shape](np.random.default_rng(0))
    mean, s, Vt, U = _native.pca_centred_svd(X, True)
    U_np, s_np, Vt_np = np.linalg.svd(centred(X), full_matrices=False)
    np.testing.assert_allclose(mean, X.mean(axis=0), rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(s, s_np, atol=1e-12 * max(s_np.max(), 1.0))
    np.testing.assert_allclose((U * s) @ Vt, centred(X), atol=1e-12 * max(np.abs(X).max(), 1.0))
    np.testing.assert_allclose(Vt @ Vt.T, np.eye(len(s)), atol=1e-12)
    assert _native.pca_centred_svd(X, False)[3] is None


@pytest.mark.parametrize("shape", [name for name in SHAPES if name != "one row"])
def test_covariance_axes_are_numpys(shape):
    X = SHAPES[shape](np.random.default_rng(3))
    mean, eigenvalues, eigenvectors, trace = _native.pca_covariance_axes(X)
    covariance = np.atleast_2d(np.cov(X, rowvar=False))
    np.testing.assert_allclose(mean, X.mean(axis=0), rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(eigenvalues, np.linalg.eigvalsh(covariance), atol=1e-12 * eigenvalues.max())
    np.testing.assert_allclose(eigenvectors.T @ np.diag(eigenvalues) @ eigenvectors, covariance, atol=1e-12 * eigenvalues.max())
    assert trace == pytest.approx(np.trace(covariance), rel=1e-12)


def test_covariance_axes_of_data_that_is_not_finite():
    X = np.ones((10, 3))
    X[4, 1] = np.nan
    mean, eigenvalues, eigenvectors, _ = _native.pca_covariance_axes(X)
    assert np.isnan(mean[1]) and eigenvalues.size == 0 and eigenvectors.shape == (0, 3)


@pytest.mark.parametrize("shape", ["tall", "wide", "one column", "strided", "reversed"])
@pytest.mark.parametrize("normalizer", ["none", "LU", "QR"])
@pytest.mark.parametrize("n_iter", [0, 2])
def test_randomized_svd_is_scikit_learns_on_the_same_test_matrix(shape, normalizer, n_iter):
    X = SHAPES[shape](np.random.default_rng(1))
    k = min(2, min(X.shape))
    transposed = X.shape[0] < X.shape[1]
    omega = np.random.RandomState(5).normal(size=(X.shape[0] if transposed else X.shape[1], k + 3))
    mean, U, s, Vt, sum_of_squares = _native.pca_randomized_svd(X, transposed, omega, k, n_iter, normalizer)
    U_sk, s_sk, Vt_sk = randomized_svd(
        centred(X), k, n_oversamples=3, n_iter=n_iter, power_iteration_normalizer=normalizer,
        transpose=transposed, flip_sign=False, random_state=np.random.RandomState(5),
    )
    if transposed:
        # The native factors are those of A = Xcᵀ.
        U, Vt = Vt.T, U.T
    np.testing.assert_allclose(s, s_sk, rtol=1e-10)
    for ours, theirs in zip(flipped(U, Vt), flipped(U_sk, Vt_sk)):
        np.testing.assert_allclose(ours, theirs, atol=1e-9)
    assert sum_of_squares == pytest.approx(np.sum(centred(X) ** 2), rel=1e-12)


def misaligned(X):
    """X's values in a buffer one byte off double alignment."""
    buffer = np.zeros(X.size * 8 + 1, dtype=np.uint8)
    view = buffer[1:].view(np.float64).reshape(X.shape)
    view[...] = X
    return view


PROJECTION_INPUTS = {
    **SHAPES,
    "float32": lambda rng: rng.normal(size=(70, 9)).astype(np.float32),
    "float32 Fortran": lambda rng: np.asfortranarray(rng.normal(size=(70, 9)), dtype=np.float32),
    "misaligned": lambda rng: misaligned(rng.normal(size=(40, 5))),
    "row slice": lambda rng: rng.normal(size=(500, 12))[:, 2:9],
    "many blocks": lambda rng: rng.normal(size=(3000, 20)) + 100.0,
}


@pytest.mark.parametrize("shape", PROJECTION_INPUTS)
@pytest.mark.parametrize("d, whiten", [(3, False), (3, True), (1, False)])
def test_transform_is_the_projection_less_the_projected_mean(shape, d, whiten):
    rng = np.random.default_rng(2)
    X = PROJECTION_INPUTS[shape](rng)
    mean = rng.normal(size=X.shape[1])
    components = rng.normal(size=(d, X.shape[1]))
    scale = rng.uniform(0.5, 2.0, size=d) if whiten else np.empty(0)
    X64 = np.asarray(X, dtype=np.float64)
    expected = (X64 @ components.T - mean @ components.T) / (scale if whiten else 1.0)
    scores, finite = _native.pca_transform(X, mean, components, scale)
    assert finite and scores.flags.c_contiguous
    np.testing.assert_allclose(scores, expected, rtol=1e-12, atol=1e-12 * np.abs(X64 @ components.T).max())


@pytest.mark.parametrize("layout", ["C", "Fortran", "strided", "float32"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_transform_finds_values_that_are_not_finite(layout, bad):
    X = np.random.default_rng(0).normal(size=(2000, 6))
    X[1234, 4] = bad
    X = {"C": X, "Fortran": np.asfortranarray(X), "strided": np.repeat(X, 2, axis=1)[:, ::2],
         "float32": X.astype(np.float32)}[layout]
    assert not _native.pca_transform(X, np.zeros(6), np.ones((2, 6)), np.empty(0))[1]
    # The largest finite value is finite.
    X = np.full((3, 6), np.finfo(np.float64).max)
    assert _native.pca_transform(X, np.zeros(6), np.ones((2, 6)), np.empty(0))[1]


def test_transform_of_nothing():
    mean = np.zeros(4)
    assert _native.pca_transform(np.empty((0, 4)), mean, np.ones((2, 4)), np.empty(0))[0].shape == (0, 2)
    scores, finite = _native.pca_transform(np.ones((5, 4)), mean, np.empty((0, 4)), np.empty(0))
    assert scores.shape == (5, 0) and finite
    scores, _ = _native.pca_transform(np.empty((5, 0)), np.empty(0), np.empty((2, 0)), np.empty(0))
    np.testing.assert_array_equal(scores, np.zeros((5, 2)))
    assert _native.pca_centred_svd(np.empty((0, 4)), True)[1].size == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _native.pca_centred_svd(np.ones(4), True), "2-dimensional"),
        (lambda: _native.pca_randomized_svd(np.ones((5, 3)), False, np.ones((4, 2)), 1, 1, "LU"), "one row per column"),
        (lambda: _native.pca_randomized_svd(np.ones((5, 3)), False, np.ones((3, 2)), 1, 1, "lu"), "power_iteration_normalizer"),
        (lambda: _native.pca_randomized_svd(np.ones((5, 3)), False, np.ones((3, 2)), 1, -1, "LU"), "n_iter"),
        (lambda: _native.pca_randomized_svd(np.ones((5, 3)), False, np.ones((3, 0)), 1, 1, "LU"), "empty"),
        (lambda: _native.pca_randomized_svd(np.ones((5, 3)), False, np.ones(3), 1, 1, "LU"), "2-dimensional"),
        (lambda: _native.pca_transform(np.ones((5, 3)), np.zeros(2), np.ones((1, 3)), np.empty(0)), "mean"),
        (lambda: _native.pca_transform(np.ones((5, 3)), np.zeros(3), np.ones((1, 4)), np.empty(0)), "features"),
        (lambda: _native.pca_transform(np.ones((5, 3)), np.zeros(3), np.ones((2, 3)), np.ones(3)), "scale"),
        (lambda: _native.pca_transform(np.ones(3), np.zeros(3), np.ones((2, 3)), np.empty(0)), "2-dimensional"),
        (lambda: _native.pca_transform(np.ones((5, 3), dtype=int), np.zeros(3), np.ones((2, 3)), np.empty(0)), "float64 or float32"),
        (lambda: _native.pca_transform([[1.0, 2.0]], np.zeros(2), np.ones((1, 2)), np.empty(0)), "NumPy array"),
    ],
)
def test_bad_input_raises(call, message):
    with pytest.raises((ValueError, RuntimeError), match=message):
        call()


def test_rank_deficient_and_constant_data_stay_finite():
    # Zero pivots in the LU and a zero range: nothing may turn into NaN.
    X = np.ones((20, 6))
    mean, U, s, Vt, total = _native.pca_randomized_svd(X, False, np.ones((6, 4)), 2, 3, "LU")
    assert np.all(np.isfinite(U)) and np.all(np.isfinite(Vt)) and total == 0.0
    np.testing.assert_allclose(s, 0.0, atol=1e-12)
    assert np.all(_native.pca_centred_svd(X, True)[1] == 0.0)


def compressed(X, fmt, index_dtype=np.int32, value_dtype=np.float64):
    A = (sp.csr_matrix if fmt == "csr" else sp.csc_matrix)(X.astype(value_dtype))
    A.indptr, A.indices = A.indptr.astype(index_dtype), A.indices.astype(index_dtype)
    return A


def arrays(A):
    major, minor = A.shape if A.format == "csr" else A.shape[::-1]
    return A.indptr, A.indices, A.data, major, minor


def sparse_fixture(rng, n=130, m=17):
    X = rng.normal(size=(n, m)) * (rng.random((n, m)) < 0.3)
    X[5] = 0.0  # an empty row
    X[:, 3] = 0.0  # an empty column
    X[:, 4] += 2.0  # a dense column with a mean far from 0
    return X


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float64, np.float32])
def test_sparse_products_and_moments_are_numpys(fmt, index_dtype, value_dtype):
    rng = np.random.default_rng(4)
    X = sparse_fixture(rng)
    A = compressed(X, fmt, index_dtype, value_dtype)
    X = A.toarray().astype(np.float64)
    major, minor = X.shape if fmt == "csr" else X.T.shape
    dense = X if fmt == "csr" else X.T
    for r in (1, 3):
        V = rng.normal(size=(minor, r))
        U = rng.normal(size=(major, r))
        np.testing.assert_allclose(_native.pca_sparse_product(*arrays(A), V, False), dense @ V, rtol=1e-13, atol=1e-13)
        np.testing.assert_allclose(_native.pca_sparse_product(*arrays(A), U, True), dense.T @ U, rtol=1e-13, atol=1e-13)
    mean, squares, finite = _native.pca_sparse_moments(*arrays(A), fmt == "csr")
    np.testing.assert_allclose(mean, X.mean(axis=0), rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(squares, ((X - X.mean(axis=0)) ** 2).sum(axis=0), rtol=1e-12, atol=1e-14)
    assert finite


def test_sparse_entries_in_any_order():
    # Row 0's entries out of order; the products also sum duplicates (row 1
    # holds column 3 twice) as scipy does.
    A = sp.csr_matrix((np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0]), np.array([2, 0, 1, 1, 3, 3]), np.array([0, 3, 6])), shape=(2, 4))
    assert not A.has_canonical_format
    X = A.toarray()
    V = np.arange(8.0).reshape(4, 2)
    np.testing.assert_allclose(_native.pca_sparse_product(*arrays(A), V, False), X @ V)
    np.testing.assert_allclose(_native.pca_sparse_product(*arrays(A), V[:2], True), X.T @ V[:2])
    A = sp.csr_matrix((np.array([1.0, 2.0, 3.0, 4.0, 5.0]), np.array([2, 0, 1, 1, 3]), np.array([0, 3, 5])), shape=(2, 4))
    mean, eigenvalues, eigenvectors, trace = _native.pca_sparse_covariance_axes(*arrays(A))
    covariance = np.cov(A.toarray(), rowvar=False)
    np.testing.assert_allclose(eigenvectors.T @ np.diag(eigenvalues) @ eigenvectors, covariance, atol=1e-12)
    assert trace == pytest.approx(np.trace(covariance), rel=1e-13)


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_sparse_covariance_is_numpys(index_dtype):
    X = sparse_fixture(np.random.default_rng(5), n=400, m=70)  # several bands of columns
    A = compressed(X, "csr", index_dtype)
    mean, eigenvalues, eigenvectors, trace = _native.pca_sparse_covariance_axes(*arrays(A))
    covariance = np.cov(X, rowvar=False)
    np.testing.assert_allclose(mean, X.mean(axis=0), rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(eigenvalues, np.linalg.eigvalsh(covariance), atol=1e-12 * eigenvalues.max())
    np.testing.assert_allclose(eigenvectors.T @ np.diag(eigenvalues) @ eigenvectors, covariance, atol=1e-12 * eigenvalues.max())
    assert trace == pytest.approx(np.trace(covariance), rel=1e-13)


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float64, np.float32])
@pytest.mark.parametrize("shuffled", [False, True])
def test_wide_factor_products_walk_it_in_bands(index_dtype, value_dtype, shuffled):
    # 8 columns of 5000 rows outgrow a band of the factor: each block of rows
    # walks it band by band, in any order of a row's entries.
    rng = np.random.default_rng(9)
    A = compressed(sp.random(1300, 5000, density=0.01, format="csr", random_state=9).toarray(), "csr", index_dtype, value_dtype)
    if shuffled:
        for row in range(A.shape[0]):
            segment = slice(A.indptr[row], A.indptr[row + 1])
            order = rng.permutation(A.indptr[row + 1] - A.indptr[row])
            A.indices[segment], A.data[segment] = A.indices[segment][order], A.data[segment][order]
    A.has_sorted_indices = False
    dense = A.toarray().astype(np.float64)
    V = rng.normal(size=(5000, 8))
    np.testing.assert_allclose(_native.pca_sparse_product(*arrays(A), V, False), dense @ V, rtol=1e-12, atol=1e-12)
    mean = dense.mean(axis=0)
    components = rng.normal(size=(8, 5000))
    scores = _native.pca_sparse_transform(*arrays(A), True, mean, components, np.empty(0))
    np.testing.assert_allclose(scores, dense @ components.T - mean @ components.T, rtol=1e-11, atol=1e-11)


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float64, np.float32])
@pytest.mark.parametrize("rows", [400, 0])
def test_sparse_scatter_is_the_dense_blocks(index_dtype, value_dtype, rows):
    X = sparse_fixture(np.random.default_rng(6), n=400, m=70)[:rows]
    A = compressed(X, "csr", index_dtype, value_dtype)
    X = A.toarray().astype(np.float64)
    count, mean, scatter = _native.sparse_scatter_statistics(*arrays(A))
    dense_count, dense_mean, dense_scatter = _native.scatter_statistics(X)
    assert count == dense_count == rows
    np.testing.assert_allclose(mean, dense_mean, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(scatter, dense_scatter, rtol=1e-12, atol=1e-12 * max(1.0, np.abs(dense_scatter).max()))
    np.testing.assert_array_equal(scatter, scatter.T)


def test_sparse_scatter_rejects_values_that_are_not_finite_and_bad_structure():
    A = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, np.nan]]))
    with pytest.raises(ValueError, match="not finite"):
        _native.sparse_scatter_statistics(*arrays(A))
    with pytest.raises(ValueError, match="never decrease"):
        _native.sparse_scatter_statistics(*sparse_arrays(offsets=(0, 2, 1)), 2, 2)


def test_sparse_of_nothing():
    A = sp.csr_matrix((0, 5))
    assert _native.pca_sparse_product(*arrays(A), np.ones((5, 2)), False).shape == (0, 2)
    np.testing.assert_array_equal(_native.pca_sparse_product(*arrays(A), np.ones((0, 2)), True), np.zeros((5, 2)))
    A = sp.csr_matrix((3, 4))
    np.testing.assert_array_equal(_native.pca_sparse_product(*arrays(A), np.ones((4, 1)), False), np.zeros((3, 1)))
    mean, squares, finite = _native.pca_sparse_moments(*arrays(A), True)
    assert np.all(mean == 0.0) and np.all(squares == 0.0) and finite


def test_sparse_values_that_are_not_finite_are_reported():
    for dtype in (np.float64, np.float32):
        A = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, np.inf]], dtype=dtype))
        assert not _native.pca_sparse_moments(*arrays(A), True)[2]


def sparse_arrays(offsets=(0, 1, 2), indices=(0, 1), values=(1.0, 2.0), index_dtype=np.int32):
    return (np.array(offsets, dtype=index_dtype), np.array(indices, dtype=index_dtype), np.array(values))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _native.pca_sparse_product(*sparse_arrays(offsets=(1, 1, 2)), 2, 2, np.ones((2, 1)), False), "start at 0"),
        (lambda: _native.pca_sparse_product(*sparse_arrays(offsets=(0, 2, 1)), 2, 2, np.ones((2, 1)), False), "never decrease"),
        (lambda: _native.pca_sparse_product(*sparse_arrays(indices=(0, 2)), 2, 2, np.ones((2, 1)), False), r"\[0, 2\)"),
        (lambda: _native.pca_sparse_product(*sparse_arrays(indices=(0, -1)), 2, 2, np.ones((2, 1)), False), r"\[0, 2\)"),
        (lambda: _native.pca_sparse_product(*sparse_arrays(offsets=(0, 1, 3)), 2, 2, np.ones((2, 1)), False), "fewer entries"),
        (lambda: _native.pca_sparse_product(*sparse_arrays(), 3, 2, np.ones((2, 1)), False), "one more entry"),
        (lambda: _native.pca_sparse_product(*sparse_arrays(), 2, 2, np.ones((3, 1)), False), "one row per index"),
        (lambda: _native.pca_sparse_product(*sparse_arrays(), 2, 2, np.ones(2), False), "2-D"),
        (lambda: _native.pca_sparse_product(np.array([0, 1, 2]), np.array([0, 1], dtype=np.int32), np.ones(2), 2, 2, np.ones((2, 1)), False), "int32 or both int64"),
        (lambda: _native.pca_sparse_product(*sparse_arrays(values=(1, 2)), 2, 2, np.ones((2, 1)), False), "float64 or float32"),
        (lambda: _native.pca_sparse_product(np.array([0, 2, 4], dtype=np.int32)[::2], *sparse_arrays()[1:], 1, 2, np.ones((2, 1)), False), "contiguous"),
        (lambda: _native.pca_sparse_product([0, 1, 2], *sparse_arrays()[1:], 2, 2, np.ones((2, 1)), False), "NumPy arrays"),
    ],
)
def test_sparse_bad_input_raises(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("fmt, shape", [("csr", (130, 17)), ("csc", (17, 130))])
@pytest.mark.parametrize("value_dtype", [np.float64, np.float32])
def test_sparse_gram_product_is_the_centred_gram(fmt, shape, value_dtype):
    rng = np.random.default_rng(6)
    X = sparse_fixture(rng, *shape) if fmt == "csr" else sparse_fixture(rng, *shape[::-1]).T
    A = compressed(X, fmt, np.int64, value_dtype)
    X = A.toarray().astype(np.float64)
    mean = X.mean(axis=0)
    Xc = X - mean
    gram = Xc.T @ Xc if fmt == "csr" else Xc @ Xc.T
    v = rng.normal(size=gram.shape[0])
    product = _native.pca_sparse_gram_product(*arrays(A), mean, v, fmt == "csc")
    np.testing.assert_allclose(product, gram @ v, rtol=1e-12, atol=1e-12 * np.abs(gram @ v).max())
    with pytest.raises(ValueError, match="one value per column"):
        _native.pca_sparse_gram_product(*arrays(A), mean[:-1], v, fmt == "csc")
    with pytest.raises(ValueError, match="one value per minor"):
        _native.pca_sparse_gram_product(*arrays(A), mean, v[:-1], fmt == "csc")


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("value_dtype", [np.float64, np.float32])
@pytest.mark.parametrize("whiten", [False, True])
def test_sparse_transform_is_the_projection_less_the_projected_mean(fmt, value_dtype, whiten):
    rng = np.random.default_rng(8)
    A = compressed(sparse_fixture(rng, n=300, m=40), fmt, np.int64, value_dtype)
    X = A.toarray().astype(np.float64)
    mean, components = rng.normal(size=40), rng.normal(size=(4, 40))
    scale = rng.uniform(0.5, 2.0, size=4) if whiten else np.empty(0)
    expected = (X @ components.T - mean @ components.T) / (scale if whiten else 1.0)
    scores = _native.pca_sparse_transform(*arrays(A), fmt == "csr", mean, components, scale)
    np.testing.assert_allclose(scores, expected, rtol=1e-12, atol=1e-12 * np.abs(X @ components.T).max())
    with pytest.raises(ValueError, match="mean has"):
        _native.pca_sparse_transform(*arrays(A), fmt == "csr", mean[:-1], components, scale)
    with pytest.raises(ValueError, match="components must hold"):
        _native.pca_sparse_transform(*arrays(A), fmt == "csr", mean, components[:, :-1], scale)
    with pytest.raises(ValueError, match="scale"):
        _native.pca_sparse_transform(*arrays(A), fmt == "csr", mean, components, np.ones(2))
