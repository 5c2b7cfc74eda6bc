"""pytest plugin: binds the package's estimators in scikit-learn's place.

Loaded with ``-p substitute`` (this folder on ``sys.path``) before
scikit-learn's test modules are collected, it rebinds each of our classes in
scikit-learn's public namespaces, so ``from sklearn.linear_model import
Ridge`` in a test module gives ``tarnbok.linear_model.Ridge``. scikit-learn's
own internals keep their classes. With ``TARNBOK_PEER_SUBSTITUTE=0`` nothing
is rebound (the as-is run) and the record is kept all the same.

Per test it records which of our classes the test used, the fits of each
(native, or the fallback's reason, from the ``"tarnbok"`` logger) and the
outcome, one JSON line per event in the file ``TARNBOK_PEER_RECORD``. A test
uses a class when it constructs one (a clone included), fits one, or takes
an instance as a parameter (scikit-learn parametrizes many tests with
instances built at collection).

Other variables, for the runner (``run.py``):

- ``TARNBOK_PEER_TIMEOUT``: seconds after which a test that has not ended
  ends the process, its stacks written to ``<record>.stacks``;
- ``TARNBOK_PEER_EXCLUDE``: a file of node ids (one a line) to deselect,
  the tests already done before a crash;
- ``TARNBOK_PEER_ONLY``: a file of node ids to keep, all others deselected.
"""

import faulthandler
import functools
import importlib
import json
import logging
import os
import re
import sys
import time

import pytest

# scikit-learn namespace → (our module, class names)
SUBSTITUTIONS = {
    "sklearn.linear_model": (
        "tarnbok.linear_model",
        ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression"],
    ),
    "sklearn.tree": ("tarnbok.tree", ["DecisionTreeClassifier"]),
    "sklearn.ensemble": ("tarnbok.ensemble", ["RandomForestClassifier"]),
    "sklearn.svm": ("tarnbok.svm", ["SVC"]),
    "sklearn.cluster": ("tarnbok.cluster", ["KMeans"]),
    "sklearn.decomposition": ("tarnbok.decomposition", ["PCA"]),
}

_FIT_RECORD = re.compile(r"^(\w+)\.fit: (native|scikit-learn fallback \((.*)\))$", re.S)

# The first of our classes in an instance's MRO names what the instance is:
# a test's own subclass of Ridge counts as Ridge, and our Lasso as Lasso even
# where it derives from our ElasticNet.
_OURS = []


class _State:
    test = None
    used = set()
    native = {}
    fallbacks = []


def _use(name):
    """Notes that the running test uses our class ``name``; the first use
    is written at once, so a test that crashes still names its classes."""
    if name is None or name in _State.used:
        return
    _State.used.add(name)
    if _State.test is not None:
        _write({"event": "use", "test": _State.test, "class": name})


# The dispatcher's log names the instance's own class: a test's subclass of
# ours is told by the name of ours.
_ALIASES = {}


def _our_class(obj):
    for klass in type(obj).__mro__:
        if klass in _OURS:
            if type(obj) is not klass:
                _ALIASES[type(obj).__name__] = klass.__name__
            return klass.__name__
    return None


class _FitHandler(logging.Handler):
    def emit(self, record):
        match = _FIT_RECORD.match(record.getMessage())
        if match is None:
            return
        name = _ALIASES.get(match.group(1), match.group(1))
        _use(name)
        if match.group(2) == "native":
            _State.native[name] = _State.native.get(name, 0) + 1
        else:
            _State.fallbacks.append([name, match.group(3)])


def _count_constructions(cls):
    init = cls.__init__
    if getattr(init, "_tarnbok_peer_counting", False) and "__init__" in cls.__dict__:
        return

    # scikit-learn reads the parameters from the signature of __init__,
    # which inspect takes from __wrapped__.
    @functools.wraps(init)
    def __init__(self, *args, **kwargs):
        _use(_our_class(self))
        init(self, *args, **kwargs)

    __init__._tarnbok_peer_counting = True
    cls.__init__ = __init__


def _write(event):
    path = os.environ.get("TARNBOK_PEER_RECORD")
    if path:
        with open(path, "a") as out:
            out.write(json.dumps(event) + "\n")


def _read_ids(variable):
    path = os.environ.get(variable)
    if not path:
        return None
    with open(path) as ids:
        return {line.rstrip("\n") for line in ids if line.strip()}


_stacks = None


def pytest_configure(config):
    global _stacks
    substitute = os.environ.get("TARNBOK_PEER_SUBSTITUTE", "1") != "0"
    for namespace, (ours, names) in SUBSTITUTIONS.items():
        their_module = importlib.import_module(namespace)
        our_module = importlib.import_module(ours)
        for name in names:
            cls = getattr(our_module, name)
            if cls not in _OURS:
                _OURS.append(cls)
            if substitute:
                setattr(their_module, name, cls)
    for cls in _OURS:
        _count_constructions(cls)
    if substitute:
        _bind_private_names()
    logger = logging.getLogger("tarnbok")
    logger.addHandler(_FitHandler())
    logger.setLevel(logging.INFO)
    record = os.environ.get("TARNBOK_PEER_RECORD")
    if record and float(os.environ.get("TARNBOK_PEER_TIMEOUT", "0")) > 0:
        # pytest captures stderr at the descriptor level while a test runs:
        # the stacks of a hang would go to a capture file that the exit
        # throws away.
        _stacks = open(record + ".stacks", "a")


# (module, name, scikit-learn's class) rebound while the test modules are
# imported, and put back before the tests run.
_PRIVATE = []


def _bind_private_names():
    """Binds our classes in scikit-learn's private modules too, while the
    test modules are collected: some import from them (test_logistic takes
    ``LogisticRegression`` from ``sklearn.linear_model._logistic``).
    scikit-learn's own functions look these names up when they run, so the
    names go back to scikit-learn's classes before the first test."""
    for cls in _OURS:
        for base in cls.__mro__:
            if base.__name__ != cls.__name__ or not base.__module__.startswith("sklearn."):
                continue
            module = sys.modules.get(base.__module__)
            if module is not None and getattr(module, cls.__name__, None) is base:
                _PRIVATE.append((module, cls.__name__, base))
                setattr(module, cls.__name__, cls)
            break


def pytest_collection_finish(session):
    while _PRIVATE:
        module, name, theirs = _PRIVATE.pop()
        setattr(module, name, theirs)


def pytest_unconfigure(config):
    global _stacks
    if _stacks is not None:
        _stacks.close()
        _stacks = None


def pytest_collection_modifyitems(config, items):
    exclude = _read_ids("TARNBOK_PEER_EXCLUDE") or set()
    only = _read_ids("TARNBOK_PEER_ONLY")
    keep, drop = [], []
    for item in items:
        if item.nodeid in exclude or (only is not None and item.nodeid not in only):
            drop.append(item)
        else:
            keep.append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


def _instances_in(value, depth=0):
    if _our_class(value) is not None:
        yield _our_class(value)
    elif depth < 2 and isinstance(value, (list, tuple)):
        for element in value:
            yield from _instances_in(element, depth + 1)
    elif depth < 2 and isinstance(value, dict):
        for element in value.values():
            yield from _instances_in(element, depth + 1)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    _State.test = item.nodeid
    _State.used = set()
    _State.native = {}
    _State.fallbacks = []
    _write({"event": "start", "test": item.nodeid})
    started = time.perf_counter()
    callspec = getattr(item, "callspec", None)
    if callspec is not None:
        for value in callspec.params.values():
            for name in _instances_in(value):
                _use(name)
    timeout = float(os.environ.get("TARNBOK_PEER_TIMEOUT", "0"))
    if timeout > 0 and _stacks is not None:
        # A hang ends the process; the runner records the test that started
        # and never ended, and resumes the module without it.
        faulthandler.dump_traceback_later(timeout, exit=True, file=_stacks)
    outcome = {"outcome": None, "when": None, "message": "", "xfail_reason": None}
    item._tarnbok_outcome = outcome
    yield
    if timeout > 0 and _stacks is not None:
        faulthandler.cancel_dump_traceback_later()
    _State.test = None
    _write(
        {
            "event": "end",
            "test": item.nodeid,
            "used": sorted(_State.used),
            "native": _State.native,
            "fallbacks": _State.fallbacks,
            "seconds": round(time.perf_counter() - started, 3),
            **outcome,
        }
    )


def _message(report):
    crash = getattr(report.longrepr, "reprcrash", None)
    if crash is not None:
        return crash.message[:800]
    if isinstance(report.longrepr, tuple):  # a skip: (path, line, reason)
        return str(report.longrepr[-1])[:800]
    return str(report.longrepr)[:800]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    outcome = getattr(item, "_tarnbok_outcome", None)
    if outcome is None or outcome["outcome"] in ("failed", "error"):
        # The first failure is the cause; a teardown error after it is not.
        return
    if report.failed:
        outcome["outcome"] = "failed" if call.when == "call" else "error"
        outcome["when"] = call.when
        outcome["message"] = _message(report)
    elif hasattr(report, "wasxfail"):
        outcome["outcome"] = "xfailed" if report.skipped else "xpassed"
        outcome["when"] = call.when
        outcome["xfail_reason"] = str(report.wasxfail)[:800]
        if report.skipped and report.longrepr is not None:
            outcome["message"] = _message(report)
    elif report.skipped:
        outcome["outcome"] = "skipped"
        outcome["when"] = call.when
        outcome["message"] = _message(report)
    elif call.when == "call":
        outcome["outcome"] = "passed"
        outcome["when"] = call.when
