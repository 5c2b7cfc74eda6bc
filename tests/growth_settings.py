"""Keyword arguments of the native growths (grow_trees, grow_sparse_trees)
for scikit-learn's default classification tree; tests change one or two."""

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
