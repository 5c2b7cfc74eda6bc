"""Logistic regression: scikit-learn's estimator, fitted natively on
scikit-learn's objective for every solver and penalty."""

import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression as _SklearnLogisticRegression
from sklearn.linear_model._logistic import (
    _LOGISTIC_SOLVER_CONVERGENCE_MSG,
    _check_multi_class,
    _check_solver,
)
from sklearn.utils import compute_class_weight
from sklearn.utils.multiclass import check_classification_targets
from joblib import effective_n_jobs
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from tarnbok import _native
from tarnbok._base import native_threads
from tarnbok._dispatch import is_sparse_frame
from tarnbok._sparse import compressed_arrays
from tarnbok.linear_model._base import LinearNativeMixin, assert_finite

# scikit-learn's gradient tolerance, tightened: its quasi-Newton solvers
# usually stop well inside it, and the native fit must land at least as close
# to the optimum.
_TOL_MARGIN = 0.1
# The l1 and elastic-net penalties take the proximal Newton method, whose
# Hessian is dense: on sparse X, beyond this many coefficients per problem
# (a 128 MiB Hessian) the fit is scikit-learn's.
_LARGEST_SPARSE_L1 = 4096


class LogisticRegression(LinearNativeMixin, _SklearnLogisticRegression):
    """scikit-learn's logistic regression, fitted natively on its objective.

    The native fit minimises scikit-learn's objective for every solver name:
    ``C · Σ sᵢ·lossᵢ + penalty(w)`` with sᵢ the sample weight times the class
    weight, the intercept unpenalised, the softmax over all classes for more
    than two (the binary log-loss, or one-vs-rest with ``multi_class="ovr"``),
    and for ``"liblinear"`` its own model: one-vs-rest, the intercept a
    penalised weight of a constant feature ``intercept_scaling``. Smooth
    penalties are solved by Newton's method with the exact Hessian where it
    is cheap and by L-BFGS preconditioned with the Hessian at equal
    probabilities otherwise, whatever the solver name; l1 and elastic-net by a
    proximal Newton method. Sparse X (CSR, or CSC converted as scikit-learn
    converts it) is read in place, never densified: its L-BFGS
    preconditioner is the diagonal of that Hessian beyond 2048 columns.
    Negative sample weights, and l1 or elastic-net penalties on sparse X
    with more than 4096 coefficients per problem, run scikit-learn's own
    fit, logged on the ``"tarnbok"`` logger. After a native fit, dense and
    sparse X are predicted natively with scikit-learn's formulas (its
    scores, sigmoids or softmax) in parallel row blocks; scikit-learn's fits
    and float32 models are predicted by scikit-learn.

    Parameters
    ----------
    penalty : {"l1", "l2", "elasticnet", None}, default="l2"
        Penalty, on the solvers where scikit-learn allows it.
    dual : bool, default=False
        liblinear's dual formulation, which has the primal's optimum; the
        native fit solves the primal.
    tol : float, default=1e-4
        Stop when the largest entry of the (minimum-norm sub)gradient of the
        objective divided by ``C · Σ sᵢ`` is at most ``tol / 10``: a tenth of
        scikit-learn's lbfgs bound, so that default fits land at least as
        close to the optimum as scikit-learn's.
    C : float, default=1.0
        Inverse regularisation strength, > 0.
    fit_intercept : bool, default=True
        Whether to fit the intercept.
    intercept_scaling : float, default=1
        As in scikit-learn's ``"liblinear"`` solver.
    class_weight : dict or "balanced", default=None
        Weights of the classes, as scikit-learn applies them per solver.
    random_state : int, RandomState instance or None, default=None
        Unused by the native fit, whose solvers draw nothing (scikit-learn's
        ``"sag"``, ``"saga"`` and ``"liblinear"`` on the fallback).
    solver : {"lbfgs", "liblinear", "newton-cg", "newton-cholesky", "sag", \
"saga"}, default="lbfgs"
        Chooses the model and the penalties allowed, as in scikit-learn; the
        method that solves it is the native one described above.
    max_iter : int, default=100
        Upper bound on Newton or L-BFGS iterations.
    multi_class : {"auto", "ovr", "multinomial"}, default="deprecated"
        scikit-learn 1.6's deprecated option, with its meaning and warnings.
    verbose : int, default=0
        Verbosity of scikit-learn's solvers; the native fit prints nothing.
    warm_start : bool, default=False
        Start from the previous solution (not for ``"liblinear"``).
    n_jobs : int, default=None
        Bound on the native threads (``None``: every core); scikit-learn's
        meaning on the fallback.
    l1_ratio : float, default=None
        Elastic-net mixing parameter.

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

    _native_inputs = frozenset({"sample_weight", "sparse"})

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
        shape = getattr(X, "shape", None)
        l1 = self.penalty == "l1" or (self.penalty == "elasticnet" and self.l1_ratio != 0)
        if l1 and (sp.issparse(X) or is_sparse_frame(X)) and shape is not None and len(shape) == 2:
            try:
                n_classes = len(np.unique(np.asarray(y)))
            except (TypeError, ValueError):
                # scikit-learn's validation says what is wrong.
                n_classes = 2
            one_vs_rest = n_classes <= 2 or self.solver == "liblinear" or self.multi_class == "ovr"
            outputs = 1 if one_vs_rest else n_classes
            if (shape[1] + 1) * outputs > _LARGEST_SPARSE_L1:
                return f"l1 penalty on sparse X with more than {_LARGEST_SPARSE_L1} coefficients"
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
            Individual weights of the samples.

        Returns
        -------
        self : LogisticRegression
            The fitted estimator.
        """
        return self._dispatch(
            lambda: self._fit_native(X, y, sample_weight),
            lambda: _SklearnLogisticRegression.fit(self, X, y, sample_weight=sample_weight),
            X,
            y,
            sample_weight,
        )

    def _fit_native(self, X, y, sample_weight):
        solver = _check_solver(self.solver, self.penalty, self.dual)
        if self.penalty != "elasticnet" and self.l1_ratio is not None:
            warnings.warn(
                "l1_ratio parameter is only used when penalty is "
                "'elasticnet'. Got "
                "(penalty={})".format(self.penalty)
            )
        if self.penalty == "elasticnet" and self.l1_ratio is None:
            raise ValueError("l1_ratio must be specified when penalty is elasticnet.")
        if self.penalty is None:
            if self.C != 1.0:
                warnings.warn("Setting penalty=None will ignore the C and l1_ratio parameters")
            C, penalty = np.inf, "l2"
        else:
            C, penalty = self.C, self.penalty
        dtype = np.float64 if solver == "lbfgs" else [np.float64, np.float32]
        # X's finiteness is checked by the native fit, in parallel; scikit-learn's
        # check then only runs to say what is wrong.
        X, y = validate_data(
            self,
            X,
            y,
            accept_sparse="csr",
            dtype=dtype,
            order="C",
            accept_large_sparse=solver not in ["liblinear", "sag", "saga"],
            ensure_all_finite=False,
        )
        try:
            self._fit_validated(X, y, solver, sample_weight, C, penalty)
        except ValueError:
            # scikit-learn's message where X is at fault (its check comes
            # first there), else the error raised.
            assert_finite(self, X.data if sp.issparse(X) else X)
            raise
        return self

    def _fit_validated(self, X, y, solver, sample_weight, C, penalty):
        """The fit on validated X and y; X's finiteness is left to the native
        solver."""
        check_classification_targets(y)
        # The codes of the labels come with their sorted set, at a fraction of
        # a search of every label among the classes.
        self.classes_, codes = np.unique(y, return_inverse=True)
        codes = codes.reshape(-1).astype(np.int32)
        multi_class = _checked_multi_class(self.multi_class, solver, len(self.classes_))
        # Sparse X is read in place, in its own precision.
        X_fit = X if sp.issparse(X) else np.ascontiguousarray(X, dtype=np.float64)
        if solver == "liblinear":
            self._fit_liblinear(X_fit, y, codes, sample_weight, penalty)
            return
        if len(self.classes_) < 2:
            raise ValueError(
                "This solver needs samples of at least 2 classes"
                " in the data, but the data contains only one"
                " class: %r" % self.classes_[0]
            )
        l2, l1 = _penalty_strengths(penalty, C, self.l1_ratio)
        if sample_weight is not None or self.class_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64, copy=True)
        if isinstance(self.class_weight, dict) or (multi_class == "multinomial" and self.class_weight is not None):
            sample_weight = sample_weight * compute_class_weight(self.class_weight, classes=self.classes_, y=y)[codes]
        n_classes = len(self.classes_)
        width = X_fit.shape[1] + int(self.fit_intercept)
        initial = self._warm_start_coef(X_fit.shape[1], multi_class)
        if multi_class == "multinomial":
            if initial is None:
                initial = np.zeros((n_classes, width))
            coef, n_iter, converged, objective = _solve(
                X_fit, codes, sample_weight, n_classes, self.fit_intercept, 1.0, False, l2, l1,
                initial, self.tol, self.max_iter, self.n_jobs,
            )
            if n_classes == 2:
                coef = coef[1:]
            n_iters, all_converged = [n_iter], converged
        else:
            positives = [1] if n_classes == 2 else range(n_classes)
            if initial is None:
                initial = np.zeros((len(positives), width))
            rows, n_iters, all_converged = [], [], True
            for row, positive in enumerate(positives):
                # Two classes' codes are the targets already.
                targets = codes if n_classes == 2 else (codes == positive).astype(np.int32)
                weights = sample_weight
                if self.class_weight == "balanced":
                    balance = compute_class_weight("balanced", classes=np.array([0, 1]), y=targets)
                    weights = weights * balance[targets]
                coef, n_iter, converged, objective = _solve(
                    X_fit, targets, weights, 1, self.fit_intercept, 1.0, False, l2, l1,
                    initial[row : row + 1], self.tol, self.max_iter, self.n_jobs,
                )
                rows.append(coef[0])
                n_iters.append(n_iter)
                all_converged = all_converged and converged
            coef = np.asarray(rows)
        if not all_converged:
            _warn_not_converged(solver, objective, max(n_iters))
        coef = coef.astype(X.dtype, copy=False)
        self.n_iter_ = np.asarray(n_iters, dtype=np.int32)
        if self.fit_intercept:
            self.intercept_ = coef[:, -1].copy()
            self.coef_ = np.ascontiguousarray(coef[:, :-1])
        else:
            self.intercept_ = np.zeros(coef.shape[0], dtype=X.dtype)
            self.coef_ = coef

    def decision_function(self, X):
        """Scores ``X @ coef_.T + intercept_`` of each class.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            The positive class's score for two classes.
        """
        if not self._predicts_natively():
            return super().decision_function(X)
        scores = self._predict_linear(X, "identity")
        return scores.reshape(-1) if scores.shape[1] == 1 else scores

    def predict(self, X):
        """Class of each sample: the class of the largest score (for two
        classes, the positive one where its score is positive), as
        scikit-learn's.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            Predicted class labels.
        """
        if not self._predicts_natively():
            return super().predict(X)
        indices = self._predict_linear(X, "argmax")
        return self.classes_.take(indices)

    def predict_proba(self, X):
        """Probability of each class: the sigmoid of the score for two
        classes and one-vs-rest models (normalised over the classes), the
        softmax of the scores for multinomial ones, as scikit-learn's.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Probabilities, classes ordered as in ``classes_``.
        """
        if not self._predicts_natively():
            return super().predict_proba(X)
        return self._predict_linear(X, self._probability_link())

    def predict_log_proba(self, X):
        """Logarithm of the probability of each class: the natural logarithm
        of ``predict_proba``, as scikit-learn's, taken in the same native pass.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        log_proba : ndarray of shape (n_samples, n_classes)
            Log-probabilities, classes ordered as in ``classes_``.
        """
        if not self._predicts_natively():
            return super().predict_log_proba(X)
        return self._predict_linear(X, "log_" + self._probability_link())

    def _probability_link(self):
        """scikit-learn's link of the scores: "logistic" for binary and
        one-vs-rest models, "softmax" for multinomial ones."""
        ovr = self.multi_class in ["ovr", "warn"] or (
            self.multi_class in ["auto", "deprecated"]
            and (self.classes_.size <= 2 or self.solver == "liblinear")
        )
        return "logistic" if ovr else "softmax"

    def _predicts_natively(self):
        """Whether prediction runs natively: on a native fit's float64 model
        as fit left it (a float32 or sparsified coef_ is scikit-learn's to
        predict with, in its own precision)."""
        if not self._is_native():
            return False
        coef = getattr(self, "coef_", None)
        intercept = np.asarray(getattr(self, "intercept_", None))
        return (
            isinstance(coef, np.ndarray)
            and coef.dtype == np.float64
            and coef.ndim == 2
            and coef.shape[0] >= 1
            and intercept.dtype == np.float64
            and intercept.size in (1, coef.shape[0])
            and bool(np.all(np.isfinite(coef)))
            and bool(np.all(np.isfinite(intercept)))
        )

    def _predict_linear(self, X, link):
        """scikit-learn's scores of X (validated as its decision_function
        validates) through link, natively for dense and sparse X: (n_samples, width), or
        for "argmax" the index of each row's class."""
        check_is_fitted(self)
        # X's finiteness is checked in the native pass, while X is in cache;
        # scikit-learn's check then only runs to say what is wrong.
        X = validate_data(self, X, accept_sparse="csr", reset=False, ensure_all_finite=False)
        coef = self.coef_
        intercept = np.broadcast_to(np.asarray(self.intercept_, dtype=np.float64), (coef.shape[0],))
        if sp.issparse(X):
            if X.dtype not in (np.float64, np.float32) or not X.dtype.isnative:
                # SciPy's product converts X to float64 likewise.
                X = X.astype(np.float64)
            offsets, indices, values, rows, columns, _ = compressed_arrays(X.tocsr())
            with native_threads(self.n_jobs):
                answer, finite = _native.linear_predict_sparse(
                    offsets, indices, values, rows, columns, coef, intercept, link
                )
            if not finite:
                assert_finite(self, X.data)
            return answer
        if X.dtype not in (np.float64, np.float32) or not X.dtype.isnative:
            # NumPy's product converts X to float64 likewise.
            X = np.asarray(X, dtype=np.float64)
        with native_threads(self.n_jobs):
            answer, finite = _native.linear_predict(X, coef, intercept, link)
        if not finite:
            assert_finite(self, X)
        return answer

    def _warm_start_coef(self, n_features, multi_class):
        """The previous fit's parameters as the solver's starting point, as
        scikit-learn takes them (and checks their shape), or None."""
        coef = getattr(self, "coef_", None) if self.warm_start else None
        if coef is None:
            return None
        if self.fit_intercept:
            coef = np.append(coef, np.asarray(self.intercept_)[:, np.newaxis], axis=1)
        coef = np.asarray(coef, dtype=np.float64)
        n_classes = len(self.classes_)
        width = n_features + int(self.fit_intercept)
        if multi_class == "multinomial":
            rows = 1 if n_classes == 2 else n_classes
            if coef.shape[0] != rows or coef.shape[1] not in (n_features, n_features + 1):
                raise ValueError(
                    "Initialization coef is of shape (%d, %d), expected "
                    "shape (%d, %d) or (%d, %d)"
                    % (coef.shape[0], coef.shape[1], n_classes, n_features, n_classes, n_features + 1)
                )
            initial = np.zeros((n_classes, width))
            if rows == 1:
                initial[0, : coef.shape[1]] = -coef[0]
                initial[1, : coef.shape[1]] = coef[0]
            else:
                initial[:, : coef.shape[1]] = coef
            return initial
        rows = 1 if n_classes == 2 else n_classes
        if coef.shape[0] != rows:
            return None
        initial = np.zeros((rows, width))
        for row in range(rows):
            if coef[row].size not in (n_features, width):
                raise ValueError(
                    "Initialization coef is of shape %d, expected shape %d or %d"
                    % (coef[row].size, n_features, width)
                )
            initial[row, : coef[row].size] = coef[row]
        return initial

    def _fit_liblinear(self, X_fit, y, codes, sample_weight, penalty):
        """liblinear's model: one-vs-rest, the intercept a penalised weight
        of a constant feature valued ``intercept_scaling``, the class weights
        on the positive class of each problem (on both classes for two)."""
        if effective_n_jobs(self.n_jobs) != 1:
            warnings.warn(
                "'n_jobs' > 1 does not have any effect when"
                " 'solver' is set to 'liblinear'. Got 'n_jobs'"
                " = {}.".format(effective_n_jobs(self.n_jobs))
            )
        if len(self.classes_) < 2:
            raise ValueError(
                "This solver needs samples of at least 2 classes"
                " in the data, but the data contains only one"
                " class: %r" % self.classes_[0]
            )
        class_weight = compute_class_weight(self.class_weight, classes=self.classes_, y=y)
        if self.fit_intercept and self.intercept_scaling <= 0:
            raise ValueError(
                "Intercept scaling is %r but needs to be greater "
                "than 0. To disable fitting an intercept,"
                " set fit_intercept=False." % self.intercept_scaling
            )
        sample_weight = _check_sample_weight(sample_weight, X_fit, dtype=np.float64)
        n_classes = len(self.classes_)
        l2, l1 = _penalty_strengths(penalty, self.C, None)
        positives = [1] if n_classes == 2 else range(n_classes)
        rows, n_iters, all_converged = [], [], True
        for positive in positives:
            targets = (codes == positive).astype(np.int32)
            factors = class_weight[codes] if n_classes == 2 else np.where(targets == 1, class_weight[positive], 1.0)
            initial = np.zeros((1, X_fit.shape[1] + int(self.fit_intercept)))
            coef, n_iter, converged, _ = _solve(
                X_fit, targets, sample_weight * factors, 1, self.fit_intercept,
                float(self.intercept_scaling), True, l2, l1, initial, self.tol, self.max_iter, 1,
            )
            rows.append(coef[0])
            n_iters.append(n_iter)
            all_converged = all_converged and converged
        if not all_converged:
            warnings.warn(
                "Liblinear failed to converge, increase the number of iterations.",
                ConvergenceWarning,
            )
        coef = np.asarray(rows)
        if self.fit_intercept:
            self.coef_ = np.ascontiguousarray(coef[:, :-1])
            self.intercept_ = self.intercept_scaling * coef[:, -1]
        else:
            self.coef_ = coef
            self.intercept_ = 0.0
        self.n_iter_ = np.asarray(n_iters, dtype=np.int32)


def _checked_multi_class(multi_class, solver, n_classes):
    """scikit-learn 1.6's deprecation warnings of ``multi_class``, and the
    model it asks for: "multinomial" or "ovr"."""
    if multi_class == "multinomial" and n_classes == 2:
        warnings.warn(
            (
                "'multi_class' was deprecated in version 1.5 and will be removed in"
                " 1.7. From then on, binary problems will be fit as proper binary "
                " logistic regression models (as if multi_class='ovr' were set)."
                " Leave it to its default value to avoid this warning."
            ),
            FutureWarning,
        )
    elif multi_class in ("multinomial", "auto"):
        warnings.warn(
            (
                "'multi_class' was deprecated in version 1.5 and will be removed in"
                " 1.7. From then on, it will always use 'multinomial'."
                " Leave it to its default value to avoid this warning."
            ),
            FutureWarning,
        )
    elif multi_class == "ovr":
        warnings.warn(
            (
                "'multi_class' was deprecated in version 1.5 and will be removed in"
                " 1.7. Use OneVsRestClassifier(LogisticRegression(..)) instead."
                " Leave it to its default value to avoid this warning."
            ),
            FutureWarning,
        )
    else:
        multi_class = "auto"
    return _check_multi_class(multi_class, solver, n_classes)


def _penalty_strengths(penalty, C, l1_ratio):
    """The (l2, l1) strengths per unit of the summed sample weights: every
    solver's objective ``C · Σ sᵢ·lossᵢ + penalty`` divided by ``C``."""
    if penalty == "l1":
        return 0.0, 1.0 / C
    if penalty == "elasticnet":
        return (1.0 - l1_ratio) / C, l1_ratio / C
    return 1.0 / C, 0.0


def _solve(X, labels, weights, outputs, fit_intercept, intercept_value, penalise_intercept, l2, l1,
           initial, tol, max_iter, n_jobs):
    """One native solve of the mean-weighted problem; returns (coef, n_iter,
    converged, objective)."""
    n_samples = X.shape[0]
    if weights is None:
        # The mean weights without a vector of ones first.
        total = float(n_samples)
        weights = np.full(n_samples, 1.0 / total)
    else:
        weights = np.asarray(weights, dtype=np.float64)
        total = float(weights.sum())
        if not total > 0.0:
            total = 1.0
        weights = weights / total
    arguments = (
        labels, weights, outputs, bool(fit_intercept), intercept_value, penalise_intercept,
        l2 / total, l1 / total, np.ascontiguousarray(initial, dtype=np.float64),
        float(tol) * _TOL_MARGIN, int(max_iter),
    )
    with native_threads(n_jobs):
        if sp.issparse(X):
            offsets, indices, values, rows, columns, _ = compressed_arrays(X.tocsr())
            result = _native.logistic_fit_sparse(offsets, indices, values, rows, columns, *arguments)
        else:
            result = _native.logistic_fit(X, *arguments)
    return result["coef"], int(result["n_iter"]), bool(result["converged"]), float(result["objective"])


def _warn_not_converged(solver, objective, n_iter):
    """scikit-learn's warning of each solver when max_iter stopped it."""
    if solver == "newton-cg":
        message = f"newton-cg failed to converge at loss = {objective}. Increase the number of iterations."
    elif solver == "newton-cholesky":
        message = f"Newton solver did not converge after {n_iter} iterations."
    elif solver in ("sag", "saga"):
        message = "The max_iter was reached which means the coef_ did not converge"
    else:
        message = (
            "lbfgs failed to converge (status=1):\nSTOP: TOTAL NO. OF ITERATIONS REACHED LIMIT.\n\n"
            "Increase the number of iterations (max_iter) or scale the data as shown in:\n"
            "    https://scikit-learn.org/stable/modules/preprocessing.html\n"
            + _LOGISTIC_SOLVER_CONVERGENCE_MSG
        )
    warnings.warn(message, ConvergenceWarning)
