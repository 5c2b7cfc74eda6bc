"""The core's tree settings, shared by the tree, the forest and the
distributed forest: scikit-learn's tree parameters resolved into the values
the native core takes."""

import math
from numbers import Integral

import numpy as np
import scipy.sparse as sp
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import _num_samples

import c_tarnbok_core as core
from tarnbok import _native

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

# The parameters the package adds to scikit-learn's tree parameters.
_EXTRA_PARAMETER_CONSTRAINTS = {
    "criterion": [StrOptions(set(_CRITERIA))],
    "max_bins": [Interval(Integral, 1, None, closed="left")],
    "split_algorithm": [StrOptions(set(_SPLIT_ALGORITHMS))],
}

# Tree parameters whose other values the core's trees do not honour: a fit
# with any of them runs scikit-learn's.
_NATIVE_TREE_PARAMETERS = {
    "class_weight": (None,),
    "min_weight_fraction_leaf": (0.0,),
    "max_leaf_nodes": (None,),
    "ccp_alpha": (0.0,),
    "monotonic_cst": (None,),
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


def _resolved_max_features(max_features, n_features):
    """scikit-learn's ``max_features_`` for ``n_features`` features."""
    if max_features is None:
        return n_features
    if max_features == "sqrt":
        return max(1, int(math.sqrt(n_features)))
    if max_features == "log2":
        return max(1, int(math.log2(n_features)))
    if isinstance(max_features, Integral):
        _reject(
            not 0 < max_features <= n_features,
            f"max_features must be in (0, n_features]: got {max_features} with "
            f"{n_features} features.",
        )
        return int(max_features)
    return max(1, int(max_features * n_features))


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
    max_depth = _UNLIMITED if estimator.max_depth is None else int(estimator.max_depth)
    return {
        "max_depth": min(max_depth, _UNLIMITED),
        "min_samples_split": min(min_samples_split, _UNLIMITED),
        "min_samples_leaf": min(min_samples_leaf, _UNLIMITED),
        # The core draws a subset only below the feature count; all features
        # need no draw at all.
        "max_features": _resolved_max_features(estimator.max_features, n_features),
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


# Below this many samples a fit runs scikit-learn's exact split search: it
# takes milliseconds there, and on such data the core's histogram search
# (bin-centre thresholds, its own order among equally good splits) grows
# visibly different trees from scikit-learn's. The histogram search is for
# the data where it pays.
_NATIVE_MIN_SAMPLES = 10_000

# The most values of a sparse X the native fit densifies (the core's trees
# read dense features); larger sparse data runs scikit-learn's sparse fit.
_MAX_DENSIFIED_VALUES = 1 << 25


def _input_unsupported(X, min_samples):
    """Why the native fit cannot take X, or None."""
    try:
        n_samples = _num_samples(X)
    except TypeError:
        # Not data at all: the native fit's validation raises scikit-learn's
        # error for it.
        return None
    if n_samples < min_samples:
        return f"fewer than {min_samples} samples"
    if sp.issparse(X):
        if X.shape[0] * X.shape[1] > _MAX_DENSIFIED_VALUES:
            return "sparse X too large to densify"
        X = X.data if hasattr(X, "data") else X.tocoo().data
    return "NaN or infinity in X" if _has_non_finite(X) else None


def _has_non_finite(X):
    """Whether numeric X holds NaN or infinity. The core's trees have no bin
    for them; scikit-learn's take NaN and raise its own error for infinity.
    X that is not numeric at all is left to scikit-learn's validation."""
    try:
        values = np.asarray(X, dtype=np.float64)
    except (TypeError, ValueError):
        return False
    return not np.isfinite(values).all()


def _single_column(y):
    """y as 1-D when it is a column vector, which scikit-learn's trees and
    forests fit as one output; any other y unchanged."""
    if y is None:
        return y
    if not hasattr(y, "shape"):
        # Lists, and array-likes that take no NumPy function but asarray.
        y = np.asarray(y)
    if len(y.shape) == 2 and y.shape[1] == 1:
        return np.asarray(y).reshape(-1)
    return y


# scikit-learn's splitters draw from their own generator, seeded with one
# draw below this bound from the estimator's random state.
_RAND_R_MAX = np.iinfo(np.int32).max


def _splitter_seed(random_state):
    """The seed scikit-learn's splitter takes from ``random_state`` (a
    RandomState), drawn as scikit-learn draws it, so that a native tree
    draws the features and thresholds scikit-learn's would."""
    return random_state.randint(0, _RAND_R_MAX)


# Sparse X as the native growth takes it: CSR or CSC as given (a CSR matrix
# is turned into columns once, natively), values kept as float64 or float32
# (the growth compares them as float32, as scikit-learn's trees do).
_SPARSE_GROWTH_INPUT = dict(accept_sparse=("csc", "csr"), dtype=(np.float64, np.float32))


def sparse_growth_input(X):
    """Whether validation turns X into a sparse matrix (the native growth then
    reads it sparse)."""
    from tarnbok._dispatch import is_sparse_frame

    return sp.issparse(X) or is_sparse_frame(X)


def check_finite_features(check, X):
    """Runs scikit-learn's finiteness check ``check`` (its trees' missing-value
    mask) as scikit-learn's fit runs it: on sparse X cast to float32, whose
    overflow to infinity it also refuses. The cast is made only when the
    values' extremes show that the check fails."""
    if not sp.issparse(X) or X.dtype == np.float32 or X.nnz == 0:
        check(X)
        return
    with np.errstate(over="ignore", invalid="ignore"):
        extremes = np.array([X.data.min(), X.data.max()]).astype(np.float32)
    if not np.isfinite(extremes).all():
        check(X.astype(np.float32))


def grow_native_trees(X, y, n_classes, sample_weight, seeds, **arguments):
    """``_native.grow_trees`` on dense X, ``_native.grow_sparse_trees`` on a
    sparse matrix (never densified; the trees are those of X densified)."""
    if sp.issparse(X):
        from tarnbok._sparse import compressed_arrays

        return _native.grow_sparse_trees(
            *compressed_arrays(X), y, n_classes, sample_weight, seeds, **arguments
        )
    return _native.grow_trees(X, y, n_classes, sample_weight, seeds, **arguments)


def _growth_arguments(estimator, n_samples, n_features):
    """``_native.grow_trees``' keyword arguments for a scikit-learn tree (or
    forest) parameter set, resolved as scikit-learn's tree fit resolves them
    for ``n_samples`` samples and ``n_features`` features."""
    if isinstance(estimator.min_samples_leaf, Integral):
        min_samples_leaf = int(estimator.min_samples_leaf)
    else:
        min_samples_leaf = int(math.ceil(estimator.min_samples_leaf * n_samples))
    if isinstance(estimator.min_samples_split, Integral):
        min_samples_split = int(estimator.min_samples_split)
    else:
        min_samples_split = max(2, int(math.ceil(estimator.min_samples_split * n_samples)))
    min_samples_split = max(min_samples_split, 2 * min_samples_leaf)
    return {
        "criterion": "gini" if estimator.criterion == "gini" else "entropy",
        "splitter": getattr(estimator, "splitter", "best"),
        "max_depth": -1 if estimator.max_depth is None else int(estimator.max_depth),
        "min_samples_split": min_samples_split,
        "min_samples_leaf": min_samples_leaf,
        "min_weight_fraction_leaf": float(estimator.min_weight_fraction_leaf),
        "max_features": _resolved_max_features(estimator.max_features, n_features),
        "max_leaf_nodes": -1 if estimator.max_leaf_nodes is None else int(estimator.max_leaf_nodes),
        "min_impurity_decrease": float(estimator.min_impurity_decrease),
        # The growth engine's bins: at least 2, and 16-bit codes.
        "max_bins": min(max(int(getattr(estimator, "max_bins", 255)), 2), 65535),
    }


def growth_data_unsupported(X, sample_weight):
    """Why the native growth cannot take this data, or None. Sparse X is
    grown on natively; NaN in it raises scikit-learn's error in the native
    fit's validation, as scikit-learn's sparse splitter takes no missing
    values."""
    if sample_weight is not None:
        try:
            weights = np.asarray(sample_weight, dtype=np.float64)
        except (TypeError, ValueError):
            return None
        if (weights < 0).any():
            return "negative sample_weight"
    return None
