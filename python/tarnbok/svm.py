"""Support vector classification over the native core, with scikit-learn's
interface."""

from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils._available_if import available_if
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._base import class_pairs, encode_labels, parallel_map


class _CoreBinarySolver:
    """The core's ``SVMClassification`` (SMO) as the two-class solver of
    :class:`SVC`.

    A two-class solver is built with the kernel settings of :class:`SVC`,
    fitted on labels −1/+1, and answers ``decision_function`` (positive for
    +1), ``positive_probability`` (a calibrated P(+1)) and ``n_iter`` (its
    iteration count). Nothing else of the one-vs-one layer depends on which
    solver runs.
    """

    def __init__(self, *, C, kernel, gamma, coef0, degree, tol, max_iter, max_passes, approx_kernel):
        if max_iter != -1:
            raise ValueError(
                "max_iter must be -1: the core's SMO stops by its own pass rule "
                "(see max_passes), not after a number of iterations."
            )
        self.C = C
        self.kernel = kernel
        self.gamma = gamma
        self.coef0 = coef0
        self.degree = degree
        self.tol = tol
        self.max_passes = max_passes
        self.approx_kernel = approx_kernel
        # The core's polynomial kernel is (u·v + coef0)^degree: scaling the
        # inputs by √γ gives scikit-learn's (γ u·v + coef0)^degree.
        self._input_scale = np.sqrt(gamma) if kernel == "poly" and not approx_kernel else 1.0

    def _inputs(self, X):
        return X if self._input_scale == 1.0 else X * self._input_scale

    def fit(self, X, y):
        model = core.SVMClassification(
            self.C,
            self.tol,
            self.max_passes,
            self.kernel,
            gamma_scale=False,
            gamma=self.gamma,
            coef0=self.coef0,
            degree=self.degree,
            approx_kernel=self.approx_kernel,
        )
        model.fit(self._inputs(X), y)
        self._model = model
        return self

    @property
    def n_iter(self):
        return _native.smo_sweeps(self._model)

    def decision_function(self, X):
        return self._model.predict_score(self._inputs(X))

    def positive_probability(self, X):
        return self._model.predict_proba(self._inputs(X))[:, 1]


class SVC(ClassifierMixin, BaseEstimator):
    """Kernel support vector classification trained by the native core.

    Multi-class problems are solved one-vs-one, as scikit-learn's ``SVC``
    does: one two-class SMO model per pair of classes, the pairs trained in
    parallel threads. The two-class problem is scikit-learn's (the dual with
    box ``[0, C]`` and the same kernels), so the same ``C``, ``kernel``,
    ``gamma``, ``coef0`` and ``degree`` give the same model up to the
    solvers' tolerances.

    Parameters
    ----------
    C : float, default=1.0
        Box constraint of the dual coefficients (inverse regularisation).
    kernel : {"linear", "poly", "rbf"}, default="rbf"
        Kernel. ``"sigmoid"``, ``"precomputed"`` and callables are rejected
        at ``fit``.
    degree : int, default=3
        Degree of the ``"poly"`` kernel ``(gamma u·v + coef0)^degree``.
    gamma : {"scale", "auto"} or float, default="scale"
        Kernel coefficient of ``"rbf"`` and ``"poly"``: ``"scale"`` is
        ``1 / (n_features * X.var())``, ``"auto"`` is ``1 / n_features``,
        both computed once on the whole training set.
    coef0 : float, default=0.0
        Constant term of the ``"poly"`` kernel.
    shrinking : bool, default=True
        Only ``True``: the core's SMO always shrinks its active set.
    probability : bool, default=False
        Enables ``predict_proba``. Each pair's model carries the core's
        calibrated probability (a logistic model fitted on its own decision
        values); the pairs' probabilities are coupled into class
        probabilities by the second method of Wu, Lin and Weng (2004), as
        libsvm does. As in scikit-learn, ``predict`` still votes, so it may
        disagree with the most probable class.
    tol : float, default=1e-3
        Tolerance of the KKT conditions at which SMO stops.
    cache_size : float, default=200
        Accepted for compatibility; no effect on the model (the core keeps
        the kernel columns it computes for the whole fit).
    verbose : bool, default=False
        Accepted for compatibility; the core prints nothing.
    max_iter : int, default=-1
        Only -1: the core's SMO stops by its own pass rule (``max_passes``).
    decision_function_shape : {"ovr", "ovo"}, default="ovr"
        Shape of ``decision_function`` with more than two classes:
        scikit-learn's one-vs-rest transform of the pairs' votes and
        confidences, or the raw (n_samples, n_classes (n_classes - 1) / 2)
        pair values.
    break_ties : bool, default=False
        With ``"ovr"`` and more than two classes, predict the largest
        one-vs-rest value instead of the first class among equal votes.
    random_state : int, RandomState instance or None, default=None
        Accepted for compatibility: the core's SMO and calibration draw
        nothing, so every fit on the same data gives the same model.
    max_passes : int, default=100
        The core's pass setting: SMO runs until this many consecutive
        bookkeeping steps change nothing (at least 100).
    approx_kernel : bool, default=False
        Train on 100 random Fourier features of the Gaussian kernel (drawn
        from a fixed seed) instead of the exact kernel.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    n_iter_ : ndarray of shape (n_classes * (n_classes - 1) / 2,)
        Iterations of each pair's solver (SMO sweeps over the samples).

    Notes
    -----
    ``class_weight`` is not accepted: the core weights every sample equally
    and ``fit`` takes no ``sample_weight``. Fitted attributes of libsvm's
    model (``support_``, ``support_vectors_``, ``dual_coef_``,
    ``intercept_``, ``n_support_``) are not provided.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.svm import SVC
    >>> X, y = load_iris(return_X_y=True)
    >>> clf = SVC(C=1.0).fit(X, y)
    >>> clf.predict(X[:2])
    array([0, 0])
    """

    _parameter_constraints = {
        "C": [Interval(Real, 0.0, None, closed="neither")],
        "kernel": [StrOptions({"linear", "poly", "rbf", "sigmoid", "precomputed"}), callable],
        "degree": [Interval(Integral, 0, None, closed="left")],
        "gamma": [StrOptions({"scale", "auto"}), Interval(Real, 0.0, None, closed="left")],
        "coef0": [Interval(Real, None, None, closed="neither")],
        "shrinking": ["boolean"],
        "probability": ["boolean"],
        "tol": [Interval(Real, 0.0, None, closed="neither")],
        "cache_size": [Interval(Real, 0, None, closed="neither")],
        "verbose": ["verbose"],
        "max_iter": [Interval(Integral, -1, None, closed="left")],
        "decision_function_shape": [StrOptions({"ovr", "ovo"})],
        "break_ties": ["boolean"],
        "random_state": ["random_state"],
        "max_passes": [Interval(Integral, 1, None, closed="left")],
        "approx_kernel": ["boolean"],
    }

    def __init__(
        self,
        *,
        C=1.0,
        kernel="rbf",
        degree=3,
        gamma="scale",
        coef0=0.0,
        shrinking=True,
        probability=False,
        tol=1e-3,
        cache_size=200,
        verbose=False,
        max_iter=-1,
        decision_function_shape="ovr",
        break_ties=False,
        random_state=None,
        max_passes=100,
        approx_kernel=False,
    ):
        self.C = C
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.shrinking = shrinking
        self.probability = probability
        self.tol = tol
        self.cache_size = cache_size
        self.verbose = verbose
        self.max_iter = max_iter
        self.decision_function_shape = decision_function_shape
        self.break_ties = break_ties
        self.random_state = random_state
        self.max_passes = max_passes
        self.approx_kernel = approx_kernel

    def _binary_solver(self):
        return _CoreBinarySolver(
            C=float(self.C),
            kernel=self.kernel,
            gamma=self._gamma,
            coef0=float(self.coef0),
            degree=int(self.degree),
            tol=float(self.tol),
            max_iter=self.max_iter,
            max_passes=int(self.max_passes),
            approx_kernel=bool(self.approx_kernel),
        )

    def _check_honoured(self):
        if callable(self.kernel) or self.kernel in ("sigmoid", "precomputed"):
            raise ValueError(
                f"kernel={self.kernel!r} is not supported: the core's kernels are 'linear', "
                "'poly' and 'rbf'."
            )
        if not self.shrinking:
            raise ValueError("shrinking must be True: the core's SMO always shrinks.")

    def fit(self, X, y):
        """Fits one two-class model per pair of classes.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,)
            Class labels of any type scikit-learn accepts (at least two
            classes).

        Returns
        -------
        self : SVC
            The fitted estimator.
        """
        self._validate_params()
        X, y = validate_data(self, X, y, dtype=np.float64, order="C")
        self._check_honoured()
        classes, codes = encode_labels(y)
        if len(classes) < 2:
            raise ValueError(
                f"The number of classes has to be greater than one; got {len(classes)} class"
            )
        if self.gamma == "scale":
            variance = X.var()
            self._gamma = 1.0 / (X.shape[1] * variance) if variance != 0 else 1.0
        elif self.gamma == "auto":
            self._gamma = 1.0 / X.shape[1]
        else:
            self._gamma = float(self.gamma)
        pairs = class_pairs(len(classes))
        # Fail on unhonoured settings before any thread starts.
        self._binary_solver()

        def fit_pair(pair):
            first, second = pair
            in_pair = (codes == first) | (codes == second)
            # +1 for the pair's first class: a positive value votes for it.
            signs = np.where(codes[in_pair] == first, 1.0, -1.0)
            return self._binary_solver().fit(X[in_pair], signs)

        self._pair_models = parallel_map(fit_pair, pairs)
        self.classes_ = classes
        self.n_iter_ = np.array([model.n_iter for model in self._pair_models], dtype=np.int32)
        return self

    def _pair_decisions(self, X):
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, order="C", reset=False)
        decisions = parallel_map(lambda model: model.decision_function(X), self._pair_models)
        return np.column_stack(decisions)

    def decision_function(self, X):
        """Decision values of the samples.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,), (n_samples, n_classes) or \
                (n_samples, n_classes * (n_classes - 1) / 2)
            With two classes, positive for ``classes_[1]``. Otherwise the
            one-vs-rest values (``"ovr"``) or the pairs' values, positive
            for the pair's first class (``"ovo"``), pairs in the order
            (0, 1), (0, 2), …, (1, 2), ….
        """
        decisions = self._pair_decisions(X)
        if len(self.classes_) == 2:
            return -decisions[:, 0]
        if self.decision_function_shape == "ovo":
            return decisions
        return _native.one_vs_one_votes(decisions, len(self.classes_))[1]

    def predict(self, X):
        """Predicts the class with the most pairwise votes (the first such
        class on a tie, unless ``break_ties``).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,)
            Labels from ``classes_``.
        """
        if self.break_ties and self.decision_function_shape == "ovo":
            raise ValueError(
                "break_ties must be False when decision_function_shape is 'ovo'"
            )
        decisions = self._pair_decisions(X)
        votes, scores = _native.one_vs_one_votes(decisions, len(self.classes_))
        use_scores = self.break_ties and len(self.classes_) > 2
        return self.classes_[np.argmax(scores if use_scores else votes, axis=1)]

    def _check_probability(self):
        if not self.probability:
            raise AttributeError("predict_proba is not available when probability=False")
        return True

    @available_if(_check_probability)
    def predict_proba(self, X):
        """Class probabilities, coupled from the pairs' calibrated
        probabilities.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
            Probabilities in the order of ``classes_``; rows sum to 1.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, order="C", reset=False)
        pairwise = parallel_map(lambda model: model.positive_probability(X), self._pair_models)
        return _native.couple_pairwise_probabilities(np.column_stack(pairwise), len(self.classes_))

    @available_if(_check_probability)
    def predict_log_proba(self, X):
        """Logarithms of :meth:`predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        return np.log(self.predict_proba(X))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags
