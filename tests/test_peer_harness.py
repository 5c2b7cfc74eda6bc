"""The harness that runs scikit-learn's tests with our classes (tests/peer):
how it tells outcomes apart, and that a crash or a hang costs one test, not
the module."""

import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import UNDER_SANITIZERS

PEER = os.path.join(os.path.dirname(__file__), "peer")


def _load_runner():
    spec = importlib.util.spec_from_file_location("peer_run", os.path.join(PEER, "run.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


run = _load_runner()


@pytest.mark.parametrize(
    "ours, theirs, verdict",
    [
        ("passed", "passed", "pass"),
        ("xpassed", "xfailed", "pass"),
        ("failed", "passed", "fail"),
        ("error", None, "fail"),
        ("failed", "failed", "not ours"),
        ("error", "failed", "not ours"),
        ("crashed", "crashed", "fail"),
        ("hung", "passed", "fail"),
        ("skipped", "skipped", "skipped"),
        ("skipped", "passed", "fail"),
        ("xfailed", "xfailed", "xfail"),
        ("xfailed", "failed", "xfail"),
        ("xfailed", "xpassed", "fail"),
        (None, "passed", "fail"),
    ],
)
def test_verdict_against_the_as_is_run(ours, theirs, verdict):
    as_is = None if theirs is None else {"outcome": theirs}
    assert run.classify({"outcome": ours}, as_is) == verdict


@pytest.mark.parametrize(
    "first, second",
    [
        (
            "AssertionError: \nArrays are not almost equal to 6 decimals\n\nMismatched "
            "elements: 3 / 5 (60%)",
            "AssertionError: \nArrays are not almost equal to 6 decimals\n\nMismatched "
            "elements: 1 / 20 (5%)",
        ),
        (
            "ValueError: Expected 2D array, got 1D array instead:\narray=[1. 2.].",
            "ValueError: Expected 2D array, got 1D array instead:\narray=[-3.5e-07 4.].",
        ),
        ("TypeError: <object at 0x7f00aa> is not callable", "TypeError: <object at 0x10> is "
         "not callable"),
    ],
)
def test_one_cause_for_messages_that_differ_in_numbers(first, second):
    assert run.cause(first) == run.cause(second)
    assert run.cause("TypeError: fit() got an unexpected keyword argument 'sample_weight'") != (
        run.cause("TypeError: fit() got an unexpected keyword argument 'check_input'")
    )


# Each test behaves one way with our classes and another with scikit-learn's:
# the crash and the hang happen only with ours.
FAKE_MODULE = """
import ctypes
import time

import pytest
from sklearn.linear_model import LinearRegression, Ridge

OURS = type(Ridge()).__module__.startswith("tarnbok")


def test_passes():
    Ridge(alpha=2.0).fit([[0.0], [1.0], [2.0]], [0.0, 1.0, 2.0])


def test_crashes():
    Ridge()
    if OURS:
        ctypes.string_at(0)


def test_after_the_crash():
    LinearRegression()


def test_hangs():
    LinearRegression()
    if OURS:
        time.sleep(600)


def test_fails_with_ours_only():
    assert not OURS, Ridge()


def test_fails_as_is_too():
    Ridge()
    assert False, "not ours"


def test_skipped():
    Ridge()
    pytest.skip("nothing to check")


@pytest.mark.parametrize("estimator", [LinearRegression()])
def test_takes_an_instance(estimator):
    pass


def test_uses_none_of_ours():
    pass
"""


@pytest.mark.skipif(UNDER_SANITIZERS, reason="no native code of ours under test")
def test_crash_and_hang_cost_one_test_each(tmp_path):
    module = tmp_path / "test_fake.py"
    module.write_text(textwrap.dedent(FAKE_MODULE))
    out = tmp_path / "out"
    result = subprocess.run(
        [sys.executable, os.path.join(PEER, "run.py"), "--check", "--timeout", "30",
         "--modules", str(module), "--out", str(out), "--work", str(tmp_path / "work")],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 1, result.stdout + result.stderr
    report = json.loads((out / "report.json").read_text())
    verdicts = {entry["test"].split("::")[-1]: entry["verdict"] for entry in report["tests"]}
    assert verdicts == {
        "test_passes": "pass",
        "test_crashes": "fail",
        "test_after_the_crash": "pass",
        "test_hangs": "fail",
        "test_fails_with_ours_only": "fail",
        "test_fails_as_is_too": "not ours",
        "test_skipped": "skipped",
        "test_takes_an_instance[estimator0]": "pass",
    }
    incidents = {
        (incident["run"], incident["kind"], incident["test"].split("::")[-1])
        for incident in report["incidents"]
    }
    assert incidents == {("substituted", "crashed", "test_crashes"),
                         ("substituted", "hung", "test_hangs")}
    ridge, linear = report["classes"]["Ridge"], report["classes"]["LinearRegression"]
    assert (ridge["using"], ridge["counted"], ridge["pass"]) == (5, 3, 1)
    assert (linear["using"], linear["counted"], linear["pass"]) == (3, 3, 2)
    assert not report["meta"]["ok"]
    assert "test_hangs" in (out / "REPORT.md").read_text()
