"""Thread limits of the native work (oneTBB and OpenBLAS): the scoped
setting, the threadpoolctl controller, and results that do not depend on the
thread count."""

import os

import numpy as np
import pytest
import threadpoolctl

import c_tarnbok_core as c
import tarnbok
from tarnbok import _native
from tarnbok._threads import _cpu_count, effective_threads

from catalogue import ESTIMATORS, fit, make_data, predictions

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
CORES = _cpu_count()


@pytest.mark.parametrize("n_jobs, threads", [
    (None, None), (1, 1), (2, 2), (-1, CORES), (-2, max(CORES - 1, 1)), (-10**6, 1),
])
def test_n_jobs_translation(n_jobs, threads):
    assert effective_threads(n_jobs) == threads


@pytest.mark.parametrize("n_jobs, error", [(0, ValueError), (1.5, TypeError), (True, TypeError),
                                           ("2", TypeError)])
def test_n_jobs_rejected(n_jobs, error):
    with pytest.raises(error):
        with tarnbok.thread_limit(n_jobs):
            pass


def test_scoped_limit_nests_and_restores():
    outside = (_native.tbb_thread_limit(), _native.blas_thread_limit())
    with tarnbok.thread_limit(1):
        assert (_native.tbb_thread_limit(), _native.blas_thread_limit()) == (1, 1)
        with pytest.raises(KeyError):
            with tarnbok.thread_limit(2):
                assert (_native.tbb_thread_limit(), _native.blas_thread_limit()) == (min(2, CORES), 2)
                raise KeyError
        assert (_native.tbb_thread_limit(), _native.blas_thread_limit()) == (1, 1)
        with tarnbok.thread_limit(None):
            assert _native.tbb_thread_limit() == outside[0]
    assert (_native.tbb_thread_limit(), _native.blas_thread_limit()) == outside


def test_threadpoolctl_sees_and_limits_our_tbb():
    ours = [info for info in threadpoolctl.threadpool_info() if info["internal_api"] == "tbb"
            and info["num_threads"] is not None]
    assert len(ours) == 1 and ours[0]["num_threads"] == _native.tbb_thread_limit() == CORES
    assert ours[0]["version"] == _native.tbb_version()
    with threadpoolctl.threadpool_limits(1):
        assert _native.tbb_thread_limit() == 1 and _native.blas_thread_limit() == 1
    assert _native.tbb_thread_limit() == CORES
    with threadpoolctl.threadpool_limits(1, user_api="tbb"):
        assert _native.tbb_thread_limit() == 1
    assert _native.tbb_thread_limit() == CORES


# Which threads ran the workload, as oneTBB and OpenBLAS report it: oneTBB
# names the worker threads that joined the calling thread's arena to run its
# tasks, and both libraries give the thread counts in force. With a limit of 1
# only the calling thread may run anything; with 2 oneTBB brings one worker,
# for its own loops and for the OpenBLAS products it splits (OpenBLAS itself
# runs on the calling thread). Other load on the machine can delay the worker,
# so the workload is repeated until one has joined, but it cannot bring in a
# thread that the limit keeps out. How busy a thread was is no measure: a
# loaded machine starves the worker, and OpenBLAS's own threads spin for a
# while after the library starts, whatever the limit.
BUSY_THREADS = """
import sys
import tarnbok
from tarnbok import _native
sys.path.insert(0, {tests_dir!r})
from catalogue import make_data

X, y = make_data("multiclass", n=6000, m=10)
wide = np.random.default_rng(0).normal(size=(3000, 300))
workloads = {{
    "tbb": lambda: c.RandomForestClassification(
        8, 12, 1, 2, 0.0, 10**6, 64, c.Gini, c.Standard, 0, 1, 0).fit(X, y),
    # OpenBLAS products split across oneTBB's threads.
    "blas": lambda: c.LogisticRegression(c.LBFGS, 1e-12, 1.0, 200).fit(
        wide, (wide[:, 0] > 0).astype(float)),
}}
with tarnbok.thread_limit({limit}):
    work = workloads[{workload!r}]
    joined = []
    for _ in range({rounds}):
        joined.append(_native.tbb_workers_joining(work))
        if joined[-1]:
            break
    print(max(joined), _native.tbb_thread_limit(), _native.blas_thread_limit())
"""


@pytest.mark.skipif(CORES < 2, reason="needs two cores")
@pytest.mark.parametrize("workload", ["tbb", "blas"])
@pytest.mark.parametrize("limit", [1, 2])
def test_limit_bounds_busy_threads(isolated, workload, limit):
    # Within the limit a worker may be slow to come; beyond it none may come
    # at all, which a few rounds show as well as many.
    rounds = 3 if limit == 1 else 10
    result = isolated(BUSY_THREADS.format(tests_dir=TESTS_DIR, limit=limit, workload=workload,
                                          rounds=rounds), timeout=180)
    assert result.returncode == 0, result.stderr
    # The calling thread is the one thread of its own that the limit counts.
    assert [int(value) for value in result.stdout.split()] == [limit - 1, limit, limit], \
        result.stdout


# Estimators whose fit draws from the system's entropy source (k-means++,
# feature subsets of trees with max_features) cannot be compared between fits.
UNSEEDED = {"KMeans", "KMeans/kdtree", "DecisionTreeClassification/histogram",
            "RandomForestClassification"}


def fitted_predictions(entry, X, y, query):
    model = eval(entry.make, {"c": c})
    fit(model, entry.task, X, y)
    return predictions(model, query)


def assert_same(results):
    for other in results[1:]:
        for method, values in results[0].items():
            np.testing.assert_array_equal(other[method], values, err_msg=method)


@pytest.mark.parametrize("name", [name for name in ESTIMATORS if name not in UNSEEDED])
def test_results_do_not_depend_on_tbb_thread_count(name):
    entry = ESTIMATORS[name]
    X, y = make_data(entry.task, n=1500, m=12)
    results = []
    for limit in (1, 2, None):
        previous = _native.set_tbb_thread_limit(limit)
        try:
            results.append(fitted_predictions(entry, X, y, X[:400]))
        finally:
            _native.set_tbb_thread_limit(previous)
    assert_same(results)


@pytest.mark.parametrize("name", [name for name in ESTIMATORS if name not in UNSEEDED])
def test_results_do_not_depend_on_thread_limit(name):
    entry = ESTIMATORS[name]
    X, y = make_data(entry.task, n=1500, m=12)
    results = []
    for limit in (1, 2, None):
        with tarnbok.thread_limit(limit):
            results.append(fitted_predictions(entry, X, y, X[:400]))
    assert_same(results)
