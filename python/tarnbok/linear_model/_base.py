"""Ordinary least squares, and the pieces every linear model of the package
shares: the mirrored problem, centring and the dtype of fitted attributes."""

import numpy as np
import scipy.sparse as sp
from scipy import linalg
from sklearn.base import _fit_context
from sklearn.linear_model import LinearRegression as _SklearnLinearRegression
from sklearn.utils._param_validation import StrOptions
from sklearn.utils.validation import _assert_all_finite, _check_sample_weight, check_is_fitted, validate_data

from tarnbok import _native
from tarnbok._base import native_threads
from tarnbok._dispatch import NativeDispatchMixin, is_sparse_frame
from tarnbok.linear_model._sparse_problem import SparseProblem, sparse_scores, validates_to_sparse

_LINEAR_SOLVERS = ("svd", "qr", "cholesky")

# Below this ratio of the extreme eigenvalues of the Gram matrix, the normal
# equations lose more than about eps / ratio ≈ 2e-10 of relative accuracy to
# its conditioning (cond(X)² · eps), and the fit takes the QR factor of X
# instead. Above it the Gram's eigenvalues also give the singular values of X
# to that accuracy, and the rank is full.
_WELL_CONDITIONED = 1e-6
# The Gram matrix of X read in place is centred afterwards; above this loss
# (n μ² against the centred diagonal), X is centred block by block instead.
_CANCELLATION = 1.0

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


class LinearPredictionMixin:
    """``predict`` of the package's linear regressors: scikit-learn's
    ``X @ coef_.T + intercept_``, natively for dense and sparse X.

    X is read in place in float64 or float32 at any strides, by blocks of
    rows whose size depends on the number of features alone, in parallel
    and without the interpreter lock; each row is summed in float64 in a
    fixed order, so the answer is the same at every thread count and for
    every layout of X. A value of X that is not finite makes its row's
    answer so, which serves as X's check: scikit-learn's own check then runs
    only to raise its message. The answer has the dtype and shape NumPy's
    product would give. Sparse X (CSR or CSC, other formats as CSR) is
    read in place from its arrays: rows dotted with the weights by fixed
    blocks of rows, columns scattered into fixed-block partial answers.
    Models whose attributes were replaced by what is not a finite float
    array are predicted by scikit-learn's code.
    """

    def predict(self, X):
        """Predicts with the linear model.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,) or (n_samples, n_targets)
            Predicted values.
        """
        check_is_fitted(self)
        if sp.issparse(X):
            return self._predict_sparse(X)
        model = None if is_sparse_frame(X) else native_model(self.coef_, self.intercept_)
        if model is None:
            return super().predict(X)
        X = validate_data(self, X, reset=False, ensure_all_finite=False)
        coef, intercept = model
        # NumPy's product on a single row gives the answer's dtype and the
        # shape of each row's answer.
        layout = np.zeros((1, X.shape[1]), dtype=X.dtype) @ self.coef_.T + self.intercept_
        if X.dtype not in (np.float64, np.float32) or not X.dtype.isnative:
            # NumPy's product converts X likewise.
            X = np.asarray(X, dtype=np.float64)
        with native_threads(getattr(self, "n_jobs", None)):
            answer, finite = _native.linear_scores(X, coef, intercept)
        if not finite:
            # Or a finite X whose products overflow, as NumPy's would.
            assert_finite(self, X)
        return answer.reshape((len(answer),) + layout.shape[1:]).astype(layout.dtype, copy=False)

    # scikit-learn's elastic net multiplies sparse X by its weights without
    # validating X; its other linear models validate X first.
    _validates_sparse_prediction = True

    def _predict_sparse(self, X):
        model = native_model(self.coef_, self.intercept_)
        if model is None:
            return super().predict(X)
        if self._validates_sparse_prediction:
            X = validate_data(self, X, accept_sparse=["csr", "csc", "coo"], reset=False)
        elif X.ndim != 2 or X.shape[1] != model[0].shape[1] or X.dtype.kind not in "biuf":
            return super().predict(X)
        coef, intercept = model
        # The product of one entry of X with one weight per target gives the
        # answer's dtype and row shape at no cost whatever the width.
        layout = np.zeros((1, 1), dtype=X.dtype) @ self.coef_[..., :1].T + self.intercept_
        answer = sparse_scores(X, coef, intercept, getattr(self, "n_jobs", None))
        return answer.reshape((len(answer),) + layout.shape[1:]).astype(layout.dtype, copy=False)


def native_model(coef, intercept):
    """coef of shape (n_targets, n_features) and intercept of shape
    (n_targets,) in float64 for the native prediction, or None when the
    fitted attributes are not finite float arrays of matching shapes."""
    if not isinstance(coef, np.ndarray) or coef.dtype not in (np.float64, np.float32) or coef.ndim not in (1, 2):
        return None
    intercept = np.asarray(intercept)
    if intercept.dtype.kind != "f" or intercept.ndim > 1:
        return None
    coef = np.asarray(coef, dtype=np.float64).reshape(-1, coef.shape[-1])
    if len(coef) == 0 or intercept.size not in (1, len(coef)):
        return None
    intercept = np.broadcast_to(np.asarray(intercept, dtype=np.float64).ravel(), (len(coef),))
    if not (np.all(np.isfinite(coef)) and np.all(np.isfinite(intercept))):
        return None
    return coef, intercept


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


def validated_problem(estimator, X, y, **kwargs):
    """scikit-learn's ``validate_data(estimator, X, y, **kwargs)`` except
    for X's finiteness, which the native pass over X checks while X is in
    cache (callers raise scikit-learn's error with :func:`assert_finite`
    when it fails). Every error is scikit-learn's: its full validation runs
    again to say what is wrong first."""
    try:
        return validate_data(estimator, X, y, ensure_all_finite=False, **kwargs)
    except ValueError:
        validate_data(estimator, X, y, **kwargs)
        raise


def assert_finite(estimator, X):
    """scikit-learn's error for infinite or NaN values of X, if it has any."""
    _assert_all_finite(X, input_name="X", estimator_name=type(estimator).__name__)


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


class CentredProblem:
    """The statistics of a dense least-squares problem as scikit-learn
    prepares it (X and y centred on their weighted means when an intercept
    is fitted, each row scaled by the square root of its weight), computed
    natively from X read in place.

    ``gram()`` gives the Gram matrix XcᵀXc and XcᵀYc; ``factor()`` the
    triangular factor R of Xc = QR and QᵀYc, which keep the conditioning of
    X itself. Each reads X once more (plus once for the means); the results
    are identical at every thread count.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_features)
    y : ndarray of shape (n_samples,) or (n_samples, n_targets)
    sample_weight : ndarray of shape (n_samples,) or None
    fit_intercept : bool
    n_jobs : int or None
        Bound on the native threads.
    estimator : estimator or None
        Whose name scikit-learn's error for a non-finite X names: X need
        not have been checked.
    """

    def __init__(self, X, y, sample_weight, fit_intercept, n_jobs=None, estimator=None):
        # float32 data is computed in float64: the copy is the one
        # scikit-learn's validation would make for float64 anyway.
        self.X = np.asarray(X, dtype=np.float64)
        self.y = y
        self.targets = np.asarray(y, dtype=np.float64).reshape(len(self.X), -1)
        self.sample_weight = sample_weight
        self.fit_intercept = fit_intercept
        self.n_jobs = n_jobs
        self.estimator = estimator
        self.n_samples, self.n_features = self.X.shape
        self.X_offset = self.y_offset = None

    def _statistics(self, method):
        try:
            with native_threads(self.n_jobs):
                statistic, X_offset, y_offset, cancellation = _native.least_squares_statistics(
                    self.X, self.targets, self.sample_weight, self.fit_intercept, method
                )
        except ValueError:
            # The pass stops at a value that is not finite (or whose square
            # is not); scikit-learn names it if it is in X.
            if self.estimator is not None:
                assert_finite(self.estimator, self.X)
            raise
        if cancellation > _CANCELLATION:
            return self._statistics("gram")
        self.X_offset = X_offset
        self.y_offset = y_offset[0] if np.ndim(self.y) == 1 else y_offset
        m = self.n_features
        return statistic[:, :m], statistic[:, m:]

    def gram(self):
        """XcᵀXc of shape (n_features, n_features) and XcᵀYc of shape
        (n_features, n_targets)."""
        # One pass over X as it lies when centring afterwards costs at most
        # as much as the rounding of the centred copy; otherwise (means
        # large against the spread) the blocks are centred as they are read.
        contiguous = self.X.flags.c_contiguous or self.X.flags.f_contiguous
        method = "gram_in_place" if self.sample_weight is None and contiguous else "gram"
        gram, moments = self._statistics(method)
        return gram[: self.n_features], moments[: self.n_features]

    def factor(self):
        """R of shape (k, n_features) and QᵀYc of shape (k, n_targets),
        k ≤ n_features + n_targets: Xc and R have the same singular values
        and right singular vectors, and every least-squares problem of Xc is
        that of R with QᵀYc."""
        return self._statistics("qr")

    def well_conditioned_gram(self, penalty=0.0):
        """The Gram matrix and moments with the Gram's eigenvalues in
        decreasing order, or None when the normal equations (plus
        ``penalty`` on the diagonal) would lose accuracy to conditioning.
        Wide problems never take the normal equations: their Gram matrix is
        larger than X."""
        if self.n_features > self.n_samples:
            return None
        gram, moments = self.gram()
        eigenvalues = np.clip(np.linalg.eigvalsh(gram)[::-1], 0.0, None)
        penalty = np.atleast_1d(penalty)
        top, bottom = eigenvalues[0] + penalty, eigenvalues[-1] + penalty
        if not np.all(bottom > _WELL_CONDITIONED * top):
            return None
        return gram, moments, eigenvalues

    def shaped(self, coef):
        """coef of shape (n_targets, n_features) as scikit-learn shapes
        ``coef_`` for this y: a vector for a 1-D y."""
        return coef[0] if np.ndim(self.y) == 1 else coef

    def centre_in_place(self, X):
        """What scikit-learn's fit leaves in a writeable X with
        ``copy_X=False``: X centred on its (weighted) means."""
        if self.fit_intercept and X.flags.writeable:
            X -= self.X_offset.astype(X.dtype)


def minimum_norm_solution(R, C, n_samples, dtype):
    """scikit-learn's ``scipy.linalg.lstsq`` answer from the factor: the
    cut-off ``max(n_samples, n_features) · eps`` relative to the largest
    singular value, by the same LAPACK driver.

    Returns
    -------
    coef : ndarray of shape (n_features, n_targets)
    singular : ndarray of shape (min(n_samples, n_features),)
    rank : int
    """
    n_features = R.shape[1]
    cond = max(n_samples, n_features) * np.finfo(dtype).eps
    if R.shape[0] == 0:
        return np.zeros((n_features, C.shape[1])), np.zeros(0), 0
    coef, _, rank, singular = linalg.lstsq(R, C, cond=cond, lapack_driver="gelsd")
    return coef, singular[: min(n_samples, n_features)], int(rank)


def nonnegative_quadratic(gram, moments):
    """argmin ½ wᵀ G w − bᵀ w subject to w ≥ 0, by the active-set method of
    Lawson and Hanson on the Gram matrix (what ``scipy.optimize.nnls`` does
    on X): exact once the set of positive weights is found, with at most
    3 · n_features changes of that set as scipy allows.

    Parameters
    ----------
    gram : ndarray of shape (n_features, n_features)
        Positive semi-definite.
    moments : ndarray of shape (n_features,)

    Returns
    -------
    ndarray of shape (n_features,)
    """
    n = len(moments)
    weights = np.zeros(n)
    passive = np.zeros(n, dtype=bool)
    scale = max(np.max(np.abs(moments), initial=0.0), np.max(np.abs(gram), initial=0.0))
    tolerance = 10 * max(n, 1) * np.finfo(np.float64).eps * scale
    for _ in range(3 * n + 1):
        gradient = moments - gram @ weights
        candidates = ~passive & (gradient > tolerance)
        if not candidates.any():
            break
        passive[np.argmax(np.where(candidates, gradient, -np.inf))] = True
        while True:
            chosen = np.flatnonzero(passive)
            trial = np.zeros(n)
            sub = gram[np.ix_(chosen, chosen)]
            try:
                trial[chosen] = linalg.solve(sub, moments[chosen], assume_a="pos")
            except (linalg.LinAlgError, ValueError):
                trial[chosen] = linalg.lstsq(sub, moments[chosen])[0]
            if np.all(trial[chosen] > 0):
                weights = trial
                break
            # Move towards the trial point until a weight reaches zero,
            # and free it.
            blocked = chosen[trial[chosen] <= 0]
            ratios = weights[blocked] / (weights[blocked] - trial[blocked])
            first = np.argmin(ratios)
            weights = weights + ratios[first] * (trial - weights)
            weights[blocked[first]] = 0.0
            passive &= weights > 0
            weights[~passive] = 0.0
            if not passive.any():
                break
    return weights


def least_squares(X_work, y_work, centred, solver, n_jobs=None):
    """Minimum-norm least-squares weights of a prepared problem (``centred``
    is accepted for compatibility: the problem is solved without intercept),
    with scikit-learn's singular values and rank.

    Returns
    -------
    coef : ndarray of shape (n_features,) or (n_targets, n_features)
    singular : ndarray of shape (min(n_samples, n_features),)
    rank : int
    """
    problem = CentredProblem(X_work, y_work, None, False, n_jobs)
    coef, singular, rank = solve_least_squares(problem, solver, np.float64)
    return coef.reshape(np.shape(y_work)[1:] + (X_work.shape[1],)), singular, rank


def solve_least_squares(problem, solver, dtype):
    """coef of shape (n_targets, n_features), singular values and rank:
    from the normal equations when the Gram matrix is well conditioned (and
    ``solver`` is not "qr"), otherwise from the QR factor."""
    prepared = None if solver == "qr" else problem.well_conditioned_gram()
    cut_off = max(problem.n_samples, problem.n_features) * np.finfo(dtype).eps
    # float32's cut-off on many samples can exceed what the Gram's
    # conditioning allows: the rank then needs the exact singular values.
    if prepared is not None and prepared[2][-1] > cut_off**2 * prepared[2][0]:
        gram, moments, eigenvalues = prepared
        coef = linalg.solve(gram, moments, assume_a="pos")
        return coef.T, np.sqrt(eigenvalues[: min(problem.n_samples, problem.n_features)]), problem.n_features
    R, C = problem.factor()
    coef, singular, rank = minimum_norm_solution(R, C, problem.n_samples, dtype)
    return coef.T, singular, rank


class LinearRegression(LinearPredictionMixin, LinearNativeMixin, _SklearnLinearRegression):
    """scikit-learn's ordinary least squares, fitted natively.

    Minimises ``||y - X w - b||²``. The native fit reads X in place by
    fixed blocks of rows (the same result at every thread count) and gives
    scikit-learn's minimum-norm solution of every target, ``rank_`` and
    ``singular_``: from the normal equations when their conditioning keeps
    the answer exact to about 1e-10, otherwise from a blocked QR
    factorisation of X and LAPACK's SVD-based solve of its triangular factor,
    with scikit-learn's cut-off. ``positive=True`` is solved exactly by an
    active-set method on the Gram matrix. Sparse X (CSR or CSC, never
    densified) gives scikit-learn's LSQR solution: exactly, from the normal
    equations of the implicitly centred X, where its Gram matrix fits a tenth
    of X's memory (or 1024 columns) and is well conditioned, else by LSQR
    with scikit-learn's tolerances; ``rank_`` and ``singular_`` are then
    not set, as in scikit-learn. Negative weights, and ``positive=True`` on
    sparse X, run scikit-learn's own fit, logged on the ``"tarnbok"``
    logger.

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
        Whether the weights are constrained to be non-negative.
    solver : {"svd", "qr", "cholesky"}, default="svd"
        Not a scikit-learn parameter. ``"svd"`` and ``"cholesky"`` use the
        normal equations where that is exact and the QR factor elsewhere;
        ``"qr"`` always takes the QR factor.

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
    _native_parameters: dict = {}
    _native_inputs = frozenset({"multi_output", "sample_weight", "sparse"})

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

    def _native_data_unsupported(self, X, y, sample_weight):
        if sp.issparse(y):
            return "sparse y"
        if self.positive and (validates_to_sparse(X)):
            # scikit-learn's non-negative least squares refuses sparse X.
            return "positive=True with sparse X"
        return super()._native_data_unsupported(X, y, sample_weight)

    def _fit_native(self, X, y, sample_weight):
        if validates_to_sparse(X):
            return self._fit_sparse(X, y, sample_weight)
        X, y = validated_problem(self, X, y, dtype=[np.float64, np.float32], multi_output=True, y_numeric=True)
        sample_weight = validated_weights(sample_weight, X)
        problem = CentredProblem(X, y, sample_weight, self.fit_intercept, self.n_jobs, self)
        if self.positive:
            gram, moments = problem.gram()
            coef = np.array([nonnegative_quadratic(gram, target) for target in moments.T])
            for attribute in ("rank_", "singular_"):
                self.__dict__.pop(attribute, None)
        else:
            coef, singular, rank = solve_least_squares(problem, self.solver, X.dtype)
            self.singular_ = singular.astype(X.dtype)
            self.rank_ = rank
        set_linear_model(self, problem.shaped(coef), problem.X_offset, problem.y_offset, X.dtype)
        if not self.copy_X:
            problem.centre_in_place(X)
        return self

    def _fit_sparse(self, X, y, sample_weight):
        """scikit-learn's sparse least squares (LSQR on the implicitly
        centred X, its tolerances 1e-6) solved exactly where the Gram matrix
        fits the memory budget and is well conditioned, by LSQR itself
        elsewhere; X is never densified or centred."""
        X, y = validate_data(
            self, X, y, accept_sparse=["csr", "csc"], dtype=[np.float64, np.float32], multi_output=True, y_numeric=True
        )
        sample_weight = validated_weights(sample_weight, X)
        problem = SparseProblem(X, y, sample_weight, self.fit_intercept, self.n_jobs)
        coef = None
        if problem.n_features <= problem.n_samples and problem.gram_fits():
            statistics = problem.gram()
            if statistics is not None:
                gram, moments = statistics
                # Columns that are zero once centred (empty or constant) get
                # the zero weight of the minimum-norm solution.
                active = np.diag(gram) > 0
                sub = gram[np.ix_(active, active)]
                eigenvalues = np.linalg.eigvalsh(sub)
                if len(sub) == 0 or eigenvalues[0] > _WELL_CONDITIONED * eigenvalues[-1]:
                    coef = np.zeros((moments.shape[1], problem.n_features))
                    if len(sub):
                        coef[:, active] = linalg.solve(sub, moments[active], assume_a="pos").T
        if coef is None:
            coef, _ = problem.iterative(0.0, "lsqr", 1e-6, None)
        # scikit-learn's sparse fit has neither.
        for attribute in ("rank_", "singular_"):
            self.__dict__.pop(attribute, None)
        set_linear_model(self, problem.shaped(coef), problem.X_offset, problem.y_offset, X.dtype)
        return self
