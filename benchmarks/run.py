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
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from cases import CASES  # noqa: E402

def memory_status():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(("VmHWM", "VmRSS")):
                key, value = line.split(":")
                fields[key] = int(value.split()[0]) * 1024
    return fields


class PeakMemory:
    """The peak resident memory a call adds. Native code holds the interpreter
    lock, so no Python thread could sample during the call: the kernel's
    high-water mark is reset before it and read after it."""

    def __enter__(self):
        gc.collect()
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        self.baseline = memory_status()["VmRSS"]
        return self

    def __exit__(self, *exc):
        self.added = memory_status()["VmHWM"] - self.baseline


def measure(make, fit, predict, data, repeats):
    fit_times, predict_times = [], []
    for run in range(repeats + 1):  # run 0 is the warm-up
        model = make()
        start = time.perf_counter()
        fit(model, data)
        fit_time = time.perf_counter() - start
        start = time.perf_counter()
        predict(model, data)
        predict_time = time.perf_counter() - start
        if run:
            fit_times.append(fit_time)
            predict_times.append(predict_time)
        del model
    return statistics.median(fit_times), statistics.median(predict_times)


def case_named(name):
    return next(case for case in CASES if case.name == name)


def probe_memory(name, side):
    """Prints the peak memory one fit adds in this fresh process: memory that
    earlier runs freed but kept would otherwise hide what a fit needs."""
    case = case_named(name)
    data = case.data()
    model = (case.ours if side == "ours" else case.theirs)()
    with PeakMemory() as memory:
        case.fit(model, data)
    print(memory.added)


def fresh_process_memory(name, side):
    output = subprocess.run([sys.executable, __file__, "--memory-probe", name, side],
                            capture_output=True, text=True, check=True).stdout
    return int(output.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("filter", nargs="?", default="")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--memory-probe", nargs=2, metavar=("CASE", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        probe_memory(*args.memory_probe)
        return
    print(f"{'case':40} {'fit ours':>9} {'fit skl':>9} {'ratio':>6} {'target':>6}  "
          f"{'pred ours':>9} {'pred skl':>9} {'ratio':>6} {'target':>6}  "
          f"{'mem ours':>9} {'mem skl':>9} {'ratio':>6}")
    for case in CASES:
        if args.filter.lower() not in case.name.lower():
            continue
        data = case.data()
        ours = measure(case.ours, case.fit, case.predict, data, args.repeats)
        theirs = measure(case.theirs, case.fit, case.predict, data, args.repeats)
        ours += (fresh_process_memory(case.name, "ours"),)
        theirs += (fresh_process_memory(case.name, "theirs"),)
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
