"""Benchmark runner: times our fit and serving calls (predict, predict_proba,
predict_score, transform) against scikit-learn's equivalent on the same data in
the same process (median of several runs after a warm-up), and reports wall
and CPU time, ours/theirs ratios beside their targets, and the peak memory
each fit and each serving call adds.

X is C-ordered, as users pass it; cases whose cost depends on the layout add a
Fortran-order row (the layout the module stores).

    .venv/bin/python benchmarks/run.py                  # every case
    .venv/bin/python benchmarks/run.py kmeans           # cases whose name contains "kmeans"
    .venv/bin/python benchmarks/run.py --orders C       # C-order rows only
    .venv/bin/python benchmarks/run.py --plot out.png   # also draw the ratios as a bar chart
    .venv/bin/python benchmarks/run.py --json out.json  # also save the rows
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from cases import CASES, in_order  # noqa: E402

MB = 1024.0 * 1024.0


def memory_status():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(("VmHWM", "VmRSS")):
                key, value = line.split(":")
                fields[key] = int(value.split()[0]) * 1024
    return fields


class PeakMemory:
    """The peak resident memory a call adds: the kernel's high-water mark is
    reset before the call and read after it, so threads the call starts and
    memory it frees before returning are both counted."""

    def __enter__(self):
        gc.collect()
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        self.baseline = memory_status()["VmRSS"]
        return self

    def __exit__(self, *exc):
        self.added = memory_status()["VmHWM"] - self.baseline


class Timing:
    """Wall and process CPU time (all threads) of one call."""

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.wall, time.process_time() - self.cpu


def median_pair(samples):
    return statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples)


def measure(case, make, data, repeats):
    """Median (wall, cpu) of the fit and of every serving method."""
    X = data[0]
    fits, serving = [], {method: [] for method in case.serving}
    for run in range(repeats + 1):  # run 0 is the warm-up
        model = make()
        with Timing() as fit_time:
            case.fit(model, data)
        timed = {}
        for method in case.serving:
            call = getattr(model, method)
            with Timing() as serve_time:
                call(X)
            timed[method] = (serve_time.wall, serve_time.cpu)
        if run:
            fits.append((fit_time.wall, fit_time.cpu))
            for method in case.serving:
                serving[method].append(timed[method])
        del model
    return median_pair(fits), {method: median_pair(serving[method]) for method in case.serving}


def case_named(name):
    return next(case for case in CASES if case.name == name)


def probe_memory(name, side, order):
    """Prints the peak memory one fit and then each serving call adds, in this
    fresh process: memory that earlier runs freed but kept would otherwise
    hide what a call needs."""
    case = case_named(name)
    data = in_order(case.data(), order)
    model = (case.ours if side == "ours" else case.theirs)()
    with PeakMemory() as memory:
        case.fit(model, data)
    added = [memory.added]
    for method in case.serving:
        call = getattr(model, method)
        call(data[0])  # the first call may grow pools that later calls reuse
        with PeakMemory() as memory:
            result = call(data[0])
        added.append(max(0, memory.added - getattr(result, "nbytes", 0)))
        del result
    print(json.dumps(added))


def fresh_process_memory(name, side, order):
    output = subprocess.run(
        [sys.executable, __file__, "--memory-probe", name, side, order],
        capture_output=True, text=True, check=True).stdout
    return json.loads(output.splitlines()[-1])


def ratio(a, b):
    return a / b if b > 0 else float("nan")


def target_text(value):
    return f"{value:.2f}" if value is not None else "-"


HEADER = (f"{'case':44} {'order':>5} {'method':>13}  "
          f"{'fit ours':>9} {'fit skl':>9} {'ratio':>6} {'target':>6} {'cpu ours':>9} "
          f"{'cpu skl':>9}  "
          f"{'pred ours':>9} {'pred skl':>9} {'ratio':>6} {'target':>6} {'cpu ours':>9} "
          f"{'cpu skl':>9}  "
          f"{'fit mem':>9} {'skl mem':>9} {'pred mem':>9} {'skl mem':>9}")


def format_row(row):
    fit = row["fit"]
    serve = row["serve"]
    fit_text = (f"{fit['ours'][0]:8.4f}s {fit['theirs'][0]:8.4f}s {fit['ratio']:6.2f} "
                f"{target_text(fit['target']):>6} {fit['ours'][1]:8.4f}s {fit['theirs'][1]:8.4f}s"
                if row["first"] else " " * 60)
    memory = row["memory"]
    fit_memory = (f"{memory['fit'][0] / MB:7.1f}MB {memory['fit'][1] / MB:7.1f}MB"
                  if row["first"] else " " * 19)
    return (f"{row['case']:44} {row['order']:>5} {row['method']:>13}  {fit_text}  "
            f"{serve['ours'][0]:8.4f}s {serve['theirs'][0]:8.4f}s {serve['ratio']:6.2f} "
            f"{target_text(serve['target']):>6} {serve['ours'][1]:8.4f}s {serve['theirs'][1]:8.4f}s  "
            f"{fit_memory} {memory['serve'][0] / MB:7.1f}MB {memory['serve'][1] / MB:7.1f}MB")


def run_case(case, order, repeats):
    data = in_order(case.data(), order)
    our_fit, our_serving = measure(case, case.ours, data, repeats)
    their_fit, their_serving = measure(case, case.theirs, data, repeats)
    our_memory = fresh_process_memory(case.name, "ours", order)
    their_memory = fresh_process_memory(case.name, "theirs", order)
    rows = []
    for index, method in enumerate(case.serving):
        rows.append({
            "case": case.name, "order": order, "method": method, "first": index == 0,
            "fit": {"ours": our_fit, "theirs": their_fit, "ratio": ratio(our_fit[0], their_fit[0]),
                    "target": case.fit_target},
            "serve": {"ours": our_serving[method], "theirs": their_serving[method],
                      "ratio": ratio(our_serving[method][0], their_serving[method][0]),
                      "target": case.predict_target},
            "memory": {"fit": (our_memory[0], their_memory[0]),
                       "serve": (our_memory[1 + index], their_memory[1 + index])},
        })
    return rows


def plot(rows, path):
    """One horizontal bar per case row and kind (fit, serving), on a log scale
    of ours/theirs, with each bar's target drawn as a black tick and 1 as a
    dashed line; bars past their target are red."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bars = []
    for row in rows:
        label = f"{row['case']} [{row['order']}]"
        if row["first"]:
            bars.append((f"{label} fit", row["fit"]["ratio"], row["fit"]["target"]))
        bars.append((f"{label} {row['method']}", row["serve"]["ratio"], row["serve"]["target"]))
    figure, axes = plt.subplots(figsize=(11, 0.28 * len(bars) + 1.5))
    positions = range(len(bars))[::-1]
    colours = ["tab:red" if target is not None and value > target else "tab:blue"
               for _, value, target in bars]
    axes.barh(list(positions), [value for _, value, _ in bars], color=colours, height=0.7)
    for position, (_, value, target) in zip(positions, bars):
        if target is not None:
            axes.plot([target, target], [position - 0.45, position + 0.45], color="black", lw=2)
        axes.text(value, position, f" {value:.2f}", va="center", fontsize=7)
    axes.axvline(1.0, color="grey", ls="--", lw=1)
    axes.set_xscale("log")
    axes.set_yticks(list(positions))
    axes.set_yticklabels([name for name, _, _ in bars], fontsize=7)
    axes.set_xlabel("time ours / scikit-learn (log scale; black tick: target, red: over target)")
    axes.set_title("Tarnbok against scikit-learn, median wall time")
    figure.tight_layout()
    figure.savefig(path, dpi=120)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("filter", nargs="?", default="")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--orders", default="C,F",
                        help="memory orders of X to run, among a case's own (default C,F)")
    parser.add_argument("--plot", metavar="PNG", help="draw the ratios as a bar chart")
    parser.add_argument("--json", metavar="PATH", help="save the rows as JSON")
    parser.add_argument("--memory-probe", nargs=3, metavar=("CASE", "SIDE", "ORDER"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        probe_memory(*args.memory_probe)
        return
    orders = [order.strip().upper() for order in args.orders.split(",")]
    print(HEADER)
    rows = []
    for case in CASES:
        if args.filter.lower() not in case.name.lower():
            continue
        for order in case.orders:
            if order not in orders:
                continue
            for row in run_case(case, order, args.repeats):
                print(format_row(row), flush=True)
                rows.append(row)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1)
    if args.plot:
        plot(rows, args.plot)


if __name__ == "__main__":
    main()
