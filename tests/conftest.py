import asyncio
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn import datasets
from sklearn.preprocessing import StandardScaler

sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="session")
def diabetes():
    X, y = datasets.load_diabetes(return_X_y=True)
    return X, y


@pytest.fixture(scope="session")
def breast_cancer_scaled():
    X, y = datasets.load_breast_cancer(return_X_y=True)
    return StandardScaler().fit_transform(X), y.astype(float)


@pytest.fixture(scope="session")
def iris():
    X, y = datasets.load_iris(return_X_y=True)
    return X, y.astype(float)


@pytest.fixture(scope="session")
def digits():
    X, y = datasets.load_digits(return_X_y=True)
    return X, y.astype(float)


# Text that only a sanitizer report contains; the sanitizer pass runs the
# whole suite with AddressSanitizer and UndefinedBehaviorSanitizer preloaded,
# and child interpreters inherit that environment.
SANITIZER_REPORT_MARKERS = (
    "ERROR: AddressSanitizer",
    "AddressSanitizer: CHECK failed",
    "ERROR: LeakSanitizer",
    "runtime error: ",
)

UNDER_SANITIZERS = os.environ.get("TARNBOK_SANITIZED") == "1"


def run_isolated(code, timeout=60, env=None):
    """Runs code in a fresh interpreter (c_tarnbok_core imported as c, numpy
    as np): a crash or hang then fails one test instead of the whole run.
    env holds variables added to the current environment. A sanitizer report
    in the child's output fails the calling test whatever its exit status."""
    prelude = "import numpy as np\nimport c_tarnbok_core as c\n"
    result = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout * (4 if UNDER_SANITIZERS else 1),
        env=None if env is None else {**os.environ, **env},
    )
    if any(marker in result.stderr for marker in SANITIZER_REPORT_MARKERS):
        pytest.fail("sanitizer report in a child interpreter:\n" + result.stderr, pytrace=False)
    return result


@pytest.fixture
def isolated():
    return run_isolated


def error_raised(code, timeout=60):
    """Runs one statement isolated and returns "ExceptionType message", or
    "no error" when it raises nothing."""
    result = run_isolated(
        "try:\n"
        f"    {code}\n"
        "except Exception as exc:\n"
        "    print(type(exc).__name__, exc)\n"
        "else:\n"
        "    print('no error')\n",
        timeout,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.fixture
def raised():
    return error_raised


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "skip_under_sanitizers: left out of the sanitizer pass: a long comparison test, or "
        "one that needs an allocation to fail with MemoryError (ASan's operator new stops "
        "the process instead of throwing). Keep the bad-input table and every estimator's "
        "main paths unmarked.",
    )


def pytest_collection_modifyitems(config, items):
    if not UNDER_SANITIZERS:
        return
    skip = pytest.mark.skip(reason="left out of the sanitizer pass")
    for item in items:
        if "skip_under_sanitizers" in item.keywords:
            item.add_marker(skip)


# The tarnbok.dask tests share one cluster.
@pytest.fixture(scope="session")
def cluster_client():
    """A client of a two-process LocalCluster (one thread each, loopback
    only), closed at the end of the session.

    Under the sanitizer pass the worker processes would each start an
    instrumented interpreter, so the same tests run on Dask's threaded
    scheduler instead, where the native calls overlap in one process.
    """
    import dask

    if UNDER_SANITIZERS:
        with dask.config.set(scheduler="threads"):
            yield None
        return
    from distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
    )
    client = Client(cluster)
    try:
        yield client
    finally:
        client.close()
        try:
            cluster.close(timeout=60)
        except (asyncio.TimeoutError, TimeoutError):
            # A worker slow to exit on a loaded machine is killed by its
            # nanny anyway; it says nothing about the tests.
            pass


@pytest.fixture
def client(cluster_client):
    """Every test computes on the cluster; a test that switches to another
    scheduler does so inside this fixture's client."""
    if cluster_client is None:
        yield None
        return
    with cluster_client.as_current():
        yield cluster_client
