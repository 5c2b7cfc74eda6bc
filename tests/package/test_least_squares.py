"""LinearRegression and Ridge: the native fits from the blocked Gram matrix
or QR factor of the centred, weighted X, against scikit-learn's own fits on
the same problems."""

import logging
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import linear_model as sk
from sklearn.exceptions import ConvergenceWarning

import tarnbok
from tarnbok import linear_model as tb


def relative_error(ours, theirs):
    theirs = np.asarray(theirs)
    return np.max(np.abs(np.asarray(ours) - theirs)) / max(np.max(np.abs(theirs)), 1e-300)


def california_like(n=2000, seed=0):
    """Housing-like columns: counts in the thousands, incomes, coordinates
    with large offsets and small spread; far worse conditioned than
    diabetes, so the fit takes the QR factor."""
    rng = np.random.RandomState(seed)
    income = rng.gamma(4.0, 1.0, n)
    age = rng.uniform(1, 52, n)
    rooms = rng.gamma(5.0, 1.0, n) + 0.1 * income
    population = rng.gamma(2.0, 700.0, n)
    latitude = 35.6 + rng.randn(n)
    longitude = -119.6 + rng.randn(n) + 0.5 * (latitude - 35.6)
    X = np.column_stack([income, age, rooms, rooms / 5 + 0.01 * rng.randn(n), population, population / 3 + rng.gamma(2.0, 20.0, n), latitude, longitude])
    y = 0.4 * income - 0.01 * age + 0.02 * rooms - 0.4 * (latitude - 35.6) + rng.randn(n) * 0.5
    return X, y


def ill_conditioned(n=400, seed=1):
    # Two nearly collinear columns (cond(X) about 1e7): the normal equations
    # would lose cond(X)² · eps ≈ 1e-2 of accuracy.
    rng = np.random.RandomState(seed)
    X = rng.randn(n, 6)
    X[:, 5] = X[:, 4] + 1e-7 * rng.randn(n)
    return X, X @ np.arange(1.0, 7.0) + rng.randn(n)


def rank_deficient(n=60, seed=2):
    rng = np.random.RandomState(seed)
    X = rng.randn(n, 4)
    X = np.hstack([X, X[:, :2] * 1e3, X[:, 1:2] - X[:, 3:4]])
    return X, rng.randn(n)


def wide(seed=3):
    rng = np.random.RandomState(seed)
    return rng.randn(15, 40), rng.randn(15)


@pytest.fixture(scope="module", params=["diabetes", "california_like", "ill_conditioned", "rank_deficient", "wide"])
def problem(request, diabetes):
    if request.param == "diabetes":
        return diabetes
    return globals()[request.param]()


def fit_both(name, params, X, y, **fit_kwargs):
    ours = getattr(tb, name)(**params).fit(X, y, **fit_kwargs)
    theirs = getattr(sk, name)(**{k: v for k, v in params.items() if k != "solver" or name == "Ridge"})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs.fit(X, y, **fit_kwargs)
    assert ours.fallback_reason_ is None
    return ours, theirs


def assert_same_model(ours, theirs, rtol):
    assert np.shape(ours.coef_) == np.shape(theirs.coef_)
    assert np.shape(ours.intercept_) == np.shape(theirs.intercept_)
    assert relative_error(ours.coef_, theirs.coef_) < rtol
    scale = max(np.max(np.abs(theirs.intercept_)), 1.0)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=rtol, atol=rtol * scale)


@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("n_targets", [None, 1, 3])
def test_linear_regression_is_scikit_learns_least_squares(problem, fit_intercept, weighted, n_targets):
    X, y = problem
    if n_targets is not None:
        y = np.column_stack([y * (k + 1) + X[:, k] for k in range(n_targets)])
    kwargs = {"sample_weight": np.random.RandomState(0).rand(len(X)) + 0.5} if weighted else {}
    ours, theirs = fit_both("LinearRegression", {"fit_intercept": fit_intercept}, X, y, **kwargs)
    # The minimum-norm solution and the singular values, rank-deficient
    # and ill-conditioned problems included.
    assert ours.rank_ == theirs.rank_
    assert ours.singular_.shape == theirs.singular_.shape
    np.testing.assert_allclose(ours.singular_, theirs.singular_, rtol=1e-8, atol=1e-12 * theirs.singular_[0])
    assert_same_model(ours, theirs, 1e-8)


@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("n_targets", [None, 2])
def test_positive_linear_regression_is_scipys_nnls(diabetes, fit_intercept, n_targets):
    X, y = diabetes
    if n_targets is not None:
        y = np.column_stack([y, -y + 300 * X[:, 2]])
    ours, theirs = fit_both("LinearRegression", {"fit_intercept": fit_intercept, "positive": True}, X, y)
    assert np.all(ours.coef_ >= 0) and np.any(ours.coef_ == 0)
    np.testing.assert_array_equal(ours.coef_ == 0, theirs.coef_ == 0)
    assert_same_model(ours, theirs, 1e-10)
    assert not hasattr(ours, "rank_")


RIDGE_SOLVERS = ["auto", "svd", "cholesky", "lsqr", "sparse_cg", "sag", "saga"]
# scikit-learn's iterative solvers tightened until they reach the optimum.
TIGHT = {"tol": 1e-12, "max_iter": 100000, "random_state": 0}


@pytest.mark.parametrize("solver", RIDGE_SOLVERS)
@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
def test_every_ridge_solver_gives_scikit_learns_solution(diabetes, solver, fit_intercept, weighted):
    X, y = diabetes
    y = np.column_stack([y, 2 * y + 100 * X[:, 0]])
    kwargs = {"sample_weight": np.random.RandomState(0).rand(len(X)) + 0.5} if weighted else {}
    params = {"alpha": np.array([0.1, 3.0]), "solver": solver, "fit_intercept": fit_intercept}
    ours = tb.Ridge(**params).fit(X, y, **kwargs)
    theirs = sk.Ridge(**params, **TIGHT).fit(X, y, **kwargs)
    assert ours.fallback_reason_ is None
    assert_same_model(ours, theirs, 1e-8 if solver in ("auto", "svd", "cholesky") else 1e-7)
    assert ours.solver_ == theirs.solver_
    if theirs.n_iter_ is None:
        assert ours.n_iter_ is None
    else:
        assert ours.n_iter_.shape == theirs.n_iter_.shape and ours.n_iter_.dtype == theirs.n_iter_.dtype


@pytest.mark.parametrize("alpha", [0.0, 1e-6, 1.0])
def test_ridge_on_hard_problems(problem, alpha):
    X, y = problem
    if alpha == 0.0 and np.linalg.matrix_rank(X) < X.shape[1]:
        pytest.skip("without a penalty scikit-learn's svd solver keeps rounding noise of a singular X")
    ours, theirs = fit_both("Ridge", {"alpha": alpha, "solver": "svd"}, X, y)
    assert_same_model(ours, theirs, 1e-7)


@pytest.mark.parametrize("fit_intercept", [True, False])
def test_positive_ridge_reaches_the_constrained_optimum(diabetes, fit_intercept):
    X, y = diabetes
    ours, theirs = fit_both("Ridge", {"alpha": 0.1, "positive": True, "fit_intercept": fit_intercept, **TIGHT}, X, y)
    assert ours.solver_ == "lbfgs" and ours.n_iter_ is None
    assert np.all(ours.coef_ >= 0)
    # scikit-learn's bounded L-BFGS stops near the optimum; ours is exact.
    assert_same_model(ours, theirs, 1e-5)

    def objective(model):
        Xc, yc = (X - X.mean(0), y - y.mean()) if fit_intercept else (X, y)
        return np.sum((yc - Xc @ model.coef_) ** 2) + 0.1 * np.sum(model.coef_ ** 2)

    assert objective(ours) <= objective(theirs) * (1 + 1e-12)


@pytest.mark.parametrize(
    "estimator",
    [tb.LinearRegression(), tb.LinearRegression(positive=True), tb.Ridge(alpha=0.5), tb.Ridge(solver="sag"),
     tb.Ridge(alpha=0.5, positive=True)],
    ids=repr,
)
def test_weights_of_two_are_duplicated_rows(diabetes, estimator):
    X, y = diabetes
    weights = np.where(np.arange(len(y)) % 3 == 0, 2.0, 1.0)
    weighted = type(estimator)(**estimator.get_params()).fit(X, y, sample_weight=weights)
    duplicated = type(estimator)(**estimator.get_params()).fit(np.repeat(X, weights.astype(int), axis=0), np.repeat(y, weights.astype(int)))
    assert weighted.fallback_reason_ is None
    assert_same_model(weighted, duplicated, 1e-9)


@pytest.mark.parametrize("estimator", [tb.LinearRegression(), tb.Ridge(alpha=0.3)], ids=repr)
def test_copy_x_false_leaves_x_as_scikit_learn_does(estimator):
    rng = np.random.RandomState(0)
    X, y, weights = rng.randn(30, 4) + 3, rng.randn(30), rng.rand(30) + 0.5
    theirs_X, ours_X = X.copy(), X.copy()
    reference = getattr(sk, type(estimator).__name__)(**{k: v for k, v in estimator.get_params().items() if k != "solver"})
    reference.set_params(copy_X=False).fit(theirs_X, y, sample_weight=weights)
    ours = type(estimator)(**estimator.get_params()).set_params(copy_X=False).fit(ours_X, y, sample_weight=weights)
    np.testing.assert_allclose(ours_X, theirs_X, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(ours.coef_, reference.coef_, rtol=1e-10)
    kept = X.copy()
    type(estimator)(**estimator.get_params()).fit(kept, y, sample_weight=weights)
    np.testing.assert_array_equal(kept, X)


@pytest.mark.parametrize("name, params", [("LinearRegression", {}), ("LinearRegression", {"solver": "qr"}),
                                          ("Ridge", {"alpha": 1e-9, "solver": "svd"}), ("Ridge", {})])
def test_fits_are_identical_at_every_thread_count(name, params):
    rng = np.random.RandomState(0)
    X = rng.randn(30000, 12) * np.logspace(0, 3, 12) + 7
    y = X @ rng.randn(12) + rng.randn(30000)
    models = []
    for threads in (1, 2):
        with tarnbok.thread_limit(threads):
            models.append(getattr(tb, name)(**params).fit(X, y))
    np.testing.assert_array_equal(models[0].coef_, models[1].coef_)
    assert models[0].intercept_ == models[1].intercept_


@pytest.mark.parametrize(
    "estimator, reason",
    [
        (tb.Ridge(solver="lsqr", max_iter=2), "max_iter=2"),
        (tb.Ridge(positive=True, max_iter=5), "max_iter=5"),
        (tb.Ridge(solver="sag", fit_intercept=False, max_iter=3, random_state=0), "max_iter=3"),
    ],
    ids=repr,
)
def test_what_stays_with_scikit_learn(diabetes, caplog, estimator, reason):
    X, y = diabetes
    X = sp.csr_matrix(X) if estimator.get_params().get("solver") == "sag" else X
    with caplog.at_level(logging.INFO, logger="tarnbok"), warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        estimator.fit(X, y)
    assert estimator.fallback_reason_.startswith(reason)
    assert f"scikit-learn fallback ({estimator.fallback_reason_})" in caplog.text


@pytest.mark.parametrize(
    "estimator, fit_kwargs, message",
    [
        (tb.Ridge(solver="lbfgs"), {}, "'lbfgs' solver can be used only when positive=True"),
        (tb.Ridge(solver="svd", positive=True), {}, "does not support positive fitting"),
        (tb.Ridge(alpha=np.array([1.0, 2.0, 3.0])), {}, "Number of targets and number of penalties"),
        (tb.LinearRegression(), {"sample_weight": "negative"}, "Negative values in data"),
    ],
    ids=repr,
)
def test_invalid_calls_raise_scikit_learns_errors(diabetes, estimator, fit_kwargs, message):
    X, y = diabetes
    if fit_kwargs.get("sample_weight") == "negative":
        fit_kwargs = {"sample_weight": np.where(np.arange(len(y)) == 0, -1.0, 1.0)}
    with pytest.raises(ValueError, match=message):
        estimator.fit(X, np.column_stack([y, y]), **fit_kwargs)


def test_a_large_fit_lets_python_threads_run(isolated):
    result = isolated("""
import threading, time
from tarnbok.linear_model import LinearRegression, Ridge
rng = np.random.default_rng(0)
X = rng.normal(size=(400_000, 40))
y = X @ np.linspace(-1, 1, 40)
ticks, stop = [], threading.Event()
def ticker():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.002)
thread = threading.Thread(target=ticker)
thread.start()
for model in (LinearRegression(solver="qr"), Ridge()):
    started = time.monotonic()
    model.fit(X, y)
    finished = time.monotonic()
    print(round(finished - started, 3), sum(started < t < finished for t in ticks))
stop.set()
thread.join()
""", timeout=300)
    assert result.returncode == 0, result.stderr
    for line in result.stdout.splitlines():
        seconds, during = line.split()
        # Held through the fit, the lock would let the ticker in a few times
        # at most; released, it ticks many times even on a loaded machine.
        assert float(seconds) < 0.05 or int(during) >= 5, line
