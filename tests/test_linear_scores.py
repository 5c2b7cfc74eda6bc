"""The linear regressors' native scores X coefᵀ + intercept called directly:
layouts, dtypes, empty and bad input, against NumPy, outside the package
tests so the sanitizer pass covers it."""

import numpy as np
import pytest

import tarnbok
from tarnbok import _native


def misaligned(X):
    buffer = np.zeros(X.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(buffer.data, dtype=X.dtype, count=X.size, offset=1).reshape(X.shape)
    view[...] = X
    return view


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "rows strided": lambda X: np.repeat(X, 3, axis=0)[::3],
    "columns strided": lambda X: np.repeat(X, 2, axis=1)[:, ::2],
    "negative strides": lambda X: X[::-1, ::-1].copy()[::-1, ::-1],
    "misaligned": misaligned,
    "misaligned F": lambda X: misaligned(X.T).T,
}


@pytest.fixture(scope="module")
def problem():
    rng = np.random.default_rng(0)
    # Enough rows for many blocks, and a feature count that leaves a tail
    # after the groups of eight.
    X = rng.normal(size=(5003, 21)) * np.logspace(-2, 3, 21)
    return X, rng.normal(size=(3, 21)), rng.normal(size=3)


@pytest.mark.parametrize("single", [False, True])
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("outputs", [1, 3])
def test_scores_are_the_product_with_the_same_bits_in_every_layout(problem, layout, outputs, single):
    X, coef, intercept = problem
    X = X.astype(np.float32) if single else X
    coef, intercept = coef[:outputs], intercept[:outputs]
    reference, finite = _native.linear_scores(np.ascontiguousarray(X), coef, intercept)
    assert finite
    np.testing.assert_allclose(reference, X.astype(np.float64) @ coef.T + intercept, rtol=1e-12, atol=1e-9)
    scores, finite = _native.linear_scores(LAYOUTS[layout](X), coef, intercept)
    assert finite
    np.testing.assert_array_equal(scores, reference)


def test_scores_are_identical_at_every_thread_count(problem):
    X, coef, intercept = problem
    answers = []
    for threads in (1, 4):
        with tarnbok.thread_limit(threads):
            answers.append(_native.linear_scores(X, coef, intercept)[0])
    np.testing.assert_array_equal(answers[0], answers[1])


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_scores_that_are_not_finite_are_reported(problem, value):
    X, coef, intercept = problem
    X = X.copy()
    X[4321, 20] = value
    scores, finite = _native.linear_scores(X, coef, intercept)
    assert not finite
    assert not np.isfinite(scores[4321]).all() and np.isfinite(np.delete(scores, 4321, axis=0)).all()


@pytest.mark.parametrize("shape", [(0, 4), (6, 0), (0, 0)])
def test_empty_input(shape):
    scores, finite = _native.linear_scores(np.zeros(shape), np.ones((2, shape[1])), np.array([1.0, -1.0]))
    assert finite
    np.testing.assert_array_equal(scores, np.tile([1.0, -1.0], (shape[0], 1)))


@pytest.mark.parametrize(
    "X, coef, intercept, message",
    [
        ([[1.0, 2.0]], [[1.0, 2.0]], [0.0], "NumPy array"),
        (np.ones(3), [[1.0, 2.0, 3.0]], [0.0], "2-dimensional"),
        (np.ones((2, 3), dtype=np.int64), [[1.0, 2.0, 3.0]], [0.0], "float64 or float32"),
        (np.ones((2, 3)), [[1.0, 2.0]], [0.0], "features"),
        (np.ones((2, 3)), np.ones((0, 3)), np.ones(0), "n_outputs"),
        (np.ones((2, 3)), [[1.0, 2.0, 3.0]], [0.0, 1.0], "one value per row"),
        (np.ones((2, 3)), [[1.0, np.nan, 3.0]], [0.0], "coef must be finite"),
        (np.ones((2, 3)), [[1.0, 2.0, 3.0]], [np.inf], "intercept must be finite"),
    ],
)
def test_bad_input_is_refused(X, coef, intercept, message):
    with pytest.raises(ValueError, match=message):
        _native.linear_scores(X, np.asarray(coef, dtype=np.float64), np.asarray(intercept, dtype=np.float64))
