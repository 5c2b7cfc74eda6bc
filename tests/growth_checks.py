"""What the tests of the native growths (grow_trees, grow_sparse_trees)
share: the keyword arguments of scikit-learn's default classification tree,
which tests change one or two at a time, and the check that two lists of
grown trees are the same to the last bit."""

import numpy as np

GROWTH_SETTINGS = dict(
    criterion="gini",
    splitter="best",
    max_depth=-1,
    min_samples_split=2,
    min_samples_leaf=1,
    min_weight_fraction_leaf=0.0,
    max_features=1,
    max_leaf_nodes=-1,
    min_impurity_decrease=0.0,
    max_bins=255,
    n_threads=0,
)


def same_trees(first, second):
    assert len(first) == len(second)
    for a, b in zip(first, second):
        assert a.keys() == b.keys()
        for name in a:
            np.testing.assert_array_equal(a[name], b[name], err_msg=name)
