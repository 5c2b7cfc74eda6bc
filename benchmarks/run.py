"""Benchmark runner: times our fit and predict against scikit-learn's
equivalent on the same data in the same process (median of several runs after
a warm-up) and reports ours/theirs with the peak memory each fit added.

    .venv/bin/python benchmarks/run.py            # every case
    .venv/bin/python benchmarks/run.py kmeans     # cases whose name contains "kmeans"
"""

import argparse
import gc
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))

from cases import CASES  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class PeakMemory:
    """Samples the resident set while a call runs; native allocations are
    invisible to tracemalloc, so the process's own figure is used."""

    def __enter__(self):
        gc.collect()
        self.baseline = resident_bytes()
        self.peak = self.baseline
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def _sample(self):
        while self.running:
            self.peak = max(self.peak, resident_bytes())
            time.sleep(0.0005)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.peak = max(self.peak, resident_bytes())

    @property
    def added(self):
        return self.peak - self.baseline


def measure(make, fit, predict, data, repeats):
    fit_times, predict_times, peaks = [], [], []
    for run in range(repeats + 1):  # run 0 is the warm-up
        model = make()
        with PeakMemory() as memory:
            start = time.perf_counter()
            fit(model, data)
            fit_time = time.perf_counter() - start
        start = time.perf_counter()
        predict(model, data)
        predict_time = time.perf_counter() - start
        if run:
            fit_times.append(fit_time)
            predict_times.append(predict_time)
            peaks.append(memory.added)
        del model
    return statistics.median(fit_times), statistics.median(predict_times), max(peaks)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("filter", nargs="?", default="")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"{'case':40} {'fit ours':>9} {'fit skl':>9} {'ratio':>6} {'target':>6}  "
          f"{'pred ours':>9} {'pred skl':>9} {'ratio':>6} {'target':>6}  "
          f"{'mem ours':>9} {'mem skl':>9} {'ratio':>6}")
    for case in CASES:
        if args.filter.lower() not in case.name.lower():
            continue
        data = case.data()
        ours = measure(case.ours, case.fit, case.predict, data, args.repeats)
        theirs = measure(case.theirs, case.fit, case.predict, data, args.repeats)
        mb = 1024.0 * 1024.0

        def ratio(a, b):
            return a / b if b > 0 else float("nan")

        def target(value):
            return f"{value:.2f}" if value is not None else "-"

        print(f"{case.name:40} {ours[0]:8.3f}s {theirs[0]:8.3f}s {ratio(ours[0], theirs[0]):6.2f} "
              f"{target(case.fit_target):>6}  {ours[1]:8.4f}s {theirs[1]:8.4f}s "
              f"{ratio(ours[1], theirs[1]):6.2f} {target(case.predict_target):>6}  "
              f"{ours[2] / mb:7.1f}MB {theirs[2] / mb:7.1f}MB {ratio(ours[2], theirs[2]):6.2f}",
              flush=True)


if __name__ == "__main__":
    main()
