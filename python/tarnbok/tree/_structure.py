"""The core's fitted trees as scikit-learn's ``Tree`` objects.

A core tree's saved state (its pickled form) lists the nodes in pre-order,
the order scikit-learn's depth-first builder numbers its own nodes, so the
node arrays translate one to one. scikit-learn's ``Tree`` then gives
``tree_``, ``apply``, ``decision_path``, ``predict_proba`` and the feature
importances of the native tree exactly as it gives them for its own.
"""

import struct

import numpy as np
from sklearn.tree._tree import NODE_DTYPE, TREE_LEAF, TREE_UNDEFINED, Tree

# The state layout is the core's (core/state_io.h): little-endian fields
# after the magic, the class name (u64 length + bytes) and a u32 version.
_MAGIC = b"TBKSTATE"
# feature_index, threshold, left, right, is_leaf, predicted_class, and the
# element count of the class distribution that follows.
_NODE_HEAD = struct.Struct("<idii?iQ")
# n_samples and impurity, after the class distribution.
_NODE_TAIL = struct.Struct("<id")
# Tree fields before the nodes: seven i32, a double, an i32, a bool, three
# i32 (n_features, class_count, leaf_count), then the node count (u64).
_TREE_FIELDS = struct.Struct("<7idi?3iQ")
# Forest fields before its engine: four i32, a double, seven i32, two bools,
# two i32 (n_features, class_count).
_FOREST_FIELDS = struct.Struct("<4id7i??2i")


def _fields_offset(state, class_name):
    if state[:8] != _MAGIC:
        raise ValueError("not a saved core estimator state")
    (length,) = struct.unpack_from("<Q", state, 8)
    name = state[16 : 16 + length].decode()
    if name != class_name:
        raise ValueError(f"a {name} state where a {class_name} state was expected")
    return 16 + length + 4


def _tree_nodes(state):
    """Node fields of a saved core tree, as arrays in pre-order."""
    offset = _fields_offset(state, "DecisionTreeClassification")
    fields = _TREE_FIELDS.unpack_from(state, offset)
    node_count = fields[-1]
    offset += _TREE_FIELDS.size
    feature = np.empty(node_count, dtype=np.intp)
    threshold = np.empty(node_count)
    left = np.empty(node_count, dtype=np.intp)
    right = np.empty(node_count, dtype=np.intp)
    is_leaf = np.empty(node_count, dtype=bool)
    n_samples = np.empty(node_count, dtype=np.intp)
    impurity = np.empty(node_count)
    distributions = {}
    head, tail = _NODE_HEAD, _NODE_TAIL
    for t in range(node_count):
        f, th, lo, hi, leaf, _, count = head.unpack_from(state, offset)
        offset += head.size
        if count:
            distributions[t] = np.frombuffer(state, dtype="<f8", count=count, offset=offset)
            offset += 8 * count
        n, imp = tail.unpack_from(state, offset)
        offset += tail.size
        feature[t], threshold[t], left[t], right[t] = f, th, lo, hi
        is_leaf[t], n_samples[t], impurity[t] = leaf, n, imp
    return feature, threshold, left, right, is_leaf, n_samples, impurity, distributions


def forest_tree_states(state):
    """The saved states of the trees of a saved core forest, in tree order."""
    offset = _fields_offset(state, "RandomForestClassification")
    offset += _FOREST_FIELDS.size
    (words,) = struct.unpack_from("<Q", state, offset)
    offset += 8 + 4 * words
    (tree_count,) = struct.unpack_from("<Q", state, offset)
    offset += 8
    trees = []
    for _ in range(tree_count):
        (length,) = struct.unpack_from("<Q", state, offset)
        offset += 8
        trees.append(state[offset : offset + length])
        offset += length
    return trees


def scikit_learn_tree(state, n_features, n_classes, criterion):
    """scikit-learn's ``Tree`` of a saved core tree.

    Parameters
    ----------
    state : bytes
        The core tree's saved state (``core_tree.__getstate__()``).
    n_features : int
        Features of the training data.
    n_classes : int
        Classes of the estimator; a forest's tree may have seen fewer (its
        bootstrap sample can lack the last classes), which get fraction 0.
    criterion : str
        The estimator's criterion: the core's entropy is in nats,
        scikit-learn's in bits.

    Returns
    -------
    sklearn.tree._tree.Tree
    """
    feature, threshold, left, right, is_leaf, n_samples, impurity, distributions = _tree_nodes(
        state
    )
    node_count = len(feature)
    values = np.zeros((node_count, 1, n_classes))
    for t, distribution in distributions.items():
        values[t, 0, : len(distribution)] = distribution
    # Split nodes keep no distribution in the core: a parent's class
    # fractions are its children's, weighted by their samples. Children come
    # after their parent in pre-order, so a backward sweep meets them first.
    depth = np.zeros(node_count, dtype=np.intp)
    for t in range(node_count):
        if not is_leaf[t]:
            depth[left[t]] = depth[right[t]] = depth[t] + 1
    for t in range(node_count - 1, -1, -1):
        if not is_leaf[t]:
            lo, hi = left[t], right[t]
            values[t] = (n_samples[lo] * values[lo] + n_samples[hi] * values[hi]) / max(
                n_samples[t], 1
            )

    nodes = np.zeros(node_count, dtype=NODE_DTYPE)
    nodes["left_child"] = np.where(is_leaf, TREE_LEAF, left)
    nodes["right_child"] = np.where(is_leaf, TREE_LEAF, right)
    nodes["feature"] = np.where(is_leaf, TREE_UNDEFINED, feature)
    nodes["threshold"] = np.where(is_leaf, float(TREE_UNDEFINED), threshold)
    nodes["impurity"] = impurity / np.log(2) if criterion in ("entropy", "log_loss") else impurity
    nodes["n_node_samples"] = n_samples
    nodes["weighted_n_node_samples"] = n_samples
    # scikit-learn sends a value missing at prediction (and unseen in
    # training) to the child that had more samples, ties to the right.
    splits = ~is_leaf
    nodes["missing_go_to_left"][splits] = n_samples[left[splits]] > n_samples[right[splits]]

    tree = Tree(n_features, np.array([n_classes], dtype=np.intp), 1)
    tree.__setstate__(
        {
            "max_depth": int(depth.max()) if node_count else 0,
            "node_count": node_count,
            "nodes": nodes,
            "values": values,
        }
    )
    return tree
