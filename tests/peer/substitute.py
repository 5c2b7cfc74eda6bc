"""pytest plugin: binds the package's estimators in scikit-learn's place.

Loaded with ``-p substitute`` (this folder on ``sys.path``) before
scikit-learn's test modules are collected, it rebinds each of our classes in
scikit-learn's public namespaces, so ``from sklearn.linear_model import
Ridge`` in a test module gives ``tarnbok.linear_model.Ridge``. scikit-learn's
own internals keep their classes. With ``TARNBOK_PEER_SUBSTITUTE=0`` nothing
is rebound (the as-is run) and the record is kept all the same.

Per test it records whether one of the classes was constructed, how many
fits ran natively and which fell back (from the ``"tarnbok"`` logger), and
the outcome, one JSON line per event in the file ``TARNBOK_PEER_RECORD``.
"""

import faulthandler
import functools
import importlib
import json
import logging
import os
import re
import sys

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


class _State:
    constructed = set()
    native = 0
    fallbacks = []


class _FitHandler(logging.Handler):
    def emit(self, record):
        match = _FIT_RECORD.match(record.getMessage())
        if match is None:
            return
        if match.group(2) == "native":
            _State.native += 1
        else:
            _State.fallbacks.append(f"{match.group(1)}: {match.group(3)}")


def _counting_init(cls):
    init = cls.__dict__["__init__"]

    @functools.wraps(init)
    def __init__(self, *args, **kwargs):
        _State.constructed.add(type(self).__name__)
        init(self, *args, **kwargs)

    cls.__init__ = __init__


def _write(event):
    path = os.environ.get("TARNBOK_PEER_RECORD")
    if path:
        with open(path, "a") as out:
            out.write(json.dumps(event) + "\n")


def pytest_configure(config):
    substitute = os.environ.get("TARNBOK_PEER_SUBSTITUTE", "1") != "0"
    for namespace, (ours, names) in SUBSTITUTIONS.items():
        their_module = importlib.import_module(namespace)
        our_module = importlib.import_module(ours)
        for name in names:
            cls = getattr(our_module, name)
            if "__init__" in cls.__dict__ and not hasattr(cls.__init__, "__wrapped__"):
                _counting_init(cls)
            if substitute:
                setattr(their_module, name, cls)
    logger = logging.getLogger("tarnbok")
    logger.addHandler(_FitHandler())
    logger.setLevel(logging.INFO)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    _State.constructed = set()
    _State.native = 0
    _State.fallbacks = []
    _write({"event": "start", "test": item.nodeid})
    timeout = float(os.environ.get("TARNBOK_PEER_TIMEOUT", "0"))
    if timeout > 0:
        # A hang ends the process with the stacks on stderr; the runner
        # records the test that started and never finished, and resumes.
        faulthandler.dump_traceback_later(timeout, exit=True)
    outcome = {"failed": None, "skipped": False, "message": ""}
    item._tarnbok_outcome = outcome
    yield
    faulthandler.cancel_dump_traceback_later()
    _write(
        {
            "event": "end",
            "test": item.nodeid,
            "constructed": sorted(_State.constructed),
            "native": _State.native,
            "fallbacks": _State.fallbacks,
            **outcome,
        }
    )


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    outcome = getattr(item, "_tarnbok_outcome", None)
    if outcome is None:
        return
    if report.skipped and call.when in ("setup", "call") and not hasattr(report, "wasxfail"):
        outcome["skipped"] = True
    elif report.failed:
        outcome["failed"] = True
        crash = getattr(report.longrepr, "reprcrash", None)
        outcome["message"] = (crash.message if crash else str(report.longrepr))[:500]
    elif outcome["failed"] is None and call.when == "call":
        outcome["failed"] = False
