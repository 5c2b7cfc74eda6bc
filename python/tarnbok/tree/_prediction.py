"""The native prediction engine's view of scikit-learn trees: packing fitted
``Tree`` objects for it, and its answers in scikit-learn's shapes."""

import numpy as np

from tarnbok import _native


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

