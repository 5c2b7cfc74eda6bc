"""The native SVC entry points on CSR matrices read in place: the two-class
dual solved on chosen rows and the kernel expansion, each against the dense
entry points on the same data densified (the same bits: every inner product
adds the same non-zero terms in the same order), and their checks of the
arrays they are given. Sparse problems of 4096 samples or more are solved a
working set at a time: another path to the optimum, so they meet the dense
solve within the solver's tolerance rather than to the bit."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.metrics.pairwise import pairwise_kernels

from tarnbok import _native

KERNELS = [("rbf", 0.5, 0.0, 3), ("linear", 1.0, 0.0, 3), ("poly", 0.5, 1.0, 2),
           ("sigmoid", 0.05, -0.5, 3)]
SOLVER = (1e-3, 200.0, True, -1)


def text_like(n, m, seed=0):
    """Rows with a few dense-ish columns (kept dense by the inverted index)
    and many rare ones, labels from a sparse linear model."""
    rng = np.random.default_rng(seed)
    rare = sp.random(n, m - 4, density=0.04, random_state=seed, format="csr")
    common = rng.random((n, 4)) * (rng.random((n, 4)) < [0.9, 0.6, 0.3, 0.1])
    X = sp.hstack([common, rare]).tocsr()
    scores = X @ rng.normal(size=m) + 0.3 * rng.normal(size=n)
    return X, np.where(scores > np.median(scores), 1.0, -1.0)


def with_index_type(X, index_type):
    X = X.copy()
    X.indices = X.indices.astype(index_type)
    X.indptr = X.indptr.astype(index_type)
    return X


@pytest.fixture(scope="module")
def problem():
    # Over 2048 rows: the inverted index has two blocks.
    return text_like(2300, 120)


@pytest.fixture(scope="module")
def large_problem():
    # Past the working-set solver's threshold, three blocks of samples.
    return text_like(5000, 120)


def exact_violation(X, y, bounds, solution, kernel, gamma, coef0, degree):
    """libsvm's stopping measure, max over I_up of -y G minus min over I_low
    of -y G, from the gradient recomputed with exact kernel values."""
    alpha = np.zeros(len(y))
    alpha[solution["support"]] = solution["dual_coef"] * y[solution["support"]]
    gradient = np.empty(len(y))
    for begin in range(0, len(y), 1000):
        K = pairwise_kernels(X[begin:begin + 1000], X, metric=kernel, filter_params=True,
                             gamma=gamma, coef0=coef0, degree=degree)
        gradient[begin:begin + 1000] = y[begin:begin + 1000] * (K @ (alpha * y)) - 1.0
    up = np.where(y > 0, alpha < bounds, alpha > 0)
    low = np.where(y > 0, alpha > 0, alpha < bounds)
    return (-y * gradient)[up].max() + (y * gradient)[low].max()


@pytest.mark.parametrize("kernel, gamma, coef0, degree", KERNELS)
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_sparse_solve_and_expansion_are_the_dense_bits(problem, kernel, gamma, coef0, degree,
                                                       index_type):
    X, y = problem
    X = with_index_type(X, index_type)
    settings = (kernel, gamma, coef0, degree)
    # A subset in a shuffled order: the solver reads X's rows where they lie.
    rows = np.random.default_rng(1).permutation(len(y))[:1800]
    bounds = np.where(y[rows] > 0, 1.0, 2.0)
    dense = _native.svc_fit_binary(X[rows].toarray(), y[rows], bounds, *settings, *SOLVER)
    ours = _native.svc_fit_binary_sparse(X, rows, y[rows], bounds, *settings, *SOLVER)
    np.testing.assert_array_equal(ours["support"], dense["support"])
    np.testing.assert_array_equal(ours["dual_coef"], dense["dual_coef"])
    assert ours["intercept"] == dense["intercept"]
    assert ours["n_iter"] == dense["n_iter"]

    support = X[rows[ours["support"]]]
    coefficients = np.column_stack([ours["dual_coef"], -2.0 * ours["dual_coef"]])
    intercepts = np.array([ours["intercept"], 0.5])
    # 5 rows gather; 700 rows go through the support vectors' inverted index.
    for new in (X[:5], X[1000:1700]):
        expected = _native.svc_decision_function(new.toarray(), support.toarray(), coefficients,
                                                 intercepts, *settings)
        np.testing.assert_array_equal(
            _native.svc_decision_function_sparse(new, support, coefficients, intercepts,
                                                 *settings), expected)


@pytest.mark.parametrize("shrinking", [True, False])
def test_same_bits_whether_the_cache_holds_the_inverted_index(problem, shrinking):
    """Below twice the index's size the cache budget leaves it out and every
    column is gathered: the values, and so the steps, do not change."""
    X, y = problem
    indexed, gathered = (
        _native.svc_fit_binary_sparse(X, np.arange(len(y)), y, np.ones(len(y)), "rbf", 0.5, 0.0,
                                      3, 1e-3, cache_size, shrinking, -1)
        for cache_size in (200.0, 0.05))
    np.testing.assert_array_equal(indexed["dual_coef"], gathered["dual_coef"])
    assert indexed["intercept"] == gathered["intercept"]


@pytest.mark.parametrize("kernel, gamma, coef0, degree", KERNELS[:3])
def test_large_problems_reach_the_dense_optimum(large_problem, kernel, gamma, coef0, degree):
    """The working-set solve against the pair solver on the densified data,
    with per-sample bounds as class weights give them: the same objective
    and support, and libsvm's optimality conditions hold to tol with exact
    kernel values (the solver's own are single precision, as libsvm's)."""
    X, y = large_problem
    settings = (kernel, gamma, coef0, degree)
    bounds = np.where(y > 0, 1.0, 2.0)
    ours = _native.svc_fit_binary_sparse(X, np.arange(len(y)), y, bounds, *settings, *SOLVER)
    dense = _native.svc_fit_binary(X.toarray(), y, bounds, *settings, *SOLVER)
    assert not ours["hit_iteration_limit"]
    assert ours["objective"] == pytest.approx(dense["objective"], rel=1e-5)
    differing = set(ours["support"]) ^ set(dense["support"])
    assert len(differing) <= 0.005 * len(dense["support"])
    assert exact_violation(X, y, bounds, ours, *settings) <= 1.2e-3
    # Feasible: inside the box, sum y alpha = 0.
    alphas = ours["dual_coef"] * y[ours["support"]]
    assert np.all(alphas > 0) and np.all(alphas <= bounds[ours["support"]])
    assert abs(ours["dual_coef"].sum()) <= 1e-8 * len(y)
    new = X[:2000]
    decisions = [_native.svc_decision_function_sparse(
        new, X[solution["support"]], solution["dual_coef"][:, None],
        np.array([solution["intercept"]]), *settings)[:, 0] for solution in (ours, dense)]
    assert np.mean(np.sign(decisions[0]) != np.sign(decisions[1])) <= 0.005


@pytest.mark.parametrize("kernel, gamma, coef0, degree", [("sigmoid", 0.5, 0.0, 3),
                                                           ("poly", 0.5, -1.0, 3)])
def test_large_problems_with_indefinite_kernels_keep_the_dense_bits(large_problem, kernel, gamma,
                                                                    coef0, degree):
    """Where the dual is not convex the path decides which stationary point
    the solve ends at: such kernels keep the pair solver, libsvm's path."""
    X, y = large_problem
    settings = (kernel, gamma, coef0, degree)
    ours = _native.svc_fit_binary_sparse(X, np.arange(len(y)), y, np.ones(len(y)), *settings,
                                         *SOLVER)
    dense = _native.svc_fit_binary(X.toarray(), y, np.ones(len(y)), *settings, *SOLVER)
    np.testing.assert_array_equal(ours["dual_coef"], dense["dual_coef"])
    assert ours["n_iter"] == dense["n_iter"]


def test_large_problems_within_a_small_cache_or_an_iteration_limit(large_problem):
    """A cache that holds few rows shrinks the working set, one too small
    for it leaves the problem to the pair solver: the optimum stays. An
    iteration limit counts pair steps, as libsvm's does."""
    X, y = large_problem
    rows = np.arange(len(y))

    def solve(cache_size, max_iter=-1):
        return _native.svc_fit_binary_sparse(X, rows, y, np.ones(len(y)), "rbf", 0.5, 0.0, 3,
                                             1e-3, cache_size, True, max_iter)

    full = solve(200.0)
    for cache_size in (10.0, 0.5):
        assert solve(cache_size)["objective"] == pytest.approx(full["objective"], rel=1e-5)
    limited = solve(200.0, max_iter=700)
    assert limited["hit_iteration_limit"] and limited["n_iter"] == 700
    assert limited["objective"] > full["objective"]


SPARSE_THREADS_PROGRAM = """
import sys
import numpy as np
import scipy.sparse as sp
from tarnbok import _native
rng = np.random.default_rng(0)
X = sp.hstack([rng.random((9000, 3)) * (rng.random((9000, 3)) < 0.7),
               sp.random(9000, 200, density=0.03, random_state=0)]).tocsr()
y = np.where(X @ rng.normal(size=203) + 0.3 * rng.normal(size=9000) > 0, 1.0, -1.0)
result = _native.svc_fit_binary_sparse(X, np.arange(9000), y, np.ones(9000), "rbf", 0.5, 0.0, 3,
                                       1e-3, 20.0, True, -1)
np.save(sys.argv[1], np.concatenate([result["support"], result["dual_coef"],
                                     [result["intercept"], result["n_iter"]]]))
"""


@pytest.mark.skip_under_sanitizers
def test_large_problems_bit_identical_on_one_core(tmp_path):
    """Working sets, batches of rows and gradient passes give the same bits
    with one core as with all; the 20 MB cache makes rows be evicted and
    computed again."""
    outputs = []
    for cores in ("0", ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))):
        target = tmp_path / f"cores_{len(outputs)}.npy"
        subprocess.run(["taskset", "-c", cores, sys.executable, "-c", SPARSE_THREADS_PROGRAM,
                        str(target)], check=True, timeout=300)
        outputs.append(np.load(target))
    np.testing.assert_array_equal(outputs[0], outputs[1])


def test_empty_rows_problems_and_samples():
    X = sp.csr_matrix(np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0] * 3, [0.0] * 3]))
    y = np.array([1.0, -1.0, 1.0, -1.0])
    result = _native.svc_fit_binary_sparse(X, np.arange(4), y, np.ones(4), "rbf", 1.0, 0.0, 3,
                                           *SOLVER)
    dense = _native.svc_fit_binary(X.toarray(), y, np.ones(4), "rbf", 1.0, 0.0, 3, *SOLVER)
    np.testing.assert_array_equal(result["dual_coef"], dense["dual_coef"])
    empty = _native.svc_fit_binary_sparse(X, np.empty(0, dtype=np.int64), np.empty(0),
                                          np.empty(0), "rbf", 1.0, 0.0, 3, *SOLVER)
    assert len(empty["support"]) == 0
    values = _native.svc_decision_function_sparse(sp.csr_matrix((0, 3)), X, np.ones((4, 1)),
                                                  np.zeros(1), "rbf", 1.0, 0.0, 3)
    assert values.shape == (0, 1)


def broken(part, value):
    X = sp.csr_matrix(np.array([[0.0, 1.0], [2.0, 0.0], [0.0, 3.0]]))
    if part == "format":
        return X.tocsc()
    X = X.copy()
    setattr(X, part, value(getattr(X, part)))
    return X


@pytest.mark.parametrize("matrix, message", [
    (np.ones((3, 2)), "CSR"),
    (broken("format", None), "CSR"),
    (broken("data", lambda a: a.astype(np.float32)), "float64"),
    (broken("data", lambda a: np.where(a == 2.0, np.nan, a)), "finite"),
    (broken("indices", lambda a: np.where(a == 1, 5, a).astype(np.int32)), "out of range"),
    (broken("indices", lambda a: a.astype(np.int16)), "int32 or int64"),
    (broken("indptr", lambda a: a.astype(np.int64)), "indices' type"),
    (broken("indptr", lambda a: np.array([0, 2, 1, 3], dtype=np.int32)), "non-decreasing"),
    (broken("indptr", lambda a: np.array([0, 1, 2, 9], dtype=np.int32)), "past the stored"),
    (broken("indptr", lambda a: a[:-1]), "n_rows \\+ 1"),
    (broken("data", lambda a: a[::-1][::-1][::2]), "contiguous|one length"),
])
def test_rejects_malformed_matrices(matrix, message):
    y = np.array([1.0, -1.0, 1.0])
    with pytest.raises(ValueError, match=message):
        _native.svc_fit_binary_sparse(matrix, np.arange(3), y, np.ones(3), "rbf", 1.0, 0.0, 3,
                                      *SOLVER)
    with pytest.raises(ValueError, match=message):
        _native.svc_decision_function_sparse(matrix, sp.csr_matrix(np.ones((1, 2))),
                                             np.ones((1, 1)), np.zeros(1), "rbf", 1.0, 0.0, 3)


@pytest.mark.parametrize("rows, y, message", [
    (np.array([0, 1, 3]), np.array([1.0, -1.0, 1.0]), "rows must index"),
    (np.array([0, -1, 2]), np.array([1.0, -1.0, 1.0]), "rows must index"),
    (np.arange(3), np.array([1.0, 0.0, 1.0]), "y must hold only"),
    (np.arange(3), np.ones(2), "same number of samples"),
])
def test_rejects_bad_rows_and_labels(rows, y, message):
    X = sp.csr_matrix(np.eye(3))
    with pytest.raises(ValueError, match=message):
        _native.svc_fit_binary_sparse(X, rows, y, np.ones(len(y)), "rbf", 1.0, 0.0, 3, *SOLVER)


def test_expansion_rejects_mismatched_shapes():
    X = sp.csr_matrix(np.ones((2, 3)))
    with pytest.raises(ValueError, match="features"):
        _native.svc_decision_function_sparse(X, sp.csr_matrix(np.ones((4, 2))), np.ones((4, 1)),
                                             np.zeros(1), "rbf", 1.0, 0.0, 3)
    with pytest.raises(ValueError, match="dual_coef"):
        _native.svc_decision_function_sparse(X, sp.csr_matrix(np.ones((4, 3))), np.ones((3, 1)),
                                             np.zeros(1), "rbf", 1.0, 0.0, 3)
