"""Classification trees over the native core, with scikit-learn's interface."""

import math
from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._base import encode_labels, native_threads, seed_core_estimator

# The core's depth limit that no tree reaches: its counters are 32-bit.
_UNLIMITED = np.iinfo(np.int32).max

# scikit-learn's "log_loss" is its "entropy" (the split choices do not depend
# on the logarithm's base). The core's own log-loss criterion, the unweighted
# sum of −ln p over the classes present, is offered under its own name.
_CRITERIA = {
    "gini": core.Criterion.Gini,
    "entropy": core.Criterion.Entropy,
    "log_loss": core.Criterion.Entropy,
    "unweighted_log_loss": core.Criterion.Logloss,
}
_SPLIT_ALGORITHMS = {
    "standard": core.SplitAlgorithm.Standard,
    "histogram": core.SplitAlgorithm.Histogram,
}

# Parameters shared by the tree and the forest, with scikit-learn's ranges.
_TREE_PARAMETER_CONSTRAINTS = {
    "criterion": [StrOptions(set(_CRITERIA))],
    "max_depth": [Interval(Integral, 1, None, closed="left"), None],
    "min_samples_split": [
        Interval(Integral, 2, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
    ],
    "min_samples_leaf": [
        Interval(Integral, 1, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="neither"),
    ],
    "min_weight_fraction_leaf": [Interval(Real, 0.0, 0.5, closed="both")],
    "max_features": [
        Interval(Integral, 1, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
        StrOptions({"sqrt", "log2"}),
        None,
    ],
    "random_state": ["random_state"],
    "max_leaf_nodes": [Interval(Integral, 2, None, closed="left"), None],
    "min_impurity_decrease": [Interval(Real, 0.0, None, closed="left")],
    "ccp_alpha": [Interval(Real, 0.0, None, closed="left")],
    "monotonic_cst": ["array-like", None],
    "max_bins": [Interval(Integral, 1, None, closed="left")],
    "split_algorithm": [StrOptions(set(_SPLIT_ALGORITHMS))],
}


def _reject(condition, message):
    if condition:
        raise ValueError(message)


def _check_honoured(estimator):
    """Rejects the scikit-learn tree parameters the core cannot honour."""
    _reject(
        estimator.min_weight_fraction_leaf != 0.0,
        "min_weight_fraction_leaf must be 0.0: the core's trees have no sample weights.",
    )
    _reject(
        estimator.max_leaf_nodes is not None,
        "max_leaf_nodes must be None: scikit-learn grows such trees best-first, the core's "
        "trees grow depth-first only.",
    )
    _reject(estimator.ccp_alpha != 0.0, "ccp_alpha must be 0.0: the core does not prune trees.")
    _reject(
        estimator.monotonic_cst is not None,
        "monotonic_cst must be None: the core has no monotonicity constraints.",
    )


def _core_tree_settings(estimator, n_samples, n_features):
    """The core's values of the shared tree parameters, resolved as
    scikit-learn resolves them (fractions of the samples or features)."""
    if isinstance(estimator.min_samples_leaf, Integral):
        min_samples_leaf = int(estimator.min_samples_leaf)
    else:
        min_samples_leaf = max(1, int(math.ceil(estimator.min_samples_leaf * n_samples)))
    if isinstance(estimator.min_samples_split, Integral):
        min_samples_split = int(estimator.min_samples_split)
    else:
        min_samples_split = max(2, int(math.ceil(estimator.min_samples_split * n_samples)))
    min_samples_split = max(min_samples_split, 2 * min_samples_leaf)

    max_features = estimator.max_features
    if max_features is None:
        features = n_features
    elif max_features == "sqrt":
        features = max(1, int(math.sqrt(n_features)))
    elif max_features == "log2":
        features = max(1, int(math.log2(n_features)))
    elif isinstance(max_features, Integral):
        _reject(
            max_features > n_features,
            f"max_features must be in (0, n_features]: got {max_features} with "
            f"{n_features} features.",
        )
        features = int(max_features)
    else:
        features = max(1, int(max_features * n_features))
    max_depth = _UNLIMITED if estimator.max_depth is None else int(estimator.max_depth)
    return {
        "max_depth": min(max_depth, _UNLIMITED),
        "min_samples_split": min(min_samples_split, _UNLIMITED),
        "min_samples_leaf": min(min_samples_leaf, _UNLIMITED),
        # The core draws a subset only below the feature count; all features
        # need no draw at all.
        "max_features": features,
        "max_bins": min(int(estimator.max_bins), _UNLIMITED),
        "criterion": _CRITERIA[estimator.criterion],
        "split_algorithm": _SPLIT_ALGORITHMS[estimator.split_algorithm],
    }


def _grow_as_scikit_learn(core_estimator):
    """scikit-learn's rules on top of the core's: pure nodes are leaves, and
    min_impurity_decrease bounds the decrease weighted by the node's share
    of the samples (entropy in bits)."""
    _native.set_growth_rules(
        core_estimator, pure_nodes_are_leaves=True, weighted_impurity_decrease=True
    )


def _class_probabilities(core_classifier, X):
    return _native.predict_proba(core_classifier, X)


class DecisionTreeClassifier(ClassifierMixin, BaseEstimator):
    """A decision tree classifier grown by the native core.

    The core grows the tree depth-first (a node whose samples all belong to
    one class is a leaf) and chooses each split among the
    boundaries of ``max_bins`` equal-width bins spanning the node's range of
    each feature (the threshold is the centre of the last bin on the left),
    rather than among every midpoint between sorted values as scikit-learn
    does. With the default ``max_bins=255`` the fitted trees classify
    about as well as scikit-learn's.

    Parameters
    ----------
    criterion : {"gini", "entropy", "log_loss", "unweighted_log_loss"}, \
            default="gini"
        Impurity measure: Gini impurity or Shannon entropy (``"log_loss"``
        is entropy, as in scikit-learn). ``"unweighted_log_loss"`` is the
        core's own measure, −Σ ln p_c over the classes present in the node.
    splitter : {"best"}, default="best"
        Only ``"best"``: the best threshold among the histogram's bin
        boundaries. ``"random"`` is rejected at ``fit``.
    max_depth : int, default=None
        Depth limit; ``None`` grows until the other rules stop it.
    min_samples_split : int or float, default=2
        Fewest samples a node needs to be split (a float is a fraction of
        the samples, rounded up).
    min_samples_leaf : int or float, default=1
        Fewest samples on each side of a split (a float is a fraction of the
        samples, rounded up).
    min_weight_fraction_leaf : float, default=0.0
        Only 0.0: the core has no sample weights.
    max_features : int, float, {"sqrt", "log2"} or None, default=None
        Size of the random feature subset drawn at every node; ``None`` uses
        every feature. Unlike scikit-learn, a node whose drawn features give
        no valid split becomes a leaf instead of trying further features.
    random_state : int, RandomState instance or None, default=None
        Seeds the core's feature subsets: with an int, every fit gives the
        same tree whatever the thread count.
    max_leaf_nodes : None, default=None
        Only ``None``: scikit-learn grows trees with a leaf limit
        best-first, which the core does not do.
    min_impurity_decrease : float, default=0.0
        A split must decrease the impurity, weighted by the node's share of
        the samples, by at least this much (entropy in bits), as in
        scikit-learn.
    ccp_alpha : float, default=0.0
        Only 0.0: the core does not prune.
    monotonic_cst : None, default=None
        Only ``None``.
    max_bins : int, default=255
        Number of equal-width histogram bins per feature and node.
    split_algorithm : {"standard", "histogram"}, default="standard"
        The core's split algorithm setting; both values currently train
        with the histogram search.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels.
    n_classes_ : int
        Number of classes.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    max_features_ : int
        The resolved size of the feature subsets.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Impurity-decrease importances, normalised to sum 1 (all zeros for a
        tree without a split).

    Notes
    -----
    ``class_weight`` is not accepted: the core weights every sample equally
    and ``fit`` takes no ``sample_weight``.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.tree import DecisionTreeClassifier
    >>> X, y = load_iris(return_X_y=True)
    >>> clf = DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, y)
    >>> clf.predict(X[:2])
    array([0, 0])
    """

    _parameter_constraints = {
        **_TREE_PARAMETER_CONSTRAINTS,
        "splitter": [StrOptions({"best", "random"})],
    }

    def __init__(
        self,
        *,
        criterion="gini",
        splitter="best",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        max_features=None,
        random_state=None,
        max_leaf_nodes=None,
        min_impurity_decrease=0.0,
        ccp_alpha=0.0,
        monotonic_cst=None,
        max_bins=255,
        split_algorithm="standard",
    ):
        self.criterion = criterion
        self.splitter = splitter
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.random_state = random_state
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.ccp_alpha = ccp_alpha
        self.monotonic_cst = monotonic_cst
        self.max_bins = max_bins
        self.split_algorithm = split_algorithm

    def fit(self, X, y):
        """Grows the tree.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples (finite values).
        y : array-like of shape (n_samples,)
            Class labels of any type scikit-learn accepts.

        Returns
        -------
        self : DecisionTreeClassifier
            The fitted estimator.
        """
        self._validate_params()
        X, y = validate_data(self, X, y, dtype=np.float64)
        _reject(
            self.splitter != "best",
            "splitter must be 'best': the core always takes the best histogram threshold.",
        )
        _check_honoured(self)
        self.classes_, codes = encode_labels(y)
        self.n_classes_ = len(self.classes_)
        settings = _core_tree_settings(self, X.shape[0], X.shape[1])
        self.max_features_ = settings["max_features"]
        tree = core.DecisionTreeClassification(
            settings["max_depth"],
            settings["min_samples_split"],
            settings["max_bins"],
            criterion=settings["criterion"],
            split_algorithm=settings["split_algorithm"],
            min_samples_leaf=settings["min_samples_leaf"],
            max_leaf_nodes=_UNLIMITED,
            min_impurity_decrease=float(self.min_impurity_decrease),
            max_features=settings["max_features"],
        )
        _grow_as_scikit_learn(tree)
        seed_core_estimator(tree, self.random_state)
        tree.fit(X, codes.astype(np.float64))
        self._tree = tree
        self.feature_importances_ = np.asarray(tree.feature_importances(), dtype=np.float64)
        return self

    def predict_proba(self, X):
        """Class fractions of the leaf each sample reaches.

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
        X = validate_data(self, X, dtype=np.float64, reset=False)
        return _class_probabilities(self._tree, X)

    def predict(self, X):
        """Predicts the majority class of the leaf each sample reaches.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,)
            Labels from ``classes_`` (ties go to the first class).
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        return self.classes_[self._tree.predict(X).astype(np.intp)]

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags
