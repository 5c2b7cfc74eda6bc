import asyncio
import os
import pickle
import struct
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


# What every isolated case starts with. A shell that starts the tests in the
# background ignores SIGINT, and an interpreter started with SIGINT ignored
# leaves it so: the cases that send themselves Ctrl-C need Python's handler.
PRELUDE = (
    "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
    "import numpy as np\nimport c_tarnbok_core as c\n"
)


def run_isolated(code, timeout=60, env=None):
    """Runs code in a fresh interpreter (c_tarnbok_core imported as c, numpy
    as np): a crash or hang then fails one test instead of the whole run.
    env holds variables added to the current environment. A sanitizer report
    in the child's output fails the calling test whatever its exit status."""
    result = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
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


# Starting an interpreter and importing NumPy and the module costs far more
# than most isolated cases (seconds each under the sanitizers). Tables of
# many short cases run them in children forked from one server that has
# imported both and run no estimator code, so no task-scheduler thread exists
# that a fork would lose. A child's output goes to files, an alarm ends a
# child that hangs (exit status -SIGALRM), and the result reads like
# run_isolated's.
FORK_SERVER = """
import os, pickle, shutil, signal, struct, sys, tempfile, traceback
import numpy as np
import c_tarnbok_core as c

requests, replies = sys.stdin.buffer, sys.stdout.buffer
scratch = tempfile.mkdtemp(prefix="tarnbok-fork-")

def receive():
    header = requests.read(8)
    if len(header) < 8:
        return None
    return pickle.loads(requests.read(struct.unpack("<Q", header)[0]))

def run(code, timeout, out_path, err_path):
    os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
    for fd, path in ((1, out_path), (2, err_path)):
        os.dup2(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), fd)
    signal.alarm(timeout)
    status = 0
    try:
        exec(compile(code, "<isolated>", "exec"), {"__name__": "__main__"})
    except SystemExit as stop:
        if stop.code is None or isinstance(stop.code, int):
            status = stop.code or 0
        else:
            print(stop.code, file=sys.stderr)
            status = 1
    except BaseException:
        traceback.print_exc()
        status = 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)

while True:
    request = receive()
    if request is None:
        break
    code, timeout = request
    out_path, err_path = os.path.join(scratch, "out"), os.path.join(scratch, "err")
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        run(code, timeout, out_path, err_path)
    _, status = os.waitpid(pid, 0)
    with open(out_path, errors="replace") as out, open(err_path, errors="replace") as err:
        reply = pickle.dumps((os.waitstatus_to_exitcode(status), out.read(), err.read()))
    replies.write(struct.pack("<Q", len(reply)) + reply)
    replies.flush()
shutil.rmtree(scratch)
"""


class ForkServer:
    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(FORK_SERVER)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )

    def run(self, code, timeout=60):
        timeout *= 4 if UNDER_SANITIZERS else 1
        request = pickle.dumps((PRELUDE + textwrap.dedent(code), timeout))
        self.process.stdin.write(struct.pack("<Q", len(request)) + request)
        self.process.stdin.flush()
        header = self.process.stdout.read(8)
        assert len(header) == 8, "the fork server stopped"
        returncode, stdout, stderr = pickle.loads(
            self.process.stdout.read(struct.unpack("<Q", header)[0]))
        if any(marker in stderr for marker in SANITIZER_REPORT_MARKERS):
            pytest.fail("sanitizer report in a child interpreter:\n" + stderr, pytrace=False)
        return subprocess.CompletedProcess(self.process.args, returncode, stdout, stderr)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.process.stdout.close()


@pytest.fixture(scope="session")
def fork_server():
    server = ForkServer()
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def forked(fork_server):
    """Like isolated, for code that needs no environment of its own."""
    return fork_server.run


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
