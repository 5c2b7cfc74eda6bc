"""Lasso and elastic net: scikit-learn's objective solved by the core's ADMM
or FISTA solver, stopped on scikit-learn's duality gap."""

import warnings
from numbers import Real

import numpy as np
from sklearn.base import _fit_context
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ElasticNet as _SklearnElasticNet
from sklearn.linear_model import Lasso as _SklearnLasso
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok.linear_model._base import LinearNativeMixin, centered, mirrored, set_linear_model, validated_weights

_LASSO_SOLVERS = {"fista": core.LassoSolverMode.FISTA, "admm": core.LassoSolverMode.ADMM}
_ENET_SOLVERS = {"fista": core.ElasticNetSolverMode.FISTA, "admm": core.ElasticNetSolverMode.ADMM}

# Each further attempt asks the core for this much more precision in its
# stopping rule, which bounds a step rather than the suboptimality.
_TIGHTENING = 1e-3


def duality_gap(X, y, coef, l1, l2):
    """scikit-learn's duality gap of the elastic-net problem
    ``½ ||y - X w||² + l1 ||w||₁ + ½ l2 ||w||²`` at ``coef``, on the centred
    data (the dual point is the residual, rescaled into the dual domain)."""
    residual = y - X @ coef
    correlation = X.T @ residual - l2 * coef
    dual_norm = np.max(np.abs(correlation)) if correlation.size else 0.0
    residual_norm2 = residual @ residual
    if dual_norm > l1:
        const = l1 / dual_norm
        gap = 0.5 * residual_norm2 * (1.0 + const**2)
    else:
        const = 1.0
        gap = residual_norm2
    return float(
        gap + l1 * np.abs(coef).sum() - const * (residual @ y) + 0.5 * l2 * (1.0 + const**2) * (coef @ coef)
    )


def polished(X, y, coef, l1, l2, rounds=10):
    """The exact optimum on the support and signs the solver found, when it
    is one: the optimality conditions of the weights that are not zero form
    the linear system ``(X_Aᵀ X_A + l2 I) w_A = X_Aᵀ y − l1 · sign(w_A)``.
    The core's iterations stop short of the optimum by the size of a step,
    coordinate descent's by much less on small problems; these active-set
    steps close the difference. A weight whose sign the solve flips leaves
    the support; a zero weight whose correlation with the residual exceeds
    ``l1`` enters it. Returns None when no support settles."""
    signs = np.sign(coef)
    for _ in range(rounds):
        support = np.flatnonzero(signs)
        result = np.zeros_like(coef)
        if support.size:
            columns = X[:, support]
            system = columns.T @ columns + l2 * np.eye(support.size)
            try:
                solution = np.linalg.solve(system, columns.T @ y - l1 * signs[support])
            except np.linalg.LinAlgError:
                return None
            flipped = np.sign(solution) != signs[support]
            if flipped.any():
                signs[support[flipped]] = 0.0
                continue
            result[support] = solution
        correlation = X.T @ (y - X @ result)
        violating = (signs == 0.0) & (np.abs(correlation) > l1 * (1.0 + 1e-12))
        if not violating.any():
            return result
        signs[violating] = np.sign(correlation[violating])
    return None


class _CoordinateDescentNative(LinearNativeMixin):
    """The native fit shared by Lasso and ElasticNet.

    On centred data the optimal intercept of the centred problem is 0, so the
    core's L2 term on its own intercept has no effect and the weights are
    scikit-learn's. A global rescaling of the features to unit mean square
    keeps the largest eigenvalue of the Gram matrix, which sets the solvers'
    steps, at the data's own scale. The core stops on the size of a step;
    scikit-learn on a duality gap below ``tol · ||y||²``, which is checked
    here at the core's solution, asking the core for more precision until it
    holds or ``max_iter`` iterations are spent."""

    _native_parameters = {
        "alpha": lambda alpha: isinstance(alpha, Real) and float(alpha) > 0,
        # True only asks scikit-learn to form the Gram matrix itself; a given
        # Gram matrix is the caller's, which scikit-learn validates.
        "precompute": (False, True),
        "warm_start": (False,),
        "positive": (False,),
        "selection": {"cyclic"},
    }
    _native_inputs = frozenset({"multi_output", "sample_weight"})

    def _native_data_unsupported(self, X, y, sample_weight):
        # Without its checks scikit-learn works on the caller's X in place
        # (copy_X=False), which its users may rely on.
        if not self._check_input:
            return "check_input=False"
        return super()._native_data_unsupported(X, y, sample_weight)

    def _dispatch_fit(self, X, y, sample_weight, check_input, sklearn_fit):
        self._check_input = check_input
        return self._dispatch(
            lambda: self._fit_native(X, y, sample_weight),
            lambda: sklearn_fit(self, X, y, sample_weight=sample_weight, check_input=check_input),
            X,
            y,
            sample_weight,
        )

    def _fit_native(self, X, y, sample_weight):
        X, y = validate_data(self, X, y, dtype=[np.float64, np.float32], multi_output=True, y_numeric=True)
        n_samples = X.shape[0]
        if isinstance(sample_weight, Real):
            sample_weight = None
        sample_weight = validated_weights(sample_weight, X)
        if sample_weight is not None:
            # The objective is invariant under a rescaling of the weights;
            # summing to n_samples makes alpha mean what it means unweighted.
            sample_weight = sample_weight * (n_samples / np.sum(sample_weight))
        l1_ratio = float(self.l1_ratio)
        X_work, y_work, X_offset, y_offset = centered(X, y, self.fit_intercept, self.copy_X, sample_weight)
        l1 = float(self.alpha) * l1_ratio * n_samples
        l2 = float(self.alpha) * (1.0 - l1_ratio) * n_samples

        plainly_centred = self.fit_intercept and sample_weight is None
        X_fit = X_work if plainly_centred else mirrored(X_work, y_work, np.negative)[0]
        squares = float(np.einsum("ij,ij->", X_fit, X_fit))
        if not np.isfinite(squares):
            # Past the float64 range every solver's steps overflow.
            raise ValueError(
                "Coordinate descent iterations resulted in non-finite parameter values. "
                "The input data may contain large values and need to be preprocessed."
            )
        scale = np.sqrt(X_fit.size / squares) if squares > 0.0 else 1.0
        problem = (X_work, X_fit * scale, scale, l1, l2)
        # Each target is its own problem, as scikit-learn fits them.
        fits = [self._fit_target(problem, target) for target in y_work.reshape(n_samples, -1).T]
        coef, gaps, iterations = (list(column) for column in zip(*fits))
        gaps = np.asarray(gaps) / n_samples
        if len(fits) == 1:
            set_linear_model(self, coef[0], X_offset, y_offset, X.dtype)
            self.n_iter_, self.dual_gap_ = iterations[0], X.dtype.type(gaps[0])
        else:
            set_linear_model(self, np.asarray(coef), X_offset, y_offset, X.dtype)
            self.n_iter_, self.dual_gap_ = iterations, gaps.astype(X.dtype)
        return self

    def _fit_target(self, problem, y_work):
        """Weights, duality gap and iterations of one target."""
        X_work, X_fit, scale, l1, l2 = problem
        n_samples = X_work.shape[0]
        tolerance = float(self.tol) * float(y_work @ y_work)
        y_fit = y_work if X_fit.shape[0] == n_samples else np.concatenate([y_work, -y_work])
        # The stacked problem counts every residual twice; w = scale · w_s
        # multiplies the L1 weight by scale and the L2 one by scale².
        copies = X_fit.shape[0] / n_samples
        core_l1, core_l2 = copies * l1 * scale, copies * l2 * scale**2
        # First guess at the core's step bound, in units of ||y|| over the
        # Gram trace, that reaches scikit-learn's gap on its data sets.
        gram_trace = X_fit.size + core_l2
        target_norm = float(np.linalg.norm(y_fit))
        if self.solver == "fista":
            core_tol = float(self.tol) * target_norm / gram_trace
        else:
            core_tol = target_norm * np.sqrt(2.0 * float(self.tol) / gram_trace)
        core_rho = float(self.admm_rho) * X_fit.shape[0]

        iterations = 0
        while True:
            budget = int(self.max_iter) - iterations
            model = self._core_model(core_l1, core_l2, max(core_tol, np.finfo(np.float64).tiny), core_rho, budget)
            model.fit(X_fit, y_fit)
            iterations += _native.iterations_run(model)
            coef = np.asarray(model.get_weights(), dtype=np.float64) * scale
            gap = duality_gap(X_work, y_work, coef, l1, l2)
            candidate = polished(X_work, y_work, coef, l1, l2)
            if candidate is not None:
                candidate_gap = duality_gap(X_work, y_work, candidate, l1, l2)
                if candidate_gap <= gap:
                    coef, gap = candidate, candidate_gap
            # Strictly below, as scikit-learn: a zero tolerance (constant y)
            # is never met.
            if gap < tolerance or iterations >= self.max_iter or core_tol <= np.finfo(np.float64).tiny:
                break
            core_tol *= _TIGHTENING

        if not gap < tolerance:
            warnings.warn(
                "Objective did not converge. You might want to increase the number of "
                "iterations, check the scale of the features or consider increasing "
                f"regularisation. Duality gap: {gap:.3e}, tolerance: {tolerance:.3e}",
                ConvergenceWarning,
            )
        return coef, gap, iterations


class ElasticNet(_CoordinateDescentNative, _SklearnElasticNet):
    """scikit-learn's elastic net, with a native ADMM or FISTA fit.

    Minimises ``(1 / (2 n)) ||y - X w - b||² + alpha · l1_ratio ||w||₁
    + ½ alpha (1 - l1_ratio) ||w||²`` by the core's solver instead of
    coordinate descent, to scikit-learn's duality-gap criterion, so
    ``n_iter_`` counts the core's iterations, and the result is finished by
    exact active-set steps. Sparse X, negative sample weights, ``alpha=0``,
    a precomputed Gram matrix, ``warm_start``, ``positive=True``,
    ``selection="random"`` and ``check_input=False`` run scikit-learn's own
    fit, logged on the ``"tarnbok"`` logger.

    Parameters
    ----------
    alpha : float, default=1.0
        Overall penalty weight, at least 0.
    l1_ratio : float, default=0.5
        Share of the L1 penalty, in [0, 1].
    fit_intercept : bool, default=True
        Whether to fit the intercept.
    precompute : bool or array-like of shape (n_features, n_features), \
default=False
        Gram matrix use of scikit-learn's solver; a given matrix runs
        scikit-learn's fit.
    max_iter : int, default=1000
        Upper bound on solver iterations.
    copy_X : bool, default=True
        ``False`` lets the fit centre a float64 X in place, as
        scikit-learn's does.
    tol : float, default=1e-4
        The fit stops once the duality gap is below ``tol · ||y||²``
        (centred y), as scikit-learn's.
    warm_start : bool, default=False
        Start from the previous solution (fallback).
    positive : bool, default=False
        Constrain the weights to be non-negative (fallback).
    random_state : int, RandomState instance or None, default=None
        Used by ``selection="random"`` only.
    selection : {"cyclic", "random"}, default="cyclic"
        Coordinate order of scikit-learn's solver (``"random"``: fallback).
    solver : {"admm", "fista"}, default="admm"
        The core's solver: ADMM with one cached Cholesky factor, or
        accelerated proximal gradient. Not a scikit-learn parameter.
    admm_rho : float, default=1.0
        ADMM penalty parameter per sample: the core's ρ is ``admm_rho · n``,
        on features rescaled to unit mean square. Unused by FISTA. Not a
        scikit-learn parameter.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Weights.
    sparse_coef_ : sparse matrix of shape (n_features,) or (n_targets, n_features)
        ``coef_`` as a sparse matrix.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept.
    n_iter_ : int or list of int
        Solver iterations run.
    dual_gap_ : float or ndarray of shape (n_targets,)
        Duality gap at the solution, in the units of the objective above.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    fallback_reason_ : str or None
        Why scikit-learn's fit ran, or None after a native fit.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from tarnbok.linear_model import ElasticNet
    >>> X, y = load_diabetes(return_X_y=True)
    >>> ElasticNet(alpha=0.01, l1_ratio=0.7).fit(X, y).coef_.shape
    (10,)
    """

    _parameter_constraints = {
        **_SklearnElasticNet._parameter_constraints,
        "solver": [StrOptions(set(_ENET_SOLVERS))],
        "admm_rho": [Interval(Real, 0, None, closed="neither")],
    }

    def __init__(
        self,
        alpha=1.0,
        *,
        l1_ratio=0.5,
        fit_intercept=True,
        precompute=False,
        max_iter=1000,
        copy_X=True,
        tol=1e-4,
        warm_start=False,
        positive=False,
        random_state=None,
        selection="cyclic",
        solver="admm",
        admm_rho=1.0,
    ):
        super().__init__(
            alpha=alpha,
            l1_ratio=l1_ratio,
            fit_intercept=fit_intercept,
            precompute=precompute,
            max_iter=max_iter,
            copy_X=copy_X,
            tol=tol,
            warm_start=warm_start,
            positive=positive,
            random_state=random_state,
            selection=selection,
        )
        self.solver = solver
        self.admm_rho = admm_rho

    def _core_model(self, l1, l2, tol, rho, max_iter):
        return core.ElasticnetRegression(l1, l2, max_iter, tol, _ENET_SOLVERS[self.solver], rho, False)

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None, check_input=True):
        """Fits the elastic-net model.

        Parameters
        ----------
        X : {ndarray, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : ndarray of shape (n_samples,) or (n_samples, n_targets)
            Targets.
        sample_weight : float or array-like of shape (n_samples,), default=None
            Individual weights of the samples (a number weighs all alike).
        check_input : bool, default=True
            ``False`` skips scikit-learn's input checks (and runs
            scikit-learn's fit, which may then work on X in place).

        Returns
        -------
        self : ElasticNet
            The fitted estimator.
        """
        return self._dispatch_fit(X, y, sample_weight, check_input, _SklearnElasticNet.fit)


class Lasso(_CoordinateDescentNative, _SklearnLasso):
    """scikit-learn's lasso, with a native ADMM or FISTA fit.

    Minimises ``(1 / (2 n)) ||y - X w - b||² + alpha ||w||₁`` by the core's
    solver instead of coordinate descent, to scikit-learn's duality-gap
    criterion, so ``n_iter_`` counts the core's iterations. The same calls
    as for :class:`ElasticNet` run scikit-learn's own fit.

    Parameters
    ----------
    alpha : float, default=1.0
        Weight of the L1 penalty, at least 0.
    fit_intercept : bool, default=True
        Whether to fit the (unpenalised) intercept.
    precompute : bool or array-like of shape (n_features, n_features), \
default=False
        Gram matrix use of scikit-learn's solver; a given matrix runs
        scikit-learn's fit.
    copy_X : bool, default=True
        ``False`` lets the fit centre a float64 X in place, as
        scikit-learn's does.
    max_iter : int, default=1000
        Upper bound on solver iterations.
    tol : float, default=1e-4
        The fit stops once the duality gap is below ``tol · ||y||²``.
    warm_start : bool, default=False
        Start from the previous solution (fallback).
    positive : bool, default=False
        Constrain the weights to be non-negative (fallback).
    random_state : int, RandomState instance or None, default=None
        Used by ``selection="random"`` only.
    selection : {"cyclic", "random"}, default="cyclic"
        Coordinate order of scikit-learn's solver (``"random"``: fallback).
    solver : {"admm", "fista"}, default="admm"
        The core's solver, as in :class:`ElasticNet`. Not a scikit-learn
        parameter.
    admm_rho : float, default=1.0
        ADMM penalty parameter per sample, as in :class:`ElasticNet`. Not a
        scikit-learn parameter.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Weights.
    sparse_coef_ : sparse matrix of shape (n_features,) or (n_targets, n_features)
        ``coef_`` as a sparse matrix.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept.
    n_iter_ : int or list of int
        Solver iterations run.
    dual_gap_ : float or ndarray of shape (n_targets,)
        Duality gap at the solution.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    fallback_reason_ : str or None
        Why scikit-learn's fit ran, or None after a native fit.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from tarnbok.linear_model import Lasso
    >>> X, y = load_diabetes(return_X_y=True)
    >>> int((Lasso(alpha=1.0).fit(X, y).coef_ != 0).sum())
    3
    """

    _parameter_constraints = {
        **_SklearnLasso._parameter_constraints,
        "solver": [StrOptions(set(_LASSO_SOLVERS))],
        "admm_rho": [Interval(Real, 0, None, closed="neither")],
    }

    def __init__(
        self,
        alpha=1.0,
        *,
        fit_intercept=True,
        precompute=False,
        copy_X=True,
        max_iter=1000,
        tol=1e-4,
        warm_start=False,
        positive=False,
        random_state=None,
        selection="cyclic",
        solver="admm",
        admm_rho=1.0,
    ):
        super().__init__(
            alpha=alpha,
            fit_intercept=fit_intercept,
            precompute=precompute,
            copy_X=copy_X,
            max_iter=max_iter,
            tol=tol,
            warm_start=warm_start,
            positive=positive,
            random_state=random_state,
            selection=selection,
        )
        self.solver = solver
        self.admm_rho = admm_rho

    def _core_model(self, l1, l2, tol, rho, max_iter):
        return core.LassoRegression(l1, max_iter, tol, _LASSO_SOLVERS[self.solver], rho, False)

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None, check_input=True):
        """Fits the lasso model.

        Parameters
        ----------
        X : {ndarray, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : ndarray of shape (n_samples,) or (n_samples, n_targets)
            Targets.
        sample_weight : float or array-like of shape (n_samples,), default=None
            Individual weights of the samples (a number weighs all alike).
        check_input : bool, default=True
            ``False`` skips scikit-learn's input checks (and runs
            scikit-learn's fit, which may then work on X in place).

        Returns
        -------
        self : Lasso
            The fitted estimator.
        """
        return self._dispatch_fit(X, y, sample_weight, check_input, _SklearnLasso.fit)
