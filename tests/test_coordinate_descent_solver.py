"""The package's native coordinate descent called directly: odd shapes, views
and bad input, checked against NumPy, outside the package tests so the
sanitizer pass covers it."""

import numpy as np
import pytest

from tarnbok import _native


def fit(X, y, **options):
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    Y = np.ascontiguousarray(y.reshape(len(y), -1))
    arguments = dict(
        sample_weight=None, fit_intercept=True, l1=0.0, l2=0.0, max_iter=1000, tol=1e-12,
        positive=False, random=False, seeds=[1] * Y.shape[1], coef_init=np.zeros((Y.shape[1], X.shape[1])),
        gram_form=X.shape[0] >= X.shape[1],
    )
    arguments.update(options)
    return _native.enet_coordinate_descent(X, Y, **arguments)


@pytest.fixture(scope="module")
def problem():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2100, 7)) + 3.0
    y = X @ rng.normal(size=7) + rng.normal(size=2100)
    return X, y


@pytest.mark.parametrize("shift", [0.0, 1e6])
@pytest.mark.parametrize("zero_block", [False, True])
def test_offsets_and_least_squares_match_numpy(problem, shift, zero_block):
    # Means far above the spread, and a first block of rows that weighs
    # nothing: the blocks' scatter matrices are merged about their own means.
    X, y = problem
    X = X + shift
    weights = np.random.default_rng(1).uniform(0.5, 2.0, len(y))
    if zero_block:
        weights[:1100] = 0.0
    # No penalty: the gap (at the rescaled residual) never closes, so every
    # sweep runs; the weights are least squares all the same.
    result = fit(X, y, sample_weight=weights, max_iter=300)
    np.testing.assert_allclose(result["X_offset"], np.average(X, axis=0, weights=weights), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(result["y_offset"], [np.average(y, weights=weights)], rtol=1e-12)
    root = np.sqrt(weights)[:, None]
    expected = np.linalg.lstsq(root * (X - result["X_offset"]), root[:, 0] * (y - result["y_offset"]), rcond=None)[0]
    np.testing.assert_allclose(result["coef"][0], expected, rtol=1e-7)
    assert result["converged"] == [False] and result["n_iter"] == [300]


@pytest.mark.parametrize(
    "view",
    [
        lambda X: X,
        lambda X: np.asfortranarray(X),
        lambda X: X[::-1][::-1],
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],
        lambda X: X.T.copy().T,
    ],
    ids=["C", "F", "reversed", "strided columns", "transposed"],
)
@pytest.mark.parametrize("gram_form", [True, False])
def test_every_layout_and_both_forms_give_the_same_fit(problem, view, gram_form):
    X, y = problem
    reference = fit(X, y, l1=50.0, l2=10.0, gram_form=True)
    result = fit(view(X), y, l1=50.0, l2=10.0, gram_form=gram_form)
    np.testing.assert_allclose(result["coef"], reference["coef"], rtol=1e-9, atol=1e-12)
    assert result["dual_gap"][0] < result["tolerance"][0]


@pytest.mark.parametrize("shape", [(1, 1), (1, 5), (3, 1), (2, 40), (9, 9)])
def test_tiny_and_wide_problems_run(shape):
    rng = np.random.default_rng(2)
    X = rng.normal(size=shape)
    y = rng.normal(size=shape[0])
    for gram_form in (True, False):
        for intercept in (True, False):
            result = fit(X, y, l1=0.1, fit_intercept=intercept, gram_form=gram_form, random=True, seeds=[5])
            assert result["coef"].shape == (1, shape[1])
            assert np.all(np.isfinite(result["coef"]))
            assert 1 <= result["n_iter"][0] <= 1000


def test_several_targets_are_separate_problems(problem):
    X, y = problem
    Y = np.column_stack([y, -2.0 * y, np.zeros_like(y)])
    result = fit(X, Y, l1=100.0)
    alone = fit(X, y, l1=100.0)
    np.testing.assert_allclose(result["coef"][0], alone["coef"][0], rtol=1e-12)
    np.testing.assert_allclose(result["coef"][1], fit(X, -2.0 * y, l1=100.0)["coef"][0], rtol=1e-12)
    np.testing.assert_array_equal(result["coef"][2], 0.0)


def test_a_given_gram_matrix_is_used_as_given(problem):
    X, y = problem
    centred = X - X.mean(axis=0)
    result = fit(X, y, l1=10.0, gram=np.ascontiguousarray(centred.T @ centred))
    np.testing.assert_allclose(result["coef"], fit(X, y, l1=10.0)["coef"], rtol=1e-9)


def test_interrupted_by_a_signal_handler(isolated):
    # A run that cannot converge (tol=0) stops at Ctrl-C with the handler's
    # exception, not at the end of its sweeps.
    code = """
import threading
from tarnbok import _native
X = np.random.default_rng(0).normal(size=(60, 3000))
y = X[:, 0] + 0.1
threading.Timer(0.5, lambda: signal.raise_signal(signal.SIGINT)).start()
try:
    _native.enet_coordinate_descent(X, y[:, None].copy(), None, True, 1e-3, 0.0, 10**9, 0.0,
                                    False, False, [1], np.zeros((1, 3000)), False)
except KeyboardInterrupt:
    print("interrupted")
"""
    result = isolated(code, timeout=120)
    assert "interrupted" in result.stdout


@pytest.mark.parametrize(
    "options, message",
    [
        ({"y": np.zeros(5)}, "one row per sample"),
        ({"coef_init": np.zeros((1, 3))}, "coef_init"),
        ({"seeds": [1, 2]}, "one seed per target"),
        ({"max_iter": 0}, "max_iter"),
        ({"l1": float("nan")}, "NaN"),
        ({"sample_weight": np.full(10, -1.0)}, "non-negative"),
        ({"sample_weight": np.ones(3)}, "one value per sample"),
        ({"sample_weight": np.zeros(10)}, "sum to zero"),
        ({"gram": np.eye(3)}, "Gram matrix"),
        ({"gram": np.eye(4), "gram_form": False}, "Gram form"),
        ({"X": np.zeros((10, 4, 1))}, "2-dimensional"),
    ],
)
def test_bad_input_raises(options, message):
    rng = np.random.default_rng(3)
    arguments = dict(
        X=rng.normal(size=(10, 4)), y=rng.normal(size=(10, 1)), sample_weight=None, fit_intercept=True,
        l1=0.1, l2=0.0, max_iter=10, tol=1e-4, positive=False, random=False, seeds=[1],
        coef_init=np.zeros((1, 4)), gram_form=True,
    )
    arguments.update(options)
    with pytest.raises((ValueError, RuntimeError), match=message):
        _native.enet_coordinate_descent(**arguments)


@pytest.mark.parametrize("gram_form", [True, False])
@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("where, value", [("X", np.nan), ("X", np.inf), ("X", -np.inf), ("y", np.nan), ("y", np.inf)])
def test_data_that_are_not_finite_are_reported_without_descent(problem, gram_form, fit_intercept, where, value):
    X, y = problem[0].copy(), problem[1].copy()
    (X if where == "X" else y)[1500, ...] = value
    result = fit(X, y, l1=1.0, fit_intercept=fit_intercept, gram_form=gram_form)
    assert result["finite"] is False
    assert np.isnan(result["coef"]).all() and result["n_iter"] == [0]
    assert fit(*problem, l1=1.0, fit_intercept=fit_intercept, gram_form=gram_form)["finite"] is True
