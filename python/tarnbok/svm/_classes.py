"""C-support vector classification: scikit-learn's ``SVC`` whose dense fits
and predictions run on the native one-vs-one solver."""

import numbers

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.svm import SVC as _SklearnSVC
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_array, check_is_fitted, validate_data

from tarnbok import _native
from tarnbok._base import native_threads
from tarnbok._dispatch import NativeDispatchMixin
from tarnbok.svm._one_vs_one import (
    DualSettings,
    assemble,
    draw_probability_folds,
    kernel_decisions,
    pair_coefficients,
    pair_problems,
    solve_pairs,
)
from tarnbok.svm._probability import pairwise_coupled_probabilities

_NOT_FINITE = ("The dual coefficients or intercepts are not finite. The input data may "
               "contain large values and need to be preprocessed.")


def _class_weight_not_positive(class_weight):
    if not isinstance(class_weight, dict):
        return False
    try:
        return any(not weight > 0 for weight in class_weight.values())
    except TypeError:
        return False


def _empties_a_class(y, sample_weight):
    """Whether the samples of positive weight miss some class but keep two:
    libsvm then fits the classes left, a model of another shape."""
    try:
        weights = np.asarray(sample_weight, dtype=np.float64).reshape(-1)
        labels = np.asarray(y).reshape(-1)
        if weights.shape != labels.shape:
            return False
        kept = len(np.unique(labels[weights > 0]))
        return 1 < kept < len(np.unique(labels))
    except (TypeError, ValueError):
        return False


def _canonical_csr(X):
    """X with sorted, unique column indices in every row, as the native
    kernels read it; a copy only when X is not so already."""
    if X.has_canonical_format:
        return X
    X = X.copy()
    X.sum_duplicates()
    return X


def _sparse_dual_coef(dual_coef):
    """scikit-learn's layout of dual_coef_ after a sparse fit: a CSR matrix
    holding every entry, zeros included."""
    n_rows, n_support = dual_coef.shape
    if n_support == 0:
        return sp.csr_matrix([])
    return sp.csr_matrix((dual_coef.ravel(), np.tile(np.arange(n_support), n_rows),
                          np.arange(0, n_rows * n_support + 1, n_support)),
                         (n_rows, n_support))


def _variance(X):
    """The variance of all entries of X; for sparse X as E[X²] - E[X]², as
    scikit-learn's gamma="scale" takes it, without a copy of X."""
    if not sp.issparse(X):
        return X.var()
    size = X.shape[0] * X.shape[1]
    return np.dot(X.data, X.data) / size - (X.data.sum() / size) ** 2


def _squared_norms_finite(X):
    with np.errstate(over="ignore", invalid="ignore"):
        if sp.issparse(X):
            # Every row's norm is at most the sum of them all.
            return bool(np.isfinite(np.dot(X.data, X.data)))
        return bool(np.isfinite(np.einsum("ij,ij->i", X, X)).all())


def _samples_libsvm_keeps(weights, codes):
    """The samples of positive weight, with libsvm's errors when they are
    none or all of one class."""
    kept = weights > 0
    if not kept.any():
        raise ValueError("Invalid input - all samples have zero or negative weights.")
    if not kept.all() and len(np.unique(codes[kept])) == 1:
        raise ValueError("Invalid input - all samples with positive weights belong to "
                         "the same class.")
    return kept


class SVC(NativeDispatchMixin, _SklearnSVC):
    """C-support vector classification.

    scikit-learn's :class:`sklearn.svm.SVC`, whose fit on dense data with
    the ``"linear"``, ``"poly"``, ``"rbf"`` or ``"sigmoid"`` kernel runs on a
    native solver: sequential minimal optimisation with the second-order
    working-set selection of Fan, Chen and Lin (2005), shrinking, and a
    least-recently-used cache of kernel columns bounded by ``cache_size``.
    It solves libsvm's dual for every pair of classes, stops at the same
    tolerance and keeps libsvm's layout, so every method and fitted
    attribute of scikit-learn's ``SVC`` applies. Sparse ``X`` (CSR, or CSC
    converted to CSR once) is read in place, never densified, and gives the
    model of the same data densified; unlike scikit-learn, sparse matrices
    with 64-bit indices are accepted. A sparse pair problem of 4096 samples
    or more with a positive semi-definite kernel (``"linear"``, ``"rbf"``,
    ``"poly"`` with ``coef0 >= 0``), whose dual has one optimum, is solved a
    working set of up to 1024 samples at a time instead
    (ThunderSVM's decomposition, its kernel rows computed in parallel
    batches): it stops on libsvm's criterion at the same ``tol``, so the
    model meets the dense one within that tolerance rather than to the bit,
    ``shrinking`` does not apply to it and ``n_iter_`` counts its pair
    steps. Precomputed or callable kernels,
    ``C=inf``, non-positive class weights and sample weights that drop a
    whole class run scikit-learn's own fit instead (see
    ``fallback_reason_``).

    Parameters
    ----------
    C : float, default=1.0
        Penalty of the margin violations; the upper bound of every dual
        coefficient.
    kernel : {"linear", "poly", "rbf", "sigmoid", "precomputed"} or callable, \
            default="rbf"
        ``"linear"``: u·v; ``"poly"``: (gamma u·v + coef0)^degree;
        ``"rbf"``: exp(-gamma |u - v|²); ``"sigmoid"``: tanh(gamma u·v + coef0).
        The last two kinds fall back to scikit-learn.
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
        Whether to fit Platt's sigmoids for ``predict_proba``: for each pair
        of classes, the sigmoid is fitted to decision values from libsvm's
        5-fold cross-validation of the pair's problem, with the same folds
        as scikit-learn for the same ``random_state``. This makes ``fit``
        about six times slower, and ``predict_proba`` may disagree with
        ``predict`` near the boundary.
    tol : float, default=1e-3
        Stopping tolerance on the largest violation of the optimality
        conditions.
    cache_size : float, default=200
        Memory for kernel columns, in megabytes (per pair problem being
        solved). With sparse ``X``, an index of the training rows by
        feature that makes kernel columns cheaper is held within this
        budget when it takes at most half of it.
    class_weight : dict or "balanced", default=None
        Multiplies C for the samples of each class.
    verbose : bool, default=False
        Accepted for compatibility; the native solver prints nothing.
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
        solved side by side; results do not depend on it. scikit-learn's
        fallback ignores it.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    class_weight_ : ndarray of shape (n_classes,)
    support_ : ndarray of shape (n_SV,), dtype=int32
        Indices of the support vectors, grouped by class; as in
        scikit-learn, they count only the samples of positive weight.
    support_vectors_ : ndarray of shape (n_SV, n_features)
    n_support_ : ndarray of shape (n_classes,), dtype=int32
    dual_coef_ : ndarray of shape (n_classes - 1, n_SV)
        y·alpha of every support vector in each of its pair problems.
    coef_ : ndarray of shape (n_classes * (n_classes - 1) / 2, n_features)
        Weights of the ``"linear"`` kernel.
    intercept_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
    probA_, probB_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
        Platt's A and B per pair; empty unless ``probability=True``.
    fit_status_ : int
        0 when every pair problem converged, 1 otherwise.
    n_iter_ : ndarray of shape (n_classes * (n_classes - 1) / 2,), dtype=int32
        Solver steps per pair.
    objective_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
        Dual objective ½ αᵀQα − Σα reached per pair (native fits only).
    shape_fit_ : tuple
    n_features_in_ : int
    fallback_reason_ : str or None
        Why scikit-learn's fit ran, or None after a native fit.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.svm import SVC
    >>> X, y = load_iris(return_X_y=True)
    >>> SVC(C=10).fit(X, y).score(X, y) > 0.95
    True
    """

    _parameter_constraints = {
        **_SklearnSVC._parameter_constraints,
        "n_jobs": [numbers.Integral, None],
    }
    _native_parameters = {
        "kernel": {"linear", "poly", "rbf", "sigmoid"},
        # The native solver takes finite upper bounds only.
        "C": lambda C: bool(np.isfinite(C)),
    }
    _native_inputs = frozenset({"sample_weight", "sparse"})

    def __init__(self, *, C=1.0, kernel="rbf", degree=3, gamma="scale", coef0=0.0,
                 shrinking=True, probability=False, tol=1e-3, cache_size=200,
                 class_weight=None, verbose=False, max_iter=-1, decision_function_shape="ovr",
                 break_ties=False, random_state=None, n_jobs=None):
        super().__init__(C=C, kernel=kernel, degree=degree, gamma=gamma, coef0=coef0,
                         shrinking=shrinking, probability=probability, tol=tol,
                         cache_size=cache_size, class_weight=class_weight, verbose=verbose,
                         max_iter=max_iter, decision_function_shape=decision_function_shape,
                         break_ties=break_ties, random_state=random_state)
        self.n_jobs = n_jobs

    def _native_data_unsupported(self, X, y, sample_weight):
        # scikit-learn's libsvm rejects or reshapes these models; its own fit
        # gives its own answer.
        if _class_weight_not_positive(self.class_weight):
            return "class_weight with a non-positive weight"
        if sample_weight is not None and _empties_a_class(y, sample_weight):
            return "sample_weight leaving a class without positive weight"
        return None

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fits one two-class dual problem per pair of classes.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), default=None
            Multiplies C per sample; samples of weight 0 or less are left out.

        Returns
        -------
        self : SVC
        """
        return self._dispatch(
            lambda: self._fit_native(X, y, sample_weight),
            lambda: _SklearnSVC.fit(self, X, y, sample_weight=sample_weight),
            X, y, sample_weight)

    def _fit_native(self, X, y, sample_weight):
        random_state = check_random_state(self.random_state)
        X, y = validate_data(self, X, y, dtype=np.float64, order="C", accept_sparse="csr",
                             accept_large_sparse=True)
        self._sparse = sp.issparse(X)
        if self._sparse:
            X = _canonical_csr(X)
        codes = self._validate_targets(y).astype(np.intp)
        sample_weight = np.asarray([] if sample_weight is None else sample_weight,
                                   dtype=np.float64)
        if sample_weight.shape[0] > 0 and sample_weight.shape[0] != X.shape[0]:
            raise ValueError(
                "sample_weight and X have incompatible shapes: %r vs %r\n"
                "Note: Sparse matrices cannot be indexed w/boolean masks (use "
                "`indices=True` in CV)." % (sample_weight.shape, X.shape))
        self._gamma = self._resolved_gamma(X)
        seed = random_state.randint(np.iinfo("i").max)

        weights = sample_weight if len(sample_weight) else np.ones(X.shape[0])
        kept = _samples_libsvm_keeps(weights, codes)
        # libsvm's kernels go through the squared norms; once one overflows
        # its dual coefficients are not finite and scikit-learn says so.
        if not _squared_norms_finite(X):
            raise ValueError(_NOT_FINITE)

        n_classes = len(self.classes_)
        upper_bounds = self.C * self.class_weight_[codes] * weights
        settings = DualSettings(self.kernel, float(self._gamma), float(self.coef0),
                                int(self.degree), float(self.tol), float(self.cache_size),
                                bool(self.shrinking), int(self.max_iter))
        problems = pair_problems(codes, upper_bounds, kept, n_classes)
        if self.probability:
            draw_probability_folds(problems, seed)
        solutions = solve_pairs(settings, X, problems, self.n_jobs)
        model = assemble(codes, n_classes, problems, solutions)
        self._set_fitted_model(X, kept, model, solutions)
        return self

    def _resolved_gamma(self, X):
        if self.gamma == "scale":
            variance = _variance(X)
            return 1.0 / (X.shape[1] * variance) if variance != 0 else 1.0
        if self.gamma == "auto":
            return 1.0 / X.shape[1]
        return self.gamma

    def _set_fitted_model(self, X, kept, model, solutions):
        """scikit-learn's fitted attributes, private ones included, so its
        methods (predict_proba, coef_, n_support_, ...) read our model."""
        # libsvm numbers the support vectors among the samples it kept.
        self.support_ = (np.cumsum(kept)[model.support] - 1).astype(np.int32)
        self.support_vectors_ = X[model.support]
        self._n_support = model.n_support
        self._dual_coef_ = model.dual_coef
        self._intercept_ = model.intercepts
        if not (np.isfinite(model.dual_coef).all() and np.isfinite(model.intercepts).all()):
            raise ValueError(_NOT_FINITE)
        if len(self.classes_) == 2:
            # scikit-learn's sign for two classes: positive favours classes_[1].
            self.dual_coef_ = -model.dual_coef
            self.intercept_ = -model.intercepts
        else:
            self.dual_coef_ = model.dual_coef
            self.intercept_ = model.intercepts.copy()
        if self._sparse:
            self._dual_coef_ = _sparse_dual_coef(self._dual_coef_)
            self.dual_coef_ = _sparse_dual_coef(self.dual_coef_)
        if self.probability:
            self._probA = np.array([s["sigmoid"][0] for s in solutions])
            self._probB = np.array([s["sigmoid"][1] for s in solutions])
        else:
            self._probA = np.empty(0)
            self._probB = np.empty(0)
        self._num_iter = np.array([s["n_iter"] for s in solutions], dtype=np.int32)
        self.n_iter_ = self._num_iter
        self.objective_ = np.array([s["objective"] for s in solutions])
        self.fit_status_ = int(any(s["hit_iteration_limit"] for s in solutions))
        self._warn_from_fit_status()
        self.shape_fit_ = X.shape

    def _pair_decisions(self, X):
        """(n_samples, n_pairs) one-vs-one values, positive for the first class
        of each pair (libsvm's decision values)."""
        dual_coef = self._dual_coef_
        support_vectors = self.support_vectors_
        if self._sparse:
            X = _canonical_csr(sp.csr_matrix(X, dtype=np.float64))
            support_vectors = _canonical_csr(sp.csr_matrix(support_vectors, dtype=np.float64))
            dual_coef = dual_coef.toarray()
        else:
            X = check_array(X, dtype=np.float64, order="C", accept_large_sparse=False)
        settings = (self.kernel, float(self._gamma), float(self.coef0), int(self.degree))
        with native_threads(self.n_jobs):
            return kernel_decisions(X, support_vectors,
                                    pair_coefficients(dual_coef, self._n_support),
                                    self._intercept_, settings)

    def _validate_for_predict(self, X):
        # scikit-learn refuses sparse matrices with 64-bit indices, which the
        # native kernels read as they are.
        if not (self._is_native() and sp.issparse(X) and X.format in ("csr", "csc")
                and X.indices.dtype == np.int64):
            return super()._validate_for_predict(X)
        check_is_fitted(self)
        X = validate_data(self, X, accept_sparse="csr", dtype=np.float64, order="C",
                          accept_large_sparse=True, reset=False)
        if not self._sparse:
            raise ValueError("cannot use sparse input in %r trained on dense data"
                             % type(self).__name__)
        return X

    def _dense_decision_function(self, X):
        if not self._is_native():
            return super()._dense_decision_function(X)
        return self._pair_decisions(X)

    def _sparse_decision_function(self, X):
        if not self._is_native():
            return super()._sparse_decision_function(X)
        return self._pair_decisions(X)

    def _dense_predict(self, X):
        if not self._is_native():
            return super()._dense_predict(X)
        return self._predict_from_decisions(X)

    def _sparse_predict(self, X):
        if not self._is_native():
            return super()._sparse_predict(X)
        return self._predict_from_decisions(X)

    def _predict_from_decisions(self, X):
        decisions = self._pair_decisions(X)
        n_classes = len(self.classes_)
        if n_classes == 2:
            return (decisions[:, 0] <= 0).astype(np.float64)
        # libsvm's vote: a tie goes to the lowest class.
        votes, _ = _native.one_vs_one_votes(decisions, n_classes)
        return np.argmax(votes, axis=1).astype(np.float64)

    def _dense_predict_proba(self, X):
        if not self._is_native():
            return super()._dense_predict_proba(X)
        return self._probabilities(X)

    def _sparse_predict_proba(self, X):
        if not self._is_native():
            return super()._sparse_predict_proba(X)
        return self._probabilities(X)

    def _probabilities(self, X):
        return pairwise_coupled_probabilities(self._pair_decisions(X), self._probA,
                                              self._probB, len(self.classes_))
