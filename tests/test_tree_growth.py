"""The package's native tree growth (tarnbok._native.grow_trees) called
directly: odd layouts of X, bad input, and results that must not depend on
the thread count. Outside tests/package so the sanitizer pass covers it."""

import numpy as np
import pytest
from sklearn.datasets import load_iris

from tarnbok import _native

from growth_checks import GROWTH_SETTINGS, same_trees

SETTINGS = dict(GROWTH_SETTINGS, max_features=4)


def grow(X, y, n_classes, weights, seeds, **changes):
    return _native.grow_trees(X, y, n_classes, weights, seeds, **{**SETTINGS, **changes})


@pytest.fixture(scope="module")
def iris():
    X, y = load_iris(return_X_y=True)
    return X.astype(np.float32), y.reshape(-1, 1).astype(np.intp)


@pytest.mark.parametrize(
    "layout",
    [
        lambda X: np.asfortranarray(X),
        lambda X: X.astype(np.float64),
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],
        lambda X: np.repeat(X, 2, axis=0)[::2],
        lambda X: misaligned(X),
    ],
    ids=["fortran", "float64", "column-view", "row-view", "misaligned"],
)
def test_every_layout_of_x_grows_the_same_tree(iris, layout):
    X, y = iris
    seeds = np.array([3, 4], dtype=np.uint64)
    expected = grow(X, y, np.array([3]), np.ones(len(y)), seeds, max_features=2)
    same_trees(grow(layout(X), y, np.array([3]), np.ones(len(y)), seeds, max_features=2), expected)


def misaligned(X):
    raw = np.zeros(X.nbytes + 1, dtype=np.uint8)
    view = np.ndarray(X.shape, dtype=X.dtype, buffer=raw, offset=1)
    view[...] = X
    return view


@pytest.mark.parametrize("max_bins, n_values", [(255, 200), (256, 200), (1000, 400)])
def test_histograms_of_either_code_width_grow_scikit_learns_tree(max_bins, n_values):
    # More samples than the exact search takes, features of at most max_bins
    # values (codes of one byte, or of two beyond it): the histograms hold
    # what scikit-learn's sorted scan sees, node for node.
    from sklearn.tree import DecisionTreeClassifier

    rng = np.random.RandomState(0)
    X = rng.randint(0, n_values, size=(6000, 5)).astype(np.float32)
    y = ((X[:, 0] + X[:, 1] > n_values) ^ (rng.rand(6000) < 0.1)).astype(np.intp)
    theirs = DecisionTreeClassifier(max_features=3, random_state=0).fit(X, y).tree_
    seed = _native.first_randint(np.array([0], dtype=np.uint32), np.iinfo(np.int32).max)
    [ours] = grow(X, y.reshape(-1, 1), np.array([2]), np.ones(len(y)), seed, max_features=3,
                  max_bins=max_bins)
    for name in ("children_left", "children_right", "feature", "n_node_samples"):
        np.testing.assert_array_equal(ours[name], getattr(theirs, name), err_msg=name)
    np.testing.assert_allclose(ours["threshold"], theirs.threshold, rtol=1e-12)
    np.testing.assert_allclose(ours["value"], theirs.value, rtol=1e-12)


@pytest.mark.parametrize("splitter", ["best", "random"])
@pytest.mark.parametrize("max_leaf_nodes", [-1, 12])
def test_trees_are_identical_at_every_thread_count(iris, splitter, max_leaf_nodes):
    X, y = iris
    X = X.copy()
    X[::9, 2] = np.nan
    rng = np.random.RandomState(0)
    # One bootstrap row per tree, as a forest passes them.
    weights = np.array([np.bincount(rng.randint(0, len(y), len(y)), minlength=len(y))
                        for _ in range(6)], dtype=float)
    seeds = rng.randint(0, 2**31 - 1, 6).astype(np.uint64)
    runs = [
        grow(X, y, np.array([3]), weights, seeds, splitter=splitter,
             max_leaf_nodes=max_leaf_nodes, max_features=2, n_threads=threads)
        for threads in (1, 2, 0)
    ]
    same_trees(runs[0], runs[1])
    same_trees(runs[0], runs[2])
    # Each tree depends on its own seed and weights only.
    same_trees(runs[0][2:3], grow(X, y, np.array([3]), weights[2:3], seeds[2:3],
                                  splitter=splitter, max_leaf_nodes=max_leaf_nodes,
                                  max_features=2))
    # Samples not drawn (weight 0) are not in the tree.
    assert runs[0][0]["n_node_samples"][0] == np.count_nonzero(weights[0])


def test_zero_weights_and_one_class_make_small_trees(iris):
    X, y = iris
    # Only class 0 has weight: one pure leaf, its value all on class 0.
    weights = (y[:, 0] == 0).astype(float)
    (tree,) = grow(X, y, np.array([3]), weights, np.array([1], dtype=np.uint64))
    assert tree["feature"].tolist() == [-2]
    np.testing.assert_array_equal(tree["value"], [[[1.0, 0.0, 0.0]]])
    assert tree["n_node_samples"][0] == 50 and tree["max_depth"] == 0
    (single,) = grow(X[:1], y[:1], np.array([1]), np.ones(1), np.array([1], dtype=np.uint64))
    assert single["feature"].tolist() == [-2]
    assert grow(X, y, np.array([3]), np.ones(len(y)), np.zeros(0, dtype=np.uint64)) == []


def test_constant_and_all_missing_features_are_never_split(iris):
    X, y = iris
    X = np.column_stack([np.full(len(y), 2.0), np.full(len(y), np.nan), X[:, 2]])
    X = X.astype(np.float32)
    (tree,) = grow(X, y, np.array([3]), np.ones(len(y)), np.array([5], dtype=np.uint64),
                   max_features=1)
    assert set(tree["feature"].tolist()) <= {2, -2}


@pytest.mark.parametrize(
    "n_samples, n_draws, base",
    [(150, 150, "ones"), (150, 40, "weights"), (1, 3, "ones"), (150, 400, "ones")],
    ids=["full", "max-samples", "one-sample", "more-draws-than-samples"],
)
def test_native_bootstrap_draws_scikit_learns_samples(iris, n_samples, n_draws, base):
    from sklearn.ensemble._forest import _generate_sample_indices

    X, y = iris
    X, y = X[:n_samples], y[:n_samples]
    rng = np.random.RandomState(1)
    base_weights = np.ones(n_samples) if base == "ones" else rng.uniform(0.5, 2.0, n_samples)
    # The forest's tree seeds: any value below 2**31 - 1.
    draw_seeds = np.array([0, 7, 2**31 - 2, 123456789], dtype=np.uint32)
    rows = np.array([
        base_weights * np.bincount(_generate_sample_indices(int(seed), n_samples, n_draws),
                                   minlength=n_samples)
        for seed in draw_seeds
    ])
    seeds = np.arange(1, 5, dtype=np.uint64)
    expected = grow(X, y, np.array([3]), rows, seeds, max_features=2)
    for threads in (1, 0):
        same_trees(grow(X, y, np.array([3]), base_weights, seeds, max_features=2,
                        bootstrap_seeds=draw_seeds, n_samples_bootstrap=n_draws,
                        n_threads=threads), expected)


@pytest.mark.parametrize(
    "weights, changes, message",
    [
        (lambda w: w, {"bootstrap_seeds": np.array([1], dtype=np.uint32)}, "one seed per tree"),
        (lambda w: w, {"n_samples_bootstrap": 0}, "n_samples_bootstrap"),
        (lambda w: np.vstack([w, w]), {}, "one sample_weight row"),
        (lambda w: np.where(np.arange(len(w)) < 149, 0.0, 1.0), {"n_samples_bootstrap": 1},
         "positive weight"),
    ],
    ids=["seed-count", "no-draws", "weight-rows", "nothing-drawn-has-weight"],
)
def test_bad_bootstrap_draws_raise_value_error(iris, weights, changes, message):
    X, y = iris
    arguments = {"bootstrap_seeds": np.array([1, 2], dtype=np.uint32), "n_samples_bootstrap": 150,
                 **changes}
    with pytest.raises(ValueError, match=message):
        grow(X, y, np.array([3]), weights(np.ones(len(y))), np.array([1, 2], dtype=np.uint64),
             **arguments)


@pytest.mark.parametrize("high", [1, 2, 3, 150, 2**31 - 1, 2**32 - 1])
def test_first_randint_is_numpys_first_draw(high):
    seeds = np.array([0, 1, 7, 2**31 - 2, 2**32 - 1], dtype=np.uint32)
    expected = [np.random.RandomState(int(seed)).randint(0, high) for seed in seeds]
    # A strided view of the seeds reads the same.
    strided = np.repeat(seeds, 2)[::2]
    np.testing.assert_array_equal(_native.first_randint(strided, high), expected)
    assert _native.first_randint(seeds[:0], high).shape == (0,)


@pytest.mark.parametrize("seeds, high, message", [
    (np.zeros((2, 2), dtype=np.uint32), 5, "1-D"),
    (np.zeros(2, dtype=np.uint32), 0, "high"),
    (np.zeros(2, dtype=np.uint32), 2**32, "high"),
])
def test_first_randint_rejects_bad_input(seeds, high, message):
    with pytest.raises(ValueError, match=message):
        _native.first_randint(seeds, high)


FIELDS = {"left_child": "children_left", "right_child": "children_right", "feature": "feature",
          "threshold": "threshold", "impurity": "impurity", "n_node_samples": "n_node_samples",
          "weighted_n_node_samples": "weighted_n_node_samples",
          "missing_go_to_left": "missing_go_to_left"}


def test_node_records_hold_every_node_field(iris):
    from sklearn.tree._tree import NODE_DTYPE

    X, y = iris
    X = X.copy()
    X[::7, 1] = np.nan
    seeds = np.array([3, 4], dtype=np.uint64)
    fields = grow(X, y, np.array([3]), np.ones(len(y)), seeds, max_features=2)
    records = grow(X, y, np.array([3]), np.ones(len(y)), seeds, max_features=2,
                   node_dtype=NODE_DTYPE)
    for by_field, by_record in zip(fields, records):
        assert by_record["nodes"].dtype == NODE_DTYPE
        for record_name, field_name in FIELDS.items():
            np.testing.assert_array_equal(by_record["nodes"][record_name], by_field[field_name])
        np.testing.assert_array_equal(by_record["value"], by_field["value"])
        assert by_record["max_depth"] == by_field["max_depth"]


@pytest.mark.parametrize(
    "node_dtype, message",
    [
        (np.float64, "structured"),
        (np.dtype([("left_child", np.int64)]), "no field right_child"),
        (np.dtype([(name, np.int32 if name == "feature" else np.float64) for name in FIELDS]),
         "left_child has an unexpected type"),
    ],
    ids=["plain", "missing-field", "wrong-type"],
)
def test_bad_node_dtype_raises_value_error(iris, node_dtype, message):
    X, y = iris
    with pytest.raises(ValueError, match=message):
        grow(X, y, np.array([3]), np.ones(len(y)), np.array([1], dtype=np.uint64),
             node_dtype=node_dtype)


BAD = [
    ("X-1-D", lambda X, y, w: (X[:, 0], y, w), {}, "2-D"),
    ("X-int", lambda X, y, w: (X.astype(np.int64), y, w), {}, "float32 or float64"),
    ("X-big-endian", lambda X, y, w: (X.astype(">f4"), y, w), {}, "byte order"),
    ("X-empty", lambda X, y, w: (X[:0], y[:0], w[:0]), {}, "samples"),
    ("X-no-features", lambda X, y, w: (X[:, :0], y, w), {"max_features": 1}, "features"),
    ("y-short", lambda X, y, w: (X, y[:-1], w), {}, "y must be"),
    ("y-code-too-big", lambda X, y, w: (X, y + 1, w), {}, "class code"),
    ("y-code-negative", lambda X, y, w: (X, y - 1, w), {}, "class code"),
    ("weights-short", lambda X, y, w: (X, y, w[:-1]), {}, "sample_weight"),
    ("weights-rows", lambda X, y, w: (X, y, np.vstack([w, w, w])), {}, "sample_weight"),
    ("weights-nan", lambda X, y, w: (X, y, np.where(np.arange(len(w)) == 3, np.nan, w)), {},
     "finite"),
    ("weights-inf", lambda X, y, w: (X, y, np.where(np.arange(len(w)) == 3, np.inf, w)), {},
     "finite"),
    ("weights-negative", lambda X, y, w: (X, y, -w), {}, "non-negative"),
    ("weights-zero", lambda X, y, w: (X, y, 0 * w), {}, "positive weight"),
    ("max-features-0", lambda X, y, w: (X, y, w), {"max_features": 0}, "max_features"),
    ("max-features-5", lambda X, y, w: (X, y, w), {"max_features": 5}, "max_features"),
    ("max-bins-1", lambda X, y, w: (X, y, w), {"max_bins": 1}, "max_bins"),
    ("min-samples-leaf-0", lambda X, y, w: (X, y, w), {"min_samples_leaf": 0}, "min_samples"),
    ("max-leaf-nodes-1", lambda X, y, w: (X, y, w), {"max_leaf_nodes": 1}, "max_leaf_nodes"),
    ("criterion", lambda X, y, w: (X, y, w), {"criterion": "mse"}, "criterion"),
    ("splitter", lambda X, y, w: (X, y, w), {"splitter": "worst"}, "splitter"),
]


@pytest.mark.parametrize("case", BAD, ids=[case[0] for case in BAD])
def test_bad_input_raises_value_error(iris, case):
    _, change, settings, message = case
    X, y, w = change(*iris, np.ones(len(iris[1])))
    with pytest.raises(ValueError, match=message):
        grow(X, y, np.array([3]), w, np.array([1, 2], dtype=np.uint64), **settings)


def test_n_classes_must_describe_every_output(iris):
    X, y = iris
    with pytest.raises(ValueError, match="y must be"):
        grow(X, y, np.array([3, 3]), np.ones(len(y)), np.array([1], dtype=np.uint64))
    with pytest.raises(ValueError, match="n_classes"):
        grow(X, y, np.array([0]), np.ones(len(y)), np.array([1], dtype=np.uint64))


def test_ctrl_c_stops_a_long_growth(isolated):
    result = isolated("""
        import os, threading
        from tarnbok import _native
        rng = np.random.RandomState(0)
        X = rng.rand(20_000, 10).astype(np.float32)
        y = rng.randint(0, 3, (20_000, 1))
        settings = dict(criterion="entropy", splitter="best", max_depth=-1, min_samples_split=2,
                        min_samples_leaf=1, min_weight_fraction_leaf=0.0, max_features=10,
                        max_leaf_nodes=-1, min_impurity_decrease=0.0, max_bins=255, n_threads=0)
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            _native.grow_trees(X, y, np.array([3]), np.ones(20_000),
                               np.arange(1, 2001, dtype=np.uint64), **settings)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
        """, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["interrupted"]


def integer_data_with_missing(seed, n_samples, n_features=5, n_values=20, fraction=0.02):
    rng = np.random.RandomState(seed)
    X = rng.randint(0, n_values, size=(n_samples, n_features)).astype(np.float64)
    y = ((X[:, 0] + X[:, 1] > n_values) ^ (rng.rand(n_samples) < 0.2)).astype(np.intp)
    X[rng.rand(n_samples, n_features) < fraction] = np.nan
    return X, y


def route(tree, X, y, weights, n_classes):
    """Each node's sample count, weight and class fractions, and each
    sample's leaf, from sending the samples down the tree's own splits."""
    count = np.zeros(tree.node_count)
    weight = np.zeros(tree.node_count)
    sums = np.zeros((tree.node_count, n_classes))
    leaves = np.empty(len(X), dtype=np.intp)
    for i in range(len(X)):
        node = 0
        while True:
            count[node] += 1
            weight[node] += weights[i]
            sums[node, y[i]] += weights[i]
            if tree.children_left[node] < 0:
                break
            x = X[i, tree.feature[node]]
            left = tree.missing_go_to_left[node] if np.isnan(x) else x <= tree.threshold[node]
            node = tree.children_left[node] if left else tree.children_right[node]
        leaves[i] = node
    return count, weight, sums / weight[:, None], leaves


@pytest.mark.parametrize("splitter", ["best", "random"])
@pytest.mark.parametrize(
    "criterion, max_features, weighted",
    [("gini", None, False), ("entropy", 3, True), ("gini", 1, True)],
)
def test_unlimited_trees_with_missing_values_hold_the_samples_they_route(
    splitter, criterion, max_features, weighted
):
    # Every node's statistics are those of the training samples its
    # ancestors' splits send to it, missing values by missing_go_to_left.
    from tarnbok.tree import DecisionTreeClassifier

    for seed in (0, 1):
        X, y = integer_data_with_missing(seed, 400, fraction=0.1)
        w = np.random.RandomState(seed).rand(len(y)) * 2 if weighted else np.ones(len(y))
        model = DecisionTreeClassifier(criterion=criterion, splitter=splitter,
                                       max_features=max_features, random_state=seed)
        tree = model.fit(X, y, sample_weight=w).tree_
        assert tree.node_count > 50
        count, weight, value, leaves = route(tree, X, y, w, 2)
        np.testing.assert_array_equal(count, tree.n_node_samples)
        np.testing.assert_allclose(weight, tree.weighted_n_node_samples, rtol=1e-12)
        np.testing.assert_allclose(value, tree.value[:, 0], rtol=1e-12, atol=1e-12)
        np.testing.assert_array_equal(model.apply(X), leaves)
        np.testing.assert_allclose(model.predict_proba(X), value[leaves], rtol=1e-12)


def test_forest_trees_with_missing_values_hold_their_bootstrap_samples():
    from sklearn.ensemble._forest import _generate_sample_indices

    from tarnbok.ensemble import RandomForestClassifier

    X, y = integer_data_with_missing(2, 300, fraction=0.1)
    forest = RandomForestClassifier(n_estimators=3, random_state=0).fit(X, y)
    for estimator in forest.estimators_:
        drawn = _generate_sample_indices(estimator.random_state, len(y), len(y))
        counts = np.bincount(drawn, minlength=len(y)).astype(float)
        kept = counts > 0
        count, weight, value, _ = route(estimator.tree_, X[kept], y[kept], counts[kept], 2)
        np.testing.assert_array_equal(count, estimator.tree_.n_node_samples)
        np.testing.assert_allclose(weight, estimator.tree_.weighted_n_node_samples)
        np.testing.assert_allclose(value, estimator.tree_.value[:, 0], rtol=1e-12)


@pytest.mark.xfail(
    strict=True,
    reason=(
        "scikit-learn 1.6.1 files training samples into the wrong children when the split "
        "feature has missing values in the node. Best splitter: "
        "DensePartitioner.partition_samples_final stops at p == partition_end without "
        "examining samples[p], and a NaN swapped there from partition_end stays among the "
        "non-missing samples while a non-missing one is left in the tail taken for the "
        "missing values (order [5, NaN, 0], threshold 1: left child {NaN}, right {5, 0}). "
        "Random splitter: DensePartitioner.find_min_max updates the maximum in an elif "
        "after the minimum, so the first value never counts as the maximum and the drawn "
        "threshold's range is too narrow (or the feature is taken for constant). Both "
        "depend on the order scikit-learn's introsort and swap partitions leave the "
        "samples in; ours route the samples by the tree's own splits (see the test above)."
    ),
)
@pytest.mark.parametrize(
    "splitter, seed, n_samples, n_features, n_values",
    [("best", 13, 20, 2, 6), ("random", 0, 400, 5, 20)],
)
def test_unlimited_trees_with_missing_values_are_scikit_learns(
    splitter, seed, n_samples, n_features, n_values
):
    from sklearn.tree import DecisionTreeClassifier as Theirs

    from tarnbok.tree import DecisionTreeClassifier as Ours

    X, y = integer_data_with_missing(seed, n_samples, n_features, n_values, fraction=0.15)
    settings = dict(splitter=splitter, random_state=seed)
    theirs = Theirs(**settings).fit(X, y).tree_
    ours = Ours(**settings).fit(X, y).tree_
    for name in ("feature", "children_left", "missing_go_to_left", "n_node_samples"):
        np.testing.assert_array_equal(getattr(ours, name), getattr(theirs, name), err_msg=name)
    np.testing.assert_allclose(ours.threshold, theirs.threshold, rtol=1e-12)
    np.testing.assert_allclose(ours.value, theirs.value, rtol=1e-12)
