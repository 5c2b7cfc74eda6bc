"""Runs scikit-learn's own tests of the estimators we replace, with our
classes bound in scikit-learn's place and as is, and reports per class.

    python tests/peer/run.py [--check] [--jobs N] [--timeout SECONDS]
                             [--modules PATH ...] [--out DIR] [--no-as-is]

Each of the test modules below, from the installed scikit-learn and
unchanged, runs in a child pytest process with the ``substitute`` plugin
(this folder), which records every test's outcome and the fits of our
classes. A test that ends its process (a crash, or a hang that the plugin's
timeout ends) is recorded as crashed or hung, and the module resumes in a
new process without the tests already done. The tests that use one of our
classes then run once more as is, with scikit-learn's own classes, so that
failures that are not ours are told apart. Modules run ``--jobs`` at a time.

The report goes to ``REPORT.md`` and ``report.json`` in ``--out`` (this
folder by default). With ``--check`` the exit status is 1 when fewer than
97 % of the counted tests pass, when a test crashed or hung with our
classes, or when a module could not run. Children are killed past
``CHILD_LIMIT`` seconds whatever they do.

How tests count, per class (a test using several of our classes counts for
each) and per module:

- a test *uses* a class when it constructs one (clones included), fits one,
  or takes an instance as a parameter;
- *skipped* tests, and tests that are expected failures (xfail) in both
  runs, are listed apart and not counted: they check nothing of ours;
- tests that fail in the as-is run too are listed apart and not counted
  (they are scikit-learn's or the environment's failures, not ours);
- every other using test is counted; it passes when pytest passes it (an
  unexpected pass of an xfail test included). A skip or an expected failure
  where scikit-learn passes counts as a failure.
- *native*: every fit of the class in the test ran natively; *fallback*: at
  least one fit of it ran scikit-learn's code; tests with no fit of the
  class are neither.
"""

import argparse
import collections
import concurrent.futures
import datetime
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

MODULES = [
    "linear_model/tests/test_base.py",
    "linear_model/tests/test_ridge.py",
    "linear_model/tests/test_coordinate_descent.py",
    "linear_model/tests/test_logistic.py",
    "tree/tests/test_tree.py",
    "ensemble/tests/test_forest.py",
    "svm/tests/test_svm.py",
    "cluster/tests/test_k_means.py",
    "decomposition/tests/test_pca.py",
]

CLASSES = [
    "LinearRegression",
    "Ridge",
    "Lasso",
    "ElasticNet",
    "LogisticRegression",
    "DecisionTreeClassifier",
    "RandomForestClassifier",
    "SVC",
    "KMeans",
    "PCA",
]

BAR = 0.97

# A module's child is killed past this, whatever the per-test timeout: it
# guards against a hang outside any test (collection, interpreter exit).
CHILD_LIMIT = 1800

# pytest's exit statuses that mean the session ran to its end.
_COMPLETE = (0, 1, 5)


def sklearn_site():
    import sklearn

    return os.path.dirname(os.path.dirname(os.path.abspath(sklearn.__file__)))


class ModuleRun:
    """One module in one mode (substituted or as is), over as many child
    processes as crashes and hangs make it take."""

    def __init__(self, module, substitute, work, site, timeout, only=None, pytest_args=(),
                 workers=1):
        self.module = module
        self.workers = workers
        self.pytest_args = list(pytest_args)
        self.substitute = substitute
        self.site = site
        self.timeout = timeout
        self.only = only
        stem = module.replace("/", "_").replace(".py", "") + (".sub" if substitute else ".asis")
        self.record = os.path.join(work, stem + ".jsonl")
        self.log = os.path.join(work, stem + ".log")
        self.exclude = os.path.join(work, stem + ".exclude")
        self.only_file = os.path.join(work, stem + ".only")
        self.ends = {}
        self.uses = collections.defaultdict(set)
        self.incidents = []  # crashes, hangs, module errors
        self.processes = 0
        self.seconds = 0.0
        self.cpu_seconds = 0.0

    def _command(self):
        return [
            sys.executable, "-m", "pytest", "-p", "substitute", "-p", "no:cacheprovider",
            "-q", "--no-header", "--tb=short", "-rN", "--rootdir", self.site,
            *self.pytest_args, os.path.join(self.site, "sklearn", self.module),
        ]

    def _environment(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
        env["TARNBOK_PEER_SUBSTITUTE"] = "1" if self.substitute else "0"
        env["TARNBOK_PEER_RECORD"] = self.record
        env["TARNBOK_PEER_TIMEOUT"] = str(self.timeout)
        env["TARNBOK_PEER_EXCLUDE"] = self.exclude
        # scikit-learn's conftest shares the cores among pytest-xdist's
        # workers (BLAS and OpenMP threads, ours through threadpoolctl): our
        # children running side by side are such workers.
        env["PYTEST_XDIST_WORKER_COUNT"] = str(self.workers)
        env.pop("TARNBOK_PEER_ONLY", None)
        if self.only is not None:
            env["TARNBOK_PEER_ONLY"] = self.only_file
        return env

    def run(self):
        for path in (self.record, self.record + ".stacks", self.log, self.exclude):
            if os.path.exists(path):
                os.remove(path)
        if self.only is not None:
            with open(self.only_file, "w") as out:
                out.write("".join(test + "\n" for test in sorted(self.only)))
        start = time.monotonic()
        record_offset = stacks_offset = 0
        while True:
            with open(self.exclude, "w") as out:
                out.write("".join(test + "\n" for test in sorted(self.ends)))
            status, killed = self._child()
            started, record_offset = self._read_record(record_offset)
            stacks, stacks_offset = _read_from(self.record + ".stacks", stacks_offset)
            unfinished = [test for test in started if test not in self.ends]
            if unfinished:
                test = unfinished[-1]
                hung = killed or "Timeout (" in stacks
                self.incidents.append(
                    {
                        "kind": "hung" if hung else "crashed",
                        "test": test,
                        "status": status,
                        "classes": sorted(self.uses.get(test, ())),
                        "detail": _stacks_of(stacks if hung and stacks else self._log_text()),
                    }
                )
                self.ends[test] = {
                    "test": test,
                    "outcome": "hung" if hung else "crashed",
                    "used": sorted(self.uses.get(test, ())),
                    "native": {},
                    "fallbacks": [],
                    "message": "hung (timeout)" if hung else f"process ended (status {status})",
                }
                if len(self.incidents) > 50:
                    self._module_error(status, "more than 50 crashes or hangs; the rest not run")
                    break
                continue
            if killed or status not in _COMPLETE:
                self._module_error(status, _tail(self._log_text(), 30))
            break
        self.seconds = time.monotonic() - start
        return self

    def _child(self):
        """Runs one child to its end: its exit status, and whether it was
        killed past the limit."""
        self.processes += 1
        with open(self.log, "a") as log:
            process = subprocess.Popen(
                self._command(), cwd=ROOT, env=self._environment(), stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True,
            )
        killed = threading.Event()

        def kill():
            killed.set()
            os.killpg(process.pid, signal.SIGKILL)

        timer = threading.Timer(CHILD_LIMIT, kill)
        timer.start()
        # wait4 gives this child's own CPU time: children of other modules
        # run meanwhile, so the process-wide figure cannot tell them apart.
        _, status, usage = os.wait4(process.pid, 0)
        timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        self.cpu_seconds += usage.ru_utime + usage.ru_stime
        return process.returncode, killed.is_set()

    def _read_record(self, offset):
        started = []
        if not os.path.exists(self.record):
            return started, offset
        with open(self.record) as record:
            record.seek(offset)
            for line in record:
                if not line.endswith("\n"):
                    break  # a line cut by a crash
                offset += len(line.encode())
                event = json.loads(line)
                if event["event"] == "start":
                    started.append(event["test"])
                elif event["event"] == "use":
                    self.uses[event["test"]].add(event["class"])
                elif event["event"] == "end":
                    self.ends[event["test"]] = event
        return started, offset

    def _log_text(self):
        with open(self.log, errors="replace") as log:
            return log.read()

    def _module_error(self, status, detail):
        self.incidents.append(
            {"kind": "module error", "test": None, "status": status, "classes": [],
             "detail": detail}
        )


def _read_from(path, offset):
    if not os.path.exists(path):
        return "", offset
    with open(path, errors="replace") as text:
        text.seek(offset)
        content = text.read()
    return content, offset + len(content.encode())


def _stacks_of(text, lines=16):
    """The start of faulthandler's report: the innermost frames of the
    thread that crashed or hung come first."""
    marks = [text.rfind(mark) for mark in ("Fatal Python error", "Timeout (")]
    start = max(marks)
    if start < 0:
        return _tail(text, lines)
    return "\n".join(text[start:].splitlines()[:lines])


def _tail(text, lines):
    return "\n".join(text.rstrip().splitlines()[-lines:])


def run_module(module, work, site, timeout, with_as_is, pytest_args, workers):
    substituted = ModuleRun(
        module, True, work, site, timeout, pytest_args=pytest_args, workers=workers
    ).run()
    using = {test for test, end in substituted.ends.items() if end.get("used")}
    as_is = None
    if with_as_is and using:
        as_is = ModuleRun(
            module, False, work, site, timeout, only=using, pytest_args=pytest_args,
            workers=workers,
        ).run()
    return module, substituted, as_is


# Failure messages grouped by cause: numbers, addresses and array contents
# differ between the tests of one cause.
_NUMBER = re.compile(r"(?<![\w.])[-+]?\d[\d_]*(\.\d*)?([eE][-+]?\d+)?")
_ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


def cause(message):
    lines = [line.strip() for line in (message or "").strip().splitlines() if line.strip()]
    if not lines:
        return "(no message)"
    text = lines[0]
    if (text.endswith(":") or text in ("AssertionError", "assert")) and len(lines) > 1:
        text += " " + lines[1]
    text = _ADDRESS.sub("0x…", text)
    text = _NUMBER.sub("N", text)
    text = re.sub(r"\s+", " ", text)
    return text if len(text) <= 200 else text[:199] + "…"


# A parameter's value in a fallback's reason, as in "max_leaf_nodes=20" or
# "np.float64(0.25)": one reason whatever the value.
_VALUE = re.compile(r"(?<=[=(])[-+]?\d[\d_]*(\.\d*)?([eE][-+]?\d+)?")


def reason_kind(reason):
    return _VALUE.sub("N", reason)


def classify(end, as_is_end):
    """The verdict of one using test: pass, fail, skipped, xfail (expected
    failure in both runs), not ours (fails as is too)."""
    outcome = end.get("outcome")
    theirs = as_is_end.get("outcome") if as_is_end else None
    if outcome in ("passed", "xpassed"):
        return "pass"
    if outcome == "skipped":
        return "fail" if theirs in ("passed", "xpassed") else "skipped"
    if outcome == "xfailed":
        return "fail" if theirs in ("passed", "xpassed") else "xfail"
    if outcome in ("failed", "error") and theirs in ("failed", "error", "crashed", "hung"):
        return "not ours"
    return "fail"


def failure_message(end, as_is_end):
    outcome = end.get("outcome")
    if outcome == "skipped":
        return "skipped where scikit-learn passes: " + (end.get("message") or "")
    if outcome == "xfailed":
        return "expected failure where scikit-learn passes: " + (end.get("message") or "")
    if outcome is None:
        return "no outcome recorded"
    return end.get("message") or outcome


def _empty_counts():
    return {
        "using": 0, "counted": 0, "pass": 0, "fail": 0, "skipped": 0, "xfail": 0,
        "not_ours": 0, "native": 0, "fallback": 0, "no_fit": 0,
    }


def test_entry(module, end, as_is_end):
    """What the report keeps of one test that uses our classes."""
    verdict = classify(end, as_is_end)
    fallbacks = collections.Counter(
        (name, reason) for name, reason in end.get("fallbacks", [])
    )
    entry = {
        "test": end["test"],
        "module": module,
        "classes": end["used"],
        "outcome": end.get("outcome"),
        "as_is": as_is_end.get("outcome") if as_is_end else None,
        "verdict": verdict,
        "native_fits": end.get("native", {}),
        "seconds": end.get("seconds"),
        "as_is_seconds": as_is_end.get("seconds") if as_is_end else None,
        "fallbacks": [[name, reason, count] for (name, reason), count in fallbacks.items()],
    }
    if verdict == "fail":
        entry["message"] = failure_message(end, as_is_end)
        entry["cause"] = cause(entry["message"])
    elif verdict == "not ours":
        entry["message"] = end.get("message") or ""
        entry["as_is_message"] = (as_is_end or {}).get("message") or ""
    elif verdict in ("skipped", "xfail"):
        entry["message"] = end.get("xfail_reason") or end.get("message") or ""
    return entry


def summarise(results):
    """The report's content from the runs of every module: the using tests,
    the incidents, the counts per class and per module, and the fallback
    reasons."""
    tests = []
    incidents = []
    modules_seconds = {}
    for module, substituted, as_is in results:
        modules_seconds[module] = {
            "substituted": round(substituted.seconds, 1),
            "as_is": round(as_is.seconds, 1) if as_is else 0.0,
            "cpu": round(substituted.cpu_seconds + (as_is.cpu_seconds if as_is else 0.0), 1),
            "processes": substituted.processes + (as_is.processes if as_is else 0),
        }
        for incident in substituted.incidents:
            incidents.append({"module": module, "run": "substituted", **incident})
        for incident in as_is.incidents if as_is else ():
            incidents.append({"module": module, "run": "as is", **incident})
        for test, end in substituted.ends.items():
            if end.get("used"):
                tests.append(test_entry(module, end, as_is.ends.get(test) if as_is else None))

    per_class = {name: _empty_counts() for name in CLASSES}
    per_module = {module: _empty_counts() for module, _, _ in results}
    reasons = collections.defaultdict(lambda: {"tests": 0, "fits": 0})
    for entry in tests:
        fallback_classes = {name for name, _, _ in entry["fallbacks"]}
        kinds = collections.Counter()
        for name, reason, count in entry["fallbacks"]:
            kinds[(name, reason_kind(reason))] += count
        for key, count in kinds.items():
            reasons[key]["tests"] += 1
            reasons[key]["fits"] += count
        _count(per_module[entry["module"]], entry, bool(entry["native_fits"]), bool(fallback_classes))
        for name in entry["classes"]:
            counts = per_class.setdefault(name, _empty_counts())
            _count(counts, entry, name in entry["native_fits"] and name not in fallback_classes,
                   name in fallback_classes)
    return {
        "tests": tests,
        "incidents": incidents,
        "classes": per_class,
        "modules": per_module,
        "module_seconds": modules_seconds,
        "fallback_reasons": sorted(
            ({"class": name, "reason": reason, **n} for (name, reason), n in reasons.items()),
            key=lambda row: (-row["tests"], row["class"], row["reason"]),
        ),
        "total": _total(tests),
    }


def _count(counts, entry, native, fallback):
    counts["using"] += 1
    verdict = entry["verdict"]
    key = {"pass": "pass", "fail": "fail", "skipped": "skipped", "xfail": "xfail",
           "not ours": "not_ours"}[verdict]
    counts[key] += 1
    if verdict in ("pass", "fail"):
        counts["counted"] += 1
    if fallback:
        counts["fallback"] += 1
    elif native:
        counts["native"] += 1
    else:
        counts["no_fit"] += 1


def _total(tests):
    counts = _empty_counts()
    for entry in tests:
        fallback = bool(entry["fallbacks"])
        _count(counts, entry, bool(entry["native_fits"]) and not fallback, fallback)
    return counts


def rate(counts):
    return counts["pass"] / counts["counted"] if counts["counted"] else 1.0


def _percent(counts):
    return f"{100 * rate(counts):.1f} %" if counts["counted"] else "–"


def _short(test):
    return test.split("sklearn/", 1)[-1]


def write_json(report, path):
    """One line per test, so that the next run's changes read as a diff."""
    with open(path, "w") as out:
        out.write("{\n")
        for index, (key, value) in enumerate(report.items()):
            comma = "," if index < len(report) - 1 else ""
            if key == "tests":
                rows = sorted(value, key=lambda entry: entry["test"])
                out.write(' "tests": [\n')
                out.write(",\n".join("  " + json.dumps(row) for row in rows))
                out.write("\n ]" + comma + "\n")
            else:
                out.write(f" {json.dumps(key)}: {json.dumps(value)}{comma}\n")
        out.write("}\n")


def write_markdown(summary, meta, path):
    total = summary["total"]
    incidents = summary["incidents"]
    crashes = [i for i in incidents if i["kind"] in ("crashed", "hung")]
    errors = [i for i in incidents if i["kind"] == "module error"]
    out = []
    add = out.append
    add("# scikit-learn's tests with our classes")
    add("")
    add(
        f"scikit-learn {meta['sklearn']}'s own test modules, unchanged, run with the package's "
        "classes bound in scikit-learn's place (substituted) and, for the tests that use one "
        f"of them, once more with scikit-learn's own (as is). Written by `{meta['command']}` "
        f"on {meta['date']} (CPython {meta['python']}, {meta['cpus']} CPUs, "
        f"{meta['jobs']} modules at a time, per-test timeout {meta['timeout']} s): "
        f"{meta['wall_seconds']:.0f} s wall time, {meta['cpu_seconds']:.0f} s of CPU time in the "
        "child processes."
    )
    add("")
    verdict = "meets" if meta["ok"] else "does not meet"
    add(
        f"**{total['pass']} of {total['counted']} counted tests pass ({_percent(total)})**, "
        f"which {verdict} the bar of {100 * BAR:.0f} % with no crash, hang or module error; "
        f"{len(crashes)} crashed or hung, {len(errors)} module errors. "
        f"{total['using']} tests use one of our classes: {total['skipped']} skipped and "
        f"{total['xfail']} expected failures (xfail) in both runs, and {total['not_ours']} "
        "failing as is too, are not counted."
    )
    add("")
    add("How tests count: a test *uses* a class when it constructs one (a clone included), fits "
        "one or takes an instance as a parameter; a test using several of our classes counts for "
        "each. Skipped tests and tests that are expected failures in both runs are listed apart "
        "and not counted; a skip or an expected failure where scikit-learn passes counts as a "
        "failure. Tests that fail in the as-is run too are not ours: listed apart, not counted. "
        "*Native*: every fit of the class in the test ran natively; *fallback*: at least one fit "
        "ran scikit-learn's code; *no fit*: the test fit none (parameter checks, errors before "
        "the fit).")
    add("")
    add("## Per class")
    add("")
    _table(add, "class", [(name, summary["classes"][name]) for name in summary["classes"]], total)
    add("")
    add("## Per module")
    add("")
    _table(add, "module", [(f"`{m}`", c) for m, c in summary["modules"].items()], total)
    add("")
    add("Seconds per module: wall time of the substituted run and of the as-is run, CPU time of "
        "both; child processes:")
    add("")
    for module, seconds in summary["module_seconds"].items():
        add(f"- `{module}`: {seconds['substituted']} s, {seconds['as_is']} s; "
            f"{seconds.get('cpu', 0)} s CPU; {seconds['processes']}")
    add("")
    timed = [t for t in summary["tests"] if t.get("seconds") is not None]
    if timed:
        add("Slowest tests with our classes (seconds with ours, as is):")
        add("")
        for entry in sorted(timed, key=lambda t: -t["seconds"])[:10]:
            theirs = entry.get("as_is_seconds")
            add(f"- `{_short(entry['test'])}`: {entry['seconds']:.1f}, "
                + ("–" if theirs is None else f"{theirs:.1f}"))
        add("")
    add("## Crashes, hangs and module errors")
    add("")
    if not incidents:
        add("None.")
    for incident in incidents:
        where = f"`{_short(incident['test'])}`" if incident["test"] else f"`{incident['module']}`"
        add(f"- {incident['kind']} ({incident['run']} run, status {incident['status']}): {where}")
        add("")
        add("  ```")
        for line in incident["detail"].splitlines():
            add("  " + line)
        add("  ```")
    add("")
    add("## Fallback reasons")
    add("")
    if summary["fallback_reasons"]:
        add("| class | reason | tests | fits |")
        add("|---|---|---:|---:|")
        for row in summary["fallback_reasons"]:
            add(f"| {row['class']} | `{_cell(row['reason'])}` | {row['tests']} | {row['fits']} |")
    else:
        add("None.")
    add("")
    add("## Failures by cause, per class")
    add("")
    failures = [t for t in summary["tests"] if t["verdict"] == "fail"]
    if not failures:
        add("None.")
    messages = {entry["test"]: entry["message"] for entry in failures}
    by_class = collections.defaultdict(lambda: collections.defaultdict(list))
    for entry in failures:
        for name in entry["classes"]:
            by_class[name][entry["cause"]].append(entry["test"])
    for name in CLASSES:
        if name not in by_class:
            continue
        causes = by_class[name]
        add(f"### {name} ({sum(len(v) for v in causes.values())})")
        add("")
        for text, ids in sorted(causes.items(), key=lambda item: (-len(item[1]), item[0])):
            add(f"- {len(ids)} × `{_cell(text)}`")
            for test in sorted(ids):
                add(f"  - `{_short(test)}`: {_detail(messages[test])}")
        add("")
    add("## Failures by cause, per module")
    add("")
    if not failures:
        add("None.")
    by_module = collections.defaultdict(collections.Counter)
    for entry in failures:
        by_module[entry["module"]][(entry["cause"], ", ".join(entry["classes"]))] += 1
    for module, causes in by_module.items():
        add(f"- `{module}` ({sum(causes.values())})")
        for (text, classes), count in sorted(causes.items(), key=lambda item: -item[1]):
            add(f"  - {count} × {classes}: `{_cell(text)}`")
    add("")
    add("## Not ours: failing as is too")
    add("")
    apart = [t for t in summary["tests"] if t["verdict"] == "not ours"]
    if not apart:
        add("None.")
    for entry in apart:
        add(f"- `{_short(entry['test'])}` ({', '.join(entry['classes'])}): "
            f"`{_cell(cause(entry['as_is_message']))}`")
    add("")
    add("## Skipped and expected failures (not counted)")
    add("")
    apart = [t for t in summary["tests"] if t["verdict"] in ("skipped", "xfail")]
    if not apart:
        add("None.")
    grouped = collections.Counter(
        (t["verdict"], ", ".join(t["classes"]), cause(t.get("message", ""))) for t in apart
    )
    for (kind, classes, text), count in sorted(grouped.items(), key=lambda item: -item[1]):
        add(f"- {count} × {kind} ({classes}): `{_cell(text)}`")
    add("")
    with open(path, "w") as out_file:
        out_file.write("\n".join(out))


def _detail(message, width=240):
    """A failure's own words beyond its cause: the lines that say by how
    much arrays differ, or which value was wrong."""
    lines = [line.strip() for line in message.splitlines() if line.strip()]
    text = " ".join(lines[:6])
    text = text if len(text) <= width else text[: width - 1] + "…"
    return f"`{_cell(text)}`"


def _cell(text):
    return text.replace("|", "\\|").replace("`", "'")


def _table(add, label, rows, total):
    add(f"| {label} | using | counted | pass | pass % | native | fallback | no fit | fail "
        "| skipped | xfail | not ours |")
    add("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, c in rows + [("**all**", total)]:
        add(
            f"| {name} | {c['using']} | {c['counted']} | {c['pass']} | {_percent(c)} | "
            f"{c['native']} | {c['fallback']} | {c['no_fit']} | {c['fail']} | {c['skipped']} "
            f"| {c['xfail']} | {c['not_ours']} |"
        )


def _previous_seconds(path):
    try:
        with open(path) as previous:
            seconds = json.load(previous)["module_seconds"]
        return {m: s["substituted"] + s["as_is"] for m, s in seconds.items()}
    except (OSError, ValueError, KeyError):
        # Measured, to order a first run.
        return {"ensemble/tests/test_forest.py": 445, "linear_model/tests/test_ridge.py": 349,
                "linear_model/tests/test_logistic.py": 178, "decomposition/tests/test_pca.py": 164}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help=f"exit with status 1 below {100 * BAR:.0f} %% or on any crash, hang "
                        "or module error")
    parser.add_argument("--jobs", type=int, default=2, help="modules run at a time (2)")
    parser.add_argument("--timeout", type=float, default=300,
                        help="seconds after which a test counts as hung (300)")
    parser.add_argument("--modules", nargs="+", default=MODULES, metavar="PATH",
                        help="test modules, relative to the sklearn package")
    parser.add_argument("--out", default=HERE, help="folder of REPORT.md and report.json")
    parser.add_argument("--work",
                        help="folder of the children's records and output, emptied first and "
                        "kept (by default a new folder under build/peer, removed at the end)")
    parser.add_argument("--no-as-is", action="store_true",
                        help="skip the as-is run (faster; nothing is told apart as not ours)")
    parser.add_argument("--pytest-arg", action="append", default=[], metavar="ARG",
                        help="an argument for every child pytest (repeat for more)")
    args = parser.parse_args(argv)

    site = sklearn_site()
    if args.work:
        work = args.work
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    else:
        # One folder per run: two runs in one checkout must not share records.
        os.makedirs(os.path.join(ROOT, "build", "peer"), exist_ok=True)
        work = tempfile.mkdtemp(prefix="run-", dir=os.path.join(ROOT, "build", "peer"))
    report_json = os.path.join(args.out, "report.json")
    # Longest modules first, so the last one to start is a short one.
    seconds = _previous_seconds(report_json)
    modules = sorted(args.modules, key=lambda m: -seconds.get(m, 0.0))

    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [
            pool.submit(run_module, module, work, site, args.timeout, not args.no_as_is,
                        args.pytest_arg, max(1, args.jobs))
            for module in modules
        ]
        done = {}
        for future in concurrent.futures.as_completed(futures):
            module, substituted, as_is = future.result()
            done[module] = (module, substituted, as_is)
            print(f"[peer] {module}: {len(substituted.ends)} tests, "
                  f"{substituted.seconds:.0f} s substituted, "
                  f"{as_is.seconds if as_is else 0:.0f} s as is", flush=True)
    wall = time.monotonic() - start
    results = [done[m] for m in args.modules]
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)

    import sklearn

    summary = summarise(results)
    total = summary["total"]
    # A crash or hang of scikit-learn's own classes (the as-is run) is not
    # ours; a module that cannot run at all means the harness did not.
    problems = [
        i for i in summary["incidents"] if i["run"] == "substituted" or i["kind"] == "module error"
    ]
    ok = rate(total) >= BAR and not problems
    command = "python tests/peer/run.py" + (" --check" if args.check else "")
    meta = {
        "command": command,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "sklearn": sklearn.__version__,
        "python": platform.python_version(),
        "cpus": os.cpu_count(),
        "jobs": args.jobs,
        "timeout": args.timeout,
        "wall_seconds": round(wall, 1),
        # What the run would take alone: the machine may be busy with more.
        "cpu_seconds": round(sum(m["cpu"] for m in summary["module_seconds"].values()), 1),
        "pass_rate": round(rate(total), 4),
        "bar": BAR,
        "ok": ok,
    }
    os.makedirs(args.out, exist_ok=True)
    write_json({"meta": meta, **summary}, report_json)
    write_markdown(summary, meta, os.path.join(args.out, "REPORT.md"))
    print(
        f"[peer] {total['pass']} of {total['counted']} counted tests pass "
        f"({_percent(total)}; bar {100 * BAR:.0f} %), {len(problems)} crashes, hangs or module "
        f"errors, {wall:.0f} s; report in {os.path.relpath(args.out, os.getcwd())}/REPORT.md",
        flush=True,
    )
    if args.check and not ok:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
