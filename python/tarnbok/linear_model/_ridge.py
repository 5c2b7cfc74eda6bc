"""Ridge regression: scikit-learn's closed-form ("cholesky") fit, native."""

import numpy as np
from sklearn.base import _fit_context
from sklearn.linear_model import Ridge as _SklearnRidge
from sklearn.utils.validation import validate_data

import c_tarnbok_core as core
from tarnbok.linear_model._base import (
    LinearNativeMixin,
    centered,
    least_squares,
    mirrored,
    set_linear_model,
    validated_weights,
)


class Ridge(LinearNativeMixin, _SklearnRidge):
    """scikit-learn's ridge regression, with a native closed-form fit.

    Minimises ``||y - X w - b||² + alpha ||w||²`` (the intercept is not
    penalised). The native fit solves the regularised normal equations by
    Cholesky, target by target: scikit-learn's closed form (its
    ``"cholesky"`` solver, what ``"auto"`` picks for dense X, and its
    ``"svd"`` solver computed another way); ``alpha=0`` gives the
    minimum-norm least squares solution, as scikit-learn's fallback for a
    singular system does. The iterative solvers, sparse X, negative sample
    weights, an array ``alpha`` and ``positive=True`` run scikit-learn's own
    fit, logged on the ``"tarnbok"`` logger.

    Parameters
    ----------
    alpha : float or ndarray of shape (n_targets,), default=1.0
        Regularisation strength, at least 0.
    fit_intercept : bool, default=True
        Whether to fit the intercept.
    copy_X : bool, default=True
        ``False`` lets the fit centre a float64 X in place, as
        scikit-learn's does.
    max_iter : int, default=None
        Iterations of scikit-learn's iterative solvers; unused natively.
    tol : float, default=1e-4
        Precision of scikit-learn's iterative solvers; unused natively.
    solver : {"auto", "svd", "cholesky", "lsqr", "sparse_cg", "sag", \
"saga", "lbfgs"}, default="auto"
        ``"auto"``, ``"cholesky"`` and ``"svd"`` are native on dense X.
    positive : bool, default=False
        Whether the weights are constrained to be non-negative (fallback).
    random_state : int, RandomState instance or None, default=None
        Used by scikit-learn's ``"sag"`` and ``"saga"`` solvers only.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Weights.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept (0.0 when ``fit_intercept=False``).
    n_iter_ : None or ndarray of shape (n_targets,)
        None for the closed-form fit.
    solver_ : str
        The solver used (``"cholesky"``, or ``"svd"`` when asked for).
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    fallback_reason_ : str or None
        Why scikit-learn's fit ran, or None after a native fit.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from tarnbok.linear_model import Ridge
    >>> X, y = load_diabetes(return_X_y=True)
    >>> Ridge(alpha=0.1).fit(X, y).coef_.shape
    (10,)
    """

    # scikit-learn's "svd" is the same closed form, computed another way.
    _native_parameters = {"solver": {"auto", "cholesky", "svd"}, "positive": (False,)}
    _native_inputs = frozenset({"multi_output", "sample_weight"})

    def __init__(
        self,
        alpha=1.0,
        *,
        fit_intercept=True,
        copy_X=True,
        max_iter=None,
        tol=1e-4,
        solver="auto",
        positive=False,
        random_state=None,
    ):
        super().__init__(
            alpha=alpha,
            fit_intercept=fit_intercept,
            copy_X=copy_X,
            max_iter=max_iter,
            tol=tol,
            solver=solver,
            positive=positive,
            random_state=random_state,
        )

    def _native_data_unsupported(self, X, y, sample_weight):
        if np.ndim(self.alpha) > 0:
            return "array alpha"
        return super()._native_data_unsupported(X, y, sample_weight)

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fits the ridge model.

        Parameters
        ----------
        X : {ndarray, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : ndarray of shape (n_samples,) or (n_samples, n_targets)
            Targets.
        sample_weight : float or ndarray of shape (n_samples,), default=None
            Individual weights of the samples.

        Returns
        -------
        self : Ridge
            The fitted estimator.
        """
        return self._dispatch(
            lambda: self._fit_native(X, y, sample_weight),
            lambda: _SklearnRidge.fit(self, X, y, sample_weight=sample_weight),
            X,
            y,
            sample_weight,
        )

    def _fit_native(self, X, y, sample_weight):
        X, y = validate_data(self, X, y, dtype=[np.float64, np.float32], multi_output=True, y_numeric=True)
        sample_weight = validated_weights(sample_weight, X)
        alpha = float(self.alpha)
        X_work, y_work, X_offset, y_offset = centered(X, y, self.fit_intercept, self.copy_X, sample_weight)
        plainly_centred = self.fit_intercept and sample_weight is None
        targets = y_work.reshape(len(y_work), -1).T
        if alpha == 0.0:
            coef = [least_squares(X_work, target, plainly_centred, "svd")[0] for target in targets]
        else:
            if not plainly_centred:
                # The stacked problem counts every residual twice.
                X_work, _ = mirrored(X_work, y_work, np.negative)
                targets = np.hstack([targets, -targets])
                alpha *= 2.0
            coef = [self._solve_target(X_work, target, alpha) for target in targets]
        # scikit-learn keeps a column y's intercept a 1-vector but not its weights.
        coef = np.asarray(coef) if len(coef) > 1 else coef[0]
        set_linear_model(self, coef, X_offset, y_offset, X.dtype)
        self.n_iter_ = None
        self.solver_ = "svd" if self.solver == "svd" else "cholesky"
        return self

    @staticmethod
    def _solve_target(X_work, target, alpha):
        model = core.RidgeRegression(alpha, False)
        model.fit(X_work, target)
        return np.asarray(model.get_weights(), dtype=np.float64)
