"""The leading singular triplets of a linear operator by thick-restart
Lanczos (Wu and Simon) on its Gram operator: what scikit-learn's ARPACK
solver computes (the implicitly restarted Lanczos method of ``svds``), with
ARPACK's convergence test and starting vector. The iteration runs natively
in one call: every orthogonalisation is a product over the whole basis
instead of ARPACK's vector-at-a-time updates."""

import numpy as np
from scipy import linalg
from scipy.sparse.linalg import ArpackNoConvergence
from threadpoolctl import threadpool_limits

from tarnbok import _native


def arpack_basis_size(size, k):
    """The Krylov basis eigsh builds by default (its ncv)."""
    return min(size, max(2 * k + 1, 20))


def leading_singular_triplets(
    operator, k, tol, v0, maxiter=None, gram=None, with_u=True, basis=None, eigenpairs=None
):
    """``scipy.sparse.linalg.svds(operator, k, tol=tol, v0=v0)`` by
    thick-restart Lanczos: (U, s, Vt) with s decreasing (svds's order
    reversed), Vt's rows contiguous.

    ``operator`` offers ``matmat`` and ``rmatmat``; the Gram operator is
    taken on the smaller side, as ``svds`` takes it, and ``v0`` has that
    side's length. ``gram``, when given, computes the Gram operator's
    product with a vector in one call; ``eigenpairs``, when given, runs the
    whole iteration instead, called as ``_native.lanczos_eigenpairs`` is
    after its operator and size. ``basis`` is the Krylov basis's size
    (eigsh's by default). Without ``with_u``, U is None where it would be
    the larger side's vectors (tall operators): the singular values are
    then the square roots of the Ritz values and Vt the Ritz vectors, and
    the images of the eigenvectors (as large as U) are never formed.
    """
    n, m = operator.shape
    transposed = n < m
    if transposed:
        forward, backward = operator.rmatmat, operator.matmat
    else:
        forward, backward = operator.matmat, operator.rmatmat
    size = min(n, m)
    basis = arpack_basis_size(size, k) if basis is None else basis
    maxiter = size * 10 if maxiter is None else maxiter
    if eigenpairs is None:
        if gram is None:

            def gram(vector):
                return backward(forward(vector[:, None]))[:, 0]

        def eigenpairs(*arguments):
            return _native.lanczos_eigenpairs(gram, size, *arguments)

    # The dense steps are small: BLAS threads would only contend with the
    # products' own, and one thread keeps their rounding fixed.
    with threadpool_limits(1, user_api="blas"):
        # svds asks eigsh for tol², and eigsh for 0 means machine precision.
        values, vectors, converged, restarts, _ = eigenpairs(
            k, basis, tol**2, np.ascontiguousarray(v0, dtype=np.float64), maxiter
        )
        if not converged.all():
            raise ArpackNoConvergence(
                "No convergence (%d restarts, %d/%d eigenvectors converged)"
                % (restarts, converged.sum(), k),
                values[converged],
                vectors[converged].T,
            )
        if not with_u and not transposed:
            # The Ritz values are the Rayleigh quotients of the orthonormal
            # Ritz vectors, so the Gram operator's eigenvalues on them give
            # s², and the vectors are Vt's rows, as svds's SVD of their
            # images would give them.
            return None, np.sqrt(np.maximum(values, 0.0)), vectors
        # svds's own ending: the SVD of the eigenvectors' images fixes the
        # singular values and both sides' vectors.
        images = forward(vectors.T)
        u, s, vh = linalg.svd(images, full_matrices=False, overwrite_a=True)
    if transposed:
        return vectors.T @ vh.T, s, np.ascontiguousarray(u.T)
    return u, s, vh @ vectors
