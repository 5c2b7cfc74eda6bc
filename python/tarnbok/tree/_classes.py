"""Decision tree classifier: scikit-learn's, with a native fit."""

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.tree import DecisionTreeClassifier as _SklearnDecisionTreeClassifier
from sklearn.tree._tree import DTYPE
from sklearn.utils.validation import validate_data

import c_tarnbok_core as core
from tarnbok._base import encode_labels, seed_core_estimator
from tarnbok._dispatch import NativeDispatchMixin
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
from tarnbok.tree._structure import scikit_learn_tree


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
    """scikit-learn's decision tree classifier, grown by the native core
    when it can be.

    The native fit grows the tree depth-first, as scikit-learn does, and
    chooses each split among the boundaries of ``max_bins`` equal-width bins
    spanning the node's range of each feature (the threshold is the centre
    of the last bin on the left), rather than among every midpoint between
    sorted values. The fitted tree is then scikit-learn's own ``tree_``, so
    ``predict``, ``apply``, ``decision_path``, ``get_depth`` and the feature
    importances are scikit-learn's.

    The native fit takes at least 10,000 samples (below, scikit-learn's
    exact search costs milliseconds), the default ``splitter``,
    ``max_features``, ``class_weight``, ``min_weight_fraction_leaf``,
    ``max_leaf_nodes``, ``ccp_alpha`` and ``monotonic_cst``, finite X (a
    sparse X is densified), one output and no ``sample_weight``; any other
    call runs scikit-learn's fit (see :func:`tarnbok.set_config`).

    Parameters
    ----------
    criterion : {"gini", "entropy", "log_loss", "unweighted_log_loss"}, \
            default="gini"
        As in scikit-learn. ``"unweighted_log_loss"`` is the core's own
        measure, −Σ ln p_c over the classes present in the node; it has no
        scikit-learn fallback.
    splitter, max_depth, min_samples_split, min_samples_leaf, \
min_weight_fraction_leaf, max_features, random_state, max_leaf_nodes, \
min_impurity_decrease, class_weight, ccp_alpha, monotonic_cst
        As in scikit-learn. The native fit looks at every feature of every
        node and draws nothing: ``random_state`` has no effect on it.
    max_bins : int, default=255
        Number of equal-width histogram bins per feature and node of the
        native fit.
    split_algorithm : {"standard", "histogram"}, default="standard"
        The core's split algorithm setting; both values currently train
        with the histogram search.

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
    _native_parameters = {"splitter": ("best",), **_NATIVE_TREE_PARAMETERS}
    _native_inputs = frozenset({"sparse"})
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
        reason = super()._native_unsupported(X, _single_column(y), sample_weight)
        return _fallback_criterion_check(self, reason)

    def _native_data_unsupported(self, X, y, sample_weight):
        reason = _input_unsupported(X, self._native_min_samples)
        if reason is None and self.max_features is not None:
            # scikit-learn draws further features past constant ones, the
            # core makes such a node a leaf.
            shape = X.shape if hasattr(X, "shape") else np.asarray(X).shape
            n_features = shape[1] if len(shape) == 2 else None
            if n_features and _resolved_max_features(self.max_features, n_features) < n_features:
                reason = "max_features below the feature count"
        return reason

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
            Sample weights (scikit-learn's fit).
        check_input : bool, default=True
            As in scikit-learn.

        Returns
        -------
        self : DecisionTreeClassifier
            The fitted estimator.
        """
        return self._dispatch(
            lambda: self._fit_native(X, y, check_input),
            lambda: _SklearnDecisionTreeClassifier.fit(
                self, X, y, sample_weight=sample_weight, check_input=check_input
            ),
            X,
            y,
            sample_weight,
        )

    def _fit_native(self, X, y, check_input):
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
