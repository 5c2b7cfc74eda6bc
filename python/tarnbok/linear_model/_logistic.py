"""Logistic regression: scikit-learn's estimator, with a native fit where the
core's objective is scikit-learn's."""

import warnings

import numpy as np
from sklearn.base import _fit_context
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression as _SklearnLogisticRegression
from sklearn.utils.validation import validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._base import encode_labels, native_threads
from tarnbok.linear_model._base import LinearNativeMixin, mirrored

_LOGISTIC_SOLVERS = {
    "lbfgs": core.LogisticRegressionSolverType.LBFGS,
    "newton-cg": core.LogisticRegressionSolverType.NEWTON,
}


class LogisticRegression(LinearNativeMixin, _SklearnLogisticRegression):
    """scikit-learn's logistic regression, fitted natively for two classes
    without intercept.

    The core penalises its intercept like the weights and treats more than
    two classes one-vs-rest, so its model is scikit-learn's only for a binary
    problem without intercept (``fit_intercept=False``), with an L2 penalty
    or none, which it fits as the problem stacked with its mirror image.
    Every other call runs scikit-learn's own fit, logged on the ``"tarnbok"``
    logger; prediction is scikit-learn's in every case.

    Parameters
    ----------
    penalty : {"l1", "l2", "elasticnet", None}, default="l2"
        Penalty; ``"l2"`` and None are native.
    dual : bool, default=False
        Dual formulation of scikit-learn's ``"liblinear"`` (fallback).
    tol : float, default=1e-4
        Stop when the largest gradient entry of the per-sample objective is
        at most ``tol``; natively, when the norm of the summed gradient is at
        most ``tol · n``.
    C : float, default=1.0
        Inverse regularisation strength, > 0.
    fit_intercept : bool, default=True
        Whether to fit the intercept (``True``: fallback).
    intercept_scaling : float, default=1
        As in scikit-learn's ``"liblinear"`` solver.
    class_weight : dict or "balanced", default=None
        Weights of the classes (fallback unless None).
    random_state : int, RandomState instance or None, default=None
        Used by scikit-learn's ``"sag"``, ``"saga"`` and ``"liblinear"``.
    solver : {"lbfgs", "liblinear", "newton-cg", "newton-cholesky", "sag", \
"saga"}, default="lbfgs"
        ``"lbfgs"`` and ``"newton-cg"`` are native (the core's L-BFGS and
        truncated Newton solvers).
    max_iter : int, default=100
        Upper bound on optimiser iterations.
    multi_class : {"auto", "ovr", "multinomial"}, default="deprecated"
        scikit-learn's deprecated option (fallback when set).
    verbose : int, default=0
        Verbosity of scikit-learn's solvers; the native fit prints nothing.
    warm_start : bool, default=False
        Start from the previous solution (fallback).
    n_jobs : int, default=None
        Bound on the native threads (``None``: every core); scikit-learn's
        meaning on the fallback.
    l1_ratio : float, default=None
        Elastic-net mixing parameter (fallback unless None).

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        Class labels.
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
        Weights.
    intercept_ : ndarray of shape (1,) or (n_classes,)
        Intercepts (zeros when ``fit_intercept=False``).
    n_iter_ : ndarray of shape (1,) or (n_classes,)
        Optimiser iterations.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    fallback_reason_ : str or None
        Why scikit-learn's fit ran, or None after a native fit.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.linear_model import LogisticRegression
    >>> X, y = load_iris(return_X_y=True)
    >>> clf = LogisticRegression(max_iter=500).fit(X, y)
    >>> clf.predict_proba(X[:1]).shape
    (1, 3)
    """

    _native_parameters = {
        "fit_intercept": (False,),
        "penalty": ("l2",),
        "dual": (False,),
        "solver": set(_LOGISTIC_SOLVERS),
        "class_weight": (None,),
        "warm_start": (False,),
        "multi_class": {"deprecated"},
        "l1_ratio": (None,),
    }

    def __init__(
        self,
        penalty="l2",
        *,
        dual=False,
        tol=1e-4,
        C=1.0,
        fit_intercept=True,
        intercept_scaling=1,
        class_weight=None,
        random_state=None,
        solver="lbfgs",
        max_iter=100,
        multi_class="deprecated",
        verbose=0,
        warm_start=False,
        n_jobs=None,
        l1_ratio=None,
    ):
        super().__init__(
            penalty=penalty,
            dual=dual,
            tol=tol,
            C=C,
            fit_intercept=fit_intercept,
            intercept_scaling=intercept_scaling,
            class_weight=class_weight,
            random_state=random_state,
            solver=solver,
            max_iter=max_iter,
            multi_class=multi_class,
            verbose=verbose,
            warm_start=warm_start,
            n_jobs=n_jobs,
            l1_ratio=l1_ratio,
        )

    def _native_data_unsupported(self, X, y, sample_weight):
        try:
            n_classes = len(np.unique(np.asarray(y)))
        except TypeError:
            # Mixed label types: scikit-learn's validation says what is wrong.
            n_classes = 2
        if n_classes > 2:
            return "more than 2 classes"
        return super()._native_data_unsupported(X, y, sample_weight)

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fits the model.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,)
            Class labels.
        sample_weight : array-like of shape (n_samples,), default=None
            Individual weights of the samples (fallback).

        Returns
        -------
        self : LogisticRegression
            The fitted estimator.
        """
        return self._dispatch(
            lambda: self._fit_native(X, y),
            lambda: _SklearnLogisticRegression.fit(self, X, y, sample_weight=sample_weight),
            X,
            y,
            sample_weight,
        )

    def _fit_native(self, X, y):
        if self.penalty is None and self.C != 1.0:
            warnings.warn("Setting penalty=None will ignore the C and l1_ratio parameters")
        dtype = np.float64 if self.solver == "lbfgs" else [np.float64, np.float32]
        X, y = validate_data(self, X, y, dtype=dtype, order="C")
        self.classes_, codes = encode_labels(y)
        if len(self.classes_) < 2:
            raise ValueError(
                "This solver needs samples of at least 2 classes in the data, but the data "
                f"contains only one class: {self.classes_[0]!r}"
            )
        # The stacked problem counts every loss twice, hence twice the
        # penalty; the core's gradient is that of the summed loss.
        strength = 0.0 if self.penalty is None else 2.0 / float(self.C)
        X_fit, targets = mirrored(np.asarray(X, dtype=np.float64), (codes == 1).astype(np.float64), lambda t: 1.0 - t)
        model = core.LogisticRegression(
            _LOGISTIC_SOLVERS[self.solver], strength, float(self.tol) * X_fit.shape[0], int(self.max_iter)
        )
        with native_threads(self.n_jobs):
            model.fit(X_fit, targets)
        iterations = _native.iterations_run(model)
        if iterations >= self.max_iter:
            warnings.warn(
                f"{self.solver} failed to converge after {iterations} iteration(s). "
                "Increase the number of iterations (max_iter) or scale the data.",
                ConvergenceWarning,
            )
        self.coef_ = np.asarray(model.get_weights(), dtype=X.dtype).reshape(1, -1)
        self.intercept_ = np.zeros(1)
        self.n_iter_ = np.array([iterations], dtype=np.int32)
        return self
