"""Least-squares problems on sparse X, read in place and never densified:
the statistics and solvers the linear models' sparse fits share, and their
sparse prediction."""

import numpy as np
import scipy.sparse as sp
from scipy.linalg import lapack

from tarnbok import _native
from tarnbok._base import native_threads
from tarnbok._dispatch import is_sparse_frame
from tarnbok._sparse import compressed_arrays

# The Gram matrix is formed when it takes at most this share of X's own
# memory, or this many columns whatever X's size (8 MB).
_GRAM_SHARE = 0.1
_GRAM_COLUMNS = 1024
# A CSC Gram matrix dots every column with every earlier one: at most this
# many entry products, beyond which the iterative solvers are cheaper.
_CSC_GRAM_WORK = 4e9
# Above this share of a Gram matrix's diagonal removed by the centring, the
# Gram matrix of X as it lies has lost too many digits to give the closed
# form to 1e-10, and the iterative solver on the centred operator runs.
_CANCELLATION = 1e4
# Below this reciprocal condition number of a system the normal equations
# lose more than about 1e-10 of relative accuracy.
_WELL_CONDITIONED = 1e-6


def validates_to_sparse(X):
    """Whether scikit-learn's validation keeps X sparse: a sparse matrix,
    or a DataFrame whose columns are all sparse (one dense column makes the
    whole frame dense)."""
    if sp.issparse(X):
        return True
    dtypes = getattr(X, "dtypes", None)
    if not is_sparse_frame(X):
        return False
    return all(type(dtype).__name__ == "SparseDtype" for dtype in dtypes)


def compressed(X):
    """CSR or CSC X as the native code reads it: other sparse formats become
    CSR, and integer or boolean values float64 (a copy of the values only)."""
    if X.format not in ("csr", "csc"):
        X = X.tocsr()
    if X.dtype not in (np.float64, np.float32):
        X = X.astype(np.float64)
    return X


def gram_within_budget(X):
    """Whether the Gram matrix of sparse X (before validation: any format)
    fits the memory budget beside X."""
    p = X.shape[1]
    index = 8 if getattr(X, "indices", np.zeros(0, np.int32)).dtype == np.int64 else 4
    size = X.nnz * (X.dtype.itemsize + index) + (X.shape[0] + 1) * index
    return p <= _GRAM_COLUMNS or 8.0 * p * p <= _GRAM_SHARE * size


class SparseProblem:
    """A least-squares problem on CSR or CSC X (float64 or float32 values,
    int32 or int64 indices), centred implicitly when an intercept is fitted
    and weighted by the square roots of the sample weights, as scikit-learn
    prepares its sparse fits.

    Parameters
    ----------
    X : CSR or CSC matrix
    y : ndarray of shape (n_samples,) or (n_samples, n_targets)
    sample_weight : ndarray of shape (n_samples,) or None
    fit_intercept : bool
    n_jobs : int or None
        Bound on the native threads.
    """

    def __init__(self, X, y, sample_weight, fit_intercept, n_jobs=None):
        self.X = compressed(X)
        self.arrays = compressed_arrays(self.X)
        self.y = y
        self.n_samples, self.n_features = X.shape
        self.targets = np.ascontiguousarray(np.asarray(y, dtype=np.float64).reshape(self.n_samples, -1))
        self.sample_weight = sample_weight
        self.fit_intercept = fit_intercept
        self.n_jobs = n_jobs
        self.X_offset = self.y_offset = None

    def gram_fits(self):
        """Whether the Gram matrix fits the memory budget (and, for CSC,
        the work budget)."""
        if not gram_within_budget(self.X):
            return False
        if self.X.format == "csc":
            with native_threads(self.n_jobs):
                return _native.sparse_gram_work(*self.arrays) <= _CSC_GRAM_WORK
        return True

    def gram(self, exact=True):
        """ZᵀZ of shape (n_features, n_features) and Zᵀt of shape
        (n_features, n_targets) for the centred, weighted design, or None
        (when ``exact``) if the centring cancelled too many of its digits."""
        with native_threads(self.n_jobs):
            gram, moments, X_offset, y_offset, cancellation = _native.sparse_gram_statistics(
                *self.arrays, self.targets, self.sample_weight, self.fit_intercept
            )
        if exact and cancellation > _CANCELLATION:
            return None
        self._set_offsets(X_offset, y_offset)
        return gram, moments

    def iterative(self, alpha, solver, tol, max_iter):
        """coef of shape (n_targets, n_features) and the iterations of each
        target by scikit-learn's "sparse_cg" or "lsqr" solver on the
        implicitly centred operator (max_iter None: the solver's default)."""
        alpha = np.broadcast_to(np.asarray(alpha, dtype=np.float64).ravel(), (self.targets.shape[1],))
        with native_threads(self.n_jobs):
            result = _native.sparse_ridge_iterative(
                *self.arrays,
                self.targets,
                self.sample_weight,
                self.fit_intercept,
                [float(a) for a in alpha],
                solver,
                float(tol),
                0 if max_iter is None else int(max_iter),
            )
        self._set_offsets(result["X_offset"], result["y_offset"])
        return result["coef"], np.asarray(result["n_iter"], dtype=np.int32)

    def _set_offsets(self, X_offset, y_offset):
        self.X_offset = X_offset
        self.y_offset = y_offset[0] if np.ndim(self.y) == 1 else y_offset

    def shaped(self, coef):
        """coef of shape (n_targets, n_features) as scikit-learn shapes
        ``coef_`` for this y: a vector for a 1-D y."""
        return coef[0] if np.ndim(self.y) == 1 else coef


def regularised_solution(gram, moments, alpha):
    """(G + alpha I)⁻¹ b for every target (alpha one value per target) by
    Cholesky, or None when a system is singular or conditioned too poorly
    for the answer to be exact."""
    coef = np.empty((len(alpha), len(gram)))
    for a in np.unique(alpha):
        system = gram + a * np.eye(len(gram))
        factor, info = lapack.dpotrf(system, lower=False, clean=True)
        if info != 0:
            return None
        rcond, info = lapack.dpocon(factor, np.linalg.norm(system, 1))
        if info != 0 or not rcond > _WELL_CONDITIONED:
            return None
        targets = alpha == a
        solution, _ = lapack.dpotrs(factor, moments[:, targets], lower=False)
        coef[targets] = solution.T
    return coef


def sparse_scores(X, coef, intercept, n_jobs=None):
    """``X @ coef.T + intercept`` for CSR or CSC X natively, in float64 of
    shape (n_samples, n_targets); coef (n_targets, n_features) and intercept
    (n_targets,) in float64."""
    X = compressed(X)
    with native_threads(n_jobs):
        return _native.sparse_linear_scores(*compressed_arrays(X), coef, intercept)
