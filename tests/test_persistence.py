"""Saved states of the estimators: pickling and deepcopy give models that
answer bit for bit as the originals, in this process or a fresh one, and a
damaged, foreign or newer state is refused with ValueError, never a crash, a
hang or a model that reads outside its buffers."""

import copy
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest
from sklearn import datasets
from sklearn.preprocessing import StandardScaler

import c_tarnbok_core as c
from catalogue import answers
from conftest import SANITIZER_REPORT_MARKERS, UNDER_SANITIZERS

QUERIES = ("predict", "predict_proba", "predict_score", "transform")
MAGIC = b"TBKSTATE"

# name: (constructor, data set). Where an estimator has paths whose saved
# model differs (kernels, the random-feature map), each has its own entry.
MODELS = {
    "LinearRegression": ("c.LinearRegression(c.QR)", "regression"),
    "RidgeRegression": ("c.RidgeRegression(2.5, True)", "regression"),
    "LassoRegression": ("c.LassoRegression(0.5, 200, 1e-8, c.LassoSolverMode.ADMM, 2.0)", "regression"),
    "ElasticnetRegression": ("c.ElasticnetRegression(0.5, 0.25, 200, 1e-8)", "regression"),
    "LogisticRegression": ("c.LogisticRegression(c.NEWTON, 1.0, 1e-6, 30)", "binary01"),
    "DecisionTreeClassification": (
        "c.DecisionTreeClassification(5, 2, 32, c.Entropy, c.Histogram, 1, 64, 0.0, 0)", "multiclass"),
    "RandomForestClassification": (
        "c.RandomForestClassification(6, 5, 1, 2, 0.0, 64, 32, c.Gini, c.Standard, 0, 1, 7)", "multiclass"),
    "SVMClassification/rbf": ('c.SVMClassification(1.0, 1e-3, 5, "rbf")', "binary_pm1"),
    "SVMClassification/poly": ('c.SVMClassification(1.0, 1e-3, 5, "poly", False, 0.1, 1.0, 2)', "binary_pm1"),
    "SVMClassification/linear": ('c.SVMClassification(1.0, 1e-3, 5, "linear")', "binary_pm1"),
    "SVMClassification/random_features": (
        'c.SVMClassification(1.0, 1e-3, 5, "rbf", True, 0.1, 0.0, 3, True)', "binary_pm1"),
    "PCA": ("c.PCA(3)", "unsupervised"),
    "KMeans": ("c.KMeans(3, 20, 1e-4, c.STANDARD, True)", "unsupervised"),
}

# Fits that draw from the system's entropy source cannot be repeated.
UNREPEATABLE_FITS = {"KMeans"}


def load(kind, rows=None):
    """A bundled data set suited to the kind of estimator (X, y or None)."""
    if kind == "regression":
        X, y = datasets.load_diabetes(return_X_y=True)
    elif kind in ("binary01", "binary_pm1"):
        X, y = datasets.load_breast_cancer(return_X_y=True)
        X = StandardScaler().fit_transform(X)[:, :8]
        y = y.astype(float) if kind == "binary01" else np.where(y > 0, 1.0, -1.0)
    else:
        X, y = datasets.load_iris(return_X_y=True)
        y = None if kind == "unsupervised" else y.astype(float)
    if rows is not None:
        # Every third row keeps all the classes of the ordered data sets.
        X = X[::3][:rows]
        y = None if y is None else y[::3][:rows]
    return X, y


def build(name):
    return eval(MODELS[name][0], {"c": c})


def fit(model, X, y):
    if y is None:
        model.fit(X)
    else:
        model.fit(X, y)
    return model


def fitted(name, rows=None):
    X, y = load(MODELS[name][1], rows)
    return fit(build(name), X, y)


def sealed(body):
    """A state body followed by its checksum, as the writer ends a state."""
    return body + struct.pack("<I", zlib.crc32(body))


def header_size(state):
    """Bytes of the magic, the class name and the version."""
    (name_length,) = struct.unpack_from("<Q", state, len(MAGIC))
    return len(MAGIC) + 8 + name_length + 4


def restored_from(model, state):
    blank = type(model).__new__(type(model))
    blank.__setstate__(state)
    return blank


@pytest.fixture(scope="module")
def models():
    return {name: fitted(name) for name in MODELS}


@pytest.mark.parametrize("name", MODELS)
def test_pickle_round_trip_is_bit_identical(models, name):
    model = models[name]
    X, _ = load(MODELS[name][1])
    expected = answers(model, X)
    state = model.__getstate__()
    assert state[:len(MAGIC)] == MAGIC and name.split("/")[0].encode() in state[:64]
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(model, protocol))
        assert type(restored) is type(model)
        assert answers(restored, X) == expected
        assert restored.__getstate__() == state


@pytest.mark.parametrize("name", MODELS)
def test_unfitted_round_trip_and_later_fits(name):
    X, y = load(MODELS[name][1])
    model = build(name)
    restored = pickle.loads(pickle.dumps(model))
    assert answers(restored, X) == answers(model, X)
    if name in UNREPEATABLE_FITS:
        return
    # Fitting the copy gives the model the original gets: for the seeded
    # forest this needs the engine's state to have travelled too.
    assert answers(fit(restored, X, y), X) == answers(fit(model, X, y), X)


def test_forest_refits_draw_the_same_after_a_round_trip(models):
    forest = models["RandomForestClassification"]
    X, y = load("multiclass")
    twin = pickle.loads(pickle.dumps(forest))
    Xr, yr = X[::-1].copy(), y[::-1].copy()
    assert answers(fit(twin, Xr, yr), X) == answers(fit(copy.deepcopy(forest), Xr, yr), X)


@pytest.mark.parametrize("name", MODELS)
def test_deepcopy_is_an_equal_independent_model(models, name):
    model = models[name]
    X, y = load(MODELS[name][1])
    expected = answers(model, X)
    twin = copy.deepcopy(model)
    assert twin is not model and answers(twin, X) == expected
    # Refitting the copy on other data leaves the original as it was.
    fit(twin, X[:60] * 2.0 + 1.0, None if y is None else y[:60])
    assert answers(model, X) == expected


def test_round_trip_in_a_fresh_process(models, isolated, tmp_path):
    saved = {name: (pickle.dumps(model, pickle.HIGHEST_PROTOCOL), load(MODELS[name][1])[0])
             for name, model in models.items()}
    (tmp_path / "models.pkl").write_bytes(pickle.dumps(saved))
    result = isolated(f"""
        import pickle, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from catalogue import answers
        saved = pickle.loads(open({str(tmp_path / "models.pkl")!r}, "rb").read())
        out = {{name: answers(pickle.loads(data), X) for name, (data, X) in saved.items()}}
        open({str(tmp_path / "answers.pkl")!r}, "wb").write(pickle.dumps(out))
        """, timeout=300)
    assert result.returncode == 0, result.stderr
    got = pickle.loads((tmp_path / "answers.pkl").read_bytes())
    for name, (_, X) in saved.items():
        assert got[name] == answers(models[name], X), name


def newer_version(state):
    body = bytearray(state[:-4])
    struct.pack_into("<I", body, header_size(state) - 4, 2)
    return sealed(bytes(body))


# name: (how the state is damaged, the message expected).
DAMAGE = {
    "truncated": (lambda s: s[: len(s) // 2], "truncated or corrupted"),
    "one_byte_short": (lambda s: s[:-1], "truncated or corrupted"),
    "empty": (lambda s: b"", "not a saved estimator state"),
    "flipped_bit": (lambda s: s[:-9] + bytes([s[-9] ^ 1]) + s[-8:], "checksum mismatch"),
    "foreign_bytes": (lambda s: b"\x80\x04garbage" * 8, "not a saved estimator state"),
    "trailing_bytes": (lambda s: sealed(s[:-4] + b"\0"), r"1 byte\(s\) left after the last field"),
    "fields_cut_short": (lambda s: sealed(s[:-12]), "truncated while reading|exceeds the state"),
    "newer_version": (newer_version, "format version 2 is newer than this build reads"),
    "not_bytes": (lambda s: s.decode("latin-1"), "must be bytes"),
}


@pytest.mark.parametrize("damage", DAMAGE)
@pytest.mark.parametrize("name", ["RidgeRegression", "RandomForestClassification", "SVMClassification/rbf"])
def test_damaged_states_are_refused(models, name, damage):
    change, message = DAMAGE[damage]
    state = models[name].__getstate__()
    with pytest.raises(ValueError, match=message):
        restored_from(models[name], change(state))


def test_unpickling_a_newer_or_foreign_state_names_it(models):
    forest = models["RandomForestClassification"]
    state = forest.__getstate__()
    # The state travels inside the pickle as one bytes object of fixed length.
    data = pickle.dumps(forest, 4)
    with pytest.raises(ValueError, match="format version 2 is newer"):
        pickle.loads(data.replace(state, newer_version(state)))
    with pytest.raises(ValueError, match='holds a "KMeans" model, not a PCA'):
        restored_from(models["PCA"], models["KMeans"].__getstate__())
    # Even a state whose fields happen to read back is not taken for
    # another class's.
    with pytest.raises(ValueError, match='holds a "LassoRegression" model, not a RidgeRegression'):
        restored_from(models["RidgeRegression"], models["LassoRegression"].__getstate__())


@pytest.mark.parametrize("damage, message", [
    # The root's left child pointing back at the root: a descent would loop.
    ("left_child_is_root", "child index is out of range"),
    # Both children of the root the same subtree: no loop, but not the tree
    # that was saved.
    ("right_child_is_left", "do not form a tree"),
    ("feature_out_of_range", "reads a feature out of range"),
    ("class_count_grown", "class distribution does not match"),
])
def test_tree_structure_is_checked(models, damage, message):
    tree = models["DecisionTreeClassification"]
    state = tree.__getstate__()
    body = bytearray(state[:-4])
    config = 7 * 4 + 8 + 4
    fitted_counts = header_size(state) + config + 1
    root = fitted_counts + 3 * 4 + 8
    # The root node: feature_index (i32), threshold (f64), left, right (i32).
    if damage == "left_child_is_root":
        struct.pack_into("<i", body, root + 12, 0)
    elif damage == "right_child_is_left":
        struct.pack_into("<i", body, root + 16, 1)
    elif damage == "feature_out_of_range":
        struct.pack_into("<i", body, root, 4)
    else:
        struct.pack_into("<i", body, fitted_counts + 4, 4)
    with pytest.raises(ValueError, match=message):
        restored_from(tree, sealed(bytes(body)))


# The fuzz cases run in children forked from a server that has imported the
# module and NumPy but never run estimator code, so no task-scheduler thread
# exists that a fork would lose. Each child gets the case's state, exits 10
# when the state is refused with ValueError, else runs the model's queries on
# a small X and exits 11; an alarm ends a child that hangs.
FORK_SERVER = """
import os, pickle, signal, sys, traceback
import numpy as np
import c_tarnbok_core as c

cases, X, timeout, scratch = pickle.loads(open(sys.argv[1], "rb").read())
results = []
for index, (class_name, queries, state) in enumerate(cases):
    error_path = os.path.join(scratch, "case%d.err" % index)
    pid = os.fork()
    if pid == 0:
        code = 12
        try:
            descriptor = os.open(error_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(descriptor, 2)
            signal.alarm(timeout)
            cls = getattr(c, class_name)
            model = cls.__new__(cls)
            try:
                model.__setstate__(state)
                code = 11
            except ValueError:
                code = 10
            if code == 11:
                for query in queries:
                    try:
                        getattr(model, query)(X)
                    except (ValueError, RuntimeError):
                        pass
        except BaseException:
            traceback.print_exc()
            code = 12
        sys.stderr.flush()
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    errors = open(error_path).read() if os.path.exists(error_path) else ""
    results.append((os.waitstatus_to_exitcode(status), errors))
open(sys.argv[2], "wb").write(pickle.dumps(results))
"""

FUZZ_CASES = 12 if UNDER_SANITIZERS else 40

# What each class answers in the fuzz: the queries whose memory is bounded by
# the state itself. (A forest's class count can legitimately exceed every
# tree's, when no bootstrap drew the largest label: its probabilities are
# then as large as that real model's would be.)
FUZZ_QUERIES = {"RandomForestClassification": ("predict",)}


def mutations(state, rng, count):
    """Damaged copies of a state: cut short or with bytes changed, most of
    them resealed with a valid checksum so that the field checks are what
    must refuse them."""
    body = state[:-4]
    extremes = [struct.pack("<I", v) for v in (0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF)] + [
        struct.pack("<Q", v) for v in (2**31, 2**62, 2**64 - 1, len(state) // 8)]
    cases = [state, b""]
    while len(cases) < count:
        kind = rng.integers(8)
        if kind == 0:
            cases.append(state[: rng.integers(len(state))])
        elif kind == 1:
            changed = bytearray(state)
            changed[rng.integers(len(state))] ^= 1 << rng.integers(8)
            cases.append(bytes(changed))
        elif kind in (2, 3):
            cases.append(sealed(body[: rng.integers(len(body))]))
        elif kind in (4, 5):
            changed = bytearray(body)
            for _ in range(rng.integers(1, 4)):
                changed[rng.integers(len(body))] = rng.integers(256)
            cases.append(sealed(bytes(changed)))
        else:
            word = extremes[rng.integers(len(extremes))]
            at = rng.integers(header_size(state), len(body) - len(word) + 1)
            cases.append(sealed(body[:at] + word + body[at + len(word):]))
    return cases


@pytest.fixture(scope="module")
def fuzz_results(tmp_path_factory):
    """Every estimator's fuzz cases, run by one fork server: name -> a list
    of (state, exit code, what the child wrote to stderr)."""
    cases = []
    for name in MODELS:
        model = fitted(name, rows=30)
        class_name = name.split("/")[0]
        queries = FUZZ_QUERIES.get(class_name) or tuple(q for q in QUERIES if hasattr(model, q))
        rng = np.random.default_rng(sum(name.encode()))
        cases += [(name, class_name, queries, state)
                  for state in mutations(model.__getstate__(), rng, FUZZ_CASES)]
    X = np.ascontiguousarray(load("unsupervised", rows=5)[0])
    scratch = tmp_path_factory.mktemp("fuzz")
    timeout = 60 if UNDER_SANITIZERS else 20
    server_cases = [(class_name, queries, state) for _, class_name, queries, state in cases]
    (scratch / "cases.pkl").write_bytes(pickle.dumps((server_cases, X, timeout, str(scratch))))
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(FORK_SERVER), str(scratch / "cases.pkl"),
         str(scratch / "results.pkl")],
        capture_output=True, text=True, timeout=10 * timeout + len(cases) * timeout // 4,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert completed.returncode == 0, completed.stderr
    results = {name: [] for name in MODELS}
    for (name, _, _, state), (code, errors) in zip(
            cases, pickle.loads((scratch / "results.pkl").read_bytes())):
        results[name].append((state, code, errors))
    return results


@pytest.mark.parametrize("name", MODELS)
def test_fuzzed_states_are_refused_or_safe(fuzz_results, name):
    results = fuzz_results[name]
    failures = [(index, state, code, errors) for index, (state, code, errors) in enumerate(results)
                if code not in (10, 11) or any(m in errors for m in SANITIZER_REPORT_MARKERS)]
    assert not failures, "\n".join(
        f"case {index}: exit {code}, state {state[:80]!r}...\n{errors}"
        for index, state, code, errors in failures)
    # The intact state loads; the empty one is refused.
    assert [code for _, code, _ in results[:2]] == [11, 10]
