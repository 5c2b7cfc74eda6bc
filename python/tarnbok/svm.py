"""Support vector classification: one-vs-one over a native two-class dual
solver (sequential minimal optimisation with second-order pair selection,
shrinking and a bounded cache of kernel columns)."""

import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state, compute_class_weight
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from tarnbok import _native
from tarnbok._base import class_pairs, encode_labels, native_threads, parallel_map, stop_event

# Folds of the internal cross-validation that gives the decision values
# Platt's sigmoids are fitted on.
_PROBABILITY_FOLDS = 5


class SVC(ClassifierMixin, BaseEstimator):
    """C-support vector classification.

    Solves the dual of the soft-margin problem for every pair of classes
    (one-vs-one) with a native solver: sequential minimal optimisation with
    the second-order working-set selection of Fan, Chen and Lin (2005),
    shrinking with a final check on every sample, and a least-recently-used
    cache of kernel columns bounded by ``cache_size``. It stops when the
    largest violation of the optimality conditions is at most ``tol``, as
    scikit-learn's ``SVC`` does, and reaches the same optimum.

    Parameters
    ----------
    C : float, default=1.0
        Penalty of the margin violations; the upper bound of every dual
        coefficient.
    kernel : {"linear", "poly", "rbf", "sigmoid"}, default="rbf"
        ``"linear"``: u·v; ``"poly"``: (gamma u·v + coef0)^degree;
        ``"rbf"``: exp(-gamma |u - v|²); ``"sigmoid"``: tanh(gamma u·v + coef0).
    degree : int, default=3
        Degree of the ``"poly"`` kernel.
    gamma : {"scale", "auto"} or float, default="scale"
        ``"scale"``: 1 / (n_features · X.var()); ``"auto"``: 1 / n_features.
    coef0 : float, default=0.0
        Constant of the ``"poly"`` and ``"sigmoid"`` kernels.
    shrinking : bool, default=True
        Whether to set aside samples that sit at a bound and are unlikely to
        move; every sample is checked again before the solver stops.
    probability : bool, default=False
        Whether to fit Platt's sigmoids for ``predict_proba``. For each pair
        of classes, the decision values come from a 5-fold cross-validation
        of the pair's problem (folds drawn from ``random_state``), and the
        sigmoid 1 / (1 + exp(A f + B)) is fitted to them by regularised
        maximum likelihood (Platt 1999, with the Newton method of Lin, Lin
        and Weng 2007); multi-class probabilities couple the pairwise ones by
        the second method of Wu, Lin and Weng (2004). This makes ``fit``
        about six times slower, and ``predict_proba`` may disagree with
        ``predict`` near the boundary.
    tol : float, default=1e-3
        Stopping tolerance on the largest violation of the optimality
        conditions.
    cache_size : float, default=200
        Memory for kernel columns, in megabytes (per pair problem being
        solved).
    class_weight : dict or "balanced", default=None
        Multiplies C for the samples of each class.
    verbose : bool, default=False
        Accepted for compatibility; the solver prints nothing.
    max_iter : int, default=-1
        Limit on solver steps per pair; -1 for none.
    decision_function_shape : {"ovo", "ovr"}, default="ovr"
        Shape of ``decision_function`` for more than two classes: the
        one-vs-one values, or one-vs-rest scores built from them.
    break_ties : bool, default=False
        With ``"ovr"`` and more than two classes, predict the argmax of the
        decision function instead of the one-vs-one vote.
    random_state : int, RandomState instance or None, default=None
        Draws the cross-validation folds when ``probability=True``.
    n_jobs : int, default=None
        Bound on the threads of the native solver and of the pair problems
        solved side by side; results do not depend on it.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    class_weight_ : ndarray of shape (n_classes,)
    support_ : ndarray of shape (n_SV,)
        Indices of the support vectors, grouped by class.
    support_vectors_ : ndarray of shape (n_SV, n_features)
    n_support_ : ndarray of shape (n_classes,), dtype=int32
    dual_coef_ : ndarray of shape (n_classes - 1, n_SV)
        y·alpha of every support vector in each of its pair problems, in
        scikit-learn's layout.
    intercept_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
    probA_, probB_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
        Platt's A and B per pair; empty unless ``probability=True``.
    fit_status_ : int
        0 when every pair problem converged, 1 otherwise.
    n_iter_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
        Solver steps per pair.
    objective_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
        Dual objective ½ αᵀQα − Σα reached per pair.
    shape_fit_ : tuple
    n_features_in_ : int

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.svm import SVC
    >>> X, y = load_iris(return_X_y=True)
    >>> SVC(C=10).fit(X, y).score(X, y) > 0.95
    True
    """

    _parameter_constraints = {
        "C": [Interval(numbers.Real, 0.0, None, closed="neither")],
        "kernel": [StrOptions({"linear", "poly", "rbf", "sigmoid"})],
        "degree": [Interval(numbers.Integral, 0, None, closed="left")],
        "gamma": [StrOptions({"scale", "auto"}), Interval(numbers.Real, 0.0, None, closed="left")],
        "coef0": [Interval(numbers.Real, None, None, closed="neither")],
        "shrinking": ["boolean"],
        "probability": ["boolean"],
        "tol": [Interval(numbers.Real, 0.0, None, closed="neither")],
        "cache_size": [Interval(numbers.Real, 0, None, closed="neither")],
        "class_weight": [StrOptions({"balanced"}), dict, None],
        "verbose": ["verbose"],
        "max_iter": [Interval(numbers.Integral, -1, None, closed="left")],
        "decision_function_shape": [StrOptions({"ovr", "ovo"})],
        "break_ties": ["boolean"],
        "random_state": ["random_state"],
        "n_jobs": [numbers.Integral, None],
    }

    def __init__(self, *, C=1.0, kernel="rbf", degree=3, gamma="scale", coef0=0.0,
                 shrinking=True, probability=False, tol=1e-3, cache_size=200,
                 class_weight=None, verbose=False, max_iter=-1, decision_function_shape="ovr",
                 break_ties=False, random_state=None, n_jobs=None):
        self.C = C
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.shrinking = shrinking
        self.probability = probability
        self.tol = tol
        self.cache_size = cache_size
        self.class_weight = class_weight
        self.verbose = verbose
        self.max_iter = max_iter
        self.decision_function_shape = decision_function_shape
        self.break_ties = break_ties
        self.random_state = random_state
        self.n_jobs = n_jobs

    def _kernel_arguments(self):
        return (self.kernel, float(self._gamma), float(self.coef0), int(self.degree))

    def _solve(self, X, y, upper_bounds):
        return _native.svc_fit_binary(X, y, upper_bounds, *self._kernel_arguments(),
                                      float(self.tol), float(self.cache_size),
                                      bool(self.shrinking), int(self.max_iter),
                                      stop=stop_event())

    def _cross_validated_decisions(self, X, y, upper_bounds, permutation):
        """Decision values of every sample from a model fitted without its
        fold; a fold whose training part lacks a class gets that class's sign."""
        decisions = np.empty(len(y))
        for fold in np.array_split(permutation, _PROBABILITY_FOLDS):
            train = np.setdiff1d(permutation, fold, assume_unique=True)
            train.sort()
            labels = y[train]
            if np.all(labels > 0) or np.all(labels < 0):
                decisions[fold] = labels[0] if len(labels) else 0.0
                continue
            solution = self._solve(X[train], labels, upper_bounds[train])
            support = train[solution["support"]]
            decisions[fold] = _native.svc_decision_function(
                X[fold], X[support], solution["dual_coef"][:, None],
                np.array([solution["intercept"]]), *self._kernel_arguments())[:, 0]
        return decisions

    def _fit_pair(self, task):
        X, rows, labels, upper_bounds, permutation = task
        solution = self._solve(X[rows], labels, upper_bounds)
        if permutation is not None:
            decisions = self._cross_validated_decisions(X[rows], labels, upper_bounds,
                                                        permutation)
            solution["sigmoid"] = _native.svc_fit_sigmoid(decisions, labels)
        return solution

    def fit(self, X, y, sample_weight=None):
        """Fits one two-class dual problem per pair of classes.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), default=None
            Multiplies C per sample; samples of weight 0 are left out.

        Returns
        -------
        self : SVC
        """
        self._validate_params()
        X, y = validate_data(self, X, y, dtype=np.float64, order="C")
        self.classes_, codes = encode_labels(y)
        n_classes = len(self.classes_)
        if n_classes < 2:
            raise ValueError(
                f"The number of classes has to be greater than one; got {n_classes} class")
        if self.gamma == "scale":
            variance = X.var()
            self._gamma = 1.0 / (X.shape[1] * variance) if variance != 0 else 1.0
        elif self.gamma == "auto":
            self._gamma = 1.0 / X.shape[1]
        else:
            self._gamma = float(self.gamma)
        weights = _check_sample_weight(sample_weight, X, dtype=np.float64)
        self.class_weight_ = compute_class_weight(self.class_weight, classes=self.classes_,
                                                  y=y)
        upper_bounds = self.C * self.class_weight_[codes] * weights
        if not np.any(upper_bounds > 0):
            raise ValueError("Invalid input - all samples have zero or negative weights.")
        kept = upper_bounds > 0

        pairs = class_pairs(n_classes)
        random_state = check_random_state(self.random_state)
        tasks = []
        for i, j in pairs:
            # The first class of a pair is the positive one, its samples first.
            rows = np.concatenate([np.flatnonzero((codes == i) & kept),
                                   np.flatnonzero((codes == j) & kept)])
            labels = np.where(codes[rows] == i, 1.0, -1.0)
            permutation = random_state.permutation(len(rows)) if self.probability else None
            tasks.append((X, rows, labels, upper_bounds[rows], permutation))
        solutions = parallel_map(self._fit_pair, tasks, self.n_jobs)

        self._assemble(X, codes, pairs, tasks, solutions)
        self.n_iter_ = np.array([s["n_iter"] for s in solutions], dtype=np.int32)
        self.objective_ = np.array([s["objective"] for s in solutions])
        self.fit_status_ = int(any(s["hit_iteration_limit"] for s in solutions))
        if self.fit_status_:
            warnings.warn(
                f"Solver terminated early (max_iter={self.max_iter}).  Consider pre-processing "
                "your data with StandardScaler or MinMaxScaler.", ConvergenceWarning)
        if self.probability:
            self.probA_ = np.array([s["sigmoid"][0] for s in solutions])
            self.probB_ = np.array([s["sigmoid"][1] for s in solutions])
        else:
            self.probA_ = np.empty(0)
            self.probB_ = np.empty(0)
        self.shape_fit_ = X.shape
        return self

    def _assemble(self, X, codes, pairs, tasks, solutions):
        """Support vectors grouped by class, and the dual coefficients in
        scikit-learn's layout: for the pair (i, j), class i's coefficients in
        row j - 1 and class j's in row i."""
        n_classes = len(self.classes_)
        is_support = np.zeros(len(codes), dtype=bool)
        for (_, rows, _, _, _), solution in zip(tasks, solutions):
            is_support[rows[solution["support"]]] = True
        support = np.concatenate([np.flatnonzero(is_support & (codes == c))
                                  for c in range(n_classes)])
        position = np.full(len(codes), -1)
        position[support] = np.arange(len(support))
        dual_coef = np.zeros((n_classes - 1, len(support)))
        intercepts = np.empty(len(pairs))
        for p, ((i, j), (_, rows, _, _, _), solution) in enumerate(zip(pairs, tasks, solutions)):
            samples = rows[solution["support"]]
            first = codes[samples] == i
            dual_coef[j - 1, position[samples[first]]] = solution["dual_coef"][first]
            dual_coef[i, position[samples[~first]]] = solution["dual_coef"][~first]
            intercepts[p] = solution["intercept"]
        self.support_ = support.astype(np.int32)
        self.support_vectors_ = X[support]
        self.n_support_ = np.array([np.sum(codes[support] == c) for c in range(n_classes)],
                                   dtype=np.int32)
        # Positive decision values favour the first class of each pair.
        self._dual_coef_ = dual_coef
        self._intercept_ = intercepts
        if n_classes == 2:
            # scikit-learn's sign for two classes: positive favours classes_[1].
            self.dual_coef_ = -dual_coef
            self.intercept_ = -intercepts
        else:
            self.dual_coef_ = dual_coef
            self.intercept_ = intercepts

    def _pair_coefficients(self):
        """(n_SV, n_pairs) matrix: every support vector's coefficient in each
        pair problem, zero for pairs without its class."""
        n_classes = len(self.classes_)
        pairs = class_pairs(n_classes)
        starts = np.concatenate([[0], np.cumsum(self.n_support_)])
        coefficients = np.zeros((len(self.support_), len(pairs)))
        for p, (i, j) in enumerate(pairs):
            first = slice(starts[i], starts[i + 1])
            second = slice(starts[j], starts[j + 1])
            coefficients[first, p] = self._dual_coef_[j - 1, first]
            coefficients[second, p] = self._dual_coef_[i, second]
        return coefficients

    def _pair_decisions(self, X):
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, order="C", reset=False)
        with native_threads(self.n_jobs):
            return _native.svc_decision_function(
                X, self.support_vectors_, self._pair_coefficients(), self._intercept_,
                *self._kernel_arguments())

    def decision_function(self, X):
        """Decision values.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,) for two classes (positive favours
        ``classes_[1]``), else (n_samples, n_pairs) for ``"ovo"`` or
        (n_samples, n_classes) for ``"ovr"``.
        """
        decision = self._pair_decisions(X)
        n_classes = len(self.classes_)
        if n_classes == 2:
            return -decision[:, 0]
        if self.decision_function_shape == "ovr":
            return _native.one_vs_one_votes(decision, n_classes)[1]
        return decision

    def predict(self, X):
        """Predicted classes: the one-vs-one vote (lowest class on a tie), or
        with ``break_ties`` the argmax of the one-vs-rest scores.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        if self.break_ties and self.decision_function_shape == "ovo":
            raise ValueError(
                "break_ties must be False when decision_function_shape is 'ovo'")
        decision = self._pair_decisions(X)
        n_classes = len(self.classes_)
        if n_classes == 2:
            return self.classes_[(decision[:, 0] <= 0).astype(int)]
        votes, scores = _native.one_vs_one_votes(decision, n_classes)
        return self.classes_[np.argmax(scores if self.break_ties else votes, axis=1)]

    def _check_proba(self):
        if not self.probability:
            raise AttributeError(
                "predict_proba is not available when probability=False")
        return True

    @available_if(_check_proba)
    def predict_proba(self, X):
        """Class probabilities from Platt's sigmoids (see ``probability``).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        decision = self._pair_decisions(X)
        pairwise = _native.svc_sigmoid_probabilities(decision, self.probA_, self.probB_)
        return _native.couple_pairwise_probabilities(pairwise, len(self.classes_))

    @available_if(_check_proba)
    def predict_log_proba(self, X):
        """Logarithm of ``predict_proba``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        return np.log(self.predict_proba(X))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags
