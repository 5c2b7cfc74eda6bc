"""Random forest classifier: scikit-learn's, with a native fit and a native
prediction engine."""

import copy
from warnings import catch_warnings, simplefilter, warn

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.ensemble import RandomForestClassifier as _SklearnRandomForestClassifier
from sklearn.ensemble._forest import (
    MAX_INT,
    _generate_sample_indices,
    _get_n_samples_bootstrap,
)
from sklearn.exceptions import DataConversionWarning
from sklearn.metrics import accuracy_score
from sklearn.tree._tree import DOUBLE, DTYPE, NODE_DTYPE
from sklearn.utils import check_random_state, compute_sample_weight
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._base import encode_labels, native_threads, seed_core_estimator
from tarnbok._dispatch import NativeDispatchMixin
from tarnbok.tree._classes import DecisionTreeClassifier, _as_fitted_input, _fallback_criterion_check
from tarnbok.tree._prediction import (
    engine_apply,
    engine_decision_path,
    engine_out_of_bag_sums,
    engine_predict_proba,
    pack_node_arrays,
    pack_trees,
    split_outputs,
)
from tarnbok.tree._settings import (
    _SPARSE_GROWTH_INPUT,
    check_finite_features,
    grow_native_trees,
    growth_data_unsupported,
    sparse_growth_input,
    _EXTRA_PARAMETER_CONSTRAINTS,
    _NATIVE_MIN_SAMPLES,
    _NATIVE_TREE_PARAMETERS,
    _UNLIMITED,
    _core_tree_settings,
    _grow_as_scikit_learn,
    _growth_arguments,
    _input_unsupported,
    _resolved_max_features,
    _RAND_R_MAX,
    _single_column,
)
from tarnbok.tree._structure import forest_tree_states, scikit_learn_tree, tree_from_arrays

_MAX_INT = np.iinfo(np.int32).max
# The core's own criterion keeps the core's forest, with its narrower support.
_CORE_CRITERION = "unweighted_log_loss"


class _GrownTrees:
    """Trees grown by one native call, kept as the growth's node arrays until
    their estimators are first needed."""

    def __init__(self, grown, seeds, template, n_features, n_classes, max_features, n_outputs,
                 classes):
        self.grown = grown
        self.seeds = seeds
        self.template = template
        self.n_features = n_features
        self.n_classes = n_classes
        self.max_features = max_features
        self.n_outputs = n_outputs
        self.classes = classes

    def node_arrays(self):
        """Each tree's fields as the prediction engine packs them (views of
        the node records, in the order of a Tree's properties)."""
        for arrays in self.grown:
            nodes = arrays["nodes"]
            yield (nodes["left_child"], nodes["right_child"], nodes["feature"],
                   nodes["threshold"], nodes["missing_go_to_left"], arrays["value"])

    def estimators(self, prune):
        """The fitted DecisionTreeClassifiers, as scikit-learn's forest
        makes each tree's."""
        trees = []
        for arrays, seed in zip(self.grown, self.seeds):
            # Copies of one estimator: clone() per tree inspects the
            # signature each time.
            tree = copy.deepcopy(self.template)
            tree.random_state = seed
            tree.n_features_in_ = self.n_features
            tree.n_outputs_ = self.n_outputs
            tree.max_features_ = self.max_features
            if self.n_outputs == 1:
                tree.n_classes_ = int(self.n_classes[0])
                tree.classes_ = self.classes[0]
            else:
                tree.n_classes_ = self.n_classes
                tree.classes_ = self.classes
            tree.tree_ = tree_from_arrays(arrays, self.n_features, self.n_classes)
            if prune:
                tree._prune_tree()
            trees.append(tree)
        return trees


class RandomForestClassifier(NativeDispatchMixin, _SklearnRandomForestClassifier):
    """scikit-learn's random forest classifier, grown and queried natively.

    The native fit draws each tree's bootstrap sample exactly as
    scikit-learn does (from the tree's ``random_state``, drawn from the
    forest's as scikit-learn draws it), turns it into per-sample weights
    (draw counts times ``sample_weight`` times the class weights, recomputed
    per bootstrap for ``"balanced_subsample"``) and grows all trees in one
    native call with scikit-learn's algorithm on a histogram split search.
    ``estimators_`` are fitted :class:`tarnbok.tree.DecisionTreeClassifier`
    objects with a genuine scikit-learn ``tree_``, so ``estimators_samples_``,
    ``decision_path``, ``feature_importances_`` and scikit-learn's helpers
    agree with the native model. ``predict_proba``, ``predict``, ``apply``
    and the out-of-bag estimate run on a packed copy of the trees, with
    scikit-learn's comparisons (float32 features, learned missing-value
    directions), so they answer as scikit-learn's code would on the same
    trees.

    Sparse X is grown on natively and never densified (a CSR matrix is
    turned into columns once, where scikit-learn converts it to CSC): every
    tree is the one the dense fit grows on X densified. Prediction and the
    out-of-bag estimate read CSR rows in place.

    A fit runs scikit-learn's code for ``monotonic_cst`` and for negative
    ``sample_weight`` (see :func:`tarnbok.set_config`). The trees differ from scikit-learn's where
    the histogram search chooses other thresholds; the forest is
    reproducible with an int ``random_state`` at every thread count.

    Parameters
    ----------
    n_estimators, criterion, max_depth, min_samples_split, min_samples_leaf, \
min_weight_fraction_leaf, max_features, max_leaf_nodes, min_impurity_decrease, \
bootstrap, oob_score, n_jobs, random_state, verbose, warm_start, class_weight, \
ccp_alpha, max_samples, monotonic_cst
        As in scikit-learn. ``n_jobs`` also bounds the native threads that
        grow the trees and predict. ``criterion`` also takes the core's
        ``"unweighted_log_loss"`` (the core's own forest, which has no
        scikit-learn fallback and takes only scikit-learn's defaults for the
        sampling and weighting options).
    max_bins : int, default=255
        Number of histogram bins per feature of the native fit.
    split_algorithm : {"standard", "histogram"}, default="standard"
        The core forest's split algorithm setting (``"unweighted_log_loss"``
        only).

    Attributes
    ----------
    estimator_, estimators_, classes_, n_classes_, n_features_in_, \
feature_names_in_, n_outputs_, feature_importances_, oob_score_, \
oob_decision_function_, estimators_samples_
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
    _native_parameters = {"monotonic_cst": (None,)}
    _native_inputs = frozenset({"sample_weight", "sparse", "multi_output"})
    # The core forest's limits, for its own criterion. scikit-learn's
    # min_samples_leaf and min_samples_split count the distinct samples of a
    # bootstrap, the core's count its draws: only the defaults mean the same.
    _core_parameters = {
        "bootstrap": (True,),
        "oob_score": (False,),
        "warm_start": (False,),
        "min_samples_leaf": (1,),
        "min_samples_split": (2,),
        "max_samples": (None,),
        **_NATIVE_TREE_PARAMETERS,
    }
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

    def __getstate__(self):
        state = super().__getstate__()
        # The packed trees are rebuilt from estimators_ when next needed.
        state.pop("_packed", None)
        return state

    def _native_unsupported(self, X, y=None, sample_weight=None):
        if self.criterion == _CORE_CRITERION:
            return _fallback_criterion_check(self, self._core_unsupported(X, y, sample_weight))
        return super()._native_unsupported(X, y, sample_weight)

    def _core_unsupported(self, X, y, sample_weight):
        for name, allowed in self._core_parameters.items():
            if getattr(self, name) not in allowed:
                return f"{name}={getattr(self, name)!r}"
        if sample_weight is not None:
            return "sample_weight"
        y = _single_column(y)
        if y is not None and len(getattr(y, "shape", ())) == 2:
            return "2-D y"
        return _input_unsupported(X, self._native_min_samples)

    def _native_data_unsupported(self, X, y, sample_weight):
        return growth_data_unsupported(X, sample_weight)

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
            Sample weights.

        Returns
        -------
        self : RandomForestClassifier
            The fitted estimator.
        """

        def fallback():
            # A core model of an earlier fit must not answer for this one.
            self._forget_core_forest()
            self.__dict__.pop("_packed", None)
            return _SklearnRandomForestClassifier.fit(self, X, y, sample_weight=sample_weight)

        native = (
            (lambda: self._fit_core(X, y))
            if self.criterion == _CORE_CRITERION
            else (lambda: self._fit_native(X, y, sample_weight))
        )
        return self._dispatch(native, fallback, X, y, sample_weight)

    def _fit_native(self, X, y, sample_weight):
        # scikit-learn's BaseForest.fit, step for step, with the trees grown
        # in one native call instead of one scikit-learn fit each.
        if sp.issparse(y):
            raise ValueError("sparse multilabel-indicator for y is not supported.")
        X_params = (
            _SPARSE_GROWTH_INPUT
            if sparse_growth_input(X)
            else dict(accept_sparse="csc", dtype=DTYPE)
        )
        X, y = validate_data(
            self, X, y, multi_output=True, ensure_all_finite=False, **X_params
        )
        # NaN is a missing value, infinity scikit-learn's error.
        template = DecisionTreeClassifier(criterion=self.criterion)
        check_finite_features(
            lambda X: template._compute_missing_values_in_feature_mask(
                X, estimator_name=type(self).__name__
            ),
            X,
        )
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X)
        if not sp.issparse(X):
            X = np.ascontiguousarray(X)
        y = np.atleast_1d(y)
        if y.ndim == 2 and y.shape[1] == 1:
            warn(
                "A column-vector y was passed when a 1d array was expected. Please change "
                "the shape of y to (n_samples,), for example using ravel().",
                DataConversionWarning,
                stacklevel=3,
            )
        if y.ndim == 1:
            y = np.reshape(y, (-1, 1))
        self._n_samples, self.n_outputs_ = y.shape
        y, expanded_class_weight = self._validate_y_class_weight(y)
        if getattr(y, "dtype", None) != DOUBLE or not y.flags.contiguous:
            y = np.ascontiguousarray(y, dtype=DOUBLE)
        if expanded_class_weight is not None:
            if sample_weight is not None:
                sample_weight = sample_weight * expanded_class_weight
            else:
                sample_weight = expanded_class_weight
        if not self.bootstrap and self.max_samples is not None:
            raise ValueError(
                "`max_sample` cannot be set if `bootstrap=False`. Either switch to "
                "`bootstrap=True` or set `max_sample=None`."
            )
        n_samples = X.shape[0]
        n_samples_bootstrap = (
            _get_n_samples_bootstrap(n_samples=n_samples, max_samples=self.max_samples)
            if self.bootstrap
            else None
        )
        self._n_samples_bootstrap = n_samples_bootstrap
        self._validate_estimator()
        if not self.bootstrap and self.oob_score:
            raise ValueError("Out of bag estimation only available if bootstrap=True")

        random_state = check_random_state(self.random_state)
        self._forget_core_forest()
        if not self.warm_start or not hasattr(self, "estimators_"):
            self.estimators_ = []
        n_more_estimators = self.n_estimators - len(self.estimators_)
        if n_more_estimators < 0:
            raise ValueError(
                "n_estimators=%d must be larger or equal to len(estimators_)=%d when "
                "warm_start==True" % (self.n_estimators, len(self.estimators_))
            )
        elif n_more_estimators == 0:
            warn("Warm-start fitting without increasing n_estimators does not fit new trees.")
        else:
            if self.warm_start and len(self.estimators_) > 0:
                # The random states the trees would have had without a warm
                # start, as scikit-learn skips them.
                random_state.randint(MAX_INT, size=len(self.estimators_))
            seeds = [random_state.randint(MAX_INT) for _ in range(n_more_estimators)]
            # The packed trees of an earlier fit are known by the ids of
            # objects this fit frees, and a new object can take a freed id.
            self.__dict__.pop("_packed", None)
            grown = self._grow(X, y, sample_weight, seeds, n_samples_bootstrap)
            if self.ccp_alpha > 0.0 or self.estimators_:
                # Pruned trees, or trees added to a warm start's, are built now.
                self.estimators_.extend(grown.estimators(prune=self.ccp_alpha > 0.0))
            else:
                self._grown_trees = grown

        if self.oob_score and (n_more_estimators > 0 or not hasattr(self, "oob_score_")):
            y_type = type_of_target(y)
            if y_type == "unknown" or y_type == "multiclass-multioutput":
                raise ValueError(
                    "The type of target cannot be used to compute OOB estimates. Got "
                    f"{y_type} while only the following are supported: continuous, "
                    "continuous-multioutput, binary, multiclass, multilabel-indicator."
                )
            scoring_function = self.oob_score if callable(self.oob_score) else None
            self._set_oob_score_and_attributes(X, y, scoring_function=scoring_function)

        if hasattr(self, "classes_") and self.n_outputs_ == 1:
            self.n_classes_ = self.n_classes_[0]
            self.classes_ = self.classes_[0]
        # Packed now, so that predictions leave the estimator as they find it.
        self._packed_forest()
        return self

    def _weight_rows(self, y, sample_weight, seeds, n_samples_bootstrap):
        """Every new tree's sample weights, as scikit-learn's
        ``_parallel_build_trees`` gives them to the tree's fit."""
        n_samples = y.shape[0]
        base = np.ones(n_samples) if sample_weight is None else np.asarray(sample_weight, DOUBLE)
        if not self.bootstrap:
            return np.ascontiguousarray(base, dtype=DOUBLE)
        rows = np.empty((len(seeds), n_samples))
        for row, seed in zip(rows, seeds):
            indices = _generate_sample_indices(seed, n_samples, n_samples_bootstrap)
            row[:] = base * np.bincount(indices, minlength=n_samples)
            if self.class_weight == "balanced_subsample":
                row *= compute_sample_weight("balanced", y, indices=indices)
        return rows

    def _grow(self, X, y, sample_weight, seeds, n_samples_bootstrap):
        """The new trees, grown natively on their bootstrap weights, as the
        growth's node arrays (their estimators are built when first read)."""
        drawn = {}
        if self.bootstrap and self.class_weight != "balanced_subsample":
            # Each tree draws its bootstrap natively, as NumPy's legacy
            # generator draws scikit-learn's, instead of one dense row each.
            weights = (
                np.ones(y.shape[0])
                if sample_weight is None
                else np.ascontiguousarray(sample_weight, dtype=DOUBLE)
            )
            drawn = {
                "bootstrap_seeds": np.asarray(seeds, dtype=np.uint32),
                "n_samples_bootstrap": int(n_samples_bootstrap),
            }
        else:
            weights = self._weight_rows(y, sample_weight, seeds, n_samples_bootstrap)
        n_classes = np.asarray(self.n_classes_, dtype=np.intp)
        arguments = _growth_arguments(self, X.shape[0], X.shape[1])
        # Each tree's splitter is seeded as scikit-learn's tree seeds it from
        # the tree's random_state.
        splitter_seeds = _native.first_randint(np.asarray(seeds, dtype=np.uint32), _RAND_R_MAX)
        n_threads = 0 if self.n_jobs is None else int(self.n_jobs)
        with native_threads(self.n_jobs):
            grown = grow_native_trees(
                X,
                y.astype(np.intp),
                n_classes,
                weights,
                splitter_seeds,
                n_threads=max(n_threads, 0),
                node_dtype=NODE_DTYPE,
                **drawn,
                **arguments,
            )
        return _GrownTrees(
            grown,
            [int(seed) for seed in seeds],
            self._make_estimator(append=False),
            X.shape[1],
            n_classes,
            arguments["max_features"],
            self.n_outputs_,
            self.classes_,
        )

    def _validate_estimator(self, default=None):
        # The trees are the package's (scikit-learn's with a native fit).
        super()._validate_estimator(default)
        if type(self.estimator_) is not DecisionTreeClassifier:
            self.estimator_ = DecisionTreeClassifier()

    def _set_oob_score_and_attributes(self, X, y, scoring_function=None):
        self.oob_decision_function_ = self._compute_oob_predictions(X, y)
        if self.oob_decision_function_.shape[-1] == 1:
            self.oob_decision_function_ = self.oob_decision_function_.squeeze(axis=-1)
        if scoring_function is None:
            scoring_function = accuracy_score
        self.oob_score_ = scoring_function(y, np.argmax(self.oob_decision_function_, axis=1))

    def _compute_oob_predictions(self, X, y):
        """scikit-learn's out-of-bag class fractions, summed by the engine:
        each sample's sum over the trees that did not draw it, in tree order,
        divided by their count."""
        n_samples = y.shape[0]
        n_outputs = self.n_outputs_
        n_samples_bootstrap = _get_n_samples_bootstrap(n_samples, self.max_samples)
        in_bag = np.zeros((len(self.estimators_), n_samples), dtype=np.uint8)
        for row, estimator in zip(in_bag, self.estimators_):
            indices = _generate_sample_indices(
                estimator.random_state, n_samples, n_samples_bootstrap
            )
            row[indices] = 1
        n_classes = np.atleast_1d(self.n_classes_)
        with native_threads(self.n_jobs):
            sums, counts = engine_out_of_bag_sums(
                self._packed_forest(),
                X.astype(DTYPE) if sp.issparse(X) else np.asarray(X, dtype=DTYPE),
                in_bag,
            )
        # (n, n_classes, n_outputs), as scikit-learn lays it out; its oob
        # estimate takes outputs of one class count only.
        oob_pred = sums.reshape(n_samples, n_outputs, int(n_classes[0])).transpose(0, 2, 1)
        oob_pred = np.ascontiguousarray(oob_pred)
        n_oob_pred = np.repeat(counts[:, np.newaxis], n_outputs, axis=1)
        for k in range(n_outputs):
            if (n_oob_pred == 0).any():
                warn(
                    "Some inputs do not have OOB scores. This probably means too few trees "
                    "were used to compute any reliable OOB estimates.",
                    UserWarning,
                )
                n_oob_pred[n_oob_pred == 0] = 1
            oob_pred[..., k] /= n_oob_pred[..., [k]]
        return oob_pred

    def _packed_forest(self):
        """The trees of estimators_ packed for the engine, rebuilt when the
        list changed; trees not yet built are packed from their node arrays."""
        grown = self.__dict__.get("_grown_trees")
        if grown is not None:
            key = [id(grown)]
        else:
            key = [id(tree) for tree in self.estimators_]
        packed = self.__dict__.get("_packed")
        if packed is None or packed[0] != key:
            if grown is not None:
                forest = pack_node_arrays(grown.node_arrays(), self.n_features_in_, self.n_classes_)
            else:
                trees = [tree.tree_ for tree in self.estimators_]
                forest = pack_trees(trees, self.n_features_in_, self.n_classes_)
            packed = (key, forest)
            self._packed = packed
        return packed[1]

    def _fit_core(self, X, y):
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
        # The random_state parameters of the trees built from the core's,
        # drawn first as scikit-learn draws its trees'.
        tree_seeds = random_state.randint(_MAX_INT, size=int(self.n_estimators))
        seed_core_estimator(forest, random_state)
        with native_threads(self.n_jobs):
            forest.fit(_as_fitted_input(X), codes.astype(np.float64))
        self._set_native_forest(forest, classes, X.shape[0])
        self._tree_seeds = tree_seeds
        return self

    def _forget_core_forest(self):
        if self._is_native_forest():
            for name in ("_forest", "_tree_seeds", "_feature_importances", "_estimators"):
                self.__dict__.pop(name, None)

    def _set_native_forest(self, forest, classes, n_samples):
        """Makes a fitted core forest this estimator's model (the core
        criterion's fit and the forests merged by :mod:`tarnbok.dask`)."""
        # What an earlier fit left must not answer for this model.
        for name in ("_estimators", "_feature_importances", "_tree_seeds", "_packed"):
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
        """The fitted trees, as in scikit-learn. Those of a core forest are
        built from the core's trees when first read."""
        grown = self.__dict__.pop("_grown_trees", None)
        if grown is not None:
            # Building 100 scikit-learn Trees costs a sixth of a fit; a
            # forest that is only asked for predictions never needs them.
            trees = grown.estimators(prune=False)
            self._estimators = self.__dict__.get("_estimators", []) + trees
            packed = self.__dict__.get("_packed")
            if packed is not None and packed[0] == [id(grown)]:
                self._packed = ([id(tree) for tree in self._estimators], packed[1])
        if "_estimators" not in self.__dict__:
            if not self._is_native_forest():
                raise AttributeError(
                    f"{type(self).__name__!r} object has no attribute 'estimators_'"
                )
            self._estimators = self._native_estimators()
        return self._estimators

    @estimators_.setter
    def estimators_(self, estimators):
        self.__dict__.pop("_grown_trees", None)
        self._estimators = estimators

    @estimators_.deleter
    def estimators_(self):
        self.__dict__.pop("_grown_trees", None)
        self.__dict__.pop("_estimators", None)

    @property
    def estimators_samples_(self):
        """The samples drawn for each tree, as in scikit-learn; not known for
        a core forest, whose bootstrap samples the core draws."""
        if self._is_native_forest():
            raise AttributeError(
                "estimators_samples_ is not known for a forest grown by the core: it draws "
                "the bootstrap samples and does not keep them."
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

    def _validate_X_predict(self, X):
        grown = self.__dict__.get("_grown_trees")
        if grown is None:
            return super()._validate_X_predict(X)
        # scikit-learn's validation, which asks the first tree whether it
        # takes missing values; every tree is a copy of the template, which
        # answers the same without building the trees.
        check_is_fitted(self)
        X = validate_data(
            self,
            X,
            dtype=DTYPE,
            accept_sparse="csr",
            reset=False,
            ensure_all_finite="allow-nan" if grown.template._support_missing_values(X) else True,
        )
        if sp.issparse(X) and (X.indices.dtype != np.intc or X.indptr.dtype != np.intc):
            raise ValueError("No support for np.int64 index based sparse matrices")
        return X

    def _native_samples(self, X):
        """X validated as scikit-learn's forest validates it for prediction
        (dense, or CSR which the engine reads in place)."""
        check_is_fitted(self)
        return self._validate_X_predict(X)

    def predict_proba(self, X):
        """Class probabilities: the trees' class fractions averaged.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples, n_classes), or a list of one per output
            Probabilities in the order of ``classes_``.
        """
        samples = self._native_samples(X)
        packed = self._packed_forest()
        with native_threads(self.n_jobs):
            proba = engine_predict_proba(packed, samples)
        return split_outputs(proba, self.n_classes_)

    def apply(self, X):
        """The leaf of every sample in every tree, as in scikit-learn.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples, n_estimators)
            Leaf indices in each tree's ``tree_``.
        """
        samples = self._native_samples(X)
        packed = self._packed_forest()
        with native_threads(self.n_jobs):
            return engine_apply(packed, samples).astype(np.intp, copy=False)

    def decision_path(self, X):
        """The nodes each sample passes through in every tree, as in
        scikit-learn, found by the native engine.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        indicator : sparse matrix of shape (n_samples, n_nodes)
            Nonzero where a sample passes through a node, the trees' nodes
            side by side.
        n_nodes_ptr : ndarray of shape (n_estimators + 1,)
            Where each tree's columns start in the indicator.
        """
        samples = self._native_samples(X)
        grown = self.__dict__.get("_grown_trees")
        if grown is not None:
            node_counts = [len(arrays["nodes"]) for arrays in grown.grown]
        else:
            node_counts = [tree.tree_.node_count for tree in self.estimators_]
        packed = self._packed_forest()
        with native_threads(self.n_jobs):
            indicator = engine_decision_path(packed, samples, node_counts)
        return indicator, np.array([0] + node_counts).cumsum()
