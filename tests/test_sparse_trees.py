"""The native sparse tree growth (tarnbok._native.grow_sparse_trees) and the
prediction engine's CSR entry points called directly: every tree must be the
dense growth's on X densified, whatever the layout of the sparse arrays, and
bad structure must raise. Outside tests/package so the sanitizer pass covers
it."""

import numpy as np
import pytest
import scipy.sparse as sp

from tarnbok import _native
from tarnbok._sparse import compressed_arrays

from growth_checks import GROWTH_SETTINGS, same_trees

SETTINGS = dict(GROWTH_SETTINGS, max_features=6)
SEEDS = np.array([11, 12, 13], dtype=np.uint64)


def sparse_data(n, p, density, seed, decimals=2):
    """CSR X with negative and positive values (rounded, so most columns
    have few distinct values), a column of values too close to zero to
    split, an empty column, all-zero rows, and labels from a few columns."""
    rng = np.random.default_rng(seed)
    X = sp.random(n, p, density=density, format="lil", random_state=seed,
                  data_rvs=lambda k: np.round(rng.normal(size=k), decimals))
    X[:, 1] = 0
    X[rng.random(n) < 0.3, 2] = 1e-9
    X[::7] = 0
    # Zero once cast to float32.
    X[rng.random(n) < 0.05, 5] = 1e-50
    X = X.tocsr()
    X.eliminate_zeros()
    dense = X.toarray()
    score = dense[:, 0] - dense[:, 3] + 0.5 * dense[:, 4] + 0.3 * rng.normal(size=n)
    y = (score > 0).astype(np.int64) + (rng.random(n) < 0.2)
    return X, y


@pytest.fixture(scope="module")
def small():
    return sparse_data(600, 12, 0.3, 0)


@pytest.fixture(scope="module")
def large():
    # More than 4,096 samples: nodes above max_bins samples read features
    # with more values than bins on quantile bins.
    return sparse_data(5000, 10, 0.4, 1, decimals=3)


def dense_trees(X, y, weights=None, seeds=SEEDS, **changes):
    y = y.reshape(X.shape[0], -1)
    n_classes = y.max(axis=0) + 1
    weights = np.ones(X.shape[0]) if weights is None else weights
    dense = np.asarray(X.toarray(), dtype=changes.pop("dense_dtype", np.float32))
    return _native.grow_trees(dense, y, n_classes, weights, seeds, **{**SETTINGS, **changes})


def sparse_trees(X, y, weights=None, seeds=SEEDS, **changes):
    y = y.reshape(X.shape[0], -1)
    n_classes = y.max(axis=0) + 1
    weights = np.ones(X.shape[0]) if weights is None else weights
    changes.pop("dense_dtype", None)
    return _native.grow_sparse_trees(*compressed_arrays(X), y, n_classes, weights, seeds,
                                     **{**SETTINGS, **changes})


def bootstrap(n):
    return dict(bootstrap_seeds=np.array([5, 6, 7], dtype=np.uint32), n_samples_bootstrap=n)


CASES = {
    "defaults": lambda n, rng: {},
    "all features": lambda n, rng: dict(max_features=10, max_depth=5),
    "random splitter": lambda n, rng: dict(splitter="random"),
    "entropy best-first": lambda n, rng: dict(criterion="entropy", max_leaf_nodes=25),
    "fractional weights": lambda n, rng: dict(weights=rng.random(n) + 0.1),
    "fractional weights random": lambda n, rng: dict(weights=rng.random(n), splitter="random"),
    "integer weights with zeros": lambda n, rng: dict(
        weights=rng.integers(0, 3, n).astype(float), min_samples_leaf=3),
    "bootstrap": lambda n, rng: bootstrap(n),
    "weight fraction": lambda n, rng: dict(min_weight_fraction_leaf=0.02, min_samples_split=9),
    "impurity decrease": lambda n, rng: dict(min_impurity_decrease=0.002),
    "few bins": lambda n, rng: dict(max_bins=8),
    "few bins fractional": lambda n, rng: dict(max_bins=8, weights=rng.random(n)),
    "multi-output": lambda n, rng: dict(multi_output=True),
}


@pytest.mark.parametrize("data", ["small", "large"])
@pytest.mark.parametrize("case", list(CASES))
def test_sparse_growth_grows_the_dense_growths_trees(request, data, case):
    X, y = request.getfixturevalue(data)
    rng = np.random.default_rng(7)
    changes = CASES[case](X.shape[0], rng)
    if changes.pop("multi_output", False):
        y = np.c_[y, rng.integers(0, 4, X.shape[0])]
    expected = dense_trees(X, y, **changes)
    # Trees that split at all, so the comparison means something.
    assert all(len(tree["feature"]) > 3 for tree in expected)
    for layout in (X, X.tocsc()):
        same_trees(sparse_trees(layout, y, **changes), expected)


def noncanonical(X, fmt, rng):
    """X in format fmt with each slot's entries shuffled, some entries split
    in two duplicates, and explicit zeros added."""
    coo = X.tocoo()
    rows, cols, vals = coo.row, coo.col, coo.data.copy()
    split = rng.random(len(vals)) < 0.2
    half = np.round(vals[split] / 2, 1)
    vals[split] -= half
    zeros = rng.choice(len(vals), size=len(vals) // 10)
    rows = np.r_[rows, rows[split], rows[zeros]]
    cols = np.r_[cols, cols[split], cols[zeros]]
    vals = np.r_[vals, half, np.zeros(len(zeros))]
    major, minor = (rows, cols) if fmt == "csr" else (cols, rows)
    order = np.lexsort((rng.random(len(vals)), major))
    slots = X.shape[0] if fmt == "csr" else X.shape[1]
    offsets = np.r_[0, np.cumsum(np.bincount(major, minlength=slots))]
    cls = sp.csr_matrix if fmt == "csr" else sp.csc_matrix
    result = cls((vals[order], minor[order], offsets), shape=X.shape)
    assert not result.has_canonical_format
    return result


def wide(X):
    X = X.copy()
    X.indices = X.indices.astype(np.int64)
    X.indptr = X.indptr.astype(np.int64)
    return X


@pytest.mark.parametrize(
    "layout",
    [
        lambda X, rng: wide(X),
        lambda X, rng: wide(X.tocsc()),
        lambda X, rng: X.astype(np.float32),
        lambda X, rng: X.tocsc().astype(np.float32),
        lambda X, rng: noncanonical(X, "csr", rng),
        lambda X, rng: noncanonical(X, "csc", rng),
        lambda X, rng: wide(noncanonical(X, "csc", rng)),
    ],
    ids=["int64-csr", "int64-csc", "float32-csr", "float32-csc", "unsorted-duplicates-csr",
         "unsorted-duplicates-csc", "unsorted-int64-csc"],
)
def test_every_layout_grows_the_trees_of_x_densified(small, layout):
    X, y = small
    M = layout(X, np.random.default_rng(3))
    # scipy's densification sums the duplicates: the reference.
    same_trees(sparse_trees(M, y), dense_trees(M, y))


def test_values_keep_float64_without_single_precision(small):
    X, y = small
    X = X.copy()
    # Values one float32 apart only in float64.
    X.data = X.data + 1e-12 * np.arange(X.nnz)
    same_trees(sparse_trees(X, y, single_precision=False),
               dense_trees(X, y, dense_dtype=np.float64))


def test_trees_do_not_depend_on_the_thread_count(large):
    X, y = large
    runs = [sparse_trees(X, y, n_threads=threads, **bootstrap(X.shape[0])) for threads in (1, 3)]
    same_trees(*runs)


def test_an_all_zero_matrix_grows_leaves(small):
    X, y = small
    empty = sp.csr_matrix(X.shape)
    for tree in sparse_trees(empty, y):
        np.testing.assert_array_equal(tree["feature"], [-2])


def structure(offsets, indices, values, major=2, minor=3, rows_major=True):
    if not isinstance(indices, np.ndarray):
        indices = np.asarray(indices, dtype=np.int32)
    return (np.asarray(offsets, dtype=np.int32), indices, np.asarray(values), major, minor,
            rows_major)


@pytest.mark.parametrize(
    "arrays, message",
    [
        (structure([0, 2, 1], [0, 1, 2], [1.0, 2.0, 3.0]), "never decrease"),
        (structure([1, 2, 3], [0, 1, 2], [1.0, 2.0, 3.0]), "start at 0"),
        (structure([0, 1, 2], [0, 3], [1.0, 2.0]), r"lie in \[0, 3\)"),
        (structure([0, 1, 2], [0, -1], [1.0, 2.0]), r"lie in \[0, 3\)"),
        (structure([0, 1, 3], [0, 1], [1.0, 2.0]), "fewer entries"),
        (structure([0, 1], [0], [1.0]), "one more entry"),
        (structure([0, 1, 2], np.array([0, 1], dtype=np.int64), [1.0, 2.0]), "both be int32 or both int64"),
        (structure([0, 1, 2], [0, 1], np.array([1, 2])), "float64 or float32"),
        (structure([0, 1, 2], [0, 1], [1.0, np.nan]), "NaN or infinite"),
        (structure([0, 1, 2], [0, 1], [np.inf, 1.0]), "NaN or infinite"),
        (structure([0, 1, 2, 2], [0, 2], [1.0, 2.0], major=3, minor=2, rows_major=False),
         r"lie in \[0, 2\)"),
    ],
)
def test_bad_structure_raises_value_error(arrays, message):
    offsets, indices, values, major, minor, rows_major = arrays
    n = major if rows_major else minor
    with pytest.raises(ValueError, match=message):
        _native.grow_sparse_trees(offsets, indices, values, major, minor, rows_major,
                                  np.zeros(n, dtype=np.int64), np.array([2]), np.ones(n),
                                  SEEDS[:1], **{**SETTINGS, "max_features": 1})


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(y=np.zeros(5, dtype=np.int64)), "y must be"),
        (dict(sample_weight=np.ones(4)), "sample_weight must be"),
        (dict(sample_weight=-np.ones(6)), "finite and non-negative"),
        (dict(max_features=4), "max_features"),
        (dict(max_bins=1), "max_bins"),
        (dict(criterion="poisson"), "criterion"),
    ],
)
def test_bad_arguments_raise_value_error(changes, message):
    X = sp.random(6, 3, density=0.5, format="csr", random_state=0)
    arguments = dict(y=np.array([0, 1, 0, 1, 0, 1]), n_classes=np.array([2]),
                     sample_weight=np.ones(6), seeds=SEEDS[:1], **SETTINGS)
    arguments["max_features"] = 2
    arguments.update(changes)
    with pytest.raises(ValueError, match=message):
        _native.grow_sparse_trees(*compressed_arrays(X), **arguments)


def forest_of(trees, n_features, n_classes):
    forest = _native.PackedForest(n_features, list(n_classes))
    forest.add_trees([
        (t["children_left"], t["children_right"], t["feature"], t["threshold"],
         t["missing_go_to_left"], t["value"]) for t in trees
    ])
    return forest


@pytest.mark.parametrize(
    "layout",
    [
        lambda X: X,
        lambda X: X.astype(np.float32),
        lambda X: wide(X),
        lambda X: X[:0],
        lambda X: sp.csr_matrix(X.shape),
    ],
    ids=["float64", "float32", "int64", "no-rows", "all-zero"],
)
def test_csr_rows_answer_as_their_dense_rows(large, layout):
    X, y = large
    forest = forest_of(sparse_trees(X, y), X.shape[1], [2 + int(y.max() > 1)])
    M = layout(X)
    D = M.toarray()
    np.testing.assert_array_equal(forest.predict_proba_sparse(*compressed_arrays(M)),
                                  forest.predict_proba(D) if len(D) else np.zeros((0, 3)))
    np.testing.assert_array_equal(forest.apply_sparse(*compressed_arrays(M)),
                                  forest.apply(D) if len(D) else np.zeros((0, 3)))
    offsets = np.array([0, 10_000, 20_000])
    sparse_paths = forest.decision_paths_sparse(*compressed_arrays(M), offsets)
    dense_paths = forest.decision_paths(D.reshape(-1, X.shape[1]), offsets)
    for got, expected in zip(sparse_paths, dense_paths):
        np.testing.assert_array_equal(got, expected)
    if len(D):
        # Each sample's paths end at the leaf apply finds in the last tree.
        last = sparse_paths[0][1:] - 1
        np.testing.assert_array_equal(sparse_paths[1][last], forest.apply(D)[:, -1] + offsets[-1])
    in_bag = (np.arange(3)[:, None] + np.arange(len(D))) % 2 == 0
    in_bag = in_bag.astype(np.uint8)
    sums, counts = forest.out_of_bag_sums_sparse(*compressed_arrays(M), in_bag)
    if len(D):
        dense_sums, dense_counts = forest.out_of_bag_sums(D, in_bag)
        np.testing.assert_array_equal(sums, dense_sums)
        np.testing.assert_array_equal(counts, dense_counts)


def test_bad_sparse_samples_raise_value_error(small):
    X, y = small
    forest = forest_of(sparse_trees(X, y), X.shape[1], [3])
    with pytest.raises(ValueError, match="must be CSR"):
        forest.predict_proba_sparse(*compressed_arrays(X.tocsc()))
    with pytest.raises(ValueError, match="5 features, but the forest is fitted on 12"):
        forest.apply_sparse(*compressed_arrays(X[:, :5]))
    with pytest.raises(ValueError, match="in_bag"):
        forest.out_of_bag_sums_sparse(*compressed_arrays(X), np.zeros((3, 2), dtype=np.uint8))
    with pytest.raises(ValueError, match="one offset per tree"):
        forest.decision_paths_sparse(*compressed_arrays(X), np.zeros(2, dtype=np.int64))
    offsets, indices, values, major, minor, rows_major = compressed_arrays(X)
    with pytest.raises(ValueError, match=r"lie in \[0, 12\)"):
        bad = indices.copy()
        bad[0] = 12
        forest.predict_proba_sparse(offsets, bad, values, major, minor, rows_major)
