"""Linear models over the native core: least squares, ridge, lasso,
elastic net and logistic regression, with scikit-learn's interface."""

from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._base import encode_labels, native_threads, one_vs_rest

_LINEAR_SOLVERS = {
    "svd": core.LinearDecompositionMode.SVD,
    "qr": core.LinearDecompositionMode.QR,
    "cholesky": core.LinearDecompositionMode.LU,
}
_LASSO_SOLVERS = {"fista": core.LassoSolverMode.FISTA, "admm": core.LassoSolverMode.ADMM}
_ENET_SOLVERS = {"fista": core.ElasticNetSolverMode.FISTA, "admm": core.ElasticNetSolverMode.ADMM}
_LOGISTIC_SOLVERS = {
    "lbfgs": core.LogisticRegressionSolverType.LBFGS,
    "newton-cg": core.LogisticRegressionSolverType.NEWTON,
}


def _mirrored(X, y, negate_targets):
    """Stacks the problem with its mirror image (−X, −y, or −X with flipped
    0/1 labels). Every loss the core fits is even under that reflection, so
    the optimal intercept of the stacked problem is exactly 0 and its weights
    are those of the problem without intercept, with every penalty doubled.
    This is how an estimator whose core always fits an intercept honours
    ``fit_intercept=False``."""
    return np.vstack([X, -X]), np.concatenate([y, negate_targets(y)])


def _require(condition, message):
    if not condition:
        raise ValueError(message)


class _LinearRegressorBase(RegressorMixin, BaseEstimator):
    """Validation, prediction and tags shared by the four regressors."""

    def _validated_training_data(self, X, y):
        self._validate_params()
        return validate_data(self, X, y, dtype=np.float64, y_numeric=True)

    def _set_fitted_model(self, core_model, scale=1.0, center=None):
        coef = np.asarray(core_model.get_weights(), dtype=np.float64)
        self.coef_ = coef * scale
        if center is None:
            self.intercept_ = float(core_model.get_bias())
        else:
            X_mean, y_mean = center
            self.intercept_ = float(y_mean - X_mean @ self.coef_)
        return self

    def predict(self, X):
        """Predicts targets with the fitted linear model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,)
            ``X @ coef_ + intercept_``.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        with native_threads(getattr(self, "n_jobs", None)):
            return self._predictor.predict(X)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags


class LinearRegression(_LinearRegressorBase):
    """Ordinary least squares with an intercept.

    Minimises ``||y - X w - b||²``, as scikit-learn's ``LinearRegression``.

    Parameters
    ----------
    fit_intercept : bool, default=True
        Whether to fit the intercept ``b``; with ``False`` the model passes
        through the origin.
    copy_X : bool, default=True
        Accepted for compatibility: X is never modified (the core copies it).
    n_jobs : int, default=None
        Bound on the native threads (``None``: every core, ``-1``: every
        core, ``-2``: all but one).
    positive : bool, default=False
        Only ``False``: the core has no constrained least-squares solver,
        so ``True`` is rejected at ``fit``.
    solver : {"svd", "qr", "cholesky"}, default="svd"
        How the least-squares problem is solved: a singular value
        decomposition giving the minimum-norm solution of rank-deficient
        problems (singular values at or below 1e-12 are dropped), a
        Householder QR factorisation, or the normal equations solved by
        Cholesky (cheapest, full rank only).

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
        Weights.
    intercept_ : float
        Intercept (0.0 when ``fit_intercept=False``).
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.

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
        "fit_intercept": ["boolean"],
        "copy_X": ["boolean"],
        "n_jobs": [None, Integral],
        "positive": ["boolean"],
        "solver": [StrOptions(set(_LINEAR_SOLVERS))],
    }

    def __init__(self, *, fit_intercept=True, copy_X=True, n_jobs=None, positive=False, solver="svd"):
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.n_jobs = n_jobs
        self.positive = positive
        self.solver = solver

    def fit(self, X, y):
        """Fits the least-squares model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,)
            Targets.

        Returns
        -------
        self : LinearRegression
            The fitted estimator.
        """
        X, y = self._validated_training_data(X, y)
        _require(not self.positive, "positive=True is not supported: the core has no constrained least-squares solver.")
        if not self.fit_intercept:
            X, y = _mirrored(X, y, np.negative)
        model = core.LinearRegression(_LINEAR_SOLVERS[self.solver])
        with native_threads(self.n_jobs):
            model.fit(X, y)
        self._predictor = model
        self._set_fitted_model(model)
        if not self.fit_intercept:
            self.intercept_ = 0.0
        return self


class Ridge(_LinearRegressorBase):
    """Least squares with an L2 penalty on the weights, solved in closed form.

    Minimises ``||y - X w - b||² + alpha ||w||²``, scikit-learn's objective
    (the intercept is not penalised). The core solves the regularised normal
    equations by Cholesky, so scikit-learn's iterative solvers and their
    ``max_iter``, ``tol`` and ``random_state`` are not offered.

    Parameters
    ----------
    alpha : float, default=1.0
        Regularisation strength, at least 0 (0 gives least squares, solved
        by singular value decomposition).
    fit_intercept : bool, default=True
        Whether to fit the intercept.
    copy_X : bool, default=True
        Accepted for compatibility: X is never modified.
    solver : {"auto", "cholesky"}, default="auto"
        Both mean the core's Cholesky solve of the normal equations.
    positive : bool, default=False
        Only ``False``; ``True`` is rejected at ``fit``.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
        Weights.
    intercept_ : float
        Intercept (0.0 when ``fit_intercept=False``).
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from tarnbok.linear_model import Ridge
    >>> X, y = load_diabetes(return_X_y=True)
    >>> Ridge(alpha=0.1).fit(X, y).coef_.shape
    (10,)
    """

    _parameter_constraints = {
        "alpha": [Interval(Real, 0, None, closed="left")],
        "fit_intercept": ["boolean"],
        "copy_X": ["boolean"],
        "solver": [StrOptions({"auto", "cholesky"})],
        "positive": ["boolean"],
    }

    def __init__(self, alpha=1.0, *, fit_intercept=True, copy_X=True, solver="auto", positive=False):
        self.alpha = alpha
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.solver = solver
        self.positive = positive

    def fit(self, X, y):
        """Fits the ridge model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,)
            Targets.

        Returns
        -------
        self : Ridge
            The fitted estimator.
        """
        X, y = self._validated_training_data(X, y)
        _require(not self.positive, "positive=True is not supported: the core's ridge solver is unconstrained.")
        alpha = float(self.alpha)
        if not self.fit_intercept:
            # The stacked problem counts every residual twice.
            X, y = _mirrored(X, y, np.negative)
            alpha *= 2.0
        if alpha > 0.0:
            model = core.RidgeRegression(alpha, False)
        else:
            model = core.LinearRegression(core.LinearDecompositionMode.SVD)
        model.fit(X, y)
        self._predictor = model
        self._set_fitted_model(model)
        if not self.fit_intercept:
            self.intercept_ = 0.0
        return self


class _ProximalRegressorBase(_LinearRegressorBase):
    """Lasso and elastic net: scikit-learn's per-sample objective scaled to
    the core's summed one, on centred and rescaled data.

    Centring X and y (as scikit-learn does) makes the optimal intercept of the
    centred problem exactly 0, so the core's L2 term on its intercept has no
    effect and the weights are scikit-learn's. A global rescaling of the
    centred features to unit mean square keeps the largest eigenvalue of the
    Gram matrix, which sets the fixed FISTA step, at the data's own scale
    rather than at that of the intercept column."""

    def _fit_proximal(self, X, y, l1_ratio):
        X, y = self._validated_training_data(X, y)
        if self.fit_intercept:
            X_mean = X.mean(axis=0)
            y_mean = float(y.mean())
            X_work, y_work = X - X_mean, y - y_mean
        else:
            X_mean, y_mean = np.zeros(X.shape[1]), 0.0
            X_work, y_work = _mirrored(X, y, np.negative)
        n_rows = X_work.shape[0]
        squares = float(np.einsum("ij,ij->", X_work, X_work))
        scale = np.sqrt(X_work.size / squares) if squares > 0.0 else 1.0
        X_work *= scale
        # w = scale · w_s: the L1 weight grows by scale, the L2 one by scale².
        l1 = float(self.alpha) * l1_ratio * n_rows * scale
        l2 = float(self.alpha) * (1.0 - l1_ratio) * n_rows * scale**2
        # scikit-learn stops on a duality gap below tol · ||y||². The core
        # stops on the size of a step of the rescaled weights (and, for ADMM,
        # of its residuals); these bounds, in units of ||y|| over the Gram
        # trace, reach scikit-learn's accuracy at the same tol on its data
        # sets. FISTA's steps shrink much faster than its distance to the
        # optimum, hence the smaller bound.
        gram_trace = X_work.size + l2
        target_norm = float(np.linalg.norm(y_work))
        if self.solver == "fista":
            core_tol = float(self.tol) * target_norm / gram_trace
        else:
            core_tol = target_norm * np.sqrt(2.0 * float(self.tol) / gram_trace)
        core_tol = max(core_tol, np.finfo(np.float64).tiny)
        model = self._core_model(l1, l2, core_tol, float(self.admm_rho) * n_rows)
        model.fit(X_work, y_work)
        self._predictor = model
        self._center, self._scale = (X_mean, y_mean), scale
        self.coef_ = np.asarray(model.get_weights(), dtype=np.float64) * scale
        self.intercept_ = float(y_mean - X_mean @ self.coef_) if self.fit_intercept else 0.0
        self.n_iter_ = _native.iterations_run(model)
        return self

    def predict(self, X):
        """Predicts targets with the fitted linear model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,)
            ``X @ coef_ + intercept_``.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        X_mean, y_mean = self._center
        return self._predictor.predict((X - X_mean) * self._scale) + y_mean


class Lasso(_ProximalRegressorBase):
    """Least squares with an L1 penalty on the weights.

    Minimises ``(1 / (2 n)) ||y - X w - b||² + alpha ||w||₁``, scikit-learn's
    objective, by the core's accelerated proximal gradient (FISTA) or ADMM
    solver instead of coordinate descent; the core's λ is ``alpha · n``.

    Parameters
    ----------
    alpha : float, default=1.0
        Weight of the L1 penalty, at least 0.
    fit_intercept : bool, default=True
        Whether to fit the (unpenalised) intercept.
    copy_X : bool, default=True
        Accepted for compatibility: X is never modified.
    max_iter : int, default=1000
        Upper bound on solver iterations.
    tol : float, default=1e-4
        Tolerance with scikit-learn's meaning, a bound on the suboptimality
        relative to ``||y||²``; the core's step-size criterion is derived
        from it.
    solver : {"admm", "fista"}, default="admm"
        The core's solver: ADMM with one cached Cholesky factor (the fast
        one at usual tolerances), or accelerated proximal gradient.
    admm_rho : float, default=1.0
        ADMM penalty parameter per sample: the core's ρ is ``admm_rho · n``,
        on features rescaled to unit mean square. Unused by FISTA.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
        Weights.
    intercept_ : float
        Intercept.
    n_iter_ : int
        Solver iterations run.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from tarnbok.linear_model import Lasso
    >>> X, y = load_diabetes(return_X_y=True)
    >>> int((Lasso(alpha=1.0).fit(X, y).coef_ != 0).sum())
    3
    """

    _parameter_constraints = {
        "alpha": [Interval(Real, 0, None, closed="left")],
        "fit_intercept": ["boolean"],
        "copy_X": ["boolean"],
        "max_iter": [Interval(Integral, 1, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="neither")],
        "solver": [StrOptions(set(_LASSO_SOLVERS))],
        "admm_rho": [Interval(Real, 0, None, closed="neither")],
    }

    def __init__(
        self, alpha=1.0, *, fit_intercept=True, copy_X=True, max_iter=1000, tol=1e-4, solver="admm", admm_rho=1.0
    ):
        self.alpha = alpha
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.max_iter = max_iter
        self.tol = tol
        self.solver = solver
        self.admm_rho = admm_rho

    def _core_model(self, l1, l2, tol, rho):
        return core.LassoRegression(l1, int(self.max_iter), tol, _LASSO_SOLVERS[self.solver], rho, False)

    def fit(self, X, y):
        """Fits the lasso model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,)
            Targets.

        Returns
        -------
        self : Lasso
            The fitted estimator.
        """
        return self._fit_proximal(X, y, 1.0)


class ElasticNet(_ProximalRegressorBase):
    """Least squares with combined L1 and L2 penalties on the weights.

    Minimises ``(1 / (2 n)) ||y - X w - b||² + alpha · l1_ratio ||w||₁
    + ½ alpha (1 - l1_ratio) ||w||²``, scikit-learn's objective, by the
    core's FISTA or ADMM solver; the core's λ1 and λ2 are ``alpha · l1_ratio
    · n`` and ``alpha · (1 - l1_ratio) · n``. The core also applies its L2
    term to the intercept; on the centred data it is given, that term has no
    effect, so the model is scikit-learn's.

    Parameters
    ----------
    alpha : float, default=1.0
        Overall penalty weight, at least 0.
    l1_ratio : float, default=0.5
        Share of the L1 penalty, in [0, 1].
    fit_intercept : bool, default=True
        Whether to fit the intercept.
    copy_X : bool, default=True
        Accepted for compatibility: X is never modified.
    max_iter : int, default=1000
        Upper bound on solver iterations.
    tol : float, default=1e-4
        Tolerance with scikit-learn's meaning (see :class:`Lasso`).
    solver : {"admm", "fista"}, default="admm"
        The core's solver: ADMM with one cached Cholesky factor (the fast
        one at usual tolerances), or accelerated proximal gradient.
    admm_rho : float, default=1.0
        ADMM penalty parameter per sample; unused by FISTA.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
        Weights.
    intercept_ : float
        Intercept.
    n_iter_ : int
        Solver iterations run.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from tarnbok.linear_model import ElasticNet
    >>> X, y = load_diabetes(return_X_y=True)
    >>> ElasticNet(alpha=0.01, l1_ratio=0.7).fit(X, y).coef_.shape
    (10,)
    """

    _parameter_constraints = {
        **Lasso._parameter_constraints,
        "l1_ratio": [Interval(Real, 0, 1, closed="both")],
    }

    def __init__(
        self,
        alpha=1.0,
        *,
        l1_ratio=0.5,
        fit_intercept=True,
        copy_X=True,
        max_iter=1000,
        tol=1e-4,
        solver="admm",
        admm_rho=1.0,
    ):
        self.alpha = alpha
        self.l1_ratio = l1_ratio
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.max_iter = max_iter
        self.tol = tol
        self.solver = solver
        self.admm_rho = admm_rho

    def _core_model(self, l1, l2, tol, rho):
        return core.ElasticnetRegression(l1, l2, int(self.max_iter), tol, _ENET_SOLVERS[self.solver], rho, False)

    def fit(self, X, y):
        """Fits the elastic-net model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,)
            Targets.

        Returns
        -------
        self : ElasticNet
            The fitted estimator.
        """
        return self._fit_proximal(X, y, float(self.l1_ratio))


class LogisticRegression(ClassifierMixin, BaseEstimator):
    """L2-regularised logistic regression; more than two classes by
    one-vs-rest.

    Minimises ``C · Σ log-loss + ½ (||w||² + b²)`` for each binary problem:
    unlike scikit-learn's ``"lbfgs"`` solver, the core penalises the
    intercept ``b`` like the weights, as scikit-learn's ``"liblinear"``
    solver does with ``intercept_scaling=1``. The core's λ is ``1 / C``.
    With more than two classes, one binary model per class is fitted against
    all others (scikit-learn's ``multi_class="ovr"``), in parallel threads.

    Parameters
    ----------
    penalty : {"l2", None}, default="l2"
        ``None`` fits without regularisation (``C`` is then not used).
    tol : float, default=1e-4
        Stop when the largest gradient entry of the per-sample objective
        (scikit-learn's ``"lbfgs"`` criterion) is at most ``tol``; the core's
        bound on the summed gradient's norm is ``tol · n``.
    C : float, default=1.0
        Inverse regularisation strength, > 0.
    fit_intercept : bool, default=True
        Whether to fit the intercept.
    intercept_scaling : float, default=1.0
        As in scikit-learn's ``"liblinear"`` solver: the intercept is the
        weight of a constant feature of this value, so its penalty weakens
        as ``intercept_scaling`` grows.
    solver : {"lbfgs", "newton-cg"}, default="lbfgs"
        The core's L-BFGS or truncated Newton (conjugate-gradient) solver.
    max_iter : int, default=100
        Upper bound on optimiser iterations per binary problem.
    n_jobs : int, default=None
        Bound on the threads fitting the binary problems of a multi-class
        model and on the native threads (``None``: every core, ``-1``:
        every core).

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        Class labels.
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
        Weights; one row for two classes (of ``classes_[1]``).
    intercept_ : ndarray of shape (1,) or (n_classes,)
        Intercepts.
    n_iter_ : ndarray of shape (n_models,)
        Optimiser iterations of every binary model (one for two classes).
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.linear_model import LogisticRegression
    >>> X, y = load_iris(return_X_y=True)
    >>> clf = LogisticRegression(max_iter=500).fit(X, y)
    >>> clf.predict_proba(X[:1]).shape
    (1, 3)
    """

    _parameter_constraints = {
        "penalty": [StrOptions({"l2"}), None],
        "tol": [Interval(Real, 0, None, closed="neither")],
        "C": [Interval(Real, 0, None, closed="neither")],
        "fit_intercept": ["boolean"],
        "intercept_scaling": [Interval(Real, 0, None, closed="neither")],
        "solver": [StrOptions(set(_LOGISTIC_SOLVERS))],
        "max_iter": [Interval(Integral, 0, None, closed="left")],
        "n_jobs": [None, Integral],
    }

    def __init__(
        self,
        penalty="l2",
        *,
        tol=1e-4,
        C=1.0,
        fit_intercept=True,
        intercept_scaling=1.0,
        solver="lbfgs",
        max_iter=100,
        n_jobs=None,
    ):
        self.penalty = penalty
        self.tol = tol
        self.C = C
        self.fit_intercept = fit_intercept
        self.intercept_scaling = intercept_scaling
        self.solver = solver
        self.max_iter = max_iter
        self.n_jobs = n_jobs

    def fit(self, X, y):
        """Fits one binary model, or one per class.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,)
            Class labels (any labels scikit-learn accepts).

        Returns
        -------
        self : LogisticRegression
            The fitted estimator.
        """
        self._validate_params()
        X, y = validate_data(self, X, y, dtype=np.float64)
        self.classes_, codes = encode_labels(y)
        _require(
            len(self.classes_) >= 2,
            "This solver needs samples of at least 2 classes in the data, but the data "
            f"contains only one class: {self.classes_[0]!r}",
        )
        inverse_strength = 0.0 if self.penalty is None else 1.0 / float(self.C)
        scaling = float(self.intercept_scaling) if self.fit_intercept else 1.0
        if self.fit_intercept:
            # A constant feature of value s with weight b / s: dividing the
            # features by s and λ by s² gives weights s·w and intercept b.
            X_work = X / scaling if scaling != 1.0 else X
            strength = inverse_strength / scaling**2
        else:
            X_work, strength = X, 2.0 * inverse_strength
        solver = _LOGISTIC_SOLVERS[self.solver]
        max_iter = int(self.max_iter)

        def fit_binary(targets):
            if not self.fit_intercept:
                X_fit, targets = _mirrored(X_work, targets, lambda t: 1.0 - t)
            else:
                X_fit = X_work
            # The core's gradient is that of the summed loss.
            core_tol = float(self.tol) * X_fit.shape[0]
            model = core.LogisticRegression(solver, strength, core_tol, max_iter)
            model.fit(X_fit, targets)
            return model

        self._models = one_vs_rest(fit_binary, codes, len(self.classes_), self.n_jobs)
        self._input_scale = scaling
        self.coef_ = np.array([m.get_weights() for m in self._models], dtype=np.float64) / scaling
        self.intercept_ = np.array([m.get_bias() for m in self._models], dtype=np.float64)
        if not self.fit_intercept:
            self.intercept_[:] = 0.0
        self.n_iter_ = np.array([_native.iterations_run(m) for m in self._models], dtype=np.int32)
        return self

    def _validated_input(self, X):
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        return X / self._input_scale if self._input_scale != 1.0 else X

    def _positive_probabilities(self, X):
        with native_threads(self.n_jobs):
            return np.column_stack([m.predict_proba(X)[:, 1] for m in self._models])

    def predict_proba(self, X):
        """Class probabilities; with more than two classes, the binary
        probabilities of every class normalised to sum to 1 (as scikit-learn's
        one-vs-rest).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
            Probabilities in the order of ``classes_``.
        """
        X = self._validated_input(X)
        if len(self._models) == 1:
            with native_threads(self.n_jobs):
                return self._models[0].predict_proba(X)
        probabilities = self._positive_probabilities(X)
        return probabilities / probabilities.sum(axis=1, keepdims=True)

    def predict_log_proba(self, X):
        """Logarithm of :meth:`predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        return np.log(self.predict_proba(X))

    def decision_function(self, X):
        """Signed distances to the separating hyperplanes,
        ``X @ coef_.T + intercept_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,) or (n_samples, n_classes)
            One column per class, or one value (for ``classes_[1]``) with two
            classes.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        scores = X @ self.coef_.T + self.intercept_
        return scores.ravel() if scores.shape[1] == 1 else scores

    def predict(self, X):
        """Predicts class labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,)
            Labels from ``classes_``.
        """
        X = self._validated_input(X)
        if len(self._models) == 1:
            with native_threads(self.n_jobs):
                codes = self._models[0].predict(X).astype(np.intp)
        else:
            codes = np.argmax(self._positive_probabilities(X), axis=1)
        return self.classes_[codes]
