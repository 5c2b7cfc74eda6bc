"""Scale benchmark of tarnbok.dask against dask-ml on one LocalCluster.

Ridge, PCA and KMeans (k = 16, 10 iterations) train on a float64 dask array
generated chunk by chunk on the workers (6 GB by default), with 2 worker
processes of one thread each, capped at 2 GB of memory apiece: the data never
fit in the cluster's memory, so every pass regenerates its chunks. The same
three models are then trained by dask-ml on the same cluster and the same
data. One line per case: wall time, peak resident memory of the busiest
worker, whether a worker was restarted, and the ratio ours/theirs.

    python benchmarks/dask_scale.py               # the full 6 GB run
    python benchmarks/dask_scale.py --gigabytes 0.5 --cases kmeans
    python benchmarks/dask_scale.py --cases ridge --time-limit 600
    python benchmarks/dask_scale.py --cases pca --dask-ml-pca-solver randomized

dask-ml has no closed-form ridge: its Ridge is ``LinearRegression(penalty="l2")``
solved iteratively (L-BFGS by default here, each evaluation a pass over X).
Its PCA centres X and runs a tall-skinny QR (or, with --dask-ml-pca-solver
randomized, a randomized SVD); its KMeans seeds with k-means||.
"""

import argparse
import os
import threading
import time

import dask.array as da
import numpy as np
import psutil
from distributed import Client, LocalCluster, wait

FEATURES = 50
CHUNK_ROWS = 250_000


def make_data(gigabytes, seed=0):
    rows = int(gigabytes * 1e9 / (8 * FEATURES))
    rng = da.random.default_rng(seed)
    X = rng.random((rows, FEATURES), chunks=(CHUNK_ROWS, FEATURES))
    # Structure for the clusterers: 16 shifted groups of rows.
    X = X + (da.arange(rows, chunks=CHUNK_ROWS) % 16)[:, None] * 0.25
    weights = np.linspace(-1.0, 1.0, FEATURES)
    y = X @ weights + 0.1 * rng.random(rows, chunks=CHUNK_ROWS)
    return X, y


class WorkerMemory:
    """Polls the resident memory of the worker processes from outside."""

    def __init__(self, client):
        self.client = client
        self.pids = client.run(lambda: __import__("os").getpid())
        self.processes = [psutil.Process(pid) for pid in self.pids.values()]
        self.peak = 0
        self.running = True
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def poll(self):
        while self.running:
            for process in self.processes:
                try:
                    self.peak = max(self.peak, process.memory_info().rss)
                except psutil.NoSuchProcess:
                    pass
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join()
        restarted = self.client.run(lambda: __import__("os").getpid()) != self.pids
        return self.peak, restarted


def ours(name):
    from tarnbok import dask as tarnbok_dask

    return {
        "ridge": lambda: tarnbok_dask.Ridge(alpha=1.0),
        "pca": lambda: tarnbok_dask.PCA(n_components=8),
        "kmeans": lambda: tarnbok_dask.KMeans(n_clusters=16, max_iter=10, tol=0.0, random_state=0),
    }[name]()


def theirs(name, pca_solver="tsqr"):
    import dask_ml.cluster
    import dask_ml.decomposition
    import dask_ml.linear_model

    return {
        "ridge": lambda: dask_ml.linear_model.LinearRegression(
            penalty="l2", C=1.0, solver="lbfgs", fit_intercept=True
        ),
        "pca": lambda: dask_ml.decomposition.PCA(n_components=8, svd_solver=pca_solver,
                                                  random_state=0),
        "kmeans": lambda: dask_ml.cluster.KMeans(
            n_clusters=16, max_iter=10, tol=0.0, random_state=0
        ),
    }[name]()


def run_case(client, name, side, X, y, time_limit=None, pca_solver="tsqr"):
    """Fits one side; returns its wall time, the peak worker memory, whether a
    worker was restarted, an error text, and whether the fit was still running
    when time_limit (seconds) ran out."""
    estimator = ours(name) if side == "tarnbok" else theirs(name, pca_solver)
    memory = WorkerMemory(client)
    outcome = {"error": ""}

    def fit():
        try:
            if name == "ridge":
                estimator.fit(X, y)
            else:
                estimator.fit(X)
        except Exception as exc:  # a failed side is reported, not fatal
            outcome["error"] = f"{type(exc).__name__}: {exc}"[:120]

    start = time.perf_counter()
    # The fit runs on a daemon thread so that one past its time limit can be
    # left behind: the script then reports a lower bound and ends.
    runner = threading.Thread(target=fit, daemon=True)
    runner.start()
    runner.join(time_limit)
    elapsed = time.perf_counter() - start
    unfinished = runner.is_alive()
    peak, restarted = memory.stop()
    return elapsed, peak, restarted, outcome["error"], unfinished


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gigabytes", type=float, default=6.0)
    parser.add_argument("--memory-limit", default="2GB")
    parser.add_argument("--cases", nargs="+", default=["ridge", "pca", "kmeans"])
    parser.add_argument("--sides", nargs="+", default=["tarnbok", "dask-ml"])
    parser.add_argument("--time-limit", type=float, default=None,
                        help="seconds after which a dask-ml fit still running is abandoned; "
                             "its time is then reported as a lower bound and the run ends")
    parser.add_argument("--dask-ml-pca-solver", default="tsqr", choices=["tsqr", "randomized"],
                        help="dask-ml's PCA solver (its tsqr gathers the whole factor on one "
                             "worker; randomized projects X first)")
    args = parser.parse_args()

    X, y = make_data(args.gigabytes)
    print(f"X: {X.shape[0]:,} x {X.shape[1]} float64 = {X.nbytes / 1e9:.1f} GB in "
          f"{X.numblocks[0]} chunks; 2 workers x 1 thread, {args.memory_limit} each")
    with LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        memory_limit=args.memory_limit,
        host="127.0.0.1",
        dashboard_address=None,
    ) as cluster, Client(cluster) as client:
        # Imports and the first task round trip are not timed.
        wait(client.submit(lambda: __import__("tarnbok._native") and None))
        abandoned = False
        for name in args.cases:
            times = {}
            for side in args.sides:
                limit = args.time_limit if side == "dask-ml" else None
                elapsed, peak, restarted, error, unfinished = run_case(
                    client, name, side, X, y, limit, args.dask_ml_pca_solver)
                times[side] = elapsed if not error else None
                print(
                    f"{name:7s} {side:8s} wall {elapsed:8.1f} s"
                    + ("+ (still running, abandoned)" if unfinished else "")
                    + f"  peak worker RSS {peak / 2**30:5.2f} GiB  worker restarted: "
                    f"{'yes' if restarted else 'no'}"
                    + (f"  FAILED {error}" if error else ""),
                    flush=True,
                )
                abandoned = abandoned or unfinished
                if restarted:
                    client.restart()
                if unfinished:
                    break
            if all(times.get(side) for side in ("tarnbok", "dask-ml")):
                bound = "< " if abandoned else ""
                print(f"{name:7s} ratio tarnbok/dask-ml {bound}"
                      f"{times['tarnbok'] / times['dask-ml']:.2f} (target <= 0.5)", flush=True)
            if abandoned:
                break
        if abandoned:
            # The abandoned fit still holds the client: close the cluster
            # (its worker processes end) and leave without waiting for it.
            cluster.close(timeout=60)
            os._exit(0)


if __name__ == "__main__":
    main()
