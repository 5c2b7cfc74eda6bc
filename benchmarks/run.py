"""Benchmark runner: times our fit and serving calls (predict, predict_proba,
predict_score, transform) against each peer's equivalent on the same data in
the same process (median of several runs after a warm-up). The peers are
scikit-learn and, where it is installed (CPython 3.10 and later, from
requirements-bench-3.13.txt), the oneDAL-based extension for scikit-learn.
Each row reports wall and CPU time per library, ours / scikit-learn beside its
target, ours / best peer (the fastest peer that ran its own code), a quality
figure per library so that speed is never bought with quality, whether our
fit ran natively or fell back to scikit-learn, and the peak memory each fit
and each serving call adds.

The extension counts as a peer for a call only where its log says it ran
accelerated; elsewhere it ran scikit-learn's code, and its time is starred and
left out of the best peer. Its columns show "—" where it is not installed or
has no such estimator.

X is C-ordered, as users pass it; cases whose cost depends on the layout add a
Fortran-order row (the layout the module stores).

    .venv/bin/python benchmarks/run.py                   # every case
    .venv/bin/python benchmarks/run.py kmeans            # cases whose name contains "kmeans"
    .venv-3.13/bin/python benchmarks/run.py package      # the package's classes against both peers
    .venv/bin/python benchmarks/run.py --orders C        # C-order rows only
    .venv/bin/python benchmarks/run.py --no-memory       # skip the fresh-process memory probes
    .venv/bin/python benchmarks/run.py --plot out.png    # also draw ours / best peer as a bar chart
    .venv/bin/python benchmarks/run.py --json out.json   # also save the rows
    .venv/bin/python benchmarks/run.py --from-json out.json --markdown out.md   # table of saved rows
"""

import argparse
import contextlib
import gc
import json
import logging
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

# cases loads the extension before our native module (see there).
from cases import CASES, LIBRARIES, PEERS, in_order  # noqa: E402

MB = 1024.0 * 1024.0
DEFAULT_REPEATS = 5
# After a parallel call, OpenBLAS's threads (NumPy's among them) keep polling
# for work for about 2²⁸ cycles, a tenth of a second, on every core. Timed
# runs that start inside that window measure another library's idle threads
# as much as their own code: each library's runs start after this long a
# pause, and so do the timed runs after the warm-up's quality figure.
SETTLE_SECONDS = 0.25
# The logger on which each library says which code a call ran.
LOGGERS = {"ours": "tarnbok", "scikit-learn": None, "extension": "sklearnex"}
SHORT = {"ours": "ours", "scikit-learn": "skl", "extension": "ext"}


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


class Records(logging.Handler):
    """The messages one logger emits at INFO and above while in use, kept
    from the logger's own handlers (the extension prints to stderr) and from
    its parents."""

    def __init__(self, name):
        super().__init__(logging.INFO)
        self.logger = logging.getLogger(name)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())

    def __enter__(self):
        self.saved = self.logger.level, self.logger.handlers, self.logger.propagate
        self.logger.setLevel(logging.INFO)
        self.logger.handlers, self.logger.propagate = [self], False
        return self

    def __exit__(self, *exc):
        level, self.logger.handlers, self.logger.propagate = self.saved
        self.logger.setLevel(level)  # setLevel, not assignment: it clears the cached levels


def recording(library):
    name = LOGGERS[library]
    return Records(name) if name else contextlib.nullcontext(None)


def ran_accelerated(messages):
    """Whether the extension ran its own code for a call: it logs "running
    accelerated version" when it does and "fallback to original Scikit-learn"
    when it hands the call to scikit-learn (a call it does not wrap logs
    nothing, and runs scikit-learn's code)."""
    return (any("running accelerated" in message for message in messages)
            and not any("fallback to original" in message for message in messages))


def fit_path(case, model, messages):
    """Which code our fit ran: the dispatch's log record, else the reason it
    leaves on the estimator; the core's estimators are native by definition."""
    if not case.package:
        return "core"
    for message in messages:
        if ".fit: " in message:
            return message.split(".fit: ", 1)[1].replace("scikit-learn ", "")
    if "fallback_reason_" in vars(model):
        return "native" if model.fallback_reason_ is None else f"fallback ({model.fallback_reason_})"
    return "not logged"


def median_pair(samples):
    return statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples)


def measure(case, library, data, held_out, repeats):
    """Median (wall, cpu) of the fit and of every serving method, the quality
    figure of the warm-up's model, and what the warm-up's calls logged."""
    X = data[0]
    make = case.factory(library)
    fits, serving = [], {method: [] for method in case.serving}
    result = {"log": {}}
    # Run 0 is the warm-up; a case too slow for one is timed on its first run.
    for run in range(repeats + 1 if case.warm_up else repeats):
        warm_up = run == 0
        if run <= 1:
            time.sleep(SETTLE_SECONDS)
        model = make()
        with (recording(library) if warm_up else contextlib.nullcontext()) as log:
            with Timing() as fit_time:
                case.fit(model, data)
        if warm_up and log is not None:
            result["log"]["fit"] = log.messages
        timed = {}
        for method in case.serving:
            call = getattr(model, method)
            with (recording(library) if warm_up else contextlib.nullcontext()) as log:
                with Timing() as serve_time:
                    call(X)
            if warm_up and log is not None:
                result["log"][method] = log.messages
            timed[method] = (serve_time.wall, serve_time.cpu)
        if warm_up:
            result["quality"] = float(case.quality.compute(model, data, held_out))
            result["also"] = {quality.name: float(quality.compute(model, data, held_out))
                              for quality in case.also}
            if library == "ours":
                result["path"] = fit_path(case, model, result["log"].get("fit", []))
        if not warm_up or not case.warm_up:
            fits.append((fit_time.wall, fit_time.cpu))
            for method in case.serving:
                serving[method].append(timed[method])
        del model
    result["fit"] = median_pair(fits)
    result["serve"] = {method: median_pair(serving[method]) for method in case.serving}
    return result


def case_named(name):
    return next(case for case in CASES if case.name == name)


def probe_memory(name, library, order):
    """Prints the peak memory one fit and then each serving call adds, in this
    fresh process: memory that earlier runs freed but kept would otherwise
    hide what a call needs."""
    case = case_named(name)
    data = in_order(case.data()[0], order)
    model = case.factory(library)()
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


def fresh_process_memory(name, library, order):
    output = subprocess.run(
        [sys.executable, __file__, "--memory-probe", name, library, order],
        capture_output=True, text=True, check=True).stdout
    return json.loads(output.splitlines()[-1])


def ratio(a, b):
    return a / b if b > 0 else float("nan")


def comparison(times, counted, target):
    """Ours against scikit-learn and against the fastest peer that counts."""
    peers = [library for library in PEERS if times.get(library) is not None and counted[library]]
    best = min(peers, key=lambda library: times[library][0])
    return {"times": times, "counted": counted, "target": target,
            "ratio": ratio(times["ours"][0], times["scikit-learn"][0]),
            "best": best, "ratio_best": ratio(times["ours"][0], times[best][0])}


def run_case(case, order, repeats, memory):
    train, held_out = case.data()
    data = in_order(train, order)
    libraries = [library for library in LIBRARIES if case.factory(library) is not None]
    results = {}
    for library in libraries:
        # A peer that fails on the case's data is reported absent, with its error.
        try:
            results[library] = measure(case, library, data, held_out, repeats)
        except Exception as error:
            if library == "ours":
                raise
            print(f"# {case.name}: {library} failed: {type(error).__name__}: {error}",
                  file=sys.stderr)
    libraries = [library for library in libraries if library in results]
    memories = {library: (fresh_process_memory(case.name, library, order) if memory else None)
                for library in libraries}

    def counted(call):
        # The extension is a peer only for the calls it ran itself; a serving
        # call counts only after an accelerated fit, the model it serves.
        return {library: library != "extension" or all(
            ran_accelerated(results[library]["log"].get(step, [])) for step in {"fit", call})
            for library in libraries}

    fit_times = {library: results.get(library, {}).get("fit") for library in LIBRARIES}
    rows = []
    for index, method in enumerate(case.serving):
        serve_times = {library: results[library]["serve"][method] if library in results else None
                       for library in LIBRARIES}
        rows.append({
            "case": case.name, "order": order, "method": method, "first": index == 0,
            "path": results["ours"]["path"],
            "fit": comparison(fit_times, counted("fit"), case.fit_target),
            "serve": comparison(serve_times, counted(method), case.predict_target),
            "quality": {"name": case.quality.name,
                        **{library: results[library]["quality"] if library in results else None
                           for library in LIBRARIES}},
            "also": {quality.name: {library: results[library]["also"][quality.name]
                                    if library in results else None for library in LIBRARIES}
                     for quality in case.also},
            "memory": {"fit": {library: memories.get(library) and memories[library][0]
                               for library in LIBRARIES},
                       "serve": {library: memories.get(library) and memories[library][1 + index]
                                 for library in LIBRARIES}},
        })
    return rows


DASH = "—"


def seconds(pair, counted=True, index=0):
    """A time in a 10-character field; starred where the library ran
    scikit-learn's code instead of its own."""
    if pair is None:
        return f"{DASH:>10}"
    return f"{pair[index]:8.4f}s{' ' if counted else '*'}"


def figure_text(value):
    return f"{DASH:>11}" if value is None else f"{value:11.6g}"


def megabytes(value):
    return f"{DASH:>8}" if value is None else f"{value / MB:6.1f}MB"


def target_text(value):
    return f"{value:.2f}" if value is not None else "-"


def timing_columns(comparison_row):
    times, counted = comparison_row["times"], comparison_row["counted"]
    wall = " ".join(seconds(times[library], counted.get(library, True)) for library in LIBRARIES)
    cpu = " ".join(seconds(times[library], True, 1) for library in LIBRARIES)
    return (f"{wall} {comparison_row['ratio']:6.2f} {target_text(comparison_row['target']):>6} "
            f"{comparison_row['ratio_best']:6.2f} {SHORT[comparison_row['best']]:>4}  {cpu}")


TIMES = " ".join(f"{SHORT[library]:>10}" for library in LIBRARIES)
RATIOS = f"{'/skl':>6} {'target':>6} {'/best':>6} {'best':>4}"
TIMING_HEADER = f"{TIMES} {RATIOS}  {TIMES}"
QUALITY_HEADER = f"{'figure':>11} " + " ".join(f"{SHORT[library]:>11}" for library in LIBRARIES)
MEMORY_HEADER = " ".join(f"{SHORT[library]:>8}" for library in LIBRARIES)


def header():
    """Column names under the names of their groups, spaced as format_row spaces them."""
    columns = [("", f"{'case':50} {'order':>5} {'method':>13} {'path':>10}", " "),
               ("fit wall", TIMES, " "), ("", RATIOS, "  "), ("fit cpu", TIMES, "  "),
               ("quality", QUALITY_HEADER, "  "), ("serving wall", TIMES, " "), ("", RATIOS, "  "),
               ("serving cpu", TIMES, "  "), ("fit memory", MEMORY_HEADER, "  "),
               ("serving memory", MEMORY_HEADER, "")]
    groups = "".join(group.center(len(names)) + gap for group, names, gap in columns)
    return groups.rstrip() + "\n" + "".join(names + gap for _, names, gap in columns)


def format_row(row):
    memory = row["memory"]
    if row["first"]:
        path = "fallback" if row["path"].startswith("fallback") else row["path"]
        fit_text = f"{path:>10} {timing_columns(row['fit'])}"
        quality = row["quality"]
        quality_text = (f"{quality['name']:>11} "
                        + " ".join(figure_text(quality[library]) for library in LIBRARIES))
        fit_memory = " ".join(megabytes(memory["fit"][library]) for library in LIBRARIES)
    else:
        fit_text = " " * (11 + len(TIMING_HEADER))
        quality_text = " " * len(QUALITY_HEADER)
        fit_memory = " " * len(MEMORY_HEADER)
    serve_memory = " ".join(megabytes(memory["serve"][library]) for library in LIBRARIES)
    return (f"{row['case']:50} {row['order']:>5} {row['method']:>13} {fit_text}  {quality_text}  "
            f"{timing_columns(row['serve'])}  {fit_memory}  {serve_memory}")


def notes(rows):
    """What the table's short marks stand for: the reason of each fallback of
    ours, and the extension's calls that ran scikit-learn's code."""
    lines = []
    for row in rows:
        label = f"{row['case']} [{row['order']}]"
        if row["first"]:
            for name, figures in row.get("also", {}).items():
                lines.append(f"{label}: {name} " + " / ".join(
                    f"{SHORT[library]} {DASH if figures[library] is None else f'{figures[library]:.6g}'}"
                    for library in LIBRARIES))
        if row["first"] and row["path"].startswith("fallback"):
            lines.append(f"{label}: our fit {row['path']}")
        if row["fit"]["times"]["extension"] is not None:
            if row["first"] and not row["fit"]["counted"]["extension"]:
                lines.append(f"{label}: the extension's fit ran scikit-learn's code (*)")
            elif not row["serve"]["counted"]["extension"]:
                lines.append(f"{label}: the extension's {row['method']} ran scikit-learn's code (*)")
    return lines


def markdown(rows):
    """The wall times, ratios and quality figures as a Markdown table: one
    line for each fit and each serving call."""
    def cell(pair, counted):
        return DASH if pair is None else f"{pair[0]:.3f} s{'' if counted else ' *'}"

    lines = ["| case | call | ours | scikit-learn | extension | ours / scikit-learn "
             "| ours / best peer | quality: ours / scikit-learn / extension |",
             "|---|---|---|---|---|---|---|---|"]
    for row in rows:
        label = row["case"] + ("" if row["order"] == "C" else f" [{row['order']}]")
        calls = ([("fit", row["fit"])] if row["first"] else []) + [(row["method"], row["serve"])]
        for call, timing in calls:
            times, counted = timing["times"], timing["counted"]
            ours = cell(times["ours"], True)
            if call == "fit" and row["path"] != "core":
                ours += f", {row['path']}"
            quality = row["quality"]
            figures = "; ".join(f"{name}: " + " / ".join(
                DASH if values[library] is None else f"{values[library]:.6g}"
                for library in LIBRARIES)
                for name, values in [(quality["name"], quality), *row.get("also", {}).items()]
            ) if call == "fit" else ""
            lines.append(
                f"| {label} | {call} | {ours} | {cell(times['scikit-learn'], True)} "
                f"| {cell(times['extension'], counted.get('extension', True))} "
                f"| {timing['ratio']:.2f} | {timing['ratio_best']:.2f} ({SHORT[timing['best']]}) "
                f"| {figures} |")
    return "\n".join(lines) + "\n"


def plot(rows, path):
    """One horizontal bar per case row and kind (fit, serving), on a log scale
    of ours / best peer, coloured by the peer that was fastest, with 1 as a
    dashed line."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    colours = {"scikit-learn": "tab:blue", "extension": "tab:orange"}
    bars = []
    for row in rows:
        label = f"{row['case']} [{row['order']}]"
        if row["first"]:
            fallback = " (our fallback)" if row["path"].startswith("fallback") else ""
            bars.append((f"{label} fit{fallback}", row["fit"]["ratio_best"], row["fit"]["best"]))
        bars.append((f"{label} {row['method']}", row["serve"]["ratio_best"],
                     row["serve"]["best"]))
    figure, axes = plt.subplots(figsize=(11, 0.28 * len(bars) + 1.5))
    positions = range(len(bars))[::-1]
    axes.barh(list(positions), [value for _, value, _ in bars], height=0.7,
              color=[colours[best] for _, _, best in bars])
    for position, (_, value, _) in zip(positions, bars):
        axes.text(value, position, f" {value:.2f}", va="center", fontsize=7)
    axes.axvline(1.0, color="grey", ls="--", lw=1)
    axes.set_xscale("log")
    axes.set_yticks(list(positions))
    axes.set_yticklabels([name for name, _, _ in bars], fontsize=7)
    axes.legend(handles=[Patch(color=colour, label=f"best peer: {library}")
                         for library, colour in colours.items()], loc="lower right", fontsize=7)
    axes.set_xlabel("time ours / best peer (log scale; below 1: ours is faster)")
    axes.set_title("Tarnbok against the fastest of scikit-learn and the oneDAL-based extension, "
                   "median wall time", fontsize=9)
    figure.tight_layout()
    figure.savefig(path, dpi=120)


def run_cases(args):
    orders = [order.strip().upper() for order in args.orders.split(",")]
    print(header())
    rows = []
    for case in CASES:
        if args.filter.lower() not in case.name.lower():
            continue
        repeats = args.repeats or case.repeats or DEFAULT_REPEATS
        for order in case.orders:
            if order not in orders:
                continue
            for row in run_case(case, order, repeats, not args.no_memory):
                print(format_row(row), flush=True)
                rows.append(row)
    for line in notes(rows):
        print(line)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("filter", nargs="?", default="")
    parser.add_argument("--repeats", type=int,
                        help=f"timed runs after the warm-up (default: the case's own, "
                             f"else {DEFAULT_REPEATS})")
    parser.add_argument("--orders", default="C,F",
                        help="memory orders of X to run, among a case's own (default C,F)")
    parser.add_argument("--no-memory", action="store_true",
                        help="skip the peak-memory probes (one fresh process per library)")
    parser.add_argument("--plot", metavar="PNG", help="draw ours / best peer as a bar chart")
    parser.add_argument("--json", metavar="PATH", help="save the rows as JSON")
    parser.add_argument("--markdown", metavar="PATH",
                        help="save wall times, ratios and quality figures as a Markdown table")
    parser.add_argument("--from-json", metavar="PATH",
                        help="run nothing: read the rows a --json run saved, for --markdown/--plot")
    parser.add_argument("--memory-probe", nargs=3, metavar=("CASE", "LIBRARY", "ORDER"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe:
        probe_memory(*args.memory_probe)
        return
    if args.from_json:
        with open(args.from_json) as saved:
            rows = json.load(saved)
    else:
        rows = run_cases(args)
    if args.json and not args.from_json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write(markdown(rows))
    if args.plot:
        plot(rows, args.plot)


if __name__ == "__main__":
    main()
