"""Concurrency benchmark: two Python threads, each running its own
single-threaded fit, against the same two fits one after the other. Native
work releases the interpreter lock and every estimator has its own lock, so on
two free cores the ratio (both threads / one after the other) approaches 0.5;
the target is at most 0.6. Also reports how long Ctrl-C takes to stop a fit
(the interrupt latency) for every iterative estimator.

    .venv/bin/python benchmarks/concurrency.py            # every case
    .venv/bin/python benchmarks/concurrency.py forest     # cases whose name contains "forest"
    .venv/bin/python benchmarks/concurrency.py --latency  # interrupt latencies only
"""

import argparse
import os
import statistics
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np

import c_tarnbok_core as c
import tarnbok

HERE = os.path.dirname(os.path.abspath(__file__))


def data(kind, n, m, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    score = X @ rng.normal(size=m) + rng.normal(size=n)
    if kind == "binary01":
        return X, (score > 0).astype(float)
    if kind == "binary_pm1":
        return X, np.where(score > 0, 1.0, -1.0)
    if kind == "multiclass":
        return X, np.digitize(score, np.quantile(score, [0.25, 0.5, 0.75])).astype(float)
    return X, score


# name -> (estimator factory, data kind, n, m); each fit takes about a second
# on one core.
CASES = {
    "random_forest": (lambda: c.RandomForestClassification(
        40, 20, 1, 2, 0.0, 10**6, 64, c.Gini, c.Standard, 0, 1, 0), "multiclass", 20_000, 20),
    "kmeans": (lambda: c.KMeans(50, 40, -1.0), "unsupervised", 100_000, 20),
    "logistic_lbfgs": (lambda: c.LogisticRegression(c.LBFGS, 1.0, 1e-12, 100), "binary01",
                       200_000, 40),
    "svm_rbf": (lambda: c.SVMClassification(1.0, 1e-3, 5, "rbf"), "binary_pm1", 2500, 10),
    "lasso_fista": (lambda: c.LassoRegression(1e-3, 20_000, 1e-300), "regression", 2000, 300),
}


def run_fit(make, X, y):
    model = make()
    if y is None:
        model.fit(X)
    else:
        model.fit(X, y)


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def sequential(make, datasets):
    def work():
        for X, y in datasets:
            run_fit(make, X, y)
    return timed(work)


def concurrent(make, datasets):
    barrier = threading.Barrier(len(datasets) + 1)

    def fit_after_barrier(X, y):
        barrier.wait()
        run_fit(make, X, y)

    threads = [threading.Thread(target=fit_after_barrier, args=pair) for pair in datasets]
    for thread in threads:
        thread.start()

    def work():
        barrier.wait()
        for thread in threads:
            thread.join()
    return timed(work)


def concurrency_case(name, repeats):
    make, kind, n, m = CASES[name]
    datasets = []
    for seed in (1, 2):
        X, y = data(kind, n, m, seed)
        datasets.append((X, None if kind == "unsupervised" else y))
    with tarnbok.thread_limit(1):
        sequential(make, datasets)  # warm-up
        one_after_other = [sequential(make, datasets) for _ in range(repeats)]
        both_at_once = [concurrent(make, datasets) for _ in range(repeats)]
    seq = statistics.median(one_after_other)
    par = statistics.median(both_at_once)
    print(f"{name:16s} one after the other {seq:7.3f} s   two threads {par:7.3f} s   "
          f"ratio {par / seq:5.2f}", flush=True)
    return par / seq


LATENCY = """
import os, signal, sys, threading, time
# A shell that starts us in the background ignores SIGINT, and an interpreter
# started with SIGINT ignored leaves it so: put Python's handler back.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {tests_dir!r})
import test_interrupt
exec(test_interrupt.DATA_HELPERS)
rng = np.random.default_rng(0)
X, y = {data}
model = {make}
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
latencies = []
for _ in range({repeats}):
    timer = threading.Timer(0.5, interrupt)
    timer.start()
    try:
        model.fit(X) if y is None else model.fit(X, y)
        latencies.append(float("nan"))
    except KeyboardInterrupt:
        latencies.append(time.monotonic() - sent[-1])
    timer.join()
print(" ".join(f"{{value * 1000:.1f}}" for value in latencies))
"""


# Calls beyond the iterative fits that run well over 0.1 s: the package's SVC
# (pairs on the calling thread and on workers) and fits that are one long
# LAPACK or BLAS call, which cannot stop inside it.
LONG_CALLS = {
    "tarnbok SVC rbf 20000x20": ("__import__('tarnbok.svm').svm.SVC()",
                                 "binary_pm1(rng, 20_000, 20)"),
    "tarnbok SVC rbf 4 classes 20000x20": ("__import__('tarnbok.svm').svm.SVC()",
                                           "multiclass(rng, 20_000, 20)"),
    "LinearRegression/qr 400000x50": ("c.LinearRegression(c.QR)", "regression(rng, 400_000, 50)"),
    "LinearRegression/svd 400000x50": ("c.LinearRegression(c.SVD)",
                                       "regression(rng, 400_000, 50)"),
    "RidgeRegression 1000000x50": ("c.RidgeRegression(1.0)", "regression(rng, 1_000_000, 50)"),
    "PCA 400000x100": ("c.PCA(10)", "blobs(rng, 400_000, 100)"),
}


def latency_case(name, make, data_expression, repeats):
    code = LATENCY.format(tests_dir=os.path.join(HERE, "..", "tests"), data=data_expression,
                          make=make, repeats=repeats)
    prelude = "import numpy as np\nimport c_tarnbok_core as c\n"
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        print(f"{name:36s} failed: {result.stderr.strip().splitlines()[-1:]}")
        return
    values = [float(value) for value in result.stdout.split()]
    print(f"{name:36s} interrupt latency ms: median {statistics.median(values):6.1f}  "
          f"max {max(values):6.1f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--latency", action="store_true", help="interrupt latencies only")
    parser.add_argument("names", nargs="*", help="substrings of case names")
    args = parser.parse_args()
    selected = lambda name: not args.names or any(part in name for part in args.names)
    if not args.latency:
        ratios = [concurrency_case(name, args.repeats) for name in CASES if selected(name)]
        if ratios:
            print(f"worst ratio {max(ratios):.2f} (target <= 0.60)")
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from test_interrupt import LONG_FITS

    cases = {name: (make, data) for name, (make, data, _) in LONG_FITS.items()}
    cases.update(LONG_CALLS)
    for name, (make, data_expression) in cases.items():
        if selected(name):
            latency_case(name, make, data_expression, args.repeats)


if __name__ == "__main__":
    main()
