"""Support vector classification against scikit-learn's SVC: rbf kernel,
C = 1, gamma "scale", on the runner's two-class benchmark data in C order.
For each size: the dual objective each side reaches, training accuracy, the
median fit and predict times after a warm-up (wall and CPU), ours/theirs
ratios, and the peak memory one fit adds, measured in a fresh process.

    .venv/bin/python benchmarks/svc.py                  # 5,000, 20,000, 50,000
    .venv/bin/python benchmarks/svc.py 5000 --repeats 5
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from sklearn import svm as sklearn_svm

sys.path.insert(0, os.path.dirname(__file__))

from cases import two_class_data  # noqa: E402
from run import PeakMemory  # noqa: E402

from tarnbok.svm import SVC  # noqa: E402

SIZES = (5_000, 20_000, 50_000)
FIT_TARGET = 0.5
PREDICT_TARGET = 0.5
SIDES = {
    "ours": lambda: SVC(kernel="rbf", C=1.0, gamma="scale"),
    "theirs": lambda: sklearn_svm.SVC(kernel="rbf", C=1.0, gamma="scale"),
}


def data(n):
    X, y = two_class_data(n, 20)
    return np.ascontiguousarray(X), y


def dual_objective(model, X):
    """½ cᵀ K c − Σ|c| over the support vectors, c = y·α: the same formula
    for both sides, from the fitted attributes."""
    support = model.support_vectors_
    coef = model.dual_coef_[0]
    squared = (support * support).sum(axis=1)
    total = 0.0
    for start in range(0, len(coef), 2048):
        block = support[start:start + 2048]
        distances = squared[start:start + 2048, None] + squared[None, :] - 2.0 * block @ support.T
        total += coef[start:start + 2048] @ np.exp(-model._gamma * distances) @ coef
    return 0.5 * total - np.abs(coef).sum()


def timed(call):
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    return result, time.perf_counter() - wall, time.process_time() - cpu


def measure(side, X, y, repeats):
    fits, predicts = [], []
    for run in range(repeats + 1):  # run 0 is the warm-up
        model = SIDES[side]()
        _, fit_wall, fit_cpu = timed(lambda: model.fit(X, y))
        predicted, predict_wall, predict_cpu = timed(lambda: model.predict(X))
        if run:
            fits.append((fit_wall, fit_cpu))
            predicts.append((predict_wall, predict_cpu))
    fit_wall = statistics.median(f[0] for f in fits)
    fit_cpu = statistics.median(f[1] for f in fits)
    predict_wall = statistics.median(p[0] for p in predicts)
    predict_cpu = statistics.median(p[1] for p in predicts)
    return {
        "objective": dual_objective(model, X),
        "accuracy": float(np.mean(predicted == y)),
        "support": len(model.support_),
        "fit": fit_wall, "fit_cpu": fit_cpu, "predict": predict_wall, "predict_cpu": predict_cpu,
    }


def probe_memory(n, side):
    X, y = data(n)
    model = SIDES[side]()
    with PeakMemory() as memory:
        model.fit(X, y)
    print(memory.added)


def fresh_process_memory(n, side):
    output = subprocess.run([sys.executable, __file__, "--memory-probe", str(n), side],
                            capture_output=True, text=True, check=True).stdout
    return int(output.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("sizes", nargs="*", type=int, default=list(SIZES))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--memory-probe", nargs=2, metavar=("N", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        probe_memory(int(args.memory_probe[0]), args.memory_probe[1])
        return
    mb = 1024.0 * 1024.0
    print(f"{'n':>6} {'side':6} {'objective':>14} {'acc':>6} {'n_SV':>6} {'fit':>8} {'fit cpu':>8} "
          f"{'predict':>8} {'pred cpu':>8} {'memory':>9}")
    for n in args.sizes:
        X, y = data(n)
        rows = {side: measure(side, X, y, args.repeats) for side in SIDES}
        for side, row in rows.items():
            row["memory"] = fresh_process_memory(n, side)
            print(f"{n:6d} {side:6} {row['objective']:14.4f} {row['accuracy']:6.4f} "
                  f"{row['support']:6d} {row['fit']:7.3f}s {row['fit_cpu']:7.3f}s "
                  f"{row['predict']:7.3f}s {row['predict_cpu']:7.3f}s "
                  f"{row['memory'] / mb:7.1f}MB", flush=True)
        ours, theirs = rows["ours"], rows["theirs"]
        relative = abs(ours["objective"] - theirs["objective"]) / abs(theirs["objective"])
        print(f"{n:6d} ratio  objective rel. diff {relative:.1e}, accuracy diff "
              f"{ours['accuracy'] - theirs['accuracy']:+.4f}, fit {ours['fit'] / theirs['fit']:.2f} "
              f"(target {FIT_TARGET}), predict {ours['predict'] / theirs['predict']:.2f} "
              f"(target {PREDICT_TARGET}), memory {ours['memory'] / theirs['memory']:.2f}",
              flush=True)


if __name__ == "__main__":
    main()
