"""The package's native logistic solver called directly: odd shapes and bad
input must raise, never crash (the sanitizer pass runs these)."""

import numpy as np
import pytest

from tarnbok import _native


def solve(X, labels, weights=None, outputs=1, fit_intercept=True, l2=0.1, l1=0.0, initial=None, tol=1e-10, max_iter=50):
    X = np.asarray(X, dtype=np.float64)
    n = X.shape[0] if X.ndim == 2 else 0
    weights = np.full(n, 1.0 / max(n, 1)) if weights is None else weights
    width = (X.shape[1] if X.ndim == 2 else 0) + int(fit_intercept)
    initial = np.zeros((outputs, width)) if initial is None else initial
    return _native.logistic_fit(
        X, np.asarray(labels, dtype=np.int32), weights, outputs, fit_intercept, 1.0, False, l2, l1, initial, tol, max_iter
    )


X3 = np.array([[0.0, 1.0], [1.0, 0.5], [2.0, -1.0], [3.0, 0.0]])


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(X=X3[0], labels=[0, 1]), "2-dimensional"),
        (dict(X=np.empty((0, 2)), labels=[]), "at least one sample"),
        (dict(X=X3, labels=[0, 1, 0]), "one value per row"),
        (dict(X=X3, labels=[0, 1, 2, 0]), r"labels must lie in \[0, 2\)"),
        (dict(X=X3, labels=[0, 1, 0, -1], outputs=3), r"labels must lie in \[0, 3\)"),
        (dict(X=X3, labels=[0, 1, 0, 1], weights=np.array([0.25, np.nan, 0.25, 0.25])), "weights must be finite"),
        (dict(X=X3, labels=[0, 1, 0, 1], weights=np.array([0.5, -0.25, 0.25, 0.5])), "non-negative"),
        (dict(X=np.where(X3 == 0.0, np.inf, X3), labels=[0, 1, 0, 1]), "X must be finite"),
        (dict(X=X3, labels=[0, 1, 0, 1], initial=np.zeros((2, 3))), "initial must be"),
        (dict(X=X3, labels=[0, 1, 0, 1], initial=np.full((1, 3), np.nan)), "initial must be finite"),
        (dict(X=X3, labels=[0, 1, 0, 1], l2=-1.0), "penalties"),
        (dict(X=X3, labels=[0, 1, 0, 1], outputs=0), "outputs must be at least 1"),
        (dict(X=X3, labels=[0, 1, 0, 1], max_iter=-1), "max_iter"),
    ],
)
def test_bad_input_raises(arguments, message):
    with pytest.raises(ValueError, match=message):
        solve(**arguments)


def test_odd_shapes_solve():
    # One sample of one class: only the penalty keeps the intercept finite.
    single = solve(np.ones((1, 1)), [1], l2=1.0)
    assert np.isfinite(single["coef"]).all() and single["converged"]
    # No features: the intercept alone, the log-odds of the (weighted) classes.
    intercept_only = solve(np.empty((4, 0)), [0, 1, 1, 1], l2=0.0)
    np.testing.assert_allclose(intercept_only["coef"], [[np.log(3.0)]], rtol=1e-10)
    # Softmax without penalty: intercepts sum to zero, log-frequencies apart.
    softmax = solve(np.empty((6, 0)), [0, 1, 1, 2, 2, 2], outputs=3, l2=0.0)
    intercepts = softmax["coef"][:, 0]
    assert abs(intercepts.sum()) < 1e-12
    np.testing.assert_allclose(intercepts - intercepts[0], np.log([1.0, 2.0, 3.0]), atol=1e-9)
    # Zero iterations give back the starting point.
    start = np.array([[0.5, -0.5, 0.25]])
    unchanged = solve(X3, [0, 1, 0, 1], initial=start, max_iter=0)
    np.testing.assert_array_equal(unchanged["coef"], start)
    assert unchanged["n_iter"] == 0


def test_separable_data_stops_at_the_iteration_limit():
    result = solve(X3, [0, 0, 1, 1], l2=0.0, max_iter=5)
    assert result["n_iter"] == 5 and not result["converged"]
    assert np.isfinite(result["coef"]).all()


def test_l1_zeroes_a_useless_feature():
    rng = np.random.RandomState(0)
    X = np.column_stack([rng.randn(200), rng.randn(200)])
    labels = (X[:, 0] + 0.3 * rng.randn(200) > 0).astype(int)
    result = solve(X, labels, l2=0.0, l1=0.05)
    assert result["coef"][0, 1] == 0.0 and result["coef"][0, 0] > 0.0


@pytest.mark.parametrize("outputs, l2", [(1, 0.01), (3, 0.01), (3, 0.0)])
def test_quasi_newton_reaches_newtons_optimum(outputs, l2):
    rng = np.random.RandomState(1)
    X = rng.randn(300, 4)
    X[:, 3] = 1.0  # a constant column beside the intercept: a singular Gram matrix
    scores = X[:, :3] @ rng.randn(3, max(outputs, 2)) + rng.gumbel(size=(300, max(outputs, 2)))
    labels = np.argmax(scores, axis=1)
    weights = rng.uniform(0.5, 2.0, 300)
    weights /= weights.sum()
    results = [
        _native.logistic_fit(X, labels.astype(np.int32), weights, outputs, True, 1.0, False, l2, 0.0,
                             np.zeros((outputs, 5)), 1e-11, 500, method)
        for method in ("newton", "quasi-newton")
    ]
    assert all(result["converged"] for result in results)
    # The constant column and the intercept share their weight as each
    # method's regularisation of the singular direction decides: compare the
    # scores, which are the same whatever the share.
    extended = np.column_stack([X, np.ones(300)])
    np.testing.assert_allclose(extended @ results[1]["coef"].T, extended @ results[0]["coef"].T, atol=1e-7)
    if outputs > 1 and l2 == 0.0:
        # Nothing fixes the sums over the outputs but the start: both keep 0.
        np.testing.assert_allclose(results[1]["coef"].sum(axis=0), 0.0, atol=1e-10)
    with pytest.raises(ValueError, match="takes no l1"):
        _native.logistic_fit(X, labels.astype(np.int32), weights, outputs, True, 1.0, False, l2, 0.1,
                             np.zeros((outputs, 5)), 1e-11, 500, "quasi-newton")


@pytest.mark.parametrize("outputs", [2, 4, 5, 8, 9])
@pytest.mark.parametrize("method", ["newton", "quasi-newton"])
def test_softmax_optimum_satisfies_numpys_gradient(outputs, method):
    # Eleven features: whole groups of four and eight and a remainder in the
    # products; nine outputs take BLAS's product instead of the small one.
    rng = np.random.RandomState(outputs)
    X = rng.randn(700, 11)
    labels = rng.randint(0, outputs, 700)
    weights = rng.uniform(0.5, 2.0, 700)
    weights /= weights.sum()
    l2 = 0.01
    result = _native.logistic_fit(X, labels.astype(np.int32), weights, outputs, True, 1.0, False, l2,
                                  0.0, np.zeros((outputs, 12)), 1e-12, 500, method)
    assert result["converged"]
    W = result["coef"]
    extended = np.column_stack([X, np.ones(700)])
    scores = extended @ W.T
    probabilities = np.exp(scores - scores.max(axis=1, keepdims=True))
    probabilities /= probabilities.sum(axis=1, keepdims=True)
    residuals = probabilities - np.eye(outputs)[labels]
    gradient = (weights[:, None] * residuals).T @ extended
    gradient[:, :-1] += l2 * W[:, :-1]
    # Where rounding stops L-BFGS, the gradient is still below 1e-9; a fault
    # in a product would leave it far above.
    assert np.abs(gradient).max() < 1e-9
    loss = weights @ (np.log(np.exp(scores - scores.max(axis=1, keepdims=True)).sum(axis=1))
                      + scores.max(axis=1) - scores[np.arange(700), labels])
    np.testing.assert_allclose(result["objective"], loss + 0.5 * l2 * (W[:, :-1] ** 2).sum(), rtol=1e-13)


COEF = np.array([[1.0, -2.0], [0.5, 0.25], [-1.0, 0.0]])
INTERCEPT = np.array([0.1, -0.2, 0.3])


def predict(X, coef=COEF, intercept=INTERCEPT, link="identity"):
    answer, finite = _native.linear_predict(X, coef, intercept, link)
    assert finite
    return answer


def reference_scores(X, coef=COEF, intercept=INTERCEPT):
    return np.asarray(X, dtype=np.float64) @ coef.T + intercept


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(X=X3[0]), "2-dimensional"),
        (dict(X=X3.tolist()), "NumPy array"),
        (dict(X=X3.astype(np.int64)), "float64 or float32"),
        (dict(X=X3.astype(">f8")), "float64 or float32"),
        (dict(X=X3[:, :1]), "X has 1 features, coef 2"),
        (dict(coef=COEF[:0]), r"coef must be \(n_outputs, n_features\)"),
        (dict(coef=COEF[0]), r"coef must be \(n_outputs, n_features\)"),
        (dict(intercept=INTERCEPT[:2]), "one value per row of coef"),
        (dict(coef=np.where(COEF == 0.0, np.nan, COEF)), "coef must be finite"),
        (dict(intercept=np.array([0.0, np.inf, 0.0])), "intercept must be finite"),
        (dict(link="probit"), "link must be"),
        (dict(link="log_identity"), "must be a probability link"),
    ],
)
def test_prediction_bad_input_raises(arguments, message):
    call = dict(X=X3, coef=COEF, intercept=INTERCEPT, link="softmax")
    call.update(arguments)
    with pytest.raises(ValueError, match=message):
        _native.linear_predict(call["X"], call["coef"], call["intercept"], call["link"])


def misaligned(X):
    """X's values in a byte buffer one byte off the alignment of a double."""
    buffer = np.zeros(X.size * 8 + 1, dtype=np.uint8)
    view = np.ndarray(X.shape, dtype=np.float64, buffer=buffer, offset=1)
    view[...] = X
    return view


@pytest.mark.parametrize(
    "X",
    [
        X3,
        np.asfortranarray(X3),
        X3[::-1, ::-1],
        np.repeat(X3, 3, axis=0)[::3],
        X3.astype(np.float32),
        misaligned(X3),
        np.broadcast_to(X3[0], (5, 2)),  # rows of stride 0
        np.empty((0, 2)),
    ],
    ids=["C", "F", "reversed", "row_step", "float32", "misaligned", "stride_0", "no_rows"],
)
def test_prediction_reads_any_layout(X):
    scores = reference_scores(X)
    np.testing.assert_allclose(predict(X), scores, rtol=1e-14)
    expected = np.exp(scores - scores.max(axis=1, keepdims=True)) if len(X) else scores
    expected = expected / expected.sum(axis=1, keepdims=True) if len(X) else expected
    np.testing.assert_allclose(predict(X, link="softmax"), expected, rtol=1e-13)
    np.testing.assert_allclose(predict(X, link="log_softmax"), np.log(expected), rtol=1e-13)
    classes = predict(X, link="argmax")
    assert classes.dtype == np.int64 and classes.shape == (len(X),)
    np.testing.assert_array_equal(classes, scores.argmax(axis=1))


@pytest.mark.parametrize("outputs", [1, 2, 3, 4, 5, 6, 7, 8, 9])
def test_prediction_of_every_output_count(outputs):
    rng = np.random.RandomState(outputs)
    X = rng.randn(1000, 11)
    coef, intercept = rng.randn(outputs, 11), rng.randn(outputs)
    scores = X @ coef.T + intercept
    np.testing.assert_allclose(predict(X, coef, intercept), scores, rtol=1e-12, atol=1e-13)
    np.testing.assert_array_equal(
        predict(X, coef, intercept, "argmax"), (scores[:, 0] > 0) if outputs == 1 else scores.argmax(axis=1)
    )


def test_prediction_classes_break_ties_as_numpy():
    # Equal rows of coef tie on every sample: the first wins; a single
    # output's score of exactly 0 is the negative class.
    X = np.array([[1.0, 2.0], [0.0, 0.0], [-3.0, 1.0]])
    tied = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 0.0]])
    np.testing.assert_array_equal(predict(X, tied, np.zeros(3), "argmax"), [1, 0, 0])
    one = np.array([[1.0, -0.5]])
    np.testing.assert_array_equal(predict(X, one, np.zeros(1), "argmax"), [0, 0, 0])
    np.testing.assert_array_equal(predict(X, one, np.array([1e-300]), "argmax"), [1, 1, 0])
    # Scores that overflow: +inf beats every finite score, and a NaN
    # (inf - inf) beats everything, as in NumPy's argmax of the same scores.
    huge = np.array([[1e300, 1e300], [1e300, 0.0]])
    coef = np.array([[0.0, 0.0], [1e10, 0.0], [1e10, -1e10], [-1.0, 0.0]])
    scores = predict(huge, coef, np.zeros(4))
    assert np.isnan(scores[0, 2]) and np.isinf(scores[1, 1])
    np.testing.assert_array_equal(predict(huge, coef, np.zeros(4), "argmax"), scores.argmax(axis=1))


def test_prediction_links_of_one_output():
    coef, intercept = COEF[:1], INTERCEPT[:1]
    d = reference_scores(X3, coef, intercept)[:, 0]
    p = 1.0 / (1.0 + np.exp(-d))
    np.testing.assert_allclose(predict(X3, coef, intercept, "logistic"), np.c_[1 - p, p], rtol=1e-14)
    e = np.exp(np.c_[-d, d] - np.abs(d)[:, None])
    np.testing.assert_allclose(
        predict(X3, coef, intercept, "softmax"), e / e.sum(axis=1, keepdims=True), rtol=1e-14
    )
    # No features: the intercept alone; huge scores saturate without NaN.
    assert predict(np.empty((2, 0)), np.empty((1, 0)), np.array([2.0])).tolist() == [[2.0], [2.0]]
    saturated = predict(np.array([[1e300], [-1e300]]), np.array([[1e10]]), np.zeros(1), "logistic")
    np.testing.assert_array_equal(saturated, [[0.0, 1.0], [1.0, 0.0]])
    np.testing.assert_allclose(predict(X3, coef, intercept, "log_logistic"), np.log(np.c_[1 - p, p]), rtol=1e-14)
    # Logarithms of probabilities that underflowed (to 0, or below the
    # normal range) are NumPy's: -inf, and the subnormal's own.
    half_scores = np.array([[1e300], [372.0], [355.0]])  # softmax of [-d, d]: exp(-2d)
    tiny = predict(half_scores, np.array([[1.0]]), np.zeros(1), "log_softmax")
    with np.errstate(divide="ignore"):
        expected = np.log(predict(half_scores, np.array([[1.0]]), np.zeros(1), "softmax"))
    np.testing.assert_array_equal(tiny, expected)
    assert np.isneginf(tiny[0, 0]) and np.isfinite(tiny[1:, 0]).all() and (tiny[1:, 0] < -708).all()


@pytest.mark.parametrize("layout", [np.ascontiguousarray, np.asfortranarray, lambda X: X.astype(np.float32), lambda X: X[::-1]])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("link", ["identity", "logistic", "softmax", "log_softmax", "argmax"])
def test_prediction_reports_non_finite_X(layout, value, link):
    X = np.tile(X3, (3000, 1))  # several blocks; the bad value in the last
    X[-2, 1] = value
    answer, finite = _native.linear_predict(layout(X), COEF, INTERCEPT, link)
    assert not finite and answer.shape[0] == len(X)
    assert _native.linear_predict(layout(X[:-2]), COEF, INTERCEPT, link)[1]
