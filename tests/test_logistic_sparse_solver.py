"""The native logistic solver and prediction on sparse X, called directly
with scipy's arrays: every index and value type, unsorted and duplicated
entries, empty rows and columns give the dense answer on the densified X,
and bad structure raises (the sanitizer pass runs these)."""

import numpy as np
import pytest
import scipy.sparse as sp

from tarnbok import _native


def sparse_data(rows=300, columns=12, outputs=1, density=0.3, seed=0):
    """Sparse X with an empty row and an empty column, and labels from a
    noisy linear model of it."""
    rng = np.random.RandomState(seed)
    X = sp.random(rows, columns, density=density, random_state=rng, format="csr") * 3.0
    X = X.tolil()
    X[5, :] = 0.0
    X[:, 3] = 0.0
    X = X.tocsr()
    X.eliminate_zeros()
    scores = X @ rng.randn(columns, max(outputs, 2)) + rng.randn(rows, max(outputs, 2))
    labels = scores.argmax(axis=1) if outputs > 1 else (scores[:, 0] > np.median(scores[:, 0]))
    return X, labels.astype(np.int32)


def unsorted_with_duplicates(X):
    """The same matrix with each row's entries reversed and its first entry
    split into two halves."""
    indptr, indices, data = [0], [], []
    for i in range(X.shape[0]):
        row_indices = X.indices[X.indptr[i] : X.indptr[i + 1]][::-1].tolist()
        row_data = X.data[X.indptr[i] : X.indptr[i + 1]][::-1].tolist()
        if row_indices:
            row_indices.append(row_indices[0])
            row_data[0] /= 2.0
            row_data.append(row_data[0])
        indices += row_indices
        data += row_data
        indptr.append(len(indices))
    return sp.csr_matrix((np.array(data), np.array(indices, dtype=np.int32), np.array(indptr, dtype=np.int32)), shape=X.shape)


def with_int64_indices(X):
    # scipy's constructor narrows indices that fit in 32 bits.
    X.indices, X.indptr = X.indices.astype(np.int64), X.indptr.astype(np.int64)
    return X


LAYOUTS = {
    "int32": lambda X: X,
    "int64": lambda X: with_int64_indices(X.copy()),
    "float32": lambda X: X.astype(np.float32),
    "unsorted_duplicates": unsorted_with_duplicates,
}


def arrays(X):
    return X.indptr, X.indices, X.data, X.shape[0], X.shape[1]


def fit_arguments(n, outputs, width, l2=0.01, l1=0.0, fit_intercept=True, labels=None):
    weights = np.random.RandomState(1).uniform(0.5, 2.0, n)
    return dict(
        labels=labels, weights=weights / weights.sum(), outputs=outputs, fit_intercept=fit_intercept,
        intercept_value=1.0, penalise_intercept=False, l2=l2, l1=l1,
        initial=np.zeros((outputs, width)), tol=1e-11, max_iter=500,
    )


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize(
    "outputs, l2, l1, method",
    [(1, 0.01, 0.0, "newton"), (1, 0.01, 0.0, "quasi-newton"), (3, 0.01, 0.0, "quasi-newton"),
     (3, 0.0, 0.0, "newton"), (1, 0.0, 0.02, "auto"), (3, 0.005, 0.01, "auto")],
)
def test_sparse_fit_is_the_dense_fit(layout, outputs, l2, l1, method):
    X, labels = sparse_data(outputs=outputs)
    query = LAYOUTS[layout](X)
    assert query.indices.dtype == (np.int64 if layout == "int64" else np.int32)
    width = X.shape[1] + 1
    arguments = fit_arguments(X.shape[0], outputs, width, l2=l2, l1=l1, labels=labels)
    sparse = _native.logistic_fit_sparse(*arrays(query), **arguments, method=method)
    dense_X = query.toarray().astype(np.float64)
    dense = _native.logistic_fit(dense_X, **arguments, method=method)
    assert sparse["converged"] and dense["converged"]
    np.testing.assert_allclose(sparse["coef"], dense["coef"], rtol=0, atol=1e-8)
    np.testing.assert_allclose(sparse["objective"], dense["objective"], rtol=1e-12)
    # The empty column has no gradient: only the penalty acts on it.
    np.testing.assert_array_equal(sparse["coef"][:, 3], 0.0)


def test_wide_sparse_fit_reaches_the_newton_optimum():
    # Beyond 2048 columns the quasi-Newton method is preconditioned by the
    # Gram matrix's diagonal alone; the optimum is the same.
    X, labels = sparse_data(rows=400, columns=2500, outputs=3, density=0.01)
    arguments = fit_arguments(X.shape[0], 3, X.shape[1] + 1, l2=0.05, labels=labels)
    quasi = _native.logistic_fit_sparse(*arrays(X), **arguments, method="quasi-newton")
    newton = _native.logistic_fit_sparse(*arrays(X), **dict(arguments, max_iter=50), method="newton")
    assert quasi["converged"]
    # The quasi-Newton method stops where the objective's decrease is lost
    # in its rounding, a gradient of about 1e-8 here.
    np.testing.assert_allclose(quasi["objective"], newton["objective"], rtol=1e-14)
    np.testing.assert_allclose(quasi["coef"], newton["coef"], rtol=0, atol=1e-6)


def test_sparse_fit_of_odd_shapes():
    # No stored entry at all: the intercept alone, the log-odds of the classes.
    empty = sp.csr_matrix((4, 3))
    arguments = fit_arguments(4, 1, 4, l2=0.0, labels=np.array([0, 1, 1, 1], dtype=np.int32))
    arguments["weights"] = np.full(4, 0.25)
    result = _native.logistic_fit_sparse(*arrays(empty), **arguments)
    np.testing.assert_allclose(result["coef"], [[0.0, 0.0, 0.0, np.log(3.0)]], atol=1e-9)
    # No columns, no intercept: nothing to fit.
    none = sp.csr_matrix((3, 0))
    arguments = fit_arguments(3, 1, 0, fit_intercept=False, labels=np.array([0, 1, 1], dtype=np.int32))
    assert _native.logistic_fit_sparse(*arrays(none), **arguments)["coef"].shape == (1, 0)


def structure(indptr, indices, data, rows=2, columns=3):
    return (np.asarray(indptr), np.asarray(indices), np.asarray(data), rows, columns)


BAD_STRUCTURES = [
    (structure(np.array([1, 2, 2], np.int32), np.array([0, 1], np.int32), [1.0, 2.0]), "start at 0"),
    (structure(np.array([0, 2, 1], np.int32), np.array([0, 1], np.int32), [1.0, 2.0]), "never decrease"),
    (structure(np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32), [1.0, 2.0]), r"lie in \[0, 3\)"),
    (structure(np.array([0, 1, 2], np.int32), np.array([0, -1], np.int32), [1.0, 2.0]), r"lie in \[0, 3\)"),
    (structure(np.array([0, 1, 2], np.int32), np.array([0, 1], np.int64), [1.0, 2.0]), "must both be int32 or both int64"),
    (structure(np.array([0, 1, 2, 2], np.int32), np.array([0, 1], np.int32), [1.0, 2.0]), "one more entry"),
    (structure(np.array([0, 1, 3], np.int32), np.array([0, 1], np.int32), [1.0, 2.0]), "fewer entries"),
    (structure(np.array([0, 1, 2], np.int32), np.array([0, 1], np.int32), np.array([1, 2])), "float64 or float32"),
    (structure(np.array([0, 1, 2], np.int32), np.array([0, 1], np.int32), [1.0, np.nan]), "X must be finite"),
]


@pytest.mark.parametrize("X, message", BAD_STRUCTURES)
def test_sparse_fit_rejects_bad_structure(X, message):
    arguments = fit_arguments(2, 1, 4, labels=np.array([0, 1], dtype=np.int32))
    with pytest.raises(ValueError, match=message):
        _native.logistic_fit_sparse(*X, **arguments)


@pytest.mark.parametrize("X, message", [case for case in BAD_STRUCTURES if "finite" not in case[1]])
def test_sparse_prediction_rejects_bad_structure(X, message):
    with pytest.raises(ValueError, match=message):
        _native.linear_predict_sparse(*X, np.ones((1, 3)), np.zeros(1), "identity")


@pytest.mark.parametrize("layout", list(LAYOUTS) + ["wide_rows"])
@pytest.mark.parametrize("outputs", [1, 3])
@pytest.mark.parametrize("link", ["identity", "logistic", "softmax", "log_logistic", "log_softmax", "argmax"])
def test_sparse_prediction_is_the_dense_prediction(layout, outputs, link):
    # More rows than one native block holds.
    X, _ = sparse_data(rows=5000, columns=40, density=0.2)
    query = sp.csr_matrix(X.toarray() * 50.0) if layout == "wide_rows" else LAYOUTS[layout](X)
    rng = np.random.RandomState(2)
    coef, intercept = rng.randn(outputs, X.shape[1]), rng.randn(outputs)
    ours, finite = _native.linear_predict_sparse(*arrays(query), coef, intercept, link)
    dense, _ = _native.linear_predict(query.toarray().astype(np.float64), coef, intercept, link)
    assert finite
    if link == "argmax":
        np.testing.assert_array_equal(ours, dense)
    else:
        np.testing.assert_allclose(ours, dense, rtol=1e-12, atol=1e-13)


def test_sparse_prediction_reports_non_finite_X_and_takes_no_rows():
    X = sp.csr_matrix(np.array([[0.0, 1.0], [np.inf, 0.0]]))
    _, finite = _native.linear_predict_sparse(*arrays(X), np.ones((1, 2)), np.zeros(1), "logistic")
    assert not finite
    empty, finite = _native.linear_predict_sparse(*arrays(sp.csr_matrix((0, 2))), np.ones((2, 2)), np.zeros(2), "softmax")
    assert finite and empty.shape == (0, 2)
    with pytest.raises(ValueError, match="X has 2 features, coef 3"):
        _native.linear_predict_sparse(*arrays(X), np.ones((1, 3)), np.zeros(1), "identity")
