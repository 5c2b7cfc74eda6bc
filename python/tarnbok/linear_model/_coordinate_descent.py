"""Lasso and elastic net: scikit-learn's coordinate descent, run natively on
the caller's X, with scikit-learn's stopping rule, attributes and warnings."""

import numbers
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ElasticNet as _SklearnElasticNet
from sklearn.linear_model import Lasso as _SklearnLasso
from sklearn.utils import check_array, check_random_state
from sklearn.utils.validation import _check_sample_weight, validate_data

from tarnbok import _native
from tarnbok._base import native_threads
from tarnbok._sparse import compressed_arrays
from tarnbok.linear_model._base import (
    LinearNativeMixin,
    LinearPredictionMixin,
    assert_finite,
    set_linear_model,
    validated_problem,
)
from tarnbok.linear_model._sparse_problem import validates_to_sparse

# scikit-learn seeds its coordinate draws from the random state with one
# draw below 2³¹ − 1 per target, which is taken here in the same way.
_RAND_R_MAX = 2147483647
_NOT_FINITE = (
    "Coordinate descent iterations resulted in non-finite parameter"
    " values. The input data may contain large values and need to"
    " be preprocessed."
)


def _given_gram(precompute):
    return hasattr(precompute, "__array__")


def _check_given_gram(X, precompute, X_offset, sample_weight):
    """scikit-learn's spot check of a given Gram matrix: one entry against
    the product of two columns of the centred, weighted X."""
    n_features = X.shape[1]
    f1 = n_features // 2
    f2 = min(f1 + 1, n_features - 1)
    root = 1.0 if sample_weight is None else np.sqrt(sample_weight)
    v1 = (X[:, f1] - X_offset[f1]) * root
    v2 = (X[:, f2] - X_offset[f2]) * root
    expected = np.dot(v1, v2)
    actual = precompute[f1, f2]
    rtol = max(1e-4 if dtype == np.float32 else 1e-7 for dtype in (precompute.dtype, X.dtype))
    if not np.isclose(expected, actual, rtol=rtol, atol=1e-5):
        raise ValueError(
            "Gram matrix passed in via 'precompute' parameter "
            "did not pass validation when a single element was "
            "checked - please check that it was computed "
            f"properly. For element ({f1},{f2}) we computed "
            f"{expected} but the user-supplied value was "
            f"{actual}."
        )


class _CoordinateDescentNative(LinearPredictionMixin, LinearNativeMixin):
    """The native fit shared by Lasso and ElasticNet.

    scikit-learn's coordinate descent, iterate for iterate: the same update
    of each coordinate in the same order (with ``selection="random"``, the
    same draws from the same seed), the same duality gap and stopping rule.
    Where scikit-learn would update the residual (n values per coordinate)
    the native fit may keep the Gram matrix's products instead (p values per
    coordinate, from XᵀX formed once by fixed blocks of rows): whenever there
    are at least as many samples as features, or scikit-learn itself would
    use the Gram matrix. Both keep the iterates of the other up to rounding.
    On sparse X the descent runs over CSC columns as scikit-learn's sparse
    solver does, its centring carried as a scalar.
    """

    _native_inputs = frozenset({"multi_output", "sample_weight", "sparse"})
    _validates_sparse_prediction = False

    def _native_data_unsupported(self, X, y, sample_weight):
        if sp.issparse(y):
            return "sparse y"
        # Without its checks scikit-learn reads float arrays (and CSC
        # matrices) as they are; anything else it would misread is left to it.
        readable = isinstance(X, np.ndarray) or (sp.issparse(X) and X.format == "csc")
        if not self._check_input and not (
            readable and X.dtype in (np.float32, np.float64) and isinstance(y, np.ndarray)
        ):
            return "check_input=False on other than float arrays"
        return super()._native_data_unsupported(X, y, sample_weight)

    def _dispatch_fit(self, X, y, sample_weight, check_input, sklearn_fit):
        self._check_input = check_input
        return self._dispatch(
            lambda: self._fit_native(X, y, sample_weight, check_input),
            lambda: sklearn_fit(self, X, y, sample_weight=sample_weight, check_input=check_input),
            X,
            y,
            sample_weight,
        )

    def _fit_native(self, X, y, sample_weight, check_input):
        if self.alpha == 0:
            warnings.warn(
                (
                    "With alpha=0, this algorithm does not converge "
                    "well. You are advised to use the LinearRegression "
                    "estimator"
                ),
                stacklevel=4,
            )
        if validates_to_sparse(X):
            return self._fit_sparse(X, y, sample_weight, check_input)
        original = X
        if check_input:
            # The native pass checks X's finiteness, except where the data
            # are read before it: rows of zero weight add nothing to the
            # Gram matrix, and a given one is checked against X first.
            validate = validated_problem
            if sample_weight is not None or _given_gram(self.precompute):
                validate = validate_data
            X, y = validate(self, X, y, dtype=[np.float64, np.float32], multi_output=True, y_numeric=True)
            y = check_array(y, copy=False, dtype=X.dtype.type, ensure_2d=False)
        n_samples, n_features = X.shape
        if isinstance(sample_weight, numbers.Number):
            sample_weight = None
        if sample_weight is not None:
            if check_input:
                sample_weight = _check_sample_weight(sample_weight, X, dtype=X.dtype)
            # The objective is invariant under a rescaling of the weights;
            # summing to n_samples makes alpha mean what it means unweighted.
            sample_weight = np.asarray(sample_weight, dtype=np.float64)
            sample_weight = sample_weight * (n_samples / np.sum(sample_weight))

        gram, sklearn_gram = self._gram_choice(X, sample_weight, check_input)
        if not check_input and not sklearn_gram and sample_weight is None and not X.flags.f_contiguous:
            # scikit-learn's solver reads X by columns without a copy.
            raise ValueError("ndarray is not Fortran contiguous")

        y_work = np.asarray(y, dtype=np.float64)
        n_targets = 1 if y_work.ndim == 1 else y_work.shape[1]
        y_work = np.ascontiguousarray(y_work.reshape(n_samples, n_targets))
        coef_init = self._initial_coef(n_targets, n_features)
        seeds = [int(check_random_state(self.random_state).randint(0, _RAND_R_MAX)) for _ in range(n_targets)]
        l1 = float(self.alpha) * float(self.l1_ratio) * n_samples
        l2 = float(self.alpha) * (1.0 - float(self.l1_ratio)) * n_samples
        result = _native.enet_coordinate_descent(
            np.asarray(X, dtype=np.float64),
            y_work,
            sample_weight,
            bool(self.fit_intercept),
            l1,
            l2,
            int(self.max_iter),
            float(self.tol),
            bool(self.positive),
            self.selection == "random",
            seeds,
            coef_init,
            gram_form=sklearn_gram or n_samples >= n_features,
            gram=gram,
        )
        if not result["finite"]:
            if check_input:
                assert_finite(self, X)
            raise ValueError(_NOT_FINITE)
        self._warn_as_scikit_learn(result, l1, l2, sklearn_gram)

        self._set_descent_result(result, y, n_samples, n_targets, X.dtype)
        if not self.copy_X and self.fit_intercept:
            self._centre_in_place(X, original, result["X_offset"], check_input)
        return self

    def _fit_sparse(self, X, y, sample_weight, check_input):
        """scikit-learn's sparse coordinate descent over the columns of CSC
        X, centred implicitly (precompute does not apply, as in
        scikit-learn); X is neither densified nor copied, except from CSR
        to CSC as scikit-learn's validation converts it."""
        if check_input:
            X, y = validate_data(
                self,
                X,
                y,
                accept_sparse="csc",
                dtype=[np.float64, np.float32],
                accept_large_sparse=False,
                multi_output=True,
                y_numeric=True,
            )
            y = check_array(y, copy=False, dtype=X.dtype.type, ensure_2d=False)
        n_samples, n_features = X.shape
        if isinstance(sample_weight, numbers.Number):
            sample_weight = None
        if sample_weight is not None:
            if check_input:
                sample_weight = _check_sample_weight(sample_weight, X, dtype=X.dtype)
            sample_weight = np.asarray(sample_weight, dtype=np.float64)
            sample_weight = sample_weight * (n_samples / np.sum(sample_weight))
        y_work = np.asarray(y, dtype=np.float64)
        n_targets = 1 if y_work.ndim == 1 else y_work.shape[1]
        y_work = np.ascontiguousarray(y_work.reshape(n_samples, n_targets))
        coef_init = self._initial_coef(n_targets, n_features)
        seeds = [int(check_random_state(self.random_state).randint(0, _RAND_R_MAX)) for _ in range(n_targets)]
        l1 = float(self.alpha) * float(self.l1_ratio) * n_samples
        l2 = float(self.alpha) * (1.0 - float(self.l1_ratio)) * n_samples
        offsets, indices, values, major, minor, _ = compressed_arrays(X)
        with native_threads(None):
            result = _native.sparse_enet_coordinate_descent(
                offsets,
                indices,
                values,
                major,
                minor,
                y_work,
                sample_weight,
                bool(self.fit_intercept),
                l1,
                l2,
                int(self.max_iter),
                float(self.tol),
                bool(self.positive),
                self.selection == "random",
                seeds,
                coef_init,
            )
        if not result["finite"]:
            raise ValueError(_NOT_FINITE)
        # scikit-learn's sparse solver warns only of non-convergence, in its
        # Gram solver's words.
        for gap, tolerance, converged in zip(result["dual_gap"], result["tolerance"], result["converged"]):
            if not converged:
                warnings.warn(
                    "Objective did not converge. You might want to "
                    "increase the number of iterations. Duality "
                    "gap: {}, tolerance: {}".format(gap, tolerance),
                    ConvergenceWarning,
                )
        self._set_descent_result(result, y, n_samples, n_targets, X.dtype)
        return self

    def _set_descent_result(self, result, y, n_samples, n_targets, dtype):
        coef, X_offset, y_offset = result["coef"], result["X_offset"], result["y_offset"]
        gaps = (result["dual_gap"] / n_samples).astype(dtype)
        if n_targets == 1:
            # A one-column y keeps a one-element intercept, as in scikit-learn.
            set_linear_model(self, coef[0], X_offset, y_offset if np.ndim(y) == 2 else y_offset[0], dtype)
            self.n_iter_, self.dual_gap_ = result["n_iter"][0], gaps[0]
        else:
            set_linear_model(self, coef, X_offset, y_offset, dtype)
            self.n_iter_, self.dual_gap_ = list(result["n_iter"]), gaps
        if not all(np.isfinite(w).all() for w in [self.coef_, self.intercept_]):
            raise ValueError(_NOT_FINITE)

    def _gram_choice(self, X, sample_weight, check_input):
        """The given Gram matrix to use (or None), and whether scikit-learn's
        solver would run on a Gram matrix, as its ``_pre_fit`` decides."""
        n_samples, n_features = X.shape
        precompute = self.precompute
        if _given_gram(precompute):
            precompute = np.asarray(precompute)
            X_offset = (
                np.average(X, axis=0, weights=sample_weight) if self.fit_intercept else np.zeros(n_features)
            )
            if self.fit_intercept and not np.allclose(X_offset, np.zeros(n_features)):
                warnings.warn(
                    "Gram matrix was provided but X was centered to fit intercept: recomputing Gram matrix.",
                    UserWarning,
                )
                precompute = "auto"
            else:
                if check_input:
                    _check_given_gram(X, precompute, X_offset, sample_weight)
                if precompute.shape != (n_features, n_features):
                    raise ValueError(
                        f"The Gram matrix passed in via 'precompute' has shape {precompute.shape}; "
                        f"({n_features}, {n_features}) expected."
                    )
                return np.ascontiguousarray(precompute, dtype=np.float64), True
        if isinstance(precompute, str) and precompute == "auto":
            return None, n_samples > n_features
        if precompute is True or precompute is False:
            return None, precompute
        raise ValueError("Precompute should be one of True, False, 'auto' or array-like. Got %r" % precompute)

    def _initial_coef(self, n_targets, n_features):
        coef = np.zeros((n_targets, n_features))
        if self.warm_start and hasattr(self, "coef_"):
            previous = np.asarray(self.coef_, dtype=np.float64)
            previous = previous[np.newaxis, :] if previous.ndim == 1 else previous
            if previous.shape != coef.shape:
                raise ValueError(
                    f"warm_start needs coef_ of shape {coef.shape}, the previous fit's is {previous.shape}."
                )
            coef[...] = previous
        return coef

    def _warn_as_scikit_learn(self, result, l1, l2, sklearn_gram):
        """The warnings scikit-learn's solver gives for each target."""
        for gap, tolerance, converged in zip(result["dual_gap"], result["tolerance"], result["converged"]):
            if sklearn_gram and l1 == 0:
                warnings.warn(
                    "Coordinate descent without L1 regularization may "
                    "lead to unexpected results and is discouraged. "
                    "Set l1_ratio > 0 to add L1 regularization."
                )
            elif not sklearn_gram and l1 == 0 and l2 == 0:
                warnings.warn(
                    "Coordinate descent with no regularization may lead to "
                    "unexpected results and is discouraged."
                )
            if converged:
                continue
            if sklearn_gram:
                message = (
                    "Objective did not converge. You might want to "
                    "increase the number of iterations. Duality "
                    "gap: {}, tolerance: {}".format(gap, tolerance)
                )
            else:
                message = (
                    "Objective did not converge. You might want to increase "
                    "the number of iterations, check the scale of the "
                    "features or consider increasing regularisation. "
                    f"Duality gap: {gap:.3e}, tolerance: {tolerance:.3e}"
                )
                if l1 < np.finfo(np.float64).eps:
                    message += (
                        " Linear regression models with null weight for the "
                        "l1 regularization term are more efficiently fitted "
                        "using one of the solvers implemented in "
                        "sklearn.linear_model.Ridge/RidgeCV instead."
                    )
            warnings.warn(message, ConvergenceWarning)

    @staticmethod
    def _centre_in_place(X, original, X_offset, check_input):
        # With copy_X=False scikit-learn centres the caller's X where its
        # validation did not copy it (a writeable float array in Fortran
        # order, or any float array without the checks).
        if not isinstance(original, np.ndarray) or X is not original or not X.flags.writeable:
            return
        if check_input and not X.flags.f_contiguous:
            return
        X -= X_offset.astype(X.dtype)


class ElasticNet(_CoordinateDescentNative, _SklearnElasticNet):
    """scikit-learn's elastic net, with a native coordinate-descent fit.

    Minimises ``(1 / (2 n)) ||y - X w - b||² + alpha · l1_ratio ||w||₁
    + ½ alpha (1 - l1_ratio) ||w||²`` by scikit-learn's coordinate descent
    and stopping rule, natively for dense X; with at least as many samples
    as features the descent runs on the Gram matrix whatever ``precompute``
    says (same iterates, lower cost). Sparse X runs scikit-learn's sparse
    coordinate descent over the columns of CSC X (CSR is converted, as
    scikit-learn converts it), centred implicitly and never densified:
    the centring is carried as one number beside the residual, so a
    coordinate costs its column's entries rather than a pass over every
    sample, with the same iterates. Negative sample weights run
    scikit-learn's own fit, logged on the ``"tarnbok"`` logger.

    Parameters
    ----------
    alpha : float, default=1.0
        Overall penalty weight, at least 0.
    l1_ratio : float, default=0.5
        Share of the L1 penalty, in [0, 1].
    fit_intercept : bool, default=True
        Whether to fit the intercept.
    precompute : bool, "auto" or array-like of shape (n_features, n_features), \
default=False
        Whether scikit-learn's solver would use a Gram matrix; a given one is
        checked and used as scikit-learn uses it.
    max_iter : int, default=1000
        Upper bound on the sweeps over the coordinates.
    copy_X : bool, default=True
        ``False`` lets the fit centre X in place where scikit-learn's does.
    tol : float, default=1e-4
        The fit stops once the duality gap is below ``tol · ||y||²``
        (centred y), checked after sweeps whose largest change is below
        ``tol`` relative to the largest weight.
    warm_start : bool, default=False
        Start from the previous solution.
    positive : bool, default=False
        Constrain the weights to be non-negative.
    random_state : int, RandomState instance or None, default=None
        Seeds the coordinate draws of ``selection="random"``.
    selection : {"cyclic", "random"}, default="cyclic"
        Coordinate order.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Weights.
    sparse_coef_ : sparse matrix of shape (n_features,) or (n_targets, n_features)
        ``coef_`` as a sparse matrix.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept.
    n_iter_ : int or list of int
        Sweeps run, per target.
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
            ``False`` skips scikit-learn's input checks: X must then be a
            float array as scikit-learn's solver reads it.

        Returns
        -------
        self : ElasticNet
            The fitted estimator.
        """
        return self._dispatch_fit(X, y, sample_weight, check_input, _SklearnElasticNet.fit)


class Lasso(_CoordinateDescentNative, _SklearnLasso):
    """scikit-learn's lasso, with a native coordinate-descent fit.

    Minimises ``(1 / (2 n)) ||y - X w - b||² + alpha ||w||₁``: the elastic
    net with ``l1_ratio=1``, fitted as :class:`ElasticNet` fits it.

    Parameters
    ----------
    alpha : float, default=1.0
        Weight of the L1 penalty, at least 0.
    fit_intercept : bool, default=True
        Whether to fit the (unpenalised) intercept.
    precompute : bool, "auto" or array-like of shape (n_features, n_features), \
default=False
        As in :class:`ElasticNet`.
    copy_X : bool, default=True
        ``False`` lets the fit centre X in place where scikit-learn's does.
    max_iter : int, default=1000
        Upper bound on the sweeps over the coordinates.
    tol : float, default=1e-4
        Duality-gap tolerance relative to ``||y||²``, as in :class:`ElasticNet`.
    warm_start : bool, default=False
        Start from the previous solution.
    positive : bool, default=False
        Constrain the weights to be non-negative.
    random_state : int, RandomState instance or None, default=None
        Seeds the coordinate draws of ``selection="random"``.
    selection : {"cyclic", "random"}, default="cyclic"
        Coordinate order.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Weights.
    sparse_coef_ : sparse matrix of shape (n_features,) or (n_targets, n_features)
        ``coef_`` as a sparse matrix.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept.
    n_iter_ : int or list of int
        Sweeps run, per target.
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
            ``False`` skips scikit-learn's input checks, as in
            :class:`ElasticNet`.

        Returns
        -------
        self : Lasso
            The fitted estimator.
        """
        return self._dispatch_fit(X, y, sample_weight, check_input, _SklearnLasso.fit)
