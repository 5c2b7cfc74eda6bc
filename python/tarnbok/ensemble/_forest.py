"""Random forest classifier: scikit-learn's, with a native fit."""

from warnings import warn

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.ensemble import RandomForestClassifier as _SklearnRandomForestClassifier
from sklearn.ensemble._forest import _get_n_samples_bootstrap
from sklearn.exceptions import DataConversionWarning
from sklearn.tree._tree import DTYPE
from sklearn.utils import check_random_state
from sklearn.utils.validation import _num_samples, check_is_fitted, validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._base import encode_labels, native_threads, seed_core_estimator
from tarnbok._dispatch import NativeDispatchMixin
from tarnbok.tree._classes import _as_fitted_input, _fallback_criterion_check
from tarnbok.tree._settings import (
    _EXTRA_PARAMETER_CONSTRAINTS,
    _NATIVE_MIN_SAMPLES,
    _NATIVE_TREE_PARAMETERS,
    _UNLIMITED,
    _core_tree_settings,
    _grow_as_scikit_learn,
    _input_unsupported,
    _resolved_max_features,
    _single_column,
)
from tarnbok.tree._structure import forest_tree_states, scikit_learn_tree

_MAX_INT = np.iinfo(np.int32).max


class RandomForestClassifier(NativeDispatchMixin, _SklearnRandomForestClassifier):
    """scikit-learn's random forest classifier, grown by the native core
    when it can be.

    The native fit grows every tree on a bootstrap sample with a random
    feature subset at every node, the trees in parallel; the trees are the
    core's histogram trees (see :class:`tarnbok.tree.DecisionTreeClassifier`)
    and ``predict_proba`` averages them natively. ``estimators_`` holds
    scikit-learn trees with the native trees' structure, built when first
    read, so ``apply``, ``decision_path`` and ``feature_importances_`` are
    scikit-learn's. The bootstrap samples are the core's and not kept:
    a native forest has no ``estimators_samples_``, and a warm start after
    a native fit grows a whole new forest with scikit-learn's fit.

    The native fit takes at least 10,000 samples (below, scikit-learn's
    exact search costs milliseconds), ``bootstrap=True``,
    ``oob_score=False``, ``warm_start=False``, ``max_samples`` that draws as
    many samples as X has, the default ``min_samples_leaf`` and
    ``min_samples_split`` (scikit-learn counts the distinct samples of a
    bootstrap, the core its draws), ``class_weight``,
    ``min_weight_fraction_leaf``, ``max_leaf_nodes``, ``ccp_alpha`` and
    ``monotonic_cst``, finite X (a sparse X is densified), one output and
    no ``sample_weight``; any other call runs scikit-learn's fit (see
    :func:`tarnbok.set_config`). Unlike scikit-learn, a node whose drawn
    features are all constant on it becomes a leaf instead of trying
    further features.

    Parameters
    ----------
    n_estimators, criterion, max_depth, min_samples_split, min_samples_leaf, \
min_weight_fraction_leaf, max_features, max_leaf_nodes, min_impurity_decrease, \
bootstrap, oob_score, n_jobs, random_state, verbose, warm_start, class_weight, \
ccp_alpha, max_samples, monotonic_cst
        As in scikit-learn. ``n_jobs`` also bounds the native threads that
        grow the trees and predict; ``random_state`` seeds the core's
        bootstrap samples and feature subsets (with an int, every fit gives
        the same forest whatever the thread count), not scikit-learn's
        stream. ``criterion`` also takes the core's
        ``"unweighted_log_loss"``, which has no scikit-learn fallback.
    max_bins : int, default=255
        Number of equal-width histogram bins per feature and node of the
        native fit.
    split_algorithm : {"standard", "histogram"}, default="standard"
        The core's split algorithm setting; both values currently train
        with the histogram search.

    Attributes
    ----------
    estimator_, estimators_, classes_, n_classes_, n_features_in_, \
feature_names_in_, n_outputs_, feature_importances_, oob_score_, \
oob_decision_function_
        As in scikit-learn.
    fallback_reason_ : str or None
        Why the last fit ran scikit-learn's code, or None when it was native.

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
        **_SklearnRandomForestClassifier._parameter_constraints,
        **_EXTRA_PARAMETER_CONSTRAINTS,
    }
    # scikit-learn's min_samples_leaf and min_samples_split count the
    # distinct samples of a bootstrap, the core's count its draws: only the
    # defaults, which never bind on repeated draws, mean the same.
    _native_parameters = {
        "bootstrap": (True,),
        "oob_score": (False,),
        "warm_start": (False,),
        "min_samples_leaf": (1,),
        "min_samples_split": (2,),
        **_NATIVE_TREE_PARAMETERS,
    }
    _native_inputs = frozenset({"sparse"})
    _native_min_samples = _NATIVE_MIN_SAMPLES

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
        class_weight=None,
        ccp_alpha=0.0,
        max_samples=None,
        monotonic_cst=None,
        max_bins=255,
        split_algorithm="standard",
    ):
        super().__init__(
            n_estimators=n_estimators,
            criterion=criterion,
            max_depth=max_depth,
            min_samples_split=min_samples_split,
            min_samples_leaf=min_samples_leaf,
            min_weight_fraction_leaf=min_weight_fraction_leaf,
            max_features=max_features,
            max_leaf_nodes=max_leaf_nodes,
            min_impurity_decrease=min_impurity_decrease,
            bootstrap=bootstrap,
            oob_score=oob_score,
            n_jobs=n_jobs,
            random_state=random_state,
            verbose=verbose,
            warm_start=warm_start,
            class_weight=class_weight,
            ccp_alpha=ccp_alpha,
            max_samples=max_samples,
            monotonic_cst=monotonic_cst,
        )
        self.max_bins = max_bins
        self.split_algorithm = split_algorithm

    def _native_unsupported(self, X, y=None, sample_weight=None):
        reason = super()._native_unsupported(X, _single_column(y), sample_weight)
        return _fallback_criterion_check(self, reason)

    def _native_data_unsupported(self, X, y, sample_weight):
        reason = _input_unsupported(X, self._native_min_samples)
        if reason is None and self.max_samples is not None:
            # The core's bootstraps draw as many samples as X has.
            n_samples = _num_samples(X)
            if _get_n_samples_bootstrap(n_samples, self.max_samples) != n_samples:
                reason = f"max_samples={self.max_samples!r}"
        return reason

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Grows the forest: natively when the call allows it, otherwise
        with scikit-learn's fit.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Class labels.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights (scikit-learn's fit).

        Returns
        -------
        self : RandomForestClassifier
            The fitted estimator.
        """

        def fallback():
            # A native model of an earlier fit must not answer for this one.
            # Nor may a warm start grow on its trees: scikit-learn would take
            # its own bootstrap samples for theirs (out-of-bag scores,
            # estimators_samples_), so it grows a whole forest instead.
            if self._is_native_forest():
                for name in ("_forest", "_tree_seeds", "_feature_importances", "_estimators"):
                    self.__dict__.pop(name, None)
            return _SklearnRandomForestClassifier.fit(self, X, y, sample_weight=sample_weight)

        return self._dispatch(lambda: self._fit_native(X, y), fallback, X, y, sample_weight)

    def _fit_native(self, X, y):
        X, y = validate_data(
            self,
            X,
            y,
            validate_separately=(
                dict(dtype=DTYPE, accept_sparse="csc"),
                dict(ensure_2d=False, dtype=None),
            ),
        )
        if sp.issparse(X):
            X = X.toarray()
        y = np.asarray(y)
        if y.ndim == 2:
            warn(
                "A column-vector y was passed when a 1d array was expected. Please change "
                "the shape of y to (n_samples,), for example using ravel().",
                DataConversionWarning,
                stacklevel=3,
            )
            y = _single_column(y)
        classes, codes = encode_labels(y)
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
        random_state = check_random_state(self.random_state)
        # The random_state parameters of the trees built from the native
        # ones, drawn first as scikit-learn draws its trees'.
        tree_seeds = random_state.randint(_MAX_INT, size=int(self.n_estimators))
        seed_core_estimator(forest, random_state)
        with native_threads(self.n_jobs):
            forest.fit(_as_fitted_input(X), codes.astype(np.float64))
        self._set_native_forest(forest, classes, X.shape[0])
        self._tree_seeds = tree_seeds
        return self

    def _set_native_forest(self, forest, classes, n_samples):
        """Makes a fitted core forest this estimator's model (the native fit
        and the forests merged by :mod:`tarnbok.dask`)."""
        # What an earlier fit left must not answer for this model.
        for name in ("_estimators", "_feature_importances", "_tree_seeds"):
            self.__dict__.pop(name, None)
        self._validate_estimator()
        self.classes_ = classes
        self.n_classes_ = len(classes)
        self.n_outputs_ = 1
        self._n_samples = n_samples
        self._n_samples_bootstrap = n_samples
        self._forest = forest

    def _is_native_forest(self):
        return "_forest" in self.__dict__

    @property
    def estimators_(self):
        """The fitted trees, as in scikit-learn. Those of a native forest are
        built from the core's trees when first read: the pass over every
        node is paid only by a caller that wants them."""
        if "_estimators" not in self.__dict__:
            if not self._is_native_forest():
                raise AttributeError(
                    f"{type(self).__name__!r} object has no attribute 'estimators_'"
                )
            self._estimators = self._native_estimators()
        return self._estimators

    @estimators_.setter
    def estimators_(self, estimators):
        self._estimators = estimators

    @property
    def estimators_samples_(self):
        """The samples drawn for each tree, as in scikit-learn; not known for
        a forest grown natively, whose bootstrap samples the core draws."""
        if self._is_native_forest():
            raise AttributeError(
                "estimators_samples_ is not known for a forest grown natively: the core "
                "draws the bootstrap samples and does not keep them."
            )
        return super().estimators_samples_

    def _native_estimators(self):
        states = forest_tree_states(self._forest.__getstate__())
        seeds = self.__dict__.get("_tree_seeds")
        if seeds is None:
            seeds = check_random_state(self.random_state).randint(_MAX_INT, size=len(states))
        n_features = self.n_features_in_
        trees = []
        for state, seed in zip(states, seeds):
            tree = self._make_estimator(append=False)
            tree.random_state = int(seed)
            tree.n_features_in_ = n_features
            tree.n_outputs_ = 1
            # scikit-learn's forest grows its trees on the class indices.
            tree.classes_ = np.arange(self.n_classes_, dtype=np.float64)
            tree.n_classes_ = self.n_classes_
            tree.max_features_ = _resolved_max_features(self.max_features, n_features)
            tree.tree_ = scikit_learn_tree(state, n_features, self.n_classes_, self.criterion)
            trees.append(tree)
        return trees

    @property
    def feature_importances_(self):
        """Impurity-based feature importances, as in scikit-learn."""
        if self._is_native_forest():
            check_is_fitted(self)
            if "_feature_importances" not in self.__dict__:
                with native_threads(self.n_jobs):
                    importances = np.asarray(self._forest.feature_importances(), dtype=np.float64)
                # Trees without a split add zeros to the core's average.
                total = importances.sum()
                self._feature_importances = importances / total if total > 0 else importances
            return self._feature_importances
        return super().feature_importances_

    @feature_importances_.setter
    def feature_importances_(self, importances):
        # Derived estimators that merge native forests set them directly.
        self._feature_importances = importances

    def predict_proba(self, X):
        """Class probabilities: the trees' class fractions averaged.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
            Probabilities in the order of ``classes_``.
        """
        if not self._is_native_forest() or sp.issparse(X):
            return super().predict_proba(X)
        check_is_fitted(self)
        features = validate_data(self, X, dtype=DTYPE, reset=False, ensure_all_finite=False)
        if not np.isfinite(features).all():
            # scikit-learn's trees send a missing value to the child that
            # had more samples, the core's to the right; infinity is
            # scikit-learn's error.
            return super().predict_proba(X)
        with native_threads(self.n_jobs):
            return _native.predict_proba(self._forest, _as_fitted_input(features))

    def predict(self, X):
        """The class of highest averaged probability, as in scikit-learn.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,)
            Labels from ``classes_``.
        """
        if not self._is_native_forest():
            return super().predict(X)
        return self.classes_.take(np.argmax(self.predict_proba(X), axis=1), axis=0)
