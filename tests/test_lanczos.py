"""The thick-restart Lanczos behind PCA's sparse "arpack" solver, against
NumPy's SVD and eigh and scipy's svds on small operators, and its native
entry points on odd and bad input."""

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import aslinearoperator, svds

from threadpoolctl import threadpool_limits

from tarnbok import _native
from tarnbok._base import native_threads
from tarnbok.decomposition._lanczos import leading_singular_triplets


@pytest.fixture(autouse=True)
def one_blas_thread():
    # Products this small only contend with each other on more threads.
    with threadpool_limits(1, user_api="blas"):
        yield


def with_spectrum(rng, n, m, singular_values):
    U, _ = np.linalg.qr(rng.normal(size=(n, len(singular_values))))
    V, _ = np.linalg.qr(rng.normal(size=(m, len(singular_values))))
    return (U * singular_values) @ V.T


OPERATORS = {
    "tall": lambda rng: rng.normal(size=(400, 60)),
    "wide": lambda rng: rng.normal(size=(50, 300)),
    # Slowly decaying values need restarts; ncv (21) is far below 300.
    "slow decay": lambda rng: with_spectrum(rng, 500, 300, 1.0 / np.sqrt(np.arange(1, 301))),
    # Rank 4 < the basis: the Krylov space becomes invariant.
    "rank deficient": lambda rng: with_spectrum(rng, 80, 40, np.array([5.0, 4.0, 3.0, 2.0])),
    # The basis spans the whole space at once.
    "small": lambda rng: rng.normal(size=(12, 9)),
}


@pytest.mark.parametrize("name", OPERATORS)
@pytest.mark.parametrize("k", [1, 3])
def test_leading_triplets_are_numpys(name, k):
    rng = np.random.default_rng(0)
    X = OPERATORS[name](rng)
    v0 = rng.uniform(-1, 1, size=min(X.shape))
    U, s, Vt = leading_singular_triplets(aslinearoperator(X), k, 0.0, v0)
    s_np = np.linalg.svd(X, compute_uv=False)
    # PCA's order: decreasing.
    np.testing.assert_allclose(s, s_np[:k], rtol=1e-12, atol=1e-13 * s_np[0])
    np.testing.assert_allclose(U.T @ U, np.eye(k), atol=1e-12)
    np.testing.assert_allclose(Vt @ Vt.T, np.eye(k), atol=1e-12)
    np.testing.assert_allclose(X @ Vt.T, U * s, atol=1e-11 * s_np[0])
    U_sp, s_sp, Vt_sp = svds(X, k=k, tol=0, v0=v0)
    np.testing.assert_allclose(s, s_sp[::-1], rtol=1e-12, atol=1e-13 * s_np[0])
    # Without U, from the Rayleigh quotient: the same values and right vectors.
    U_none, s_quotient, Vt_quotient = leading_singular_triplets(aslinearoperator(X), k, 0.0, v0, with_u=False)
    np.testing.assert_allclose(s_quotient, s, rtol=1e-10, atol=1e-12 * s_np[0])
    np.testing.assert_allclose(X @ Vt_quotient.T, X @ Vt.T * np.sign(np.sum(Vt * Vt_quotient, axis=1)), atol=1e-9 * s_np[0])
    assert (U_none is None) == (X.shape[0] >= X.shape[1])


def test_no_convergence_raises_scipys_error():
    from scipy.sparse.linalg import ArpackNoConvergence

    X = with_spectrum(np.random.default_rng(1), 500, 300, 1.0 / np.arange(1, 301) ** 0.1)
    with pytest.raises(ArpackNoConvergence):
        leading_singular_triplets(aslinearoperator(X), 3, 0.0, np.ones(300), maxiter=1)


def centred_fixture(rng, n, m, density=0.3):
    X = rng.normal(size=(n, m)) * (rng.random((n, m)) < density)
    X[2] = 0.0  # an empty row
    X[:, 1] = 0.0  # an empty column
    X[:, 0] += 3.0  # a dense column with a mean far from 0
    return X


def sparse_lanczos(A, mean, k, basis, v0, tol=0.0, max_restarts=1000):
    """The iteration on the Gram operator of X's smaller side."""
    major, minor = A.shape if A.format == "csr" else A.shape[::-1]
    on_major = (A.format == "csr") != (A.shape[0] >= A.shape[1])
    return _native.pca_sparse_lanczos(
        A.indptr, A.indices, A.data, major, minor, mean, A.format == "csc", on_major, k, basis, tol, v0,
        max_restarts,
    )


def flipped(vectors):
    """Rows signed so that each one's largest entry in absolute value is positive."""
    largest = np.abs(vectors).argmax(axis=1)
    return vectors * np.sign(vectors[np.arange(len(vectors)), largest])[:, None]


# Tall CSR and wide CSC are read on their minor side, in one pass a product;
# wide CSR and tall CSC on their major side, in two.
@pytest.mark.parametrize("fmt, shape", [("csr", (300, 40)), ("csc", (40, 300)), ("csr", (40, 300)), ("csc", (300, 40))])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float64, np.float32])
def test_sparse_lanczos_is_the_centred_grams_eigh(fmt, shape, index_dtype, value_dtype):
    rng = np.random.default_rng(3)
    A = sp.csr_matrix(centred_fixture(rng, *shape).astype(value_dtype)).asformat(fmt)
    A.indptr, A.indices = A.indptr.astype(index_dtype), A.indices.astype(index_dtype)
    X = A.toarray().astype(np.float64)
    mean = X.mean(axis=0)
    Xc = X - mean
    gram = Xc.T @ Xc if shape[0] >= shape[1] else Xc @ Xc.T
    values_np, vectors_np = np.linalg.eigh(gram)
    v0 = rng.uniform(-1, 1, size=len(gram))
    # A basis of 8 for 4 pairs restarts many times.
    values, vectors, converged, restarts, products = sparse_lanczos(A, mean, 4, 8, v0)
    assert converged.all() and restarts > 0 and products > 8
    np.testing.assert_allclose(values, values_np[::-1][:4], rtol=1e-12)
    np.testing.assert_allclose(vectors, flipped(vectors_np[:, ::-1][:, :4].T), atol=1e-9)
    assert vectors.flags.c_contiguous and vectors.shape == (4, len(gram))


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_sparse_lanczos_is_identical_at_any_thread_count(fmt):
    # Several blocks of entries (1024 a block) and of rotations, and restarts;
    # CSC is read on its major side.
    rng = np.random.default_rng(8)
    A = sp.random(2600, 1500, density=0.01, format=fmt, random_state=8)
    mean = np.asarray(A.mean(axis=0)).ravel()
    v0 = rng.uniform(-1, 1, size=1500)
    answers = []
    for threads in (1, 3):
        with native_threads(threads):
            answers.append(sparse_lanczos(A, mean, 5, 14, v0))
    for first, second in zip(answers[0], answers[1]):
        np.testing.assert_array_equal(first, second)


def test_sparse_lanczos_without_convergence_says_which_pairs_met_the_test():
    A = sp.random(400, 200, density=0.05, format="csr", random_state=2)
    mean = np.asarray(A.mean(axis=0)).ravel()
    values, vectors, converged, restarts, _ = sparse_lanczos(A, mean, 5, 7, np.ones(200), max_restarts=1)
    assert restarts == 2 and not converged.all() and vectors.shape == (5, 200)


def lanczos_call(**changes):
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]]))
    arguments = dict(
        offsets=A.indptr, indices=A.indices, values=A.data, major=3, minor=3, mean=np.ones(3),
        mean_per_slot=False, on_major=False, k=1, basis=2, tol=0.0, v0=np.ones(3), max_restarts=10,
    )
    arguments.update(changes)
    return lambda: _native.pca_sparse_lanczos(**arguments)


@pytest.mark.parametrize(
    "call, message",
    [
        (lanczos_call(k=0), "k must be at least 1"),
        (lanczos_call(k=3, basis=3), "k must be at least 1"),
        (lanczos_call(basis=1), "more than k"),
        (lanczos_call(basis=4), "at most size"),
        (lanczos_call(tol=-1.0), "tol"),
        (lanczos_call(tol=np.nan), "tol"),
        (lanczos_call(v0=np.ones(2)), "one value per row"),
        (lanczos_call(v0=np.array([1.0, np.inf, 0.0])), "v0 must be finite"),
        (lanczos_call(v0=np.ones((3, 1))), "1-dimensional"),
        (lanczos_call(mean=np.ones(2)), "one value per column"),
        (lanczos_call(mean=np.ones(2), mean_per_slot=True), "one value per column"),
        (lanczos_call(offsets=np.array([0, 3, 2, 5], dtype=np.int32)), "never decrease"),
        (lanczos_call(indices=np.array([0, 2, 1, 0, 3], dtype=np.int32)), r"\[0, 3\)"),
    ],
)
def test_sparse_lanczos_bad_input_raises(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_strided_start_and_operator_errors():
    X = np.random.default_rng(0).normal(size=(30, 12))
    gram = X.T @ X
    start = np.ones(24)[::2]
    values, vectors, converged, _, _ = _native.lanczos_eigenpairs(lambda v: gram @ v, 12, 2, 6, 0.0, start, 100)
    np.testing.assert_allclose(values, np.linalg.eigvalsh(gram)[::-1][:2], rtol=1e-12)

    def failing(v):
        raise KeyError("from the product")

    with pytest.raises(KeyError, match="from the product"):
        _native.lanczos_eigenpairs(failing, 12, 2, 6, 0.0, start, 100)
    with pytest.raises(ValueError, match="one value per row"):
        _native.lanczos_eigenpairs(lambda v: v[:-1], 12, 2, 6, 0.0, start, 100)
