"""Estimators called from several Python threads: native work runs without
the interpreter lock, calls on one estimator are serialised by its own lock
(queries may overlap), calls on different estimators run at the same time.
Each case runs in a child interpreter, so a race that crashes fails one test."""

import os

import pytest

from catalogue import ESTIMATORS

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import sys, threading, time
sys.path.insert(0, {TESTS_DIR!r})
from catalogue import ESTIMATORS, fit, make_data, predictions
"""


def run_child(isolated, body, timeout=120):
    result = isolated(PRELUDE + body, timeout=timeout)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_python_threads_keep_running_during_native_work(isolated):
    # With the interpreter lock held through a call the ticker would stall
    # for the whole call.
    out = run_child(isolated, """
X, y = make_data("multiclass", n=8000, m=10)
svm = c.SVMClassification(1.0, 1e-3, 5, "rbf")
svm.fit(X[:600], np.where(y[:600] > 1, 1.0, -1.0))
# Enough rows that every call works for a tenth of a second or more on an
# idle machine with many cores.
X_long, y_long = np.repeat(X, 20, axis=0), np.repeat(y, 20)
X_longer = np.repeat(X, 80, axis=0)
ticks = []
stop = threading.Event()
def ticker():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.002)
thread = threading.Thread(target=ticker)
thread.start()
for label, call in [
    ("fit", lambda: c.RandomForestClassification(
        8, 12, 1, 2, 0.0, 10**6, 64, c.Gini, c.Standard, 0, 1, 0).fit(X_long, y_long)),
    ("unsupervised fit", lambda: c.KMeans(20, 20, -1.0).fit(X_longer)),
    ("predict", lambda: svm.predict(X_longer)),
]:
    started = time.monotonic()
    call()
    finished = time.monotonic()
    during = sum(started < tick < finished for tick in ticks)
    print(label, round(finished - started, 3), during)
stop.set()
thread.join()
""")
    for line in out.splitlines():
        label, seconds, during = line.rsplit(" ", 2)
        # Held through the call, the lock would let the ticker in once at
        # most; on a loaded machine it still ticks tens of times.
        assert float(seconds) > 0.05 and int(during) >= 10, line


def test_fits_gather_x_without_the_interpreter_lock(isolated):
    # A fit copies X into its own feature-major layout; held through that
    # copy, the lock would stall a ticking thread for a good part of every
    # fit. The longest stall during each fit is set against the longest
    # during a sleep of the same length, taken right after it, so the
    # machine's other load weighs on both.
    out = run_child(isolated, """
X = np.random.default_rng(0).normal(size=(200_000, 50))
y = X @ np.linspace(-1.0, 1.0, 50)
ticks = []
stop = threading.Event()
def ticker():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.005)
def longest_stall(call):
    started = time.monotonic()
    call()
    finished = time.monotonic()
    seen = [started] + [tick for tick in ticks if started < tick < finished] + [finished]
    return finished - started, max(later - earlier for earlier, later in zip(seen, seen[1:]))
thread = threading.Thread(target=ticker)
thread.start()
for label, call in [
    ("fit", lambda: c.RidgeRegression(1.0).fit(X, y)),
    ("fit_predict", lambda: c.KMeans(4, 1, -1.0).fit_predict(X)),
]:
    stalls = []
    for _ in range(3):
        seconds, during_fit = longest_stall(call)
        _, during_sleep = longest_stall(lambda: time.sleep(seconds))
        stalls.append((round(seconds, 3), round(during_fit, 3), round(during_sleep, 3)))
    print(label, stalls)
stop.set()
thread.join()
""", timeout=300)
    for line in out.splitlines():
        stalls = eval(line.split(" ", 1)[1])
        # One unlucky wake-up may stall any window, so one fit of the three
        # must pass. The fit's own threads compete with the ticker for the
        # cores and may stall it a few times longer than a sleep does, but
        # for a small part of the fit; the copy under the lock stalled it for
        # a quarter of the fit or more.
        assert any(during_fit <= max(seconds / 5, 3 * during_sleep)
                   for seconds, during_fit, during_sleep in stalls), line


@pytest.mark.parametrize("name", list(ESTIMATORS))
def test_threads_share_one_estimator(isolated, name):
    out = run_child(isolated, f"""
entry = ESTIMATORS[{name!r}]
task = entry.task
new = lambda: eval(entry.make, {{"c": c}})
X, y = make_data(task, n=1000, m=6)
query = X[:500]

def fitted(seed):
    Xs, ys = make_data(task, n=400, m=6, seed=seed)
    model = new()
    fit(model, task, Xs, ys)
    return model, (Xs, ys)

def same(a, b):
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)

# Two threads querying one model get what one thread gets alone.
model = new()
fit(model, task, X, y)
expected = predictions(model, query)
barrier = threading.Barrier(2)
failures = []
def query_repeatedly():
    barrier.wait()
    for _ in range(10):
        for method, values in predictions(model, query).items():
            if not same(values, expected[method]):
                failures.append(method)
threads = [threading.Thread(target=query_repeatedly) for _ in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("overlapping queries", sorted(set(failures)))

# Fit racing queries on one model: every answer comes from the old or the
# new model, never from a mix. Models whose fits draw fresh randomness are
# only checked for sane answers.
(first, data_a), (second, data_b) = fitted(1), fitted(2)
reference_a, reference_b = predictions(first, query), predictions(second, query)
deterministic = all(same(values, predictions(fitted(1)[0], query)[method])
                    for method, values in reference_a.items())
model = new()
fit(model, task, *data_a)
done = threading.Event()
mixed = []
def refit():
    for round in range(30):
        fit(model, task, *(data_b if round % 2 == 0 else data_a))
    done.set()
def query_until_done():
    while not done.is_set():
        for method, values in predictions(model, query).items():
            if values.shape[0] != query.shape[0]:
                mixed.append(method + " shape")
            elif deterministic and not (same(values, reference_a[method]) or
                                        same(values, reference_b[method])):
                mixed.append(method)
threads = [threading.Thread(target=refit), threading.Thread(target=query_until_done)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("fit racing queries", sorted(set(mixed)))
""")
    assert "overlapping queries []" in out, out
    assert "fit racing queries []" in out, out


def test_fits_of_different_estimators_overlap(isolated):
    # Each thread fits its own model; with a lock shared between objects, or
    # the interpreter lock held, the two calls would run one after the other.
    out = run_child(isolated, """
import tarnbok
X, y = make_data("multiclass", n=6000, m=10)
spans = {}
barrier = threading.Barrier(2)
def work(key):
    model = c.RandomForestClassification(8, 12, 1, 2, 0.0, 10**6, 64, c.Gini, c.Standard, 0, 1, 0)
    barrier.wait()
    started = time.monotonic()
    model.fit(X, y)
    spans[key] = (started, time.monotonic())
with tarnbok.thread_limit(1):
    threads = [threading.Thread(target=work, args=(key,)) for key in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
(a0, a1), (b0, b1) = spans[0], spans[1]
print(max(0.0, min(a1, b1) - max(a0, b0)) / min(a1 - a0, b1 - b0))
""")
    assert float(out) > 0.5, out


def test_signal_handler_calling_the_busy_estimator_gets_an_error(isolated):
    # A Python signal handler runs inside the interruption poll, on the
    # thread that holds the estimator: calling that estimator again must not
    # wait for itself.
    out = run_child(isolated, """
import os, signal
X, y = make_data("binary01", n=30_000, m=20)
model = c.LogisticRegression(c.LBFGS, 1e-6, 0.0, 10**9)
outcome = []
def handler(signum, frame):
    try:
        model.get_weights()
    except RuntimeError as error:
        outcome.append(str(error))
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)
threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    model.fit(X, y)
except KeyboardInterrupt:
    pass
print(outcome)
""", timeout=60)
    assert "already running a call on this thread" in out, out
