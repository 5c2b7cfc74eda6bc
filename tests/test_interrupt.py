"""Ctrl-C during a long fit: every iterative estimator, in a child
interpreter that sends itself SIGINT mid-fit, must raise KeyboardInterrupt
promptly, keep exactly the model it had before the call (or stay unfitted),
and leave nothing behind however often it happens."""

import os

import pytest

from conftest import UNDER_SANITIZERS

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Fits that run for many seconds when left alone: name -> (constructor,
# expression for the long fit's (X, y), expression for a small fit of the
# same estimator that ends at once and gives the model to keep).
LONG_FITS = {
    "LassoRegression/fista": (
        "c.LassoRegression(1e-3, 10**9, 1e-300)",
        "regression(rng, 300, 400)",
        "still(400, 0.0)",
    ),
    "LassoRegression/admm": (
        "c.LassoRegression(1e-3, 10**9, 1e-300, c.LassoSolverMode.ADMM)",
        "regression(rng, 300, 400)",
        "still(400, 0.0)",
    ),
    "ElasticnetRegression/fista": (
        "c.ElasticnetRegression(1e-3, 1e-3, 10**9, 1e-300, c.FISTA)",
        "regression(rng, 300, 400)",
        "still(400, 0.0)",
    ),
    "ElasticnetRegression/admm": (
        "c.ElasticnetRegression(1e-3, 1e-3, 10**9, 1e-300, c.ADMM)",
        "regression(rng, 300, 400)",
        "still(400, 0.0)",
    ),
    "LogisticRegression/lbfgs": (
        "c.LogisticRegression(c.LBFGS, 1e-6, 0.0, 10**9)",
        "binary01(rng, 50_000, 40)",
        "still(40, 0.5)",
    ),
    "LogisticRegression/newton": (
        "c.LogisticRegression(c.NEWTON, 1e-6, 0.0, 10**9)",
        "binary01(rng, 50_000, 40)",
        "still(40, 0.5)",
    ),
    "DecisionTreeClassification": (
        "c.DecisionTreeClassification(10**6, 2, 256, c.Entropy, c.Standard, 1, 10**9, 0.0, 0)",
        "multiclass(rng, 200_000, 20)",
        "multiclass(rng, 300, 20)",
    ),
    "RandomForestClassification": (
        "c.RandomForestClassification(2000, 30, 1, 2, 0.0, 10**9, 256, c.Gini, c.Standard, 0, 1, 0)",
        "multiclass(rng, 20_000, 20)",
        "multiclass(rng, 30, 20)",
    ),
    "SVMClassification/rbf": (
        'c.SVMClassification(1e6, 1e-12, 100, "rbf")',
        "binary_pm1(rng, 3000, 10)",
        "binary_pm1(rng, 30, 10)",
    ),
    "SVMClassification/linear": (
        'c.SVMClassification(1e6, 1e-12, 100, "linear")',
        "binary_pm1(rng, 3000, 10)",
        "binary_pm1(rng, 30, 10)",
    ),
    "SVMClassification/random_features": (
        'c.SVMClassification(1e6, 1e-12, 100, "rbf", True, 0.1, 0.0, 3, True)',
        "binary_pm1(rng, 3000, 10)",
        "binary_pm1(rng, 30, 10)",
    ),
    # PCA has one pass over the data, which many cores make short; the
    # eigendecomposition of a wide covariance lasts on any machine.
    "PCA": ("c.PCA(5)", "blobs(rng, 20_000, 2000)", "blobs(rng, 400, 2000)"),
    "KMeans": ("c.KMeans(200, 10**9, -1.0)", "blobs(rng, 200_000, 20)", "blobs(rng, 400, 20)"),
    "KMeans/kdtree": (
        "c.KMeans(200, 10**9, -1.0, c.STANDARD, True)",
        "blobs(rng, 400_000, 4)",
        "blobs(rng, 400, 4)",
    ),
}

# Builders of the data sets named in LONG_FITS, run in the child.
DATA_HELPERS = """
def noisy_scores(rng, n, m):
    X = rng.normal(size=(n, m))
    return X, X @ rng.normal(size=m) + rng.normal(size=n)

def regression(rng, n, m):
    return noisy_scores(rng, n, m)

def binary01(rng, n, m):
    X, score = noisy_scores(rng, n, m)
    return X, (score > 0).astype(float)

def binary_pm1(rng, n, m):
    X, score = noisy_scores(rng, n, m)
    return X, np.where(score > 0, 1.0, -1.0)

def multiclass(rng, n, m):
    X, score = noisy_scores(rng, n, m)
    return X, np.digitize(score, np.quantile(score, [0.25, 0.5, 0.75])).astype(float)

def blobs(rng, n, m):
    return rng.uniform(size=(n, m)), None

def still(m, target):
    # Zero features and a constant target: the gradient at the start is
    # already zero, so even a solver asked for endless precision stops.
    return np.zeros((20, m)), np.full(20, target)
"""

CHILD = DATA_HELPERS + """
import os, signal, sys, threading, time
sys.path.insert(0, {tests_dir!r})
from catalogue import fit, predictions
from leak_check import heap_reader

heap_in_use = heap_reader() or (lambda: 0)

def state(model):
    # Everything a caller can observe: predictions on a probe and getters,
    # or the error a query raises on an unfitted model.
    try:
        seen = {{name: values.tolist() for name, values in predictions(model, probe).items()}}
    except (ValueError, RuntimeError) as error:
        seen = {{"error": repr(error)}}
    for name in dir(model):
        if name.startswith("get") or name in ("feature_importances", "check_initialize"):
            try:
                seen[name] = repr(getattr(model, name)())
            except (ValueError, RuntimeError) as error:
                seen[name] = repr(error)
    return seen

def interrupted_fit(model, delay):
    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(delay, interrupt)
    started = time.monotonic()
    timer.start()
    try:
        fit(model, task, X, y)
    except KeyboardInterrupt:
        timer.join()
        return time.monotonic() - sent[0]
    finally:
        timer.cancel()
    raise AssertionError("fit finished in %.2f s before the interrupt" % (time.monotonic() - started))

rng = np.random.default_rng(0)
X, y = {data}
task = "unsupervised" if y is None else "supervised"
probe = X[:40]
model = {make}
before = state(model)
print("latency", interrupted_fit(model, 0.3))
print("kept", state(model) == before)
X_small, y_small = {prefit}
fit(model, task, X_small, y_small)
before = state(model)
print("latency", interrupted_fit(model, 0.3))
print("kept", state(model) == before)
# Interrupted fits must not leave memory behind: the data are megabytes.
interrupted_fit(model, 0.15)
start = heap_in_use()
for _ in range(2):
    interrupted_fit(model, 0.15)
print("growth", heap_in_use() - start)
print("kept", state(model) == before)
"""


@pytest.mark.parametrize("name", list(LONG_FITS))
def test_ctrl_c_stops_fit_and_keeps_model(isolated, name):
    make, data, prefit = LONG_FITS[name]
    code = CHILD.format(tests_dir=TESTS_DIR, make=make, data=data, prefit=prefit)
    result = isolated(code, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    # Unfitted, then fitted, then after the repeated interruptions.
    assert [line for line in lines if line.startswith("kept")] == ["kept True"] * 3, result.stdout
    # How fast the interrupt lands is measured by benchmarks/concurrency.py:
    # on a shared machine any bound here would be a timing test. That it
    # lands before the fit ends is checked in the child.
    if not UNDER_SANITIZERS:
        growth = [int(line.split()[1]) for line in lines if line.startswith("growth")]
        assert growth[0] < 1 << 20, result.stdout
