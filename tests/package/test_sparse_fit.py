"""Sparse X in the package's trees and forests: fitted natively, never
densified, into the very trees the dense fit grows on X densified, and
answered natively on CSR rows."""

import re

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import ensemble as sklearn_ensemble
from sklearn import tree as sklearn_tree

import tarnbok
from tarnbok.ensemble import RandomForestClassifier
from tarnbok.tree import DecisionTreeClassifier

NODE_FIELDS = ("children_left", "children_right", "feature", "threshold", "impurity",
               "n_node_samples", "weighted_n_node_samples", "missing_go_to_left", "value")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    n, p = 1500, 30
    X = sp.random(n, p, density=0.15, format="csr", random_state=1,
                  data_rvs=lambda k: np.round(rng.normal(size=k), 2))
    dense = X.toarray()
    score = dense[:, 0] - dense[:, 1] + dense[:, 2] * dense[:, 3] + 0.3 * rng.normal(size=n)
    y = np.digitize(score, [-0.2, 0.2])
    return X, y, rng.integers(0, 2, n)


def same_proba(first, second):
    """Probabilities of one output, or lists of one per output, equal."""
    first, second = (p if isinstance(p, list) else [p] for p in (first, second))
    assert len(first) == len(second)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)


def same_tree(first, second):
    for name in NODE_FIELDS:
        np.testing.assert_array_equal(getattr(first, name), getattr(second, name), err_msg=name)


TREE_CASES = [
    {},
    dict(max_depth=4, criterion="entropy"),
    dict(criterion="log_loss", max_features="sqrt"),
    dict(splitter="random", max_features=0.5),
    dict(max_leaf_nodes=12),
    dict(min_samples_split=0.05, min_samples_leaf=3),
    dict(min_weight_fraction_leaf=0.01, class_weight="balanced"),
    dict(class_weight={0: 1.0, 1: 2.5, 2: 0.5}, min_impurity_decrease=0.001),
    dict(ccp_alpha=0.005),
    dict(sample_weight="integers"),
    dict(sample_weight="fractions"),
    dict(multi_output=True),
]


def fit_arguments(case, X, y, second):
    case = dict(case)
    fit = {}
    weights = case.pop("sample_weight", None)
    rng = np.random.default_rng(5)
    if weights == "integers":
        fit["sample_weight"] = rng.integers(0, 4, X.shape[0]).astype(float)
    elif weights == "fractions":
        fit["sample_weight"] = rng.random(X.shape[0])
    if case.pop("multi_output", False):
        y = np.c_[y, second]
    return case, y, fit


@pytest.mark.parametrize("case", TREE_CASES, ids=lambda case: ",".join(case) or "defaults")
def test_sparse_tree_is_the_dense_tree(data, case):
    X, y, second = data
    params, y, fit = fit_arguments(case, X, y, second)
    dense = DecisionTreeClassifier(random_state=0, **params).fit(X.toarray(), y, **fit)
    D = X.toarray()
    for layout in (X, X.tocsc()):
        sparse = DecisionTreeClassifier(random_state=0, **params).fit(layout, y, **fit)
        assert sparse.fallback_reason_ is None
        same_tree(sparse.tree_, dense.tree_)
        same_proba(sparse.predict_proba(X), dense.predict_proba(D))
        np.testing.assert_array_equal(sparse.predict(X.tocsc()), dense.predict(D))
        np.testing.assert_array_equal(sparse.apply(X), dense.apply(D))
        # scikit-learn's own walk of the tree, on its float32 CSR.
        expected = sparse.tree_.decision_path(X.astype(np.float32))
        for path in (sparse.decision_path(X), dense.decision_path(D)):
            assert path.shape == expected.shape and (path != expected).nnz == 0


FOREST_CASES = [
    {},
    dict(bootstrap=False, max_features=None, max_depth=6),
    dict(max_samples=0.5, oob_score=True, criterion="entropy"),
    dict(class_weight="balanced_subsample", min_samples_leaf=2),
    dict(class_weight="balanced", max_leaf_nodes=30),
    dict(ccp_alpha=0.002),
    dict(sample_weight="fractions", oob_score=True),
    dict(multi_output=True, max_features=0.3),
]


@pytest.mark.parametrize("case", FOREST_CASES, ids=lambda case: ",".join(case) or "defaults")
def test_sparse_forest_is_the_dense_forest(data, case):
    X, y, second = data
    params, y, fit = fit_arguments(case, X, y, second)
    D = X.toarray()
    dense = RandomForestClassifier(n_estimators=6, random_state=0, **params).fit(D, y, **fit)
    sparse = RandomForestClassifier(n_estimators=6, random_state=0, **params).fit(X, y, **fit)
    assert sparse.fallback_reason_ is None
    # Predictions before estimators_ is first read, from the grown node arrays.
    same_proba(sparse.predict_proba(X), dense.predict_proba(D))
    np.testing.assert_array_equal(sparse.apply(X), dense.apply(D))
    np.testing.assert_array_equal(sparse.predict(X), dense.predict(D))
    for first, second_tree in zip(sparse.estimators_, dense.estimators_):
        same_tree(first.tree_, second_tree.tree_)
    if params.get("oob_score"):
        assert sparse.oob_score_ == dense.oob_score_
        np.testing.assert_array_equal(sparse.oob_decision_function_,
                                      dense.oob_decision_function_)
    # scikit-learn's own walks of the trees, side by side.
    X32 = X.astype(np.float32)
    expected = sp.hstack([tree.tree_.decision_path(X32) for tree in sparse.estimators_]).tocsr()
    counts = [tree.tree_.node_count for tree in sparse.estimators_]
    for forest, samples in ((sparse, X), (dense, D)):
        # Before and after estimators_ is built.
        for refit in (True, False):
            if refit:
                forest = RandomForestClassifier(n_estimators=6, random_state=0, **params)
                forest.fit(samples, y, **fit)
            indicator, offsets = forest.decision_path(samples)
            assert indicator.shape == expected.shape and (indicator != expected).nnz == 0
            np.testing.assert_array_equal(offsets, np.cumsum([0] + counts))


def test_warm_start_adds_the_dense_forests_trees(data):
    X, y, _ = data
    forests = []
    for layout in (X.tocsc(), X.toarray()):
        forest = RandomForestClassifier(n_estimators=3, warm_start=True, random_state=0)
        forest.fit(layout, y)
        forest.set_params(n_estimators=6).fit(layout, y)
        forests.append(forest)
    assert forests[0].fallback_reason_ is None
    for first, second in zip(forests[0].estimators_, forests[1].estimators_):
        same_tree(first.tree_, second.tree_)


@pytest.mark.parametrize("estimator", [DecisionTreeClassifier, RandomForestClassifier])
def test_int64_indices_and_float32_values_fit_natively(data, estimator):
    X, y, _ = data
    wide = X.astype(np.float32)
    wide.indices = wide.indices.astype(np.int64)
    wide.indptr = wide.indptr.astype(np.int64)
    params = dict(random_state=0) if estimator is DecisionTreeClassifier else dict(
        n_estimators=3, random_state=0)
    sparse = estimator(**params).fit(wide, y)
    dense = estimator(**params).fit(X.toarray(), y)
    assert sparse.fallback_reason_ is None
    same_proba(sparse.predict_proba(X), dense.predict_proba(X.toarray()))


@pytest.mark.parametrize(
    "estimator, reference",
    [(DecisionTreeClassifier, sklearn_tree.DecisionTreeClassifier),
     (RandomForestClassifier, sklearn_ensemble.RandomForestClassifier)],
)
@pytest.mark.parametrize("value", [np.nan, np.inf, -1e300])
def test_non_finite_sparse_x_raises_scikit_learns_error(data, estimator, reference, value):
    X, y, _ = data
    X = X.tocsc(copy=True)
    X.data[3] = value
    with pytest.raises(ValueError) as theirs:
        reference().fit(X, y)
    # Natively, even with the fallback disabled.
    with tarnbok.config_context(fallback=False):
        with pytest.raises(ValueError, match=re.escape(str(theirs.value))):
            estimator().fit(X, y)


def test_sparse_x_far_too_wide_to_densify_fits_natively():
    # Densified, this X would take 4 GB.
    rng = np.random.default_rng(2)
    n, p = 500, 2_000_000
    X = sp.random(n, p, density=4e-6, format="csr", random_state=3)
    X[:, 7] = rng.random((n, 1))
    y = (X[:, 7].toarray().ravel() > 0.5).astype(int)
    forest = RandomForestClassifier(n_estimators=2, max_features=None, random_state=0).fit(X, y)
    assert forest.fallback_reason_ is None
    assert forest.score(X, y) == 1.0
