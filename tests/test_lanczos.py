"""The thick-restart Lanczos behind PCA's sparse "arpack" solver, against
NumPy's SVD and scipy's svds on small operators."""

import numpy as np
import pytest
from scipy.sparse.linalg import aslinearoperator, svds

from threadpoolctl import threadpool_limits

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
    # svds's order: increasing.
    np.testing.assert_allclose(s, s_np[:k][::-1], rtol=1e-12, atol=1e-13 * s_np[0])
    np.testing.assert_allclose(U.T @ U, np.eye(k), atol=1e-12)
    np.testing.assert_allclose(Vt @ Vt.T, np.eye(k), atol=1e-12)
    np.testing.assert_allclose(X @ Vt.T, U * s, atol=1e-11 * s_np[0])
    U_sp, s_sp, Vt_sp = svds(X, k=k, tol=0, v0=v0)
    np.testing.assert_allclose(s, s_sp, rtol=1e-12, atol=1e-13 * s_np[0])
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
