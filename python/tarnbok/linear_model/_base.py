"""Ordinary least squares, and the pieces every linear model of the package
shares: the mirrored problem, centring and the dtype of fitted attributes."""

import numpy as np
from sklearn.base import _fit_context
from sklearn.linear_model import LinearRegression as _SklearnLinearRegression
from sklearn.utils._param_validation import StrOptions
from sklearn.utils.validation import _check_sample_weight, validate_data

import c_tarnbok_core as core
from tarnbok._base import native_threads
from tarnbok._dispatch import NativeDispatchMixin

_LINEAR_SOLVERS = {
    "svd": core.LinearDecompositionMode.SVD,
    "qr": core.LinearDecompositionMode.QR,
    "cholesky": core.LinearDecompositionMode.LU,
}

# Above this ratio of the extreme eigenvalues of the Gram matrix, singular
# values taken as square roots of its eigenvalues are exact to about
# eps / ratio, far below anything the rank cut-off can see; below it they are
# computed from a QR factor of X itself.
_WELL_CONDITIONED = 1e-6


class LinearNativeMixin(NativeDispatchMixin):
    """The dispatch of every linear model: negative sample weights go to
    scikit-learn's fit."""

    def _native_data_unsupported(self, X, y, sample_weight):
        if sample_weight is not None:
            try:
                negative = bool(np.any(np.asarray(sample_weight, dtype=np.float64) < 0))
            except (TypeError, ValueError):
                # scikit-learn's validation says what is wrong.
                negative = False
            if negative:
                return "negative sample_weight"
        return None


def mirrored(X, y, negate_targets):
    """Stacks the problem with its mirror image (−X, −y, or −X with flipped
    0/1 labels). Every loss the core fits is even under that reflection, so
    the optimal intercept of the stacked problem is exactly 0 and its weights
    are those of the problem without intercept, with every penalty doubled.
    This is how an estimator whose core always fits an intercept honours
    ``fit_intercept=False``."""
    return np.vstack([X, -X]), np.concatenate([y, negate_targets(y)])


def centered(X, y, fit_intercept, copy=True, sample_weight=None):
    """scikit-learn's preprocessing of a dense problem: X and y minus their
    (weighted) means when an intercept is fitted, and with sample weights,
    each row scaled by the square root of its weight.

    With ``copy=False`` a float64 X is centred in place, as scikit-learn does
    with ``copy_X=False`` (callers may count on the memory it saves). After
    the weights' scaling the columns sum to zero against the square roots of
    the weights, not against ones: the weighted problem is one without
    intercept.

    Returns
    -------
    X_work, y_work : ndarray
        float64 arrays, centred when ``fit_intercept``.
    X_offset : ndarray of shape (n_features,)
    y_offset : float or ndarray of shape (n_targets,)
        The means (zeros without intercept).
    """
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    if not fit_intercept:
        X_offset, y_offset = np.zeros(X.shape[1]), 0.0
    else:
        X_offset = np.average(X, axis=0, weights=sample_weight)
        y_offset = np.average(y, axis=0, weights=sample_weight)
        if copy or not X.flags.writeable:
            X = X - X_offset
        else:
            X -= X_offset
        y = y - y_offset
    if sample_weight is not None:
        root = np.sqrt(sample_weight)
        X = X * root[:, np.newaxis]
        y = y * (root[:, np.newaxis] if y.ndim == 2 else root)
    return X, y, X_offset, y_offset


def validated_weights(sample_weight, X):
    """scikit-learn's sample weights as float64 (a number weighs every
    sample alike), or None."""
    if sample_weight is None:
        return None
    return _check_sample_weight(sample_weight, X, dtype=np.float64)


def set_linear_model(estimator, coef, X_offset, y_offset, dtype):
    """Sets ``coef_`` and ``intercept_`` as scikit-learn's ``_set_intercept``
    does: in the dtype of the validated X, the intercept chosen so that the
    model passes through the means."""
    estimator.coef_ = np.asarray(coef, dtype=dtype)
    if estimator.fit_intercept:
        intercept = y_offset - X_offset @ coef.T
        estimator.intercept_ = dtype.type(intercept) if np.ndim(intercept) == 0 else intercept.astype(dtype)
    else:
        estimator.intercept_ = 0.0


def singular_values(X_work):
    """Singular values of X in decreasing order, as LAPACK's least-squares
    driver reports them, and the rank below scikit-learn's cut-off
    ``max(n_samples, n_features) · eps`` relative to the largest.

    The Gram matrix of the smaller side gives them at a fraction of the cost
    of the fit; only a nearly singular problem pays for a QR factorisation,
    whose triangular factor has exactly the singular values of X."""
    n_samples, n_features = X_work.shape
    cut_off = max(n_samples, n_features) * np.finfo(np.float64).eps
    gram = X_work.T @ X_work if n_samples >= n_features else X_work @ X_work.T
    eigenvalues = np.clip(np.linalg.eigvalsh(gram)[::-1], 0.0, None)
    if eigenvalues.size and eigenvalues[-1] > _WELL_CONDITIONED * eigenvalues[0]:
        return np.sqrt(eigenvalues), eigenvalues.size
    tall = X_work if n_samples >= n_features else X_work.T
    singular = np.linalg.svd(np.linalg.qr(tall, mode="r"), compute_uv=False)
    if not singular.size or singular[0] == 0.0:
        return singular, 0
    return singular, int(np.count_nonzero(singular > cut_off * singular[0]))


def least_squares(X_work, y_work, centred, solver, n_jobs=None):
    """Minimum-norm least-squares weights of the problem by the core, with
    scikit-learn's singular values and rank. ``centred``: the columns of
    X_work sum to zero, so the core's intercept vanishes; otherwise the
    problem is solved without intercept.

    A rank-deficient problem is always solved by the core's SVD, on X scaled
    to a largest singular value of 1: the core drops singular values below
    an absolute 1e-12, which then is relative, close to scikit-learn's
    cut-off; a global scale leaves the minimum-norm solution unchanged.

    Returns
    -------
    coef : ndarray of shape (n_features,) or (n_targets, n_features)
        One row per column of a 2-D ``y_work``.
    singular : ndarray of shape (min(n_samples, n_features),)
    rank : int
    """
    singular, rank = singular_values(X_work)
    n_samples, n_features = X_work.shape
    targets = y_work.reshape(n_samples, -1).T
    if rank == 0:
        return np.zeros((len(targets), n_features)).reshape(y_work.shape[1:] + (n_features,)), singular, rank
    mode = _LINEAR_SOLVERS[solver]
    scale = 1.0
    if rank < n_features:
        mode = core.LinearDecompositionMode.SVD
        scale = 1.0 / singular[0]
        X_work = X_work * scale
    if not centred:
        X_work, _ = mirrored(X_work, y_work, np.negative)
        targets = np.hstack([targets, -targets])
    coef = []
    with native_threads(n_jobs):
        for target in targets:
            model = core.LinearRegression(mode)
            model.fit(X_work, target)
            coef.append(np.asarray(model.get_weights(), dtype=np.float64) * scale)
    return np.asarray(coef).reshape(y_work.shape[1:] + (n_features,)), singular, rank


class LinearRegression(LinearNativeMixin, _SklearnLinearRegression):
    """scikit-learn's ordinary least squares, fitted natively for dense X.

    Minimises ``||y - X w - b||²``. The native fit gives scikit-learn's
    minimum-norm solution of every target, ``rank_`` and ``singular_``;
    other calls (sparse X, negative weights, ``positive=True``) run
    scikit-learn's own fit, logged on the ``"tarnbok"`` logger.

    Parameters
    ----------
    fit_intercept : bool, default=True
        Whether to fit the intercept ``b``; with ``False`` the model passes
        through the origin.
    copy_X : bool, default=True
        ``False`` lets the fit centre a float64 X in place, as
        scikit-learn's does.
    n_jobs : int, default=None
        Bound on the native threads (``None``: every core, ``-1``: every
        core, ``-2``: all but one); scikit-learn's meaning on the fallback.
    positive : bool, default=False
        Whether the weights are constrained to be non-negative (fallback).
    solver : {"svd", "qr", "cholesky"}, default="svd"
        How the native fit solves a full-rank problem: singular value
        decomposition, Householder QR, or the normal equations by Cholesky
        (cheapest). A rank-deficient problem is always solved by SVD.
        Not a scikit-learn parameter.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Weights.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept (0.0 when ``fit_intercept=False``).
    rank_ : int
        Rank of the (centred) X.
    singular_ : ndarray of shape (min(n_samples, n_features),)
        Singular values of the (centred) X.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    fallback_reason_ : str or None
        Why scikit-learn's fit ran, or None after a native fit.

    Examples
    --------
    >>> import numpy as np
    >>> from tarnbok.linear_model import LinearRegression
    >>> X = np.array([[1.0], [2.0], [3.0]])
    >>> reg = LinearRegression().fit(X, 2 * X.ravel() + 1)
    >>> float(round(reg.coef_[0], 6)), float(round(reg.intercept_, 6))
    (2.0, 1.0)
    """

    _parameter_constraints = {
        **_SklearnLinearRegression._parameter_constraints,
        "solver": [StrOptions(set(_LINEAR_SOLVERS))],
    }
    _native_parameters = {"positive": (False,)}
    _native_inputs = frozenset({"multi_output", "sample_weight"})

    def __init__(self, *, fit_intercept=True, copy_X=True, n_jobs=None, positive=False, solver="svd"):
        super().__init__(fit_intercept=fit_intercept, copy_X=copy_X, n_jobs=n_jobs, positive=positive)
        self.solver = solver

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fits the least-squares model.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,) or (n_samples, n_targets)
            Targets.
        sample_weight : array-like of shape (n_samples,), default=None
            Individual weights of the samples.

        Returns
        -------
        self : LinearRegression
            The fitted estimator.
        """
        return self._dispatch(
            lambda: self._fit_native(X, y, sample_weight),
            lambda: _SklearnLinearRegression.fit(self, X, y, sample_weight=sample_weight),
            X,
            y,
            sample_weight,
        )

    def _fit_native(self, X, y, sample_weight):
        X, y = validate_data(self, X, y, dtype=[np.float64, np.float32], multi_output=True, y_numeric=True)
        sample_weight = validated_weights(sample_weight, X)
        X_work, y_work, X_offset, y_offset = centered(X, y, self.fit_intercept, self.copy_X, sample_weight)
        plainly_centred = self.fit_intercept and sample_weight is None
        coef, singular, rank = least_squares(X_work, y_work, plainly_centred, self.solver, self.n_jobs)
        set_linear_model(self, coef, X_offset, y_offset, X.dtype)
        self.singular_ = singular.astype(X.dtype)
        self.rank_ = rank
        return self
