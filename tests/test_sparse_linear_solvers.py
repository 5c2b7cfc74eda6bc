"""The native sparse linear entry points on scipy's arrays read in place:
the Gram statistics, X Wᵀ + b, the iterative ridge and least-squares solvers
and the elastic net's coordinate descent, against NumPy on the densified
data, SciPy's solvers on the same operator and scikit-learn's own sparse
coordinate descent; and their checks of the arrays they are given."""

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse import linalg as sparse_linalg
from sklearn.linear_model import _cd_fast

import tarnbok
from tarnbok import _native
from tarnbok._sparse import compressed_arrays

RAND_R_MAX = 2147483647


def sparse_problem(n=300, p=25, density=0.15, seed=0):
    """CSR X with an empty row and an empty column, and two targets."""
    rng = np.random.default_rng(seed)
    X = sp.random(n, p, density=density, random_state=seed, format="lil")
    X[3, :] = 0.0
    X[:, 5] = 0.0
    X = X.tocsr()
    X.data += 1.0
    y = np.column_stack([X @ rng.normal(size=p), rng.normal(size=n)]) + 0.3
    return X, y, rng.uniform(0.2, 2.0, n)


def as_layout(X, fmt, index_type=np.int32, dtype=np.float64, unsorted=False):
    """X in a format with its index type, value type, and optionally every
    slot's entries reversed (scipy's format allows any order)."""
    X = X.asformat(fmt).astype(dtype)
    X.indices = X.indices.astype(index_type)
    X.indptr = X.indptr.astype(index_type)
    if unsorted:
        for slot in range(len(X.indptr) - 1):
            begin, end = X.indptr[slot], X.indptr[slot + 1]
            X.indices[begin:end] = X.indices[begin:end][::-1].copy()
            X.data[begin:end] = X.data[begin:end][::-1].copy()
        X.has_sorted_indices = False
    return X


def centred(D, y, weights, fit_intercept):
    w = np.ones(len(D)) if weights is None else weights
    if fit_intercept:
        D = D - np.average(D, axis=0, weights=w)
        y = y - np.average(y, axis=0, weights=w)
    root = np.sqrt(w)[:, None]
    return D * root, y * root


LAYOUTS = [
    ("csr", np.int32, np.float64, False),
    ("csc", np.int64, np.float64, False),
    ("csr", np.int64, np.float32, True),
    ("csc", np.int32, np.float32, True),
]


@pytest.mark.parametrize("fmt, index_type, dtype, unsorted", LAYOUTS)
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("fit_intercept", [True, False])
def test_gram_statistics_are_those_of_the_centred_dense_design(fmt, index_type, dtype, unsorted, weighted, fit_intercept):
    X, y, weights = sparse_problem()
    X = as_layout(X, fmt, index_type, dtype, unsorted)
    w = weights if weighted else None
    # An F-ordered y is read as NumPy reads it.
    gram, moments, X_offset, y_offset, cancellation = _native.sparse_gram_statistics(
        *compressed_arrays(X), np.asfortranarray(y), w, fit_intercept
    )
    D = X.toarray().astype(np.float64)
    Z, t = centred(D, y, w, fit_intercept)
    np.testing.assert_allclose(gram, Z.T @ Z, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(moments, Z.T @ t, rtol=1e-12, atol=1e-12)
    ones = np.ones(len(D)) if w is None else w
    expected_offset = np.average(D, axis=0, weights=ones) if fit_intercept else np.zeros(D.shape[1])
    np.testing.assert_allclose(X_offset, expected_offset, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(y_offset, np.average(y, axis=0, weights=ones) if fit_intercept else 0.0, rtol=1e-13)
    assert np.isfinite(cancellation) and (cancellation > 0) == fit_intercept
    assert np.all(gram[5] == 0.0) and np.all(moments[5] == 0.0)


@pytest.mark.parametrize("fmt, index_type, dtype, unsorted", LAYOUTS)
def test_scores_are_the_dense_product(fmt, index_type, dtype, unsorted):
    X, _, _ = sparse_problem()
    X = as_layout(X, fmt, index_type, dtype, unsorted)
    coef = np.asfortranarray(np.random.default_rng(3).normal(size=(2, X.shape[1])))
    intercept = np.array([0.5, -1.0])
    scores = _native.sparse_linear_scores(*compressed_arrays(X), coef, intercept)
    np.testing.assert_allclose(scores, X.toarray().astype(np.float64) @ coef.T + intercept, rtol=1e-13, atol=1e-13)
    empty = sp.csr_matrix((4, 0))
    np.testing.assert_array_equal(
        _native.sparse_linear_scores(*compressed_arrays(empty), np.zeros((2, 0)), intercept), np.tile(intercept, (4, 1))
    )


@pytest.mark.parametrize("fmt, index_type, dtype, unsorted", LAYOUTS)
def test_normal_equations_are_those_of_the_design_with_ones(fmt, index_type, dtype, unsorted):
    X, y, _ = sparse_problem()
    X = as_layout(X, fmt, index_type, dtype, unsorted)
    gram, moments = _native.sparse_normal_equations(*compressed_arrays(X), y[:, 0])
    A = np.column_stack([X.toarray().astype(np.float64), np.ones(X.shape[0])])
    np.testing.assert_allclose(gram, A.T @ A, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(moments, A.T @ y[:, 0], rtol=1e-12)


def scipy_operator(X, weights, fit_intercept):
    """scikit-learn's implicitly centred operator of its sparse ridge fit."""
    w = np.ones(X.shape[0]) if weights is None else weights
    root = np.sqrt(w)
    mean = np.average(X.toarray(), axis=0, weights=w) if fit_intercept else np.zeros(X.shape[1])
    Xw = sp.diags(root) @ X
    return sparse_linalg.LinearOperator(
        X.shape, matvec=lambda b: Xw @ b - root * (mean @ b), rmatvec=lambda b: Xw.T @ b - mean * (root @ b)
    )


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("scaled", [False, True], ids=["even", "scaled"])
def test_conjugate_gradients_meet_scipys_stopping_test_closer_to_the_solution(weighted, fmt, scaled):
    X, y, weights = sparse_problem(300, 25, density=0.2)
    if scaled:
        # Column scales over three orders of magnitude, as TF-IDF's.
        X = X @ sp.diags(10.0 ** np.random.default_rng(1).uniform(-2, 1, X.shape[1]))
    w = weights if weighted else None
    result = _native.sparse_ridge_iterative(
        *compressed_arrays(X.asformat(fmt)), y, w, True, [0.5, 2.0], "sparse_cg", 1e-4, 0
    )
    Z, t = centred(X.toarray(), y, w, True)
    operator = scipy_operator(X.tocsr(), w, True)
    for k, alpha in enumerate([0.5, 2.0]):
        system, rhs = Z.T @ Z + alpha * np.eye(Z.shape[1]), Z.T @ t[:, k]
        normal = sparse_linalg.LinearOperator(system.shape, matvec=lambda v: operator.T @ (operator @ v) + alpha * v)
        counts = []
        theirs, _ = sparse_linalg.cg(normal, rhs, rtol=1e-4, atol=0.0, callback=counts.append)
        exact = np.linalg.solve(system, rhs)
        ours = result["coef"][k]
        # scikit-learn's stopping test, on the true residual, and a smaller error.
        assert np.linalg.norm(rhs - system @ ours) < 1e-4 * np.linalg.norm(rhs)
        assert np.linalg.norm(ours - exact) < 0.5 * np.linalg.norm(theirs - exact)
        assert result["n_iter"][k] < (len(counts) / 2 if scaled else len(counts) + 3)
    assert all(result["converged"])


@pytest.mark.parametrize("weighted", [False, True])
def test_kernel_conjugate_gradients_follow_scipys_iterations(weighted):
    X, y, weights = sparse_problem(40, 120, density=0.2)
    w = weights if weighted else None
    result = _native.sparse_ridge_iterative(
        *compressed_arrays(X), y, w, True, [0.5, 2.0], "sparse_cg", 1e-4, 0
    )
    Z, t = centred(X.toarray(), y, w, True)
    operator = scipy_operator(X, w, True)
    for k, alpha in enumerate([0.5, 2.0]):
        kernel = sparse_linalg.LinearOperator((40, 40), matvec=lambda u: operator @ (operator.T @ u) + alpha * u)
        counts = []
        u, _ = sparse_linalg.cg(kernel, t[:, k], rtol=1e-4, atol=0.0, callback=counts.append)
        assert result["n_iter"][k] == len(counts)
        np.testing.assert_allclose(result["coef"][k], operator.T @ u, rtol=1e-9, atol=1e-12)
        exact = Z.T @ np.linalg.solve(Z @ Z.T + alpha * np.eye(40), t[:, k])
        assert np.linalg.norm(result["coef"][k] - exact) < 1e-2 * np.linalg.norm(exact)
    assert all(result["converged"])


@pytest.mark.parametrize("alpha, fit_intercept", [(0.0, True), (1.5, False)])
def test_lsqr_is_scipys_lsqr_on_the_same_operator(alpha, fit_intercept):
    X, y, weights = sparse_problem(200, 30)
    X = as_layout(X, "csc", np.int64)
    result = _native.sparse_ridge_iterative(
        *compressed_arrays(X), y[:, 0], weights, fit_intercept, [alpha], "lsqr", 1e-8, 0
    )
    _, t = centred(X.toarray(), y[:, :1], weights, fit_intercept)
    reference = sparse_linalg.lsqr(scipy_operator(X, weights, fit_intercept), t[:, 0], damp=np.sqrt(alpha), atol=1e-8, btol=1e-8)
    assert result["n_iter"][0] == reference[2]
    np.testing.assert_allclose(result["coef"][0], reference[0], rtol=1e-9, atol=1e-12)


def test_iterative_solvers_on_a_zero_target_return_zeros():
    X, _, _ = sparse_problem(50, 10)
    for solver in ("sparse_cg", "lsqr"):
        result = _native.sparse_ridge_iterative(*compressed_arrays(X), np.zeros(50), None, True, [1.0], solver, 1e-4, 0)
        np.testing.assert_array_equal(result["coef"], np.zeros((1, 10)))
        assert result["n_iter"] == [0]


def sklearn_descent(X, y, weights, fit_intercept, l1, l2, positive, random, seed, w0):
    """scikit-learn's own sparse coordinate descent on the same problem."""
    D = X.toarray()
    sw = np.ones(len(y)) if weights is None else weights
    mean = np.average(D, axis=0, weights=sw) if fit_intercept else np.zeros(D.shape[1])
    target = y - np.average(y, weights=sw) if fit_intercept else y.copy()
    csc = X.tocsc()
    rng = np.random.RandomState(seed)
    return _cd_fast.sparse_enet_coordinate_descent(
        w0.copy(), l1, l2, csc.data, csc.indices, csc.indptr, target, weights, mean, 1000, 1e-8, rng, random, positive
    )


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("positive, random", [(False, False), (True, False), (False, True)])
def test_coordinate_descent_takes_scikit_learns_iterates(weighted, fit_intercept, positive, random):
    X, y, weights = sparse_problem(400, 40, density=0.2)
    X = as_layout(X, "csc", np.int32)
    w = weights * (len(weights) / weights.sum()) if weighted else None
    y = y[:, 0]
    l1, l2 = 0.02 * len(y), 0.01 * len(y)
    w0 = np.zeros(40)
    w0[:3] = 0.1
    seed = 7
    draws_seed = int(np.random.RandomState(seed).randint(0, RAND_R_MAX))
    theirs, gap, tolerance, n_iter = sklearn_descent(X, y, w, fit_intercept, l1, l2, positive, random, seed, w0)
    for variant in (X, as_layout(X, "csc", np.int64, unsorted=True)):
        ours = _native.sparse_enet_coordinate_descent(
            *compressed_arrays(variant)[:5], y, w, fit_intercept, l1, l2, 1000, 1e-8, positive, random, [draws_seed], w0[None, :]
        )
        np.testing.assert_allclose(ours["coef"][0], theirs, rtol=1e-10, atol=1e-13)
        assert ours["n_iter"] == [n_iter] and ours["converged"] == [True]
        # The gap is a difference of terms the size of ||y||²: its rounding
        # is measured against the tolerance.
        assert abs(ours["dual_gap"][0] - gap) < 1e-3 * tolerance
        assert ours["tolerance"][0] == pytest.approx(tolerance, rel=1e-12)


def test_results_are_the_same_bits_at_every_thread_count():
    # Over 1024 rows and columns: several blocks in every product.
    X, y, weights = sparse_problem(3000, 1100, density=0.01)
    csc = X.tocsc()
    answers = []
    for threads in (1, 4):
        with tarnbok.thread_limit(threads):
            answers.append(
                [
                    _native.sparse_gram_statistics(*compressed_arrays(X), y, weights, True)[:2],
                    _native.sparse_gram_statistics(*compressed_arrays(csc), y, weights, True)[:2],
                    _native.sparse_linear_scores(*compressed_arrays(csc), y[:1100].T.copy(), np.zeros(2)),
                    _native.sparse_ridge_iterative(*compressed_arrays(X), y, weights, True, [1.0, 1.0], "sparse_cg", 1e-6, 0)["coef"],
                    _native.sparse_ridge_iterative(*compressed_arrays(csc), y, weights, True, [1.0, 1.0], "sparse_cg", 1e-6, 0)["coef"],
                    _native.sparse_enet_coordinate_descent(
                        *compressed_arrays(csc)[:5], y, weights, True, 5.0, 1.0, 100, 1e-6, False, False, [1, 1], np.zeros((2, 1100))
                    )["coef"],
                ]
            )
    for first, second in zip(*answers):
        for a, b in zip(as_arrays(first), as_arrays(second)):
            np.testing.assert_array_equal(a, b)


def as_arrays(answer):
    return list(answer) if isinstance(answer, tuple) else [answer]


def test_all_zero_columns_keep_zero_weights():
    X = sp.csc_matrix((30, 4))
    result = _native.sparse_enet_coordinate_descent(
        *compressed_arrays(X)[:5], np.arange(30.0), None, True, 1.0, 0.0, 10, 1e-4, False, False, [1], np.zeros((1, 4))
    )
    np.testing.assert_array_equal(result["coef"], np.zeros((1, 4)))
    assert result["converged"] == [True] and result["y_offset"][0] == pytest.approx(14.5)


def corrupt(X, what):
    offsets, indices, values, major, minor, rows_major = compressed_arrays(X)
    offsets, indices = offsets.copy(), indices.copy()
    if what == "first offset":
        offsets[0] = 1
    elif what == "decreasing offsets":
        offsets[2], offsets[3] = offsets[3], offsets[2] - 1
    elif what == "index out of range":
        indices[0] = minor
    elif what == "negative index":
        indices[-1] = -1
    elif what == "mixed index types":
        indices = indices.astype(np.int64)
    elif what == "short offsets":
        offsets = offsets[:-1]
    elif what == "integer values":
        values = values.astype(np.int64)
    return offsets, indices, values, major, minor, rows_major


BAD_STRUCTURES = ["first offset", "decreasing offsets", "index out of range", "negative index", "mixed index types", "short offsets", "integer values"]


@pytest.mark.parametrize("what", BAD_STRUCTURES)
def test_bad_structure_is_refused_by_every_entry_point(what):
    X, y, _ = sparse_problem(40, 8)
    arrays = corrupt(X, what)
    csc_arrays = corrupt(X.tocsc(), what)
    calls = [
        lambda: _native.sparse_gram_statistics(*arrays, y, None, True),
        lambda: _native.sparse_gram_work(*arrays),
        lambda: _native.sparse_normal_equations(*arrays, y[:, 0]),
        lambda: _native.sparse_linear_scores(*arrays, np.zeros((1, 8)), np.zeros(1)),
        lambda: _native.sparse_ridge_iterative(*arrays, y, None, True, [1.0, 1.0], "sparse_cg", 1e-4, 0),
        lambda: _native.sparse_enet_coordinate_descent(*csc_arrays[:5], y, None, True, 1.0, 0.0, 10, 1e-4, False, False, [1, 1], np.zeros((2, 8))),
    ]
    for call in calls:
        with pytest.raises(ValueError):
            call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a, y: _native.sparse_gram_statistics(*a, y[:-1], None, True), "one row per sample"),
        (lambda a, y: _native.sparse_gram_statistics(*a, y, -np.ones(40), True), "non-negative"),
        (lambda a, y: _native.sparse_linear_scores(*a, np.zeros((1, 7)), np.zeros(1)), "n_features"),
        (lambda a, y: _native.sparse_linear_scores(*a, np.zeros((2, 8)), np.zeros(1)), "one value per target"),
        (lambda a, y: _native.sparse_ridge_iterative(*a, y, None, True, [1.0], "sparse_cg", 1e-4, 0), "one value per target"),
        (lambda a, y: _native.sparse_ridge_iterative(*a, y, None, True, [1.0, 1.0], "cholesky", 1e-4, 0), "solver"),
        (lambda a, y: _native.sparse_ridge_iterative(*a, y, None, True, [1.0, -1.0], "lsqr", 1e-4, 0), "alpha"),
    ],
    ids=["short y", "negative weights", "coef width", "intercept length", "alpha length", "solver", "negative alpha"],
)
def test_bad_arguments_are_refused(call, message):
    X, y, _ = sparse_problem(40, 8)
    with pytest.raises(ValueError, match=message):
        call(compressed_arrays(X), y)


@pytest.mark.parametrize(
    "change, message",
    [({"seeds": [1]}, "one seed per target"), ({"coef_init": np.zeros((2, 7))}, "coef_init"), ({"max_iter": 0}, "max_iter")],
    ids=["seeds", "coef_init", "max_iter"],
)
def test_coordinate_descent_refuses_bad_settings(change, message):
    X, y, _ = sparse_problem(40, 8)
    arguments = dict(
        y=y, sample_weight=None, fit_intercept=True, l1=1.0, l2=0.0, max_iter=10, tol=1e-4, positive=False, random=False, seeds=[1, 1], coef_init=np.zeros((2, 8))
    )
    arguments.update(change)
    offsets, indices, values, major, minor, _ = compressed_arrays(X.tocsc())
    with pytest.raises(ValueError, match=message):
        _native.sparse_enet_coordinate_descent(offsets, indices, values, major, minor, **arguments)
