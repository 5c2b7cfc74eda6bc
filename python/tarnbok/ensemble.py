"""Tree ensembles over the native core, with scikit-learn's interface."""

from numbers import Integral

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils._param_validation import Interval, RealNotInt
from sklearn.utils.validation import check_is_fitted, validate_data

import c_tarnbok_core as core
from tarnbok._base import encode_labels, native_threads, seed_core_estimator
from tarnbok.tree import (
    _TREE_PARAMETER_CONSTRAINTS,
    _UNLIMITED,
    _check_honoured,
    _class_probabilities,
    _core_tree_settings,
    _grow_as_scikit_learn,
    _reject,
)


class RandomForestClassifier(ClassifierMixin, BaseEstimator):
    """A random forest classifier trained by the native core.

    Each tree is grown on a bootstrap sample of the training set with a
    random feature subset at every node, the trees in parallel; the trees
    are the core's histogram trees (see
    :class:`tarnbok.tree.DecisionTreeClassifier`).

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.
    criterion : {"gini", "entropy", "log_loss", "unweighted_log_loss"}, \
            default="gini"
        Impurity measure, as in :class:`tarnbok.tree.DecisionTreeClassifier`.
    max_depth : int, default=None
        Depth limit of every tree; ``None`` for none.
    min_samples_split : int or float, default=2
        Fewest samples a node needs to be split (a float is a fraction of
        the samples, rounded up).
    min_samples_leaf : int or float, default=1
        Fewest samples on each side of a split (a float is a fraction of the
        samples, rounded up).
    min_weight_fraction_leaf : float, default=0.0
        Only 0.0: the core has no sample weights.
    max_features : {"sqrt", "log2"}, int, float or None, default="sqrt"
        Size of the random feature subset drawn at every node; ``None`` uses
        every feature. A node whose drawn features give no valid split
        becomes a leaf.
    max_leaf_nodes : None, default=None
        Only ``None`` (the core grows trees depth-first only).
    min_impurity_decrease : float, default=0.0
        A split must decrease the impurity, weighted by the node's share of
        the bootstrap sample, by at least this much (entropy in bits), as in
        scikit-learn.
    bootstrap : bool, default=True
        Only ``True``: the core always trains on bootstrap samples.
    oob_score : bool, default=False
        Only ``False``: the core keeps no out-of-bag record.
    n_jobs : int, default=None
        Bound on the native threads that grow the trees and predict
        (``None`` and ``-1``: every core).
    random_state : int, RandomState instance or None, default=None
        Seeds the bootstrap samples and the feature subsets: with an int,
        every fit gives the same forest whatever the thread count.
    verbose : int, default=0
        Accepted for compatibility; the core prints nothing.
    warm_start : bool, default=False
        Only ``False``: every fit grows a new forest.
    ccp_alpha : float, default=0.0
        Only 0.0: the core does not prune.
    max_samples : None, default=None
        Only ``None``: each bootstrap sample has as many draws as the
        training set has samples.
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
    feature_importances_ : ndarray of shape (n_features_in_,)
        The trees' impurity-decrease importances averaged, normalised to
        sum 1 (all zeros when no tree has a split).

    Notes
    -----
    ``class_weight`` is not accepted: the core weights every sample equally
    and ``fit`` takes no ``sample_weight``.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.ensemble import RandomForestClassifier
    >>> X, y = load_iris(return_X_y=True)
    >>> clf = RandomForestClassifier(n_estimators=20, random_state=0).fit(X, y)
    >>> clf.predict(X[:2])
    array([0, 0])
    """

    _parameter_constraints = {
        **_TREE_PARAMETER_CONSTRAINTS,
        "n_estimators": [Interval(Integral, 1, None, closed="left")],
        "bootstrap": ["boolean"],
        "oob_score": ["boolean", callable],
        "n_jobs": [Integral, None],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        "max_samples": [None, Interval(Integral, 1, None, closed="left"), Interval(RealNotInt, 0.0, 1.0, closed="right")],
    }

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="gini",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        max_features="sqrt",
        max_leaf_nodes=None,
        min_impurity_decrease=0.0,
        bootstrap=True,
        oob_score=False,
        n_jobs=None,
        random_state=None,
        verbose=0,
        warm_start=False,
        ccp_alpha=0.0,
        max_samples=None,
        monotonic_cst=None,
        max_bins=255,
        split_algorithm="standard",
    ):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.bootstrap = bootstrap
        self.oob_score = oob_score
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.verbose = verbose
        self.warm_start = warm_start
        self.ccp_alpha = ccp_alpha
        self.max_samples = max_samples
        self.monotonic_cst = monotonic_cst
        self.max_bins = max_bins
        self.split_algorithm = split_algorithm

    def fit(self, X, y):
        """Grows the forest.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples (finite values).
        y : array-like of shape (n_samples,)
            Class labels of any type scikit-learn accepts.

        Returns
        -------
        self : RandomForestClassifier
            The fitted estimator.
        """
        self._validate_params()
        X, y = validate_data(self, X, y, dtype=np.float64)
        _reject(not self.bootstrap, "bootstrap must be True: the core always bootstraps.")
        _reject(bool(self.oob_score), "oob_score must be False: the core keeps no out-of-bag record.")
        _reject(self.warm_start, "warm_start must be False: every fit grows a new forest.")
        _reject(
            self.max_samples is not None,
            "max_samples must be None: the core's bootstrap samples are as large as the "
            "training set.",
        )
        _check_honoured(self)
        self.classes_, codes = encode_labels(y)
        self.n_classes_ = len(self.classes_)
        settings = _core_tree_settings(self, X.shape[0], X.shape[1])
        forest = core.RandomForestClassification(
            int(self.n_estimators),
            settings["max_depth"],
            settings["min_samples_leaf"],
            settings["min_samples_split"],
            float(self.min_impurity_decrease),
            _UNLIMITED,
            settings["max_bins"],
            settings["criterion"],
            settings["split_algorithm"],
            settings["max_features"],
            n_jobs=-1 if self.n_jobs is None else int(self.n_jobs),
            # Any seed but -1 spares the core its entropy read; the seeded
            # source below restarts the bootstrap engine at fit anyway.
            random_seed=0,
        )
        _grow_as_scikit_learn(forest)
        seed_core_estimator(forest, self.random_state)
        with native_threads(self.n_jobs):
            forest.fit(X, codes.astype(np.float64))
            importances = np.asarray(forest.feature_importances(), dtype=np.float64)
        self._forest = forest
        # Trees without a split add zeros to the core's average.
        total = importances.sum()
        self.feature_importances_ = importances / total if total > 0 else importances
        return self

    def predict_proba(self, X):
        """The trees' class fractions averaged.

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
        with native_threads(self.n_jobs):
            return _class_probabilities(self._forest, X)

    def predict(self, X):
        """Predicts the class of highest averaged probability, as
        scikit-learn's forest does (the core's own ``predict`` would take a
        majority vote of the trees instead).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,)
            Labels from ``classes_``.
        """
        probabilities = self.predict_proba(X)
        return self.classes_[np.argmax(probabilities, axis=1)]

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        return tags
