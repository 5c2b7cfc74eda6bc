"""The blocked least-squares statistics of the package's extension, called
directly (outside tests/package so the sanitizer pass covers them): the
Gram matrix and the triangular factor of the centred, weighted problem
against NumPy, on odd shapes and layouts, and the errors of bad input."""

import numpy as np
import pytest

import tarnbok
from tarnbok import _native


def augmented(X, Y, weights, fit_intercept):
    w = np.ones(len(X)) if weights is None else weights
    X_offset = np.average(X, axis=0, weights=w) if fit_intercept else np.zeros(X.shape[1])
    Y_offset = np.average(Y, axis=0, weights=w) if fit_intercept else np.zeros(Y.shape[1])
    return np.hstack([X - X_offset, Y - Y_offset]) * np.sqrt(w)[:, None], X_offset, Y_offset


SHAPES = [(1, 1, 1), (3, 5, 1), (7, 2, 3), (1000, 3, 2), (5003, 17, 1), (40, 300, 1)]


@pytest.mark.parametrize("n, m, t", SHAPES)
@pytest.mark.parametrize("order", ["C", "F", "strided"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("fit_intercept", [True, False])
def test_statistics_are_those_of_the_centred_weighted_problem(n, m, t, order, weighted, fit_intercept):
    rng = np.random.RandomState(n + m)
    X = rng.randn(n, 2 * m) * 10 + 5
    X = X[:, ::2] if order == "strided" else np.asarray(X[:, :m], order=order)
    Y = rng.randn(n, t)
    weights = rng.rand(n) if weighted else None
    A, X_offset, Y_offset = augmented(X, Y, weights, fit_intercept)
    scale = np.abs(A).max() ** 2 * n * 1e-13
    gram, X_off, Y_off, cancellation = _native.least_squares_statistics(X, Y, weights, fit_intercept, "gram")
    np.testing.assert_allclose(gram, A.T @ A, atol=scale)
    np.testing.assert_allclose(X_off, X_offset, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(Y_off, Y_offset, rtol=1e-12, atol=1e-12)
    assert cancellation == 0.0
    if weights is None and order != "strided":
        # X read as it lies, centred afterwards: exact up to what the
        # centring cancelled, which it reports.
        gram, X_off, Y_off, cancellation = _native.least_squares_statistics(X, Y, None, fit_intercept, "gram_in_place")
        removed = n * np.concatenate([X_offset, Y_offset]) ** 2
        with np.errstate(divide="ignore"):
            expected = np.max(removed / np.diag(A.T @ A)) if fit_intercept else 0.0
        assert cancellation == pytest.approx(expected, rel=1e-6)
        # One row centred is nothing at all: exactly zero.
        atol = scale * (1 + cancellation) if np.isfinite(cancellation) else 0.0
        np.testing.assert_allclose(gram, A.T @ A, atol=atol)
        np.testing.assert_allclose(X_off, X_offset, rtol=1e-12, atol=1e-12)
    R = _native.least_squares_statistics(X, Y, weights, fit_intercept, "qr")[0]
    assert R.shape == (min(n, m + t), m + t)
    assert np.all(np.tril(R, -1) == 0)
    np.testing.assert_allclose(R.T @ R, A.T @ A, atol=scale)


def test_a_1d_target_and_an_empty_problem():
    X = np.arange(12.0).reshape(6, 2) ** 1.5
    y = np.linspace(0.0, 1.0, 6)
    by_vector = _native.least_squares_statistics(X, y)
    by_column = _native.least_squares_statistics(X, y[:, None])
    for ours, theirs in zip(by_vector, by_column):
        np.testing.assert_array_equal(ours, theirs)
    for method in ("gram", "gram_in_place"):
        gram = _native.least_squares_statistics(np.empty((0, 3)), np.empty(0), None, False, method)[0]
        np.testing.assert_array_equal(gram, np.zeros((4, 4)))
    R = _native.least_squares_statistics(np.empty((0, 3)), np.empty(0), None, False, "qr")[0]
    assert R.shape == (0, 4)


@pytest.mark.parametrize("method", ["gram", "gram_in_place", "qr"])
def test_results_do_not_depend_on_the_thread_count(method):
    rng = np.random.RandomState(0)
    X = rng.randn(20000, 30)
    y = rng.randn(20000, 2)
    weights = None if method == "gram_in_place" else rng.rand(20000)
    with tarnbok.thread_limit(1):
        one = _native.least_squares_statistics(X, y, weights, True, method)
    with tarnbok.thread_limit(2):
        two = _native.least_squares_statistics(X, y, weights, True, method)
    for ours, theirs in zip(one, two):
        np.testing.assert_array_equal(ours, theirs)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((np.ones(3), np.ones(3)), "2-dimensional"),
        ((np.ones((3, 2)), np.ones(4)), "as many rows"),
        ((np.ones((3, 2)), np.ones((3, 1, 1))), "1- or 2-dimensional"),
        ((np.ones((3, 2)), np.ones(3), np.ones(2)), "one value per row"),
        ((np.ones((3, 2)), np.ones(3), "heavy"), "one value per row"),
        ((np.ones((3, 2)), np.ones(3), -np.ones(3)), "non-negative"),
        ((np.ones((3, 2)), np.ones(3), np.array([1.0, np.nan, 1.0])), "non-negative"),
        ((np.ones((3, 2)), np.ones(3), np.zeros(3)), "sum to zero"),
        ((np.array([[1.0, np.nan], [2.0, 3.0]]), np.ones(2)), "NaN or infinity"),
        ((np.array([[1.0, np.inf], [2.0, 3.0]]), np.ones(2), None, False), "NaN or infinity"),
    ],
)
@pytest.mark.parametrize("method", ["gram", "gram_in_place", "qr"])
def test_bad_input_is_rejected(arguments, message, method):
    keywords = dict(zip(["X", "y", "sample_weight", "fit_intercept"], arguments), method=method)
    if method == "gram_in_place" and message in ("non-negative", "sum to zero"):
        # Weights it does not take at all.
        message = "no sample weights"
    with pytest.raises(ValueError, match=message):
        _native.least_squares_statistics(**keywords)


def test_a_gram_too_large_for_doubles_and_an_unknown_method_are_rejected():
    # The factor keeps the scale of X; only squares overflow.
    X = np.array([[1e200, 0.0], [2.0, 3.0]])
    with pytest.raises(ValueError, match="too large"):
        _native.least_squares_statistics(X, np.ones(2), None, False, "gram")
    assert np.isfinite(_native.least_squares_statistics(X, np.ones(2), None, False, "qr")[0]).all()
    with pytest.raises(ValueError, match="too large"):
        _native.least_squares_statistics(X, np.ones(2), None, False, "gram_in_place")
    with pytest.raises(ValueError, match="method"):
        _native.least_squares_statistics(X, np.ones(2), None, True, "svd")
    with pytest.raises(ValueError, match="contiguous"):
        _native.least_squares_statistics(np.ones((4, 6))[:, ::2], np.ones(4), None, True, "gram_in_place")


def test_ctrl_c_stops_a_long_factorisation(isolated):
    # The factor of 100,000 x 400 takes seconds; SIGINT a tenth of a second
    # in must end it at one of the next blocks.
    result = isolated("""
import os, signal, threading, time
from tarnbok import _native
X = np.random.default_rng(0).normal(size=(100_000, 400))
threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    _native.least_squares_statistics(X, X[:, 0], None, True, "qr")
    print("finished", time.monotonic() - started)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started)
# Still usable afterwards.
print(_native.least_squares_statistics(X[:50, :3], X[:50, 0])[0].shape)
""", timeout=120)
    assert result.returncode == 0, result.stderr
    outcome, shape = result.stdout.splitlines()
    assert outcome.startswith("interrupted"), outcome
    assert shape == "(4, 4)"
