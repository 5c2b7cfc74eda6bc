"""Principal component analysis: scikit-learn's estimator, with native
solvers on the centred data that never centre a copy of X where scikit-learn's
solver does not."""


import numpy as np
import scipy.sparse as sp
from sklearn import get_config as sklearn_config
from sklearn.decomposition import PCA as _SklearnPCA
from sklearn.decomposition._pca import _infer_dimension
from sklearn.utils import check_random_state
from sklearn.utils._arpack import _init_arpack_v0
from sklearn.utils._array_api import get_namespace
from sklearn.utils.extmath import stable_cumsum, svd_flip
from scipy.sparse.linalg import LinearOperator
from sklearn.utils.validation import _assert_all_finite, check_is_fitted, validate_data

from tarnbok import _native
from tarnbok._dispatch import NativeDispatchMixin, is_sparse_frame
from tarnbok._sparse import compressed_arrays
from tarnbok.decomposition._lanczos import arpack_basis_size, leading_singular_triplets


class PCA(NativeDispatchMixin, _SklearnPCA):
    """Principal component analysis: scikit-learn's ``PCA``, with native
    solvers.

    Every ``svd_solver`` is native on dense data, with scikit-learn's choice
    for ``"auto"``, and gives scikit-learn's components with their signs:

    - ``"covariance_eigh"``: the covariance in one pass over X by blocks of
      rows, each centred on its own means (no centred copy of X), then its
      eigendecomposition;
    - ``"full"``: the SVD of one centred copy of X, as scikit-learn's;
    - ``"arpack"``: ARPACK converges to the leading singular triplets; they
      are computed exactly instead (from the covariance when X has no fewer
      rows than columns, else by the SVD). ``tol`` is accepted and the
      starting vector is still drawn from ``random_state``;
    - ``"randomized"``: scikit-learn's randomized SVD with its test matrix
      drawn from ``random_state`` as scikit-learn draws it, the products
      with X native, so the same seed gives the same components.

    ``transform`` projects natively by blocks of rows, X read in place, and
    takes the mean off after the product as scikit-learn does. Float32
    data is computed in float64 and keeps float32 attributes and
    projections.

    Sparse CSR or CSC X is never densified nor centred: for
    ``"covariance_eigh"`` the covariance is XᵀX less n·mean·meanᵀ (the
    variances on its diagonal exactly centred), formed natively; ``"arpack"``
    (and ``"auto"``, as scikit-learn picks it for sparse X) runs
    thick-restart Lanczos with ARPACK's basis size, convergence test and
    starting vector on the implicitly centred X, its products native. The
    other solvers raise scikit-learn's error.

    Parameters
    ----------
    n_components : int, float, "mle" or None, default=None
        Number of components kept; a float in (0, 1) keeps the fewest
        components explaining more than that share of the variance;
        ``"mle"`` picks it by Minka's estimate; None keeps
        ``min(n_samples, n_features)``.
    copy : bool, default=True
        Whether scikit-learn's ``"full"`` solver centres a copy of X; the
        native fit never modifies X.
    whiten : bool, default=False
        Whether ``transform`` scales the projections to unit variance.
    svd_solver : {"auto", "full", "covariance_eigh", "arpack", \
            "randomized"}, default="auto"
        Solver, with scikit-learn's choice for ``"auto"``.
    tol : float, default=0.0
        Tolerance of ``"arpack"``.
    iterated_power : int or "auto", default="auto"
        Power iterations of ``"randomized"``.
    n_oversamples : int, default=10
        Oversampling of ``"randomized"``.
    power_iteration_normalizer : {"auto", "QR", "LU", "none"}, default="auto"
        Normaliser of ``"randomized"``'s power iterations.
    random_state : int, RandomState instance or None, default=None
        Seeds ``"arpack"`` and ``"randomized"``.

    Attributes
    ----------
    components_ : ndarray of shape (n_components_, n_features)
        Principal axes by decreasing explained variance, each with its
        largest entry in absolute value positive.
    explained_variance_ : ndarray of shape (n_components_,)
        Variance of the training data along each component.
    explained_variance_ratio_ : ndarray of shape (n_components_,)
        Share of the total variance along each component.
    singular_values_ : ndarray of shape (n_components_,)
        Singular values of the centred training data along each component.
    mean_ : ndarray of shape (n_features,)
        Per-feature means of the training data.
    n_components_ : int
        Number of components kept.
    n_samples_ : int
        Number of training samples.
    noise_variance_ : float
        Mean variance of the discarded directions (probabilistic PCA).
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    fallback_reason_ : str or None
        Why scikit-learn's fit ran, or None after a native fit.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.decomposition import PCA
    >>> X, _ = load_iris(return_X_y=True)
    >>> PCA(n_components=2).fit_transform(X).shape
    (150, 2)
    """

    def __init__(
        self,
        n_components=None,
        *,
        copy=True,
        whiten=False,
        svd_solver="auto",
        tol=0.0,
        iterated_power="auto",
        n_oversamples=10,
        power_iteration_normalizer="auto",
        random_state=None,
    ):
        super().__init__(
            n_components=n_components,
            copy=copy,
            whiten=whiten,
            svd_solver=svd_solver,
            tol=tol,
            iterated_power=iterated_power,
            n_oversamples=n_oversamples,
            power_iteration_normalizer=power_iteration_normalizer,
            random_state=random_state,
        )

    _native_inputs = frozenset({"sparse"})

    def _native_data_unsupported(self, X, y, sample_weight):
        if sklearn_config()["array_api_dispatch"]:
            return "array API dispatch"
        shape = _shape(X)
        if shape is not None and shape[0] < 2:
            # scikit-learn's variances divide by n_samples - 1.
            return "fewer than 2 samples"
        return None

    # scikit-learn's fit and fit_transform both fit through _fit, so the
    # choice made here serves both.
    def _fit(self, X):
        return self._dispatch(lambda: self._fit_native(X), lambda: _SklearnPCA._fit(self, X), X)

    def _fit_native(self, X):
        """scikit-learn's ``_fit`` with native solvers; returns what it
        returns: ``(U, S, Vt, X, x_is_centered, xp)``, U None where the
        solver does not form it."""
        xp, _ = get_namespace(X)
        if sp.issparse(X) and self.svd_solver not in ["auto", "arpack", "covariance_eigh"]:
            raise TypeError(
                'PCA only support sparse inputs with the "arpack" and'
                f' "covariance_eigh" solvers, while "{self.svd_solver}" was passed. See'
                " TruncatedSVD for a possible alternative."
            )
        # The covariance's pass over dense X finds a value that is not finite
        # on its way (the means are then not finite either): X is checked
        # apart only for the other solvers, or to raise scikit-learn's error.
        # Sparse values are checked by the validation, as scikit-learn does.
        X = validate_data(
            self, X, dtype=[np.float64, np.float32], accept_sparse=("csr", "csc"), ensure_2d=True,
            copy=False, ensure_all_finite=sp.issparse(X) or is_sparse_frame(X),
        )
        n_samples, n_features = X.shape
        sparse = sp.issparse(X)
        if self.n_components is None:
            arpack = self.svd_solver == "arpack" or (sparse and self.svd_solver == "auto")
            n_components = min(X.shape) - (1 if arpack else 0)
        else:
            n_components = self.n_components
        if self.svd_solver == "auto":
            self._fit_svd_solver = "arpack" if sparse else _auto_solver(X.shape, n_components)
        else:
            self._fit_svd_solver = self.svd_solver
        if not sparse and not _uses_covariance(self._fit_svd_solver, X.shape):
            _check_finite(X)
        if self._fit_svd_solver in ("full", "covariance_eigh"):
            U, S, Vt = self._fit_full_native(X, n_components)
        else:
            U, S, Vt = self._fit_truncated_native(X, n_components)
        # X is never centred in place: U, when formed, already holds the
        # projections, and otherwise transform centres as it projects.
        return U, S, Vt, X, False, xp

    def _fit_full_native(self, X, n_components):
        n_samples, n_features = X.shape
        if n_components == "mle":
            if n_samples < n_features:
                raise ValueError("n_components='mle' is only supported if n_samples >= n_features")
        elif not 0 <= n_components <= min(n_samples, n_features):
            raise ValueError(
                f"n_components={n_components} must be between 0 and "
                f"min(n_samples, n_features)={min(n_samples, n_features)} with "
                f"svd_solver={self._fit_svd_solver!r}"
            )
        if sp.issparse(X):
            mean, explained_variance, Vt, _ = _sparse_covariance_axes(X)
            S = np.sqrt(explained_variance * (n_samples - 1))
            U = None
        elif self._fit_svd_solver == "full":
            mean, S, Vt, U = _native.pca_centred_svd(X, True)
            explained_variance = S**2 / (n_samples - 1)
        else:
            mean, explained_variance, Vt, _ = _covariance_axes(X)
            S = np.sqrt(explained_variance * (n_samples - 1))
            U = None
        U, Vt = svd_flip(U, Vt, u_based_decision=False)

        explained_variance_ratio = explained_variance / np.sum(explained_variance)
        if n_components == "mle":
            n_components = _infer_dimension(explained_variance, n_samples)
        elif 0 < n_components < 1.0:
            # The fewest components whose cumulated share exceeds the
            # fraction asked for (scikit-learn's rule, side="right").
            ratio_cumsum = stable_cumsum(explained_variance_ratio)
            n_components = np.searchsorted(ratio_cumsum, n_components, side="right") + 1
        if n_components < min(n_features, n_samples):
            noise_variance = np.mean(explained_variance[n_components:])
        else:
            noise_variance = 0.0
        self._set_model(
            X, mean, n_components, Vt[:n_components], explained_variance[:n_components],
            explained_variance_ratio[:n_components], S[:n_components], noise_variance,
        )
        return _as_dtype(U, X.dtype), _as_dtype(S, X.dtype), _as_dtype(Vt, X.dtype)

    def _fit_truncated_native(self, X, n_components):
        n_samples, n_features = X.shape
        svd_solver = self._fit_svd_solver
        if isinstance(n_components, str):
            raise ValueError(
                "n_components=%r cannot be a string with svd_solver='%s'" % (n_components, svd_solver)
            )
        elif not 1 <= n_components <= min(n_samples, n_features):
            raise ValueError(
                "n_components=%r must be between 1 and min(n_samples, n_features)=%r with "
                "svd_solver='%s'" % (n_components, min(n_samples, n_features), svd_solver)
            )
        elif svd_solver == "arpack" and n_components == min(n_samples, n_features):
            raise ValueError(
                "n_components=%r must be strictly less than min(n_samples, n_features)=%r with "
                "svd_solver='%s'" % (n_components, min(n_samples, n_features), svd_solver)
            )
        random_state = check_random_state(self.random_state)

        if svd_solver == "arpack" and sp.issparse(X):
            # ARPACK's method, test and starting vector on the implicitly
            # centred X: the products with X are native.
            v0 = _init_arpack_v0(min(X.shape), random_state)
            mean, centred_squares = _sparse_moments(X)
            total_variance = np.sum(centred_squares) / (n_samples - 1)
            del centred_squares
            centred = _CentredSparse(X, mean)
            # U is not kept for tall X: transform forms the same projections
            # when fit_transform asks for them. The native iteration gives
            # the components their signs already.
            U, S, Vt = leading_singular_triplets(
                centred, n_components, self.tol, v0, with_u=False,
                basis=_lanczos_basis_size(X, n_components), eigenpairs=centred.smaller_eigenpairs(),
            )
        elif svd_solver == "arpack":
            # ARPACK converges to the leading singular triplets themselves;
            # the dense decomposition gives them exactly. The starting vector
            # is still drawn, so a shared random state advances as it would.
            _init_arpack_v0(min(X.shape), random_state)
            if _uses_covariance(svd_solver, X.shape):
                mean, explained_variance, Vt, total_variance = _covariance_axes(X)
                S = np.sqrt(explained_variance * (n_samples - 1))
                U = None
            else:
                mean, S, Vt, U = _native.pca_centred_svd(X, True)
                explained_variance = S**2 / (n_samples - 1)
                total_variance = np.sum(explained_variance)
            S, Vt = S[:n_components], Vt[:n_components]
            U = None if U is None else U[:, :n_components]
        else:
            U, S, Vt, mean, total_variance = self._randomized_svd(X, n_components, random_state)
        if U is not None or not sp.issparse(X):
            U, Vt = svd_flip(U, Vt, u_based_decision=False)

        explained_variance = S**2 / (n_samples - 1)
        if n_components < min(n_features, n_samples):
            noise_variance = (total_variance - np.sum(explained_variance)) / (
                min(n_features, n_samples) - n_components
            )
        else:
            noise_variance = 0.0
        self._set_model(
            X, mean, n_components, Vt, explained_variance, explained_variance / total_variance, S,
            noise_variance,
        )
        return _as_dtype(U, X.dtype), _as_dtype(S, X.dtype), _as_dtype(Vt, X.dtype)

    def _randomized_svd(self, X, n_components, random_state):
        """scikit-learn's ``randomized_svd`` of the centred X, the products
        with X native; the test matrix is drawn from random_state exactly as
        scikit-learn draws it. Returns U, S, Vt, the mean and the total
        variance."""
        n_samples, n_features = X.shape
        n_iter = self.iterated_power
        if n_iter == "auto":
            n_iter = 7 if n_components < 0.1 * min(X.shape) else 4
        normalizer = self.power_iteration_normalizer
        if normalizer == "auto":
            normalizer = "none" if n_iter <= 2 else "LU"
        transposed = n_samples < n_features
        size = n_components + self.n_oversamples
        omega = random_state.normal(size=(n_samples if transposed else n_features, size))
        # scikit-learn draws in float64 and then rounds to X's precision.
        omega = omega.astype(X.dtype, copy=False)
        mean, U, S, Vt, sum_of_squares = _native.pca_randomized_svd(
            X, transposed, omega, n_components, n_iter, normalizer
        )
        if transposed:
            U, Vt = Vt.T, U.T
        return U, S, Vt, mean, sum_of_squares / (n_samples - 1)

    def _set_model(
        self, X, mean, n_components, components, explained_variance, explained_variance_ratio,
        singular_values, noise_variance,
    ):
        # The native solvers compute in float64; float32 data gets float32
        # attributes, as scikit-learn's float32 fit gives.
        dtype = X.dtype
        self.mean_ = _as_dtype(mean, dtype)
        self.n_samples_ = X.shape[0]
        self.n_components_ = n_components
        self.components_ = np.ascontiguousarray(components, dtype=dtype)
        self.explained_variance_ = np.array(explained_variance, dtype=dtype)
        self.explained_variance_ratio_ = np.array(explained_variance_ratio, dtype=dtype)
        self.singular_values_ = np.array(singular_values, dtype=dtype)
        self.noise_variance_ = (
            dtype.type(noise_variance) if isinstance(noise_variance, np.floating) else noise_variance
        )

    def transform(self, X):
        """scikit-learn's ``transform``: the projection of X on the
        components (whitened if ``whiten``), computed natively for dense X."""
        if sklearn_config()["array_api_dispatch"]:
            return super().transform(X)
        check_is_fitted(self)
        # X's finiteness is checked in the native pass, while each block is
        # in cache; scikit-learn's check then only runs to say what is wrong.
        X = validate_data(
            self, X, dtype=[np.float64, np.float32], accept_sparse=("csr", "csc"), reset=False,
            ensure_all_finite=False,
        )
        if sp.issparse(X):
            # Sparse values are few beside the products: scikit-learn's own
            # check runs on them.
            _check_finite(X.data)
        elif not self._projects_natively(X):
            _check_finite(X)
        if not self._projects_natively(X):
            return super()._transform(X, np, x_is_centered=False)
        return self._project(X, x_is_centered=False)

    def _transform(self, X, xp, x_is_centered=False):
        """scikit-learn's projection (and whitening) of a validated X, as
        ``fit_transform`` asks for it where the solver formed no U."""
        if not self._projects_natively(X):
            return super()._transform(X, xp, x_is_centered=x_is_centered)
        return self._project(X, x_is_centered)

    def _projects_natively(self, X):
        return (
            (type(X) is np.ndarray or (sp.issparse(X) and X.format in ("csr", "csc")))
            and X.dtype in (np.float32, np.float64)
            and X.dtype.isnative
            and type(self.components_) is np.ndarray
        )

    def _project(self, X, x_is_centered):
        dtype = np.result_type(X.dtype, self.components_.dtype)
        mean = np.zeros_like(self.mean_, dtype=np.float64) if x_is_centered else self.mean_
        if self.whiten:
            # scikit-learn's floor: a component without variance would
            # otherwise give infinite scores.
            scale = np.sqrt(self.explained_variance_)
            scale[scale < np.finfo(scale.dtype).eps] = np.finfo(scale.dtype).eps
        else:
            scale = np.empty(0)
        if sp.issparse(X):
            return _sparse_projection(X, mean, self.components_, scale).astype(dtype, copy=False)
        projected, finite = _native.pca_transform(X, mean, self.components_, scale)
        if not finite:
            _check_finite(X)
        return projected.astype(dtype, copy=False)


def _sparse_product(X, V, transposed=False):
    """X V, or Xᵀ V with transposed, for CSR or CSC X, natively; V and the
    answer are 2-D."""
    offsets, indices, values, major, minor, rows_major = compressed_arrays(X)
    # CSC holds Xᵀ as CSR holds X, so its two products swap.
    return _native.pca_sparse_product(offsets, indices, values, major, minor, V, transposed == rows_major)


def _sparse_moments(X):
    """The feature means of sparse X and the sums of squared deviations
    from them."""
    X = _canonical(X)
    offsets, indices, values, major, minor, rows_major = compressed_arrays(X)
    mean, centred_squares, _ = _native.pca_sparse_moments(offsets, indices, values, major, minor, rows_major)
    return mean, centred_squares


def _canonical(X):
    """X with each entry once: the moments count entries, so duplicates are
    summed first, on a copy (X is the caller's)."""
    if X.has_canonical_format:
        return X
    X = X.copy()
    X.sum_duplicates()
    return X


def _sparse_covariance_axes(X):
    """_covariance_axes of sparse X: its Gram matrix less n mean meanᵀ,
    never centring X."""
    X = _canonical(X.tocsr() if X.format != "csr" else X)
    offsets, indices, values, rows, columns, _ = compressed_arrays(X)
    mean, eigenvalues, eigenvectors, total_variance = _native.pca_sparse_covariance_axes(
        offsets, indices, values, rows, columns
    )
    explained_variance = np.ascontiguousarray(eigenvalues[::-1])
    explained_variance[explained_variance < 0.0] = 0.0
    return mean, explained_variance, eigenvectors[::-1], total_variance


def _sparse_projection(X, mean, components, scale):
    """(X Wᵀ - mean Wᵀ) / scale for sparse X, as scikit-learn computes it."""
    offsets, indices, values, major, minor, rows_major = compressed_arrays(X)
    return _native.pca_sparse_transform(
        offsets, indices, values, major, minor, rows_major, mean, components, scale
    )


class _CentredSparse(LinearOperator):
    """Sparse X less its feature means, as an operator: products with X are
    native and the mean is taken off after them (scikit-learn's implicit
    column offset), so X is never densified."""

    def __init__(self, X, mean):
        super().__init__(dtype=np.float64, shape=X.shape)
        self.X = X
        self.mean = np.asarray(mean, dtype=np.float64)

    def _matmat(self, V):
        V = np.asarray(V, dtype=np.float64)
        return _sparse_product(self.X, V) - self.mean @ V

    def _matvec(self, v):
        return self._matmat(np.reshape(v, (-1, 1)))[:, 0]

    def _rmatmat(self, U):
        U = np.asarray(U, dtype=np.float64)
        return _sparse_product(self.X, U, transposed=True) - np.outer(self.mean, U.sum(axis=0))

    def _rmatvec(self, u):
        return self._rmatmat(np.reshape(u, (-1, 1)))[:, 0]

    def smaller_eigenpairs(self):
        """The native Lanczos iteration on the Gram operator of the smaller
        side (XcᵀXc, or XcXcᵀ for wide X): each product is one pass over X
        where that side is its compressed arrays' minor side (tall CSR, wide
        CSC), two passes otherwise."""
        n, m = self.shape
        offsets, indices, values, major, minor, rows_major = compressed_arrays(self.X)
        on_major = rows_major != (n >= m)
        return lambda *settings: _native.pca_sparse_lanczos(
            offsets, indices, values, major, minor, self.mean, not rows_major, on_major, *settings
        )


def _lanczos_basis_size(X, k):
    """eigsh's basis size, unless its vectors beyond the k wanted would
    outweigh a twentieth of X's arrays: then as many as that share holds,
    never fewer than 16. The iteration converges to the same test with
    fewer basis vectors, over a few more products."""
    size = min(X.shape)
    arpack = arpack_basis_size(size, k)
    stored = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    share = max(16, int(stored / 20 // (size * 8)))
    return min(arpack, k + share, size)


def _covariance_axes(X):
    """The eigendecomposition of X's covariance: the means, the eigenvalues
    decreasing (rounding below 0 clipped, as scikit-learn clips it), the
    eigenvectors as rows, and the trace."""
    mean, eigenvalues, eigenvectors, total_variance = _native.pca_covariance_axes(X)
    if not np.all(np.isfinite(mean)):
        _check_finite(X)
        # Only reached when scikit-learn is told to assume finite data.
        raise np.linalg.LinAlgError("Eigenvalues did not converge")
    explained_variance = np.ascontiguousarray(eigenvalues[::-1])
    explained_variance[explained_variance < 0.0] = 0.0
    return mean, explained_variance, eigenvectors[::-1], total_variance


def _uses_covariance(solver, shape):
    """Whether the solver's native fit goes through the covariance (ARPACK's
    leading triplets come from it where X has no fewer rows than columns)."""
    return solver == "covariance_eigh" or (solver == "arpack" and shape[0] >= shape[1])


def _check_finite(X):
    """scikit-learn's check of X for NaN and infinity, with its messages."""
    _assert_all_finite(X, input_name="X", estimator_name="PCA")


def _as_dtype(values, dtype):
    return None if values is None else np.asarray(values).astype(dtype, copy=False)


def _shape(X):
    """Shape of a 2-D input before validation, or None."""
    shape = getattr(X, "shape", None)
    if shape is None:
        try:
            shape = np.shape(X)
        except (TypeError, ValueError):
            return None
    return tuple(shape) if len(shape) == 2 else None


def _auto_solver(shape, n_components):
    """The solver scikit-learn's ``svd_solver="auto"`` picks for dense X."""
    n_samples, n_features = shape
    if n_features <= 1_000 and n_samples >= 10 * n_features:
        return "covariance_eigh"
    if max(shape) <= 500 or n_components == "mle":
        return "full"
    if 1 <= n_components < 0.8 * min(shape):
        return "randomized"
    return "full"
