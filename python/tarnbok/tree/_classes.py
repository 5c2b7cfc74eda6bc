"""Decision tree classifier: scikit-learn's, with a native fit and native
prediction."""

import weakref

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.tree import DecisionTreeClassifier as _SklearnDecisionTreeClassifier
from sklearn.tree._tree import DOUBLE, DTYPE, NODE_DTYPE
from sklearn.utils import check_random_state, compute_sample_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._base import encode_labels, seed_core_estimator
from tarnbok._dispatch import NativeDispatchMixin
from tarnbok.tree._prediction import (
    engine_apply,
    engine_decision_path,
    engine_predict_proba,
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
    _single_column,
    _splitter_seed,
)
from tarnbok.tree._structure import scikit_learn_tree, tree_from_arrays


# Each fitted tree's tree_ and its copy packed for the native engine, kept
# beside the estimator rather than in it: prediction leaves the estimator's
# attributes as they were, and pickles and clones carry no native object.
_PACKED_TREES: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()

# The core's own criterion keeps the core's tree, with its narrower support.
_CORE_CRITERION = "unweighted_log_loss"


def _fallback_criterion_check(estimator, reason):
    if reason is not None and estimator.criterion == "unweighted_log_loss":
        raise ValueError(
            f"criterion='unweighted_log_loss' is the core's own and has no scikit-learn "
            f"fallback, which {reason} needs."
        )
    return reason


def _as_fitted_input(X):
    """scikit-learn's trees compare float32 features with float64
    thresholds; the core grows on the float32 values widened, so its
    thresholds split the samples as they will be split at prediction."""
    return np.ascontiguousarray(X, dtype=DTYPE).astype(np.float64)


class DecisionTreeClassifier(NativeDispatchMixin, _SklearnDecisionTreeClassifier):
    """scikit-learn's decision tree classifier, grown natively.

    The class subclasses scikit-learn's ``DecisionTreeClassifier`` and only
    replaces its growth: ``tree_`` is a genuine ``sklearn.tree._tree.Tree``
    filled from the native node arrays, so ``export_text``, ``plot_tree``,
    ``export_graphviz`` (which check ``isinstance`` against scikit-learn's
    class), ``apply``, ``decision_path``, ``get_depth``, ``get_n_leaves``,
    pruning and every tool that reads ``tree_`` work as on scikit-learn's
    own tree.

    The native growth is scikit-learn's algorithm (depth-first, or
    best-first with ``max_leaf_nodes``; best or random splitter; features
    and random thresholds drawn from scikit-learn's generator with the seed
    scikit-learn's splitter takes from ``random_state``). Its split search
    reads histograms: a feature with at most ``max_bins`` distinct values is
    binned by value and searched exactly; a feature with more is searched on
    its sorted values in nodes of at most ``max_bins`` samples (in every node
    when the data has at most 4,096 samples) and on ``max_bins`` quantile
    bins in larger nodes, always with scikit-learn's midpoint thresholds. On
    data within those bounds the tree is scikit-learn's, node for node.
    With missing values, samples follow at fit the side that prediction
    sends them to (scikit-learn 1.6's fit can partition some of them
    differently, so trees can differ below such nodes).

    Sparse X is never densified: a CSR matrix is turned into columns once
    (natively, where scikit-learn converts it to CSC), and the tree is the
    one the dense fit grows on X densified, node for node. NaN or infinity
    in sparse X raises scikit-learn's error; int64 indices, which
    scikit-learn's tree refuses, are taken. Predictions read CSR rows in
    place.

    Only ``monotonic_cst`` and negative sample weights run scikit-learn's
    fit (see :func:`tarnbok.set_config`).

    Parameters
    ----------
    criterion : {"gini", "entropy", "log_loss", "unweighted_log_loss"}, \
            default="gini"
        As in scikit-learn. ``"unweighted_log_loss"`` is the core's own
        measure, −Σ ln p_c over the classes present in the node, grown by the
        core's tree (at least 10,000 samples, no weights, no missing values,
        one output); it has no scikit-learn fallback.
    splitter, max_depth, min_samples_split, min_samples_leaf, \
min_weight_fraction_leaf, max_features, random_state, max_leaf_nodes, \
min_impurity_decrease, class_weight, ccp_alpha, monotonic_cst
        As in scikit-learn.
    max_bins : int, default=255
        Histogram bins per feature of the native growth: features with at
        most this many distinct values are searched exactly.
    split_algorithm : {"standard", "histogram"}, default="standard"
        The core's split algorithm setting, used by the core's criterion
        only.

    Attributes
    ----------
    classes_, n_classes_, n_features_in_, feature_names_in_, n_outputs_, \
max_features_, tree_, feature_importances_
        As in scikit-learn.
    fallback_reason_ : str or None
        Why the last fit ran scikit-learn's code, or None when it was native.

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
        **_SklearnDecisionTreeClassifier._parameter_constraints,
        **_EXTRA_PARAMETER_CONSTRAINTS,
    }
    _native_parameters = {"monotonic_cst": (None,)}
    _native_inputs = frozenset({"sample_weight", "sparse", "multi_output"})
    # What the core's own criterion leaves to scikit-learn (which has no such
    # criterion: those calls raise).
    _core_parameters = {"splitter": ("best",), **_NATIVE_TREE_PARAMETERS}
    _native_min_samples = _NATIVE_MIN_SAMPLES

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
        class_weight=None,
        ccp_alpha=0.0,
        monotonic_cst=None,
        max_bins=255,
        split_algorithm="standard",
    ):
        super().__init__(
            criterion=criterion,
            splitter=splitter,
            max_depth=max_depth,
            min_samples_split=min_samples_split,
            min_samples_leaf=min_samples_leaf,
            min_weight_fraction_leaf=min_weight_fraction_leaf,
            max_features=max_features,
            random_state=random_state,
            max_leaf_nodes=max_leaf_nodes,
            min_impurity_decrease=min_impurity_decrease,
            class_weight=class_weight,
            ccp_alpha=ccp_alpha,
            monotonic_cst=monotonic_cst,
        )
        self.max_bins = max_bins
        self.split_algorithm = split_algorithm

    def _native_unsupported(self, X, y=None, sample_weight=None):
        if self.criterion == _CORE_CRITERION:
            return _fallback_criterion_check(self, self._core_unsupported(X, y, sample_weight))
        return super()._native_unsupported(X, y, sample_weight)

    def _core_unsupported(self, X, y, sample_weight):
        """Why the core's tree cannot take this call, or None."""
        for name, allowed in self._core_parameters.items():
            if getattr(self, name) not in allowed:
                return f"{name}={getattr(self, name)!r}"
        if sample_weight is not None:
            return "sample_weight"
        y = _single_column(y)
        if y is not None and len(getattr(y, "shape", ())) == 2:
            return "2-D y"
        reason = _input_unsupported(X, self._native_min_samples)
        if reason is None and self.max_features is not None:
            # scikit-learn draws further features past constant ones, the
            # core makes such a node a leaf.
            shape = X.shape if hasattr(X, "shape") else np.asarray(X).shape
            n_features = shape[1] if len(shape) == 2 else None
            if n_features and _resolved_max_features(self.max_features, n_features) < n_features:
                reason = "max_features below the feature count"
        return reason

    def _native_data_unsupported(self, X, y, sample_weight):
        return growth_data_unsupported(X, sample_weight)

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None, check_input=True):
        """Grows the tree: natively when the call allows it, otherwise with
        scikit-learn's fit.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Class labels.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.
        check_input : bool, default=True
            As in scikit-learn.

        Returns
        -------
        self : DecisionTreeClassifier
            The fitted estimator.
        """
        native = (
            (lambda: self._fit_core(X, y, check_input))
            if self.criterion == _CORE_CRITERION
            else (lambda: self._fit_native(X, y, sample_weight, check_input))
        )
        return self._dispatch(
            native,
            lambda: _SklearnDecisionTreeClassifier.fit(
                self, X, y, sample_weight=sample_weight, check_input=check_input
            ),
            X,
            y,
            sample_weight,
        )

    def _fit_native(self, X, y, sample_weight, check_input):
        # scikit-learn's fit takes its splitter's seed before anything else
        # draws from random_state.
        seed = _splitter_seed(check_random_state(self.random_state))
        if check_input:
            X_params = (
                dict(_SPARSE_GROWTH_INPUT, ensure_all_finite=False)
                if sparse_growth_input(X)
                else dict(dtype=DTYPE, accept_sparse="csc", ensure_all_finite=False)
            )
            X, y = validate_data(
                self, X, y, validate_separately=(X_params, dict(ensure_2d=False, dtype=None))
            )
            # scikit-learn's check: NaN is a missing value, infinity an error
            # (and NaN too in sparse X).
            check_finite_features(self._compute_missing_values_in_feature_mask, X)
        n_samples, self.n_features_in_ = X.shape
        y = np.atleast_1d(y)
        if y.ndim == 1:
            y = np.reshape(y, (-1, 1))
        self.n_outputs_ = y.shape[1]
        check_classification_targets(y)
        codes = np.zeros(y.shape, dtype=np.intp)
        classes = []
        for k in range(self.n_outputs_):
            classes_k, codes[:, k] = np.unique(y[:, k], return_inverse=True)
            classes.append(classes_k)
        n_classes = np.array([len(c) for c in classes], dtype=np.intp)
        if len(y) != n_samples:
            raise ValueError(
                f"Number of labels={len(y)} does not match number of samples={n_samples}"
            )
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=DOUBLE)
        if self.class_weight is not None:
            expanded = compute_sample_weight(self.class_weight, y)
            sample_weight = expanded if sample_weight is None else sample_weight * expanded
        if sample_weight is None:
            sample_weight = np.ones(n_samples)
        arguments = _growth_arguments(self, n_samples, self.n_features_in_)
        self.max_features_ = arguments["max_features"]
        if self.max_leaf_nodes is not None:
            # scikit-learn reserves its best-first tree whole before growing
            # it; a reservation beyond any address space fails as it does.
            node_bytes = NODE_DTYPE.itemsize + 8 * self.n_outputs_ * int(n_classes.max())
            if (2 * self.max_leaf_nodes - 1) * node_bytes >= 2**63:
                raise MemoryError(
                    f"max_leaf_nodes={self.max_leaf_nodes} reserves more memory than exists"
                )
        arrays = grow_native_trees(
            X,
            codes,
            n_classes,
            np.ascontiguousarray(sample_weight, dtype=np.float64),
            np.array([seed], dtype=np.uint64),
            n_threads=0,
            node_dtype=NODE_DTYPE,
            **arguments,
        )[0]
        self.tree_ = tree_from_arrays(arrays, self.n_features_in_, n_classes)
        if self.n_outputs_ == 1:
            self.n_classes_ = int(n_classes[0])
            self.classes_ = classes[0]
        else:
            self.n_classes_ = n_classes
            self.classes_ = classes
        self._prune_tree()
        return self

    def _fit_core(self, X, y, check_input):
        if check_input:
            X, y = validate_data(
                self,
                X,
                y,
                validate_separately=(
                    dict(dtype=DTYPE, accept_sparse="csc"),
                    dict(ensure_2d=False, dtype=None),
                ),
            )
        else:
            self.n_features_in_ = X.shape[1]
        if sp.issparse(X):
            X = X.toarray()
        y = _single_column(np.asarray(y))
        if len(y) != X.shape[0]:
            raise ValueError(
                f"Number of labels={len(y)} does not match number of samples={X.shape[0]}"
            )
        classes, codes = encode_labels(y)
        settings = _core_tree_settings(self, X.shape[0], X.shape[1])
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
        tree.fit(_as_fitted_input(X), codes.astype(np.float64))

        self.classes_ = classes
        self.n_classes_ = len(classes)
        self.n_outputs_ = 1
        self.max_features_ = settings["max_features"]
        self.tree_ = scikit_learn_tree(
            tree.__getstate__(), X.shape[1], len(classes), self.criterion
        )
        return self

    def _engine_samples(self, X, check_input):
        """X validated as scikit-learn's tree validates it for prediction,
        and the native engine's packed copy of tree_ with the class index
        each node predicts per output, or None for the engine where it does
        not take X (an unchecked X of another type than float32, which
        scikit-learn's tree refuses)."""
        check_is_fitted(self)
        X = self._validate_X_predict(X, check_input)
        if not (isinstance(X, np.ndarray) or sp.issparse(X)) or X.dtype != DTYPE:
            return X, None
        cached = _PACKED_TREES.get(self)
        # Checked against the tree itself (held, so its id cannot be reused).
        if cached is None or cached[0] is not self.tree_:
            packed = pack_trees([self.tree_], self.n_features_in_, self.n_classes_)
            # scikit-learn's argmax over each node's stored values, ties to
            # the first class, taken once per node rather than per sample.
            classes = np.argmax(self.tree_.value, axis=2)
            cached = (self.tree_, packed, classes)
            _PACKED_TREES[self] = cached
        return X, cached[1:]

    def predict_proba(self, X, check_input=True):
        """Class probabilities: the fractions of the leaf each sample
        reaches, as in scikit-learn, found by the native engine.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.
        check_input : bool, default=True
            As in scikit-learn.

        Returns
        -------
        ndarray of shape (n_samples, n_classes), or a list of one per output
            Probabilities in the order of ``classes_``.
        """
        X, engine = self._engine_samples(X, check_input)
        if engine is None:
            return super().predict_proba(X, check_input=False)
        return split_outputs(engine_predict_proba(engine[0], X), self.n_classes_)

    def predict(self, X, check_input=True):
        """Classes of the samples' leaves, as in scikit-learn, with the
        leaves found by the native engine.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.
        check_input : bool, default=True
            As in scikit-learn.

        Returns
        -------
        ndarray of shape (n_samples,) or (n_samples, n_outputs)
            Predicted classes.
        """
        X, engine = self._engine_samples(X, check_input)
        if engine is None:
            return super().predict(X, check_input=False)
        packed, node_classes = engine
        classes = node_classes.take(engine_apply(packed, X)[:, 0], axis=0)
        if self.n_outputs_ == 1:
            return self.classes_.take(classes[:, 0], axis=0)
        predictions = np.zeros((X.shape[0], self.n_outputs_), dtype=self.classes_[0].dtype)
        for k in range(self.n_outputs_):
            predictions[:, k] = self.classes_[k].take(classes[:, k], axis=0)
        return predictions

    def apply(self, X, check_input=True):
        """The leaf each sample reaches, as in scikit-learn.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.
        check_input : bool, default=True
            As in scikit-learn.

        Returns
        -------
        ndarray of shape (n_samples,)
            Leaf indices in ``tree_``.
        """
        X, engine = self._engine_samples(X, check_input)
        if engine is None:
            return super().apply(X, check_input=False)
        return engine_apply(engine[0], X)[:, 0].astype(np.intp, copy=False)

    def decision_path(self, X, check_input=True):
        """The nodes each sample passes through, as in scikit-learn, found by
        the native engine.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.
        check_input : bool, default=True
            As in scikit-learn.

        Returns
        -------
        indicator : sparse matrix of shape (n_samples, n_nodes)
            Nonzero where a sample passes through a node.
        """
        X, engine = self._engine_samples(X, check_input)
        if engine is None:
            return super().decision_path(X, check_input=False)
        indicator = engine_decision_path(engine[0], X, [self.tree_.node_count])
        # scikit-learn's Tree indexes its indicator with intp.
        indicator.indices = indicator.indices.astype(np.intp, copy=False)
        indicator.indptr = indicator.indptr.astype(np.intp, copy=False)
        return indicator
