"""The leading singular triplets of a linear operator by thick-restart
Lanczos (Wu and Simon) on its Gram operator: what scikit-learn's ARPACK
solver computes (the implicitly restarted Lanczos method of ``svds``), with
ARPACK's convergence test, its basis size and its starting vector, but with
every orthogonalisation a matrix product over the whole basis instead of
ARPACK's vector-at-a-time updates."""

import numpy as np
from scipy import linalg
from scipy.sparse.linalg import ArpackNoConvergence
from threadpoolctl import threadpool_limits


def leading_singular_triplets(operator, k, tol, v0, maxiter=None, gram=None, with_u=True):
    """``scipy.sparse.linalg.svds(operator, k, tol=tol, v0=v0)`` by
    thick-restart Lanczos: (U, s, Vt) with s increasing, as ``svds`` orders
    them.

    ``operator`` offers ``matmat`` and ``rmatmat``; the Gram operator is
    taken on the smaller side, as ``svds`` takes it, and ``v0`` has that
    side's length. ``gram``, when given, computes the Gram operator's
    product with a vector in one call. Without ``with_u``, U is None where
    it would be the larger side's vectors (tall operators): the singular
    values and Vt then come from the Rayleigh quotient of the Gram operator
    on the eigenvectors, and the images of the eigenvectors (as large as U)
    are never formed.
    """
    n, m = operator.shape
    transposed = n < m
    if transposed:
        forward, backward = operator.rmatmat, operator.matmat
    else:
        forward, backward = operator.matmat, operator.rmatmat
    size = min(n, m)

    if gram is None:

        def gram(vector):
            return backward(forward(vector[:, None]))[:, 0]

    # The dense steps are small: BLAS threads would only contend with the
    # products' own, and one thread keeps their rounding fixed.
    with threadpool_limits(1, user_api="blas"):
        # svds asks eigsh for tol², and eigsh for 0 means machine precision.
        eigenvectors = _leading_eigenvectors(
            gram, size, k, tol**2, np.asarray(v0, dtype=np.float64), maxiter
        )
        # svds's own ending: orthonormal eigenvectors, then the SVD of their
        # images, which fixes the singular values and both sides' vectors.
        eigenvectors, _ = np.linalg.qr(eigenvectors)
        if not with_u and not transposed:
            # ImagesᵀImages = Eᵀ (Gram E) = W s² Wᵀ, and Vt = (E W)ᵀ.
            quotient = np.empty((k, k))
            for i in range(k):
                quotient[:, i] = eigenvectors.T @ gram(np.ascontiguousarray(eigenvectors[:, i]))
            values, W = linalg.eigh((quotient + quotient.T) / 2.0)
            # eigh's order is increasing, as svds's.
            return None, np.sqrt(np.maximum(values, 0.0)), (eigenvectors @ W).T
        images = forward(eigenvectors)
        u, s, vh = linalg.svd(images, full_matrices=False, overwrite_a=True)
    u, s, vh = u[:, ::-1], s[::-1], vh[::-1]
    if transposed:
        return eigenvectors @ vh.T, s, u.T
    return u, s, vh @ eigenvectors.T


def _leading_eigenvectors(apply, size, k, tol, v0, maxiter):
    """The k eigenvectors of the symmetric positive semi-definite operator
    ``apply`` with the largest eigenvalues, as columns (size x k)."""
    ncv = min(size, max(2 * k + 1, 20))  # eigsh's default basis size
    maxiter = size * 10 if maxiter is None else maxiter
    tol = max(tol, np.finfo(np.float64).eps)
    # ARPACK's test: a Ritz pair has converged when its residual is at most
    # tol times its Ritz value, never below eps^(2/3) of it.
    floor = np.finfo(np.float64).eps ** (2.0 / 3.0)
    basis = np.zeros((ncv + 1, size))
    projected = np.zeros((ncv, ncv))
    norm = np.linalg.norm(v0)
    basis[0] = v0 / norm if norm > 0 else _fresh_direction(basis[:0], size, 0)
    kept = 0
    restarts = 0
    while True:
        for j in range(kept, ncv):
            w = apply(basis[j])
            # Classical Gram-Schmidt against the whole basis, repeated while
            # it cancels more than 1 - 1/√2 of the norm (the test of Daniel,
            # Gragg, Kaufman and Stewart that ARPACK applies): a second pass
            # restores the orthogonality the first loses.
            norm = np.linalg.norm(w)
            h = basis[: j + 1] @ w
            w -= h @ basis[: j + 1]
            beta = np.linalg.norm(w)
            for _ in range(2):
                if beta > 0.717 * norm:
                    break
                correction = basis[: j + 1] @ w
                w -= correction @ basis[: j + 1]
                h += correction
                norm, beta = beta, np.linalg.norm(w)
            projected[: j + 1, j] = h
            projected[j, : j + 1] = h
            scale = max(np.abs(projected[: j + 1, : j + 1]).max(), np.finfo(np.float64).tiny)
            if beta <= np.finfo(np.float64).eps * scale:
                # An invariant subspace: the next direction is any one
                # orthogonal to the basis (none needed once it spans all).
                beta = 0.0
                w = _fresh_direction(basis[: j + 1], size, j + 1) if j + 1 < size else np.zeros(size)
            else:
                w /= beta
            basis[j + 1] = w
        values, vectors = linalg.eigh(projected)
        order = np.argsort(values)[::-1]
        values, vectors = values[order], vectors[:, order]
        residuals = np.abs(beta * vectors[-1])
        converged = residuals[:k] <= tol * np.maximum(np.abs(values[:k]), floor)
        if converged.all() or ncv == size:
            return basis[:ncv].T @ vectors[:, :k]
        restarts += 1
        if restarts > maxiter:
            raise ArpackNoConvergence(
                "No convergence (%d restarts, %d/%d eigenvectors converged)"
                % (restarts, converged.sum(), k),
                values[:k][converged],
                (basis[:ncv].T @ vectors[:, :k])[:, converged],
            )
        # Keep the leading Ritz vectors and the residual direction: the
        # projected matrix becomes their Ritz values with the residual's
        # couplings, which the next column's orthogonalisation recomputes.
        kept = min(k + (ncv - k) // 2, ncv - 1)
        # By slices of columns, so that no second basis is ever held.
        rotation = vectors[:, :kept].T
        for first in range(0, size, 4096):
            block = basis[:ncv, first : first + 4096]
            basis[:kept, first : first + 4096] = rotation @ block
        basis[kept] = basis[ncv]
        projected[:] = 0.0
        projected[np.arange(kept), np.arange(kept)] = values[:kept]


def _fresh_direction(basis, size, seed):
    """A unit vector orthogonal to the rows of basis, drawn from a fixed
    seed so the answer does not depend on any outside state."""
    w = np.random.RandomState(seed).uniform(-1.0, 1.0, size)
    for _ in range(2):
        w -= (basis @ w) @ basis
    return w / np.linalg.norm(w)
