"""The package's native two-class SVM dual solver against scikit-learn's SVC
(libsvm) on the same problems: dual objective, support vectors, accuracy;
and the Platt sigmoid against SciPy."""

import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import minimize
from sklearn import datasets
from sklearn.metrics.pairwise import pairwise_kernels
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC as SklearnSVC

from tarnbok import _native


def benchmark_data(n, m=20, seed=0):
    """The benchmark runner's two-class data (overlapping Gaussians)."""
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    centres = rng.normal(size=(2, m))
    X = rng.normal(size=(n, m)) * 1.5 + centres[(y > 0).astype(int)]
    return StandardScaler().fit_transform(X), y


def digits_pair(first, second):
    X, y = datasets.load_digits(return_X_y=True)
    keep = (y == first) | (y == second)
    return X[keep] / 16.0, np.where(y[keep] == first, 1.0, -1.0)


def breast_cancer():
    X, y = datasets.load_breast_cancer(return_X_y=True)
    return StandardScaler().fit_transform(X), np.where(y == 1, 1.0, -1.0)


def dual_objective(X, coef, kernel, gamma, coef0, degree):
    """½ cᵀKc − Σ|c| with c = y·α over the support vectors."""
    K = pairwise_kernels(X, metric=kernel, filter_params=True, gamma=gamma, coef0=coef0,
                         degree=degree)
    return 0.5 * coef @ K @ coef - np.abs(coef).sum()


def solve(X, y, kernel="rbf", gamma=None, coef0=0.0, degree=3, C=1.0, tol=1e-3,
          cache_size=200.0, shrinking=True, max_iter=-1, upper_bounds=None):
    gamma = 1.0 / (X.shape[1] * X.var()) if gamma is None else gamma
    bounds = np.full(len(y), C) if upper_bounds is None else upper_bounds
    return _native.svc_fit_binary(X, y, bounds, kernel, gamma, coef0, degree, tol, cache_size,
                                  shrinking, max_iter)


def decision(X_new, X, solution, kernel="rbf", gamma=None, coef0=0.0, degree=3):
    gamma = 1.0 / (X.shape[1] * X.var()) if gamma is None else gamma
    return _native.svc_decision_function(
        X_new, X[solution["support"]], solution["dual_coef"][:, None],
        np.array([solution["intercept"]]), kernel, gamma, coef0, degree)[:, 0]


PROBLEMS = {
    "breast_cancer": breast_cancer,
    "digits_3_8": lambda: digits_pair(3, 8),
    "digits_1_7": lambda: digits_pair(1, 7),
    "benchmark_1500": lambda: benchmark_data(1500),
}

# (kernel, gamma, coef0, degree, C): scikit-learn's meanings, gamma None for "scale".
SETTINGS = [
    ("rbf", None, 0.0, 3, 1.0),
    ("rbf", None, 0.0, 3, 100.0),
    ("linear", None, 0.0, 3, 0.1),
    ("poly", None, 1.0, 3, 1.0),
    ("sigmoid", 0.01, -0.5, 3, 1.0),
]


@pytest.mark.parametrize("problem", sorted(PROBLEMS))
@pytest.mark.parametrize("kernel, gamma, coef0, degree, C", SETTINGS)
def test_reaches_sklearn_optimum(problem, kernel, gamma, coef0, degree, C):
    X, y = PROBLEMS[problem]()
    gamma = 1.0 / (X.shape[1] * X.var()) if gamma is None else gamma
    theirs = SklearnSVC(C=C, kernel=kernel, gamma=gamma, coef0=coef0, degree=degree).fit(X, y)
    ours = solve(X, y, kernel, gamma, coef0, degree, C)
    assert not ours["hit_iteration_limit"]

    their_objective = dual_objective(theirs.support_vectors_, theirs.dual_coef_[0], kernel,
                                     gamma, coef0, degree)
    our_objective = dual_objective(X[ours["support"]], ours["dual_coef"], kernel, gamma, coef0,
                                   degree)
    assert our_objective == pytest.approx(their_objective, rel=1e-3)
    # The solver's own account of the objective is the objective of its result.
    assert ours["objective"] == pytest.approx(our_objective, rel=1e-5)

    # Same support vectors up to ties: samples at alpha ~ 0 may go either way.
    differing = set(ours["support"]) ^ set(theirs.support_)
    assert len(differing) <= max(2, 0.02 * len(theirs.support_))

    # Feasible: 0 <= alpha <= C and sum y alpha = 0.
    alphas = ours["dual_coef"] * y[ours["support"]]
    assert np.all(alphas > 0) and np.all(alphas <= C)
    assert abs(ours["dual_coef"].sum()) <= 1e-8 * C * len(y)

    our_accuracy = np.mean(np.sign(decision(X, X, ours, kernel, gamma, coef0, degree)) == y)
    their_accuracy = np.mean(theirs.predict(X) == y)
    assert abs(our_accuracy - their_accuracy) <= 0.005


def test_decision_function_matches_sklearn_at_tight_tolerance():
    X, y = breast_cancer()
    theirs = SklearnSVC(C=10.0, gamma="scale", tol=1e-8).fit(X, y)
    ours = solve(X, y, C=10.0, tol=1e-8)
    X_new = np.random.default_rng(1).normal(size=(300, X.shape[1]))
    # scikit-learn's binary sign: positive favours the second label (+1 here).
    expected = theirs.decision_function(X_new)
    assert np.allclose(decision(X_new, X, ours), expected, atol=1e-4, rtol=1e-4)
    assert sorted(ours["support"]) == sorted(theirs.support_)


def test_exact_whatever_the_cache_size_or_shrinking():
    """Kernel values are recomputed bit for bit, so evicting and refilling
    columns changes nothing; shrinking changes the path, not the optimum."""
    X, y = benchmark_data(1200)
    large = solve(X, y, cache_size=200.0)
    tiny = solve(X, y, cache_size=0.01)  # room for two columns only
    for key in ("support", "dual_coef"):
        np.testing.assert_array_equal(large[key], tiny[key])
    assert large["intercept"] == tiny["intercept"]
    unshrunk = solve(X, y, shrinking=False)
    assert unshrunk["objective"] == pytest.approx(large["objective"], rel=1e-4)


def test_per_sample_bounds_match_sklearn_class_weight():
    X, y = breast_cancer()
    theirs = SklearnSVC(C=2.0, class_weight={-1.0: 3.0, 1.0: 0.5}).fit(X, y)
    ours = solve(X, y, upper_bounds=np.where(y > 0, 1.0, 6.0))
    gamma = 1.0 / (X.shape[1] * X.var())
    assert dual_objective(X[ours["support"]], ours["dual_coef"], "rbf", gamma, 0, 3) == (
        pytest.approx(dual_objective(theirs.support_vectors_, theirs.dual_coef_[0], "rbf",
                                     gamma, 0, 3), rel=1e-3))


def test_iteration_limit_is_reported():
    X, y = benchmark_data(800)
    result = solve(X, y, max_iter=25)
    assert result["hit_iteration_limit"] and result["n_iter"] == 25
    assert not solve(X, y)["hit_iteration_limit"]


def test_one_class_and_empty_problems():
    X, y = benchmark_data(50)
    result = solve(X, np.ones(50))
    assert len(result["support"]) == 0 and result["n_iter"] == 0
    empty = solve(np.empty((0, 3)), np.empty(0), gamma=1.0)
    assert len(empty["support"]) == 0


@pytest.mark.parametrize("change, message", [
    (dict(y=np.array([1.0, 0.0, -1.0])), "y must hold only"),
    (dict(y=np.ones(2)), "same number of samples"),
    (dict(upper_bounds=np.array([1.0, 0.0, 1.0])), "upper_bounds must be positive"),
    (dict(X=np.array([[0.0], [np.nan], [1.0]])), "X must be finite"),
    (dict(kernel="precomputed"), "kernel must be"),
    (dict(tol=0.0), "tol must be positive"),
    (dict(cache_size=-1.0), "cache_size"),
])
def test_rejects_bad_input(change, message):
    arguments = dict(X=np.array([[0.0], [1.0], [2.0]]), y=np.array([1.0, -1.0, 1.0]),
                     upper_bounds=np.ones(3), kernel="rbf", gamma=1.0, coef0=0.0, degree=3,
                     tol=1e-3, cache_size=200.0, shrinking=True, max_iter=-1)
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        _native.svc_fit_binary(**arguments)


def test_decision_function_rejects_mismatched_features():
    with pytest.raises(ValueError, match="features"):
        _native.svc_decision_function(np.ones((2, 3)), np.ones((4, 2)), np.ones((4, 1)),
                                      np.zeros(1), "rbf", 1.0, 0.0, 3)


THREADS_PROGRAM = """
import sys
import numpy as np
from tarnbok import _native
rng = np.random.default_rng(0)
X = rng.normal(size=(2500, 20))
y = np.where(X[:, 0] + rng.normal(size=2500) > 0, 1.0, -1.0)
result = _native.svc_fit_binary(X, y, np.ones(2500), "rbf", 0.05, 0.0, 3, 1e-3, 1.0, True, -1)
values = _native.svc_decision_function(X, X[result["support"]], result["dual_coef"][:, None],
                                       np.array([result["intercept"]]), "rbf", 0.05, 0.0, 3)
np.save(sys.argv[1], np.concatenate([result["dual_coef"], [result["intercept"]], values[:, 0]]))
"""


@pytest.mark.skip_under_sanitizers
def test_bit_identical_on_one_core(tmp_path):
    """The same bits with every core as with one (the thread pool sizes
    itself to the affinity mask); the small cache makes columns be
    recomputed, in blocks split differently."""
    outputs = []
    for cores in ("0", ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))):
        target = tmp_path / f"cores_{len(outputs)}.npy"
        subprocess.run(["taskset", "-c", cores, sys.executable, "-c", THREADS_PROGRAM,
                        str(target)], check=True, timeout=300)
        outputs.append(np.load(target))
    np.testing.assert_array_equal(outputs[0], outputs[1])


INTERRUPT_PROGRAM = """
import os, signal, threading, time
import numpy as np
from tarnbok import _native
rng = np.random.default_rng(0)
X = rng.normal(size=(20000, 20))
y = np.where(rng.random(20000) < 0.5, 1.0, -1.0)  # noise: a long solve
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    _native.svc_fit_binary(X, y, np.full(20000, 100.0), "rbf", 1.0, 0.0, 3, 1e-9, 50.0,
                           True, -1)
except KeyboardInterrupt:
    print("interrupted after", time.monotonic() - start)
"""


def test_interruptible(isolated):
    result = isolated(INTERRUPT_PROGRAM, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("interrupted"), result.stdout


def sigmoid_loss(parameters, f, labels):
    a, b = parameters
    positives, negatives = np.sum(labels > 0), np.sum(labels < 0)
    target = np.where(labels > 0, (positives + 1) / (positives + 2), 1 / (negatives + 2))
    z = a * f + b
    return np.sum(target * z + np.logaddexp(0, -z))


def test_sigmoid_minimises_platt_likelihood():
    rng = np.random.default_rng(3)
    labels = np.where(rng.random(400) < 0.4, 1.0, -1.0)
    f = labels * 0.8 + rng.normal(size=400)
    a, b = _native.svc_fit_sigmoid(f, labels)
    best = minimize(sigmoid_loss, [0.0, 0.0], args=(f, labels), method="BFGS", tol=1e-10).x
    assert np.allclose([a, b], best, atol=1e-4)
    assert a < 0  # a larger decision value means the positive class
