"""Principal component analysis: scikit-learn's estimator, with a native
fit by eigendecomposition of the covariance matrix."""

import numpy as np
from sklearn.decomposition import PCA as _SklearnPCA
from sklearn.decomposition._pca import _infer_dimension
from sklearn.utils._array_api import get_namespace
from sklearn.utils.extmath import stable_cumsum, svd_flip
from sklearn.utils.validation import validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._dispatch import NativeDispatchMixin, keeps_float32


class PCA(NativeDispatchMixin, _SklearnPCA):
    """Principal component analysis: scikit-learn's ``PCA``, fitted natively
    by eigendecomposition of the covariance matrix.

    The native fit is scikit-learn's ``svd_solver="covariance_eigh"``, taken
    for that solver and for ``"auto"`` where scikit-learn's choice is
    ``"covariance_eigh"``, or ``"full"`` on more samples than features (the
    same components, up to rounding, with the same signs). Every
    ``n_components`` (int, fraction of variance, ``"mle"``) and ``whiten``
    are native. ``"full"``, ``"arpack"`` and ``"randomized"`` (chosen or
    picked by ``"auto"``), sparse and float32 input run scikit-learn's own
    fit.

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

    _native_parameters = {"svd_solver": {"auto", "covariance_eigh"}}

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

    def _native_data_unsupported(self, X, y, sample_weight):
        if keeps_float32(X):
            return "float32 X"
        shape = _shape(X)
        if shape is None:
            # validate_data raises scikit-learn's error for it.
            return None
        if shape[0] < 2:
            return "fewer than 2 samples"
        if self.svd_solver == "auto":
            solver = _auto_solver(shape, self.n_components)
            if solver == "randomized":
                return "svd_solver='auto' picks 'randomized'"
            if solver == "full" and shape[0] <= shape[1]:
                # Beyond the rank of the centred data the covariance's
                # eigenvectors are arbitrary, where the SVD's are not.
                return "svd_solver='auto' picks 'full' with n_samples <= n_features"
        return None

    # scikit-learn's fit and fit_transform both fit through _fit, so the
    # choice made here serves both.
    def _fit(self, X):
        return self._dispatch(lambda: self._fit_native(X), lambda: _SklearnPCA._fit(self, X), X)

    def _fit_native(self, X):
        """scikit-learn's ``_fit_full`` for ``"covariance_eigh"``, with the
        native covariance and eigendecomposition; returns what it returns."""
        xp, _ = get_namespace(X)
        X = validate_data(self, X, dtype=np.float64, ensure_2d=True)
        n_samples, n_features = X.shape
        self._fit_svd_solver = (
            _auto_solver(X.shape, self.n_components) if self.svd_solver == "auto" else self.svd_solver
        )
        n_components = min(X.shape) if self.n_components is None else self.n_components
        if n_components == "mle":
            if n_samples < n_features:
                raise ValueError("n_components='mle' is only supported if n_samples >= n_features")
        elif not 0 <= n_components <= min(n_samples, n_features):
            raise ValueError(
                f"n_components={n_components} must be between 0 and "
                f"min(n_samples, n_features)={min(n_samples, n_features)} with "
                f"svd_solver={self._fit_svd_solver!r}"
            )

        model = core.PCA(n_features)
        eigenvalues, _ = _native.fit_pca(model, X)
        # The core keeps its components by increasing eigenvalue.
        eigenvectors = np.asarray(model.get_components(), dtype=np.float64).reshape(n_features, n_features)
        explained_variance = np.ascontiguousarray(eigenvalues[::-1])
        # Rounding can leave the eigenvalue of a direction without variance
        # slightly negative.
        explained_variance[explained_variance < 0.0] = 0.0
        singular_values = np.sqrt(explained_variance * (n_samples - 1))
        _, components = svd_flip(None, eigenvectors[::-1], u_based_decision=False)

        total_variance = np.sum(explained_variance)
        explained_variance_ratio = explained_variance / total_variance
        if n_components == "mle":
            n_components = _infer_dimension(explained_variance, n_samples)
        elif 0 < n_components < 1.0:
            ratio_cumsum = stable_cumsum(explained_variance_ratio)
            n_components = np.searchsorted(ratio_cumsum, n_components, side="right") + 1
        if n_components < min(n_features, n_samples):
            self.noise_variance_ = np.mean(explained_variance[n_components:])
        else:
            self.noise_variance_ = 0.0

        self.mean_ = np.asarray(model.get_mean(), dtype=np.float64)
        self.n_samples_ = n_samples
        self.n_components_ = n_components
        self.components_ = components[:n_components].copy()
        self.explained_variance_ = explained_variance[:n_components].copy()
        self.explained_variance_ratio_ = explained_variance_ratio[:n_components].copy()
        self.singular_values_ = singular_values[:n_components].copy()
        # As scikit-learn's covariance solver: no U, and X not centred.
        return None, singular_values, components, X, False, xp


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
    if n_components is None:
        n_components = min(shape)
    if n_features <= 1_000 and n_samples >= 10 * n_features:
        return "covariance_eigh"
    if max(shape) <= 500 or n_components == "mle":
        return "full"
    if 1 <= n_components < 0.8 * min(shape):
        return "randomized"
    return "full"
