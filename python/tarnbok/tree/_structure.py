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
# A saved node: feature_index (i32) at 0, threshold (f64) at 4, left and
# right (i32) at 12 and 16, is_leaf (bool) at 20, predicted_class (i32) at
# 21, the class distribution's element count (u64) at 25 and its doubles
# from 33, then n_samples (i32) and impurity (f64).
_SPLIT_NODE_BYTES = 45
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


def _field(raw, offsets, dtype):
    """The field of type dtype at each of the byte offsets."""
    width = np.dtype(dtype).itemsize
    return raw[offsets[:, None] + np.arange(width)].copy().view(dtype).reshape(-1)


def _tree_nodes(state):
    """Node fields of a saved core tree, as arrays in pre-order, and the
    class distributions of the leaves (one row per node, zeros for splits)."""
    offset = _fields_offset(state, "DecisionTreeClassification")
    fields = _TREE_FIELDS.unpack_from(state, offset)
    class_count, node_count = fields[-3], fields[-1]
    offset += _TREE_FIELDS.size
    # Nodes differ in size only by the leaves' distributions, so one walk
    # over the leaf flags places every node; the fields are then gathered
    # for all nodes at once.
    leaf_bytes = _SPLIT_NODE_BYTES + 8 * class_count
    starts = []
    for _ in range(node_count):
        starts.append(offset)
        offset += leaf_bytes if state[offset + 20] else _SPLIT_NODE_BYTES
    raw = np.frombuffer(state, dtype=np.uint8)
    starts = np.asarray(starts, dtype=np.intp)
    is_leaf = raw[starts + 20].astype(bool)
    leaf_starts = starts[is_leaf]
    tails = starts + np.where(is_leaf, leaf_bytes, _SPLIT_NODE_BYTES) - 12
    distributions = np.zeros((node_count, class_count))
    if class_count and len(leaf_starts):
        distributions[is_leaf] = _field(
            raw, leaf_starts + 33, np.dtype((np.void, 8 * class_count))
        ).view("<f8").reshape(-1, class_count)
    return (
        _field(raw, starts, "<i4").astype(np.intp),
        _field(raw, starts + 4, "<f8"),
        _field(raw, starts + 12, "<i4").astype(np.intp),
        _field(raw, starts + 16, "<i4").astype(np.intp),
        is_leaf,
        _field(raw, tails, "<i4").astype(np.intp),
        _field(raw, tails + 4, "<f8"),
        distributions,
    )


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
    values[:, 0, : distributions.shape[1]] = distributions
    # Split nodes keep no distribution in the core: a parent's class
    # fractions are its children's, weighted by their samples. The tree is
    # swept one level at a time, from the deepest up.
    levels = []
    level = np.zeros(1 if node_count else 0, dtype=np.intp)
    while level.size:
        splits = level[~is_leaf[level]]
        levels.append(splits)
        level = np.concatenate([left[splits], right[splits]])
    counts = values[:, 0, :] * n_samples[:, None]
    for splits in reversed(levels):
        counts[splits] = counts[left[splits]] + counts[right[splits]]
        values[splits, 0, :] = counts[splits] / np.maximum(n_samples[splits], 1)[:, None]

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
            # The last level holds leaves only.
            "max_depth": max(len(levels) - 1, 0),
            "node_count": node_count,
            "nodes": nodes,
            "values": values,
        }
    )
    return tree


def tree_from_arrays(arrays, n_features, n_classes):
    """scikit-learn's ``Tree`` of one tree grown by ``_native.grow_trees``.

    The growth engine numbers its nodes as scikit-learn's builders do and
    returns scikit-learn's node fields, so the Tree is filled in one step and
    is scikit-learn's in every respect: its ``predict``, ``apply``,
    ``decision_path``, impurity-based importances and pruning (``ccp_alpha``,
    ``cost_complexity_pruning_path``) all work on it.

    Parameters
    ----------
    arrays : dict
        One entry of ``grow_trees``' result: its node fields, or its node
        records when grown with ``node_dtype=NODE_DTYPE``.
    n_features : int
        Features of the training data.
    n_classes : array-like of int
        Classes of each output.

    Returns
    -------
    sklearn.tree._tree.Tree
    """
    n_classes = np.atleast_1d(np.asarray(n_classes, dtype=np.intp))
    if "nodes" in arrays:
        # Grown with node_dtype=NODE_DTYPE: scikit-learn's records already.
        nodes = arrays["nodes"]
    else:
        nodes = np.zeros(len(arrays["feature"]), dtype=NODE_DTYPE)
        nodes["left_child"] = arrays["children_left"]
        nodes["right_child"] = arrays["children_right"]
        nodes["feature"] = arrays["feature"]
        nodes["threshold"] = arrays["threshold"]
        nodes["impurity"] = arrays["impurity"]
        nodes["n_node_samples"] = arrays["n_node_samples"]
        nodes["weighted_n_node_samples"] = arrays["weighted_n_node_samples"]
        nodes["missing_go_to_left"] = arrays["missing_go_to_left"]
    tree = Tree(n_features, n_classes, len(n_classes))
    tree.__setstate__(
        {
            "max_depth": int(arrays["max_depth"]),
            "node_count": len(nodes),
            "nodes": nodes,
            "values": np.ascontiguousarray(arrays["value"], dtype=np.float64),
        }
    )
    return tree
