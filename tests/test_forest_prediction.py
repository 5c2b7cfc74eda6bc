"""The package's prediction engine (tarnbok._native.PackedForest) called
directly on hand-made node arrays: odd layouts of X, bad trees and bad input,
and answers that must not depend on the thread count. Outside tests/package
so the sanitizer pass covers it."""

import numpy as np
import pytest

from tarnbok import _native
from tarnbok._base import native_threads

# x0 <= 0.5 ? (x1 <= 2.0 ? leaf 2 : leaf 3) : leaf 4, numbered as a
# depth-first builder numbers it; NaN goes right at the root, left below.
STUMPS = dict(
    children_left=np.array([1, 2, -1, -1, -1]),
    children_right=np.array([4, 3, -1, -1, -1]),
    feature=np.array([0, 1, -2, -2, -2]),
    threshold=np.array([0.5, 2.0, -2.0, -2.0, -2.0]),
    missing_go_to_left=np.array([0, 1, 0, 0, 0], dtype=np.uint8),
    value=np.array([[[0.5, 0.5]], [[0.5, 0.5]], [[1.0, 0.0]], [[0.0, 1.0]], [[0.25, 0.75]]]),
)


def packed(trees, n_features=2, n_classes=(2,)):
    forest = _native.PackedForest(n_features, list(n_classes))
    for tree in trees:
        forest.add_tree(**tree)
    return forest


def expected_leaf(x):
    if not x[0] <= 0.5:  # NaN goes right
        return 4
    return 2 if (x[1] <= 2.0 or np.isnan(x[1])) else 3


SAMPLES = np.array(
    [[0.0, 1.0], [0.0, 3.0], [1.0, 0.0], [np.nan, 0.0], [0.0, np.nan], [0.5, 2.0]]
)


@pytest.mark.parametrize(
    "layout",
    [
        lambda X: X,
        lambda X: X.astype(np.float32),
        lambda X: np.asfortranarray(X),
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],
        lambda X: X[::-1][::-1],
        lambda X: np.frombuffer(b"\0" + X.tobytes(), dtype=X.dtype, offset=1).reshape(X.shape),
    ],
    ids=["c", "float32", "fortran", "column-view", "reversed", "misaligned"],
)
def test_leaves_and_fractions_follow_the_node_arrays(layout):
    forest = packed([STUMPS])
    X = layout(SAMPLES)
    leaves = [expected_leaf(x) for x in np.asarray(X, dtype=np.float64)]
    np.testing.assert_array_equal(forest.apply(X)[:, 0], leaves)
    np.testing.assert_array_equal(forest.predict_proba(X), STUMPS["value"][leaves, 0, :])


def test_thresholds_compare_in_float32_as_scikit_learn_does():
    # A float64 value just above a threshold that is itself a float32 rounds
    # down onto it: scikit-learn, comparing X cast to float32, sends it left.
    threshold = float(np.float32(0.1))
    just_above = np.nextafter(threshold, 1.0)
    further = float(np.nextafter(np.float32(threshold), np.float32(1.0)))
    forest = packed([dict(STUMPS, threshold=np.array([threshold, 2.0, -2, -2, -2]))])
    X = np.array([[just_above, 0.0], [threshold, 0.0], [further, 0.0]])
    for samples in (X, X.astype(np.float32)):
        np.testing.assert_array_equal(forest.apply(samples)[:, 0], [2, 2, 4])


@pytest.mark.parametrize(
    "threshold, x, leaf",
    [(0.0, -0.0, 2), (-0.0, 0.0, 2), (np.inf, np.inf, 2), (-np.inf, -np.inf, 2),
     (-np.inf, -1e300, 2), (1e300, np.inf, 4), (1e300, 3e38, 2), (1e-46, 1e-45, 4),
     (-1e-46, -0.0, 4)],
)
def test_signed_zeros_infinities_and_float32_extremes_compare_as_floats(threshold, x, leaf):
    forest = packed([dict(STUMPS, threshold=np.array([threshold, 2.0, -2, -2, -2]))])
    X = np.array([[x, 0.0]])
    for samples in (X, X.astype(np.float32)):
        assert forest.apply(samples)[0, 0] == leaf


def test_trees_average_in_order_and_out_of_bag_sums_skip_drawn_samples():
    flipped = dict(STUMPS, value=STUMPS["value"][:, :, ::-1].copy())
    forest = packed([STUMPS, flipped, STUMPS])
    X = SAMPLES
    leaves = [expected_leaf(x) for x in X]
    first, second = STUMPS["value"][leaves, 0], flipped["value"][leaves, 0]
    np.testing.assert_array_equal(forest.predict_proba(X), (first + second + first) / 3)
    in_bag = np.zeros((3, len(X)), dtype=np.uint8)
    in_bag[0, :3] = 1
    in_bag[2, 1] = 1
    sums, counts = forest.out_of_bag_sums(X, in_bag)
    np.testing.assert_array_equal(counts, [2, 1, 2, 3, 3, 3])
    np.testing.assert_array_equal(sums[1], second[1])
    np.testing.assert_array_equal(sums[5], first[5] + second[5] + first[5])


def test_multi_output_rows_sit_side_by_side():
    value = np.zeros((5, 2, 3))
    value[:, 0, :2] = STUMPS["value"][:, 0]
    value[:, 1, :] = [0.2, 0.3, 0.5]
    forest = packed([dict(STUMPS, value=value)], n_classes=(2, 3))
    proba = forest.predict_proba(SAMPLES)
    assert proba.shape == (len(SAMPLES), 5)
    np.testing.assert_array_equal(proba[:, 2:], np.tile([0.2, 0.3, 0.5], (len(SAMPLES), 1)))


def test_answers_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(5000, 2))
    trees = [dict(STUMPS, threshold=np.array([t, -t, -2, -2, -2])) for t in rng.normal(size=7)]
    forest = packed(trees)
    with native_threads(1):
        reference = forest.predict_proba(X), forest.apply(X)
    with native_threads(2):
        np.testing.assert_array_equal(forest.predict_proba(X), reference[0])
        np.testing.assert_array_equal(forest.apply(X), reference[1])


def test_empty_input_gives_empty_answers():
    forest = packed([STUMPS])
    assert forest.predict_proba(np.empty((0, 2))).shape == (0, 2)
    assert forest.apply(np.empty((0, 2))).shape == (0, 1)
    sums, counts = forest.out_of_bag_sums(np.empty((0, 2)), np.empty((1, 0), dtype=np.uint8))
    assert sums.shape == (0, 2) and counts.shape == (0,)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(children_left=np.array([1, 7, -1, -1, -1])), "out of range"),
        (dict(children_left=np.array([1, 1, -1, -1, -1])), "reached twice"),
        (dict(children_right=np.array([4, 0, -1, -1, -1])), "reached twice"),
        (dict(feature=np.array([0, 2, -2, -2, -2])), "feature is out of range"),
        (dict(feature=np.array([0, -1, -2, -2, -2])), "feature is out of range"),
        (dict(threshold=np.zeros(4)), "one length"),
        (dict(value=np.zeros((5, 2, 2))), "value must have shape"),
        (dict(value=np.zeros((5, 1, 1))), "fewer classes"),
        (dict(children_left=np.zeros((5, 1), dtype=np.intp)), "1-dimensional"),
        (dict(children_left=np.array([], dtype=np.intp)), "one length"),
    ],
)
def test_bad_trees_are_rejected(change, message):
    forest = _native.PackedForest(2, [2])
    with pytest.raises(ValueError, match=message):
        forest.add_tree(**dict(STUMPS, **change))
    # Nothing of the rejected tree stays.
    with pytest.raises(ValueError, match="no trees"):
        forest.predict_proba(SAMPLES)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.predict_proba(np.zeros((3, 3))), "3 features"),
        (lambda f: f.apply(np.zeros(2)), "2-dimensional"),
        (lambda f: f.predict_proba(np.zeros((1, 1, 2))), "2-dimensional"),
        (lambda f: f.out_of_bag_sums(np.zeros((3, 2)), np.zeros((1, 2))), "in_bag"),
        (lambda f: _native.PackedForest(2, [2]).predict_proba(np.zeros((1, 2))), "no trees"),
        (lambda f: _native.PackedForest(2, []), "at least one output"),
        (lambda f: _native.PackedForest(2, [0]), "at least one class"),
    ],
)
def test_bad_input_is_rejected(call, message):
    with pytest.raises(ValueError, match=message):
        call(packed([STUMPS]))


def scikit_learn_forest_and_samples():
    """A scikit-learn forest that learned missing-value directions, and
    samples over several blocks that sit on, just below and just above its
    thresholds, signed zeros, infinities and NaN (in some blocks only)."""
    from sklearn.ensemble import RandomForestClassifier

    rng = np.random.default_rng(3)
    X = rng.normal(size=(600, 4))
    y = (X[:, 0] + X[:, 1] ** 2 > 0.5).astype(int) + (X[:, 2] > 1.0) + 2 * (rng.random(600) < 0.3)
    X[rng.random(X.shape) < 0.1] = np.nan
    # Leaves of several samples hold fractions that need not sum to 1 exactly.
    forest = RandomForestClassifier(n_estimators=6, min_samples_leaf=3, random_state=0).fit(X, y)
    thresholds = np.concatenate([e.tree_.threshold[e.tree_.feature >= 0] for e in forest])
    on = thresholds.astype(np.float32).astype(np.float64)
    near = np.concatenate([on, np.nextafter(on, np.inf), np.nextafter(on, -np.inf),
                           np.nextafter(thresholds, np.inf), np.nextafter(thresholds, -np.inf),
                           [0.0, -0.0, np.inf, -np.inf, 1e-45, -1e-45, 1e300, -1e300]])
    samples = rng.choice(near, size=(3000, 4))
    samples[2500:][rng.random((500, 4)) < 0.2] = np.nan
    return forest, samples


def test_leaves_and_probabilities_are_scikit_learn_s_bit_for_bit():
    from tarnbok.ensemble._forest import pack_trees

    forest, X = scikit_learn_forest_and_samples()
    engine = pack_trees([e.tree_ for e in forest], X.shape[1], forest.n_classes_)
    X32 = X.astype(np.float32)
    leaves = np.column_stack([e.tree_.apply(X32) for e in forest])
    # scikit-learn's forest refuses infinite values (1e300 too, once in
    # float32); its trees take them.
    finite = ~np.isinf(X32).any(axis=1)
    expected = forest.predict_proba(X[finite])
    for samples in (X, X32, np.asfortranarray(X)):
        np.testing.assert_array_equal(engine.apply(samples), leaves)
        np.testing.assert_array_equal(engine.predict_proba(samples)[finite], expected)


def as_fields(tree):
    return (tree.children_left, tree.children_right, tree.feature, tree.threshold,
            tree.missing_go_to_left, tree.value)


def node_records(arrays, pad):
    """Node arrays as strided views into one array of records, the way
    scikit-learn's trees hand them out; pad 1 misaligns them."""
    names = ["children_left", "children_right", "feature", "threshold", "missing_go_to_left"]
    fields = [("pad", f"u{pad}")] + [(n, "<f8" if n == "threshold" else "<i8") for n in names[:4]]
    records = np.zeros(5, dtype=fields + [("missing_go_to_left", "u1")])
    for name in names:
        records[name] = arrays[name]
    return dict({name: records[name] for name in names}, value=arrays["value"])


@pytest.mark.parametrize(
    "layout",
    [
        lambda t: t,
        lambda t: node_records(t, pad=8),
        lambda t: node_records(t, pad=1),
        lambda t: {k: (v.astype(np.int32) if v.dtype == np.int64 else v) for k, v in t.items()},
        lambda t: {k: (v[::-1].copy()[::-1] if v.ndim == 1 else v) for k, v in t.items()},
    ],
    ids=["contiguous", "records", "misaligned-records", "int32", "reversed-view"],
)
def test_node_arrays_are_read_in_any_layout(layout):
    forest = packed([layout(STUMPS)])
    leaves = [expected_leaf(x) for x in SAMPLES]
    np.testing.assert_array_equal(forest.apply(SAMPLES)[:, 0], leaves)
    np.testing.assert_array_equal(forest.predict_proba(SAMPLES), STUMPS["value"][leaves, 0, :])


def test_trees_packed_together_are_the_trees_packed_one_by_one():
    forest, X = scikit_learn_forest_and_samples()
    trees = [as_fields(e.tree_) for e in forest]
    one_by_one = _native.PackedForest(X.shape[1], [len(forest.classes_)])
    together = _native.PackedForest(X.shape[1], [len(forest.classes_)])
    # Rows the forest already holds keep their numbers across calls.
    for tree in trees[:2]:
        together.add_tree(*tree)
    together.add_trees(trees[2:])
    together.add_trees([])
    for tree in trees:
        one_by_one.add_tree(*(np.ascontiguousarray(a) for a in tree))
    in_bag = (np.arange(len(trees) * len(X)).reshape(len(trees), -1) % 3 == 0).astype(np.uint8)
    for samples in (X, X.astype(np.float32)):
        np.testing.assert_array_equal(together.apply(samples), one_by_one.apply(samples))
        np.testing.assert_array_equal(together.predict_proba(samples),
                                      one_by_one.predict_proba(samples))
        for ours, theirs in zip(together.out_of_bag_sums(samples, in_bag),
                                one_by_one.out_of_bag_sums(samples, in_bag)):
            np.testing.assert_array_equal(ours, theirs)


def stumps_with(**change):
    return tuple(dict(STUMPS, **change).values())


GOOD = stumps_with()


@pytest.mark.parametrize(
    "trees, message",
    [
        ([GOOD, stumps_with(feature=np.array([0, 5, -2, -2, -2]))], "feature is out of range"),
        ([GOOD[:5]], "every tree must be"),
        ([stumps_with(value=np.zeros((5, 1, 1))), GOOD], "fewer classes"),
    ],
    ids=["bad-second-tree", "short-tuple", "bad-first-tree"],
)
def test_a_bad_tree_leaves_the_forest_as_it_was(trees, message):
    forest = packed([STUMPS])
    before = forest.predict_proba(SAMPLES)
    with pytest.raises(ValueError, match=message):
        forest.add_trees(trees)
    assert forest.apply(SAMPLES).shape == (len(SAMPLES), 1)
    np.testing.assert_array_equal(forest.predict_proba(SAMPLES), before)
