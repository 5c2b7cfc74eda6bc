"""The native prediction engine's view of scikit-learn trees: packing fitted
``Tree`` objects for it, and its answers in scikit-learn's shapes."""

import numpy as np
import scipy.sparse as sp

from tarnbok import _native
from tarnbok._sparse import compressed_arrays


def pack_trees(trees, n_features, n_classes):
    """The native prediction engine's forest of scikit-learn ``Tree``
    objects (``tree_`` of fitted trees), in their order.

    Parameters
    ----------
    trees : iterable of sklearn.tree._tree.Tree
    n_features : int
    n_classes : int or array-like of int
        Classes of each output, as the trees' estimators hold them.

    Returns
    -------
    tarnbok._native.PackedForest
    """
    return pack_node_arrays(
        (
            (
                tree.children_left,
                tree.children_right,
                tree.feature,
                tree.threshold,
                tree.missing_go_to_left,
                # scikit-learn's trees store class fractions and predict them
                # as stored (not renormalised), which the forest then averages.
                tree.value,
            )
            for tree in trees
        ),
        n_features,
        n_classes,
    )


def pack_node_arrays(trees, n_features, n_classes):
    """The native prediction engine's forest of trees given by their node
    fields: for each tree, (children_left, children_right, feature,
    threshold, missing_go_to_left, value) as a ``Tree`` holds them."""
    n_classes = [int(c) for c in np.atleast_1d(n_classes)]
    packed = _native.PackedForest(int(n_features), n_classes)
    packed.add_trees(list(trees))
    return packed


def split_outputs(proba, n_classes):
    """The engine's side-by-side probabilities as scikit-learn returns them:
    one array, or a list of one per output."""
    n_classes = np.atleast_1d(n_classes)
    if len(n_classes) == 1:
        return proba
    edges = np.cumsum(n_classes)[:-1]
    return [np.ascontiguousarray(part) for part in np.split(proba, edges, axis=1)]



def _csr_arrays(X):
    """CSR X's arrays for the engine, duplicates summed (a copy then) as
    densifying would sum them."""
    X = X.tocsr()
    if not X.has_canonical_format:
        X = X.copy()
        X.sum_duplicates()
    return compressed_arrays(X)


def engine_predict_proba(packed, X):
    """The engine's class fractions for dense or sparse X (CSR read in place)."""
    if sp.issparse(X):
        return packed.predict_proba_sparse(*_csr_arrays(X))
    return packed.predict_proba(X)


def engine_apply(packed, X):
    """The engine's leaves for dense or sparse X (CSR read in place)."""
    if sp.issparse(X):
        return packed.apply_sparse(*_csr_arrays(X))
    return packed.apply(X)


def engine_out_of_bag_sums(packed, X, in_bag):
    """The engine's out-of-bag sums for dense or sparse X."""
    if sp.issparse(X):
        return packed.out_of_bag_sums_sparse(*_csr_arrays(X), in_bag)
    return packed.out_of_bag_sums(X, in_bag)


def engine_decision_path(packed, X, node_counts):
    """scikit-learn's decision_path indicator of the engine's trees, whose
    node arrays hold node_counts nodes each: one row per sample, each tree's
    nodes after the nodes of the trees before it."""
    node_counts = np.asarray(node_counts, dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(node_counts)])
    if sp.issparse(X):
        indptr, indices = packed.decision_paths_sparse(*_csr_arrays(X), offsets[:-1])
    else:
        indptr, indices = packed.decision_paths(X, offsets[:-1])
    data = np.ones(len(indices), dtype=np.intp)
    shape = (X.shape[0], int(offsets[-1]))
    return sp.csr_matrix((data, indices, indptr), shape=shape, copy=False)
