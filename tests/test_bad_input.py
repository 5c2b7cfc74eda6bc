"""Bad input for every estimator of the catalogue: each case runs in a child
process (forked from an interpreter that has imported the module) with a
timeout and must end in a Python exception or a sane result (outputs of the
right shape), never in a signal, a hang or a sanitizer report."""

import os
import textwrap

import pytest

from catalogue import ESTIMATORS

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ALLOWED = ("ValueError", "RuntimeError", "TypeError", "MemoryError")

# The child defines X, y (40 x 3, targets suited to the task), new() for a
# fresh estimator, and helpers that run the methods on the data and check
# the shapes of what comes back. A failed check is an AssertionError, which
# ends the child with a non-zero status. Otherwise it prints one OUTCOME
# line: "ok", "skip", or the name and message of the allowed exception that
# ended the case.
CHILD = """
import sys
sys.path.insert(0, {tests_dir!r})
from catalogue import ESTIMATORS, check_shapes, fit, fit_outputs, flat_column_major, make_data, predictions, takes_flat_list

entry = ESTIMATORS[{name!r}]
task = entry.task
X, y = make_data(task)


class Skip(Exception):
    pass


def unaligned(a):
    # The same values in a buffer one byte off the alignment of double.
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    order = "F" if a.flags.f_contiguous and not a.flags.c_contiguous else "C"
    view = np.ndarray(a.shape, dtype=np.float64, buffer=raw, offset=1, order=order)
    view[...] = a
    assert not view.flags.aligned
    return view


def new():
    return eval(entry.make, {{"c": c}})


def outputs(model, Xq):
    check_shapes(predictions(model, Xq), Xq.shape[0])


def fitted(Xf=X, yf=y):
    model = new()
    fit(model, task, Xf, yf)
    return model


def use(Xf, yf=y):
    # Fit, query on the same matrix, and refit through the fit-and-return
    # methods of unsupervised models.
    model = fitted(Xf, yf)
    outputs(model, Xf)
    check_shapes(fit_outputs(model, Xf), Xf.shape[0])
    return model


def each_method(model, Xq, names):
    # Each method on its own, so that one rejection cannot hide another
    # method's fault: name -> the allowed exception raised, or None.
    errors = {{}}
    for name in names:
        method = getattr(model, name, None)
        if method is None:
            continue
        try:
            method(Xq)
        except (ValueError, RuntimeError, TypeError, MemoryError) as error:
            errors[name] = error
        else:
            errors[name] = None
    return errors


def matrix_methods(model):
    # The methods behind the NumPy array adapters.
    names = ["predict", "predict_score", "transform", "fit_transform", "fit_predict"]
    proba = getattr(model, "predict_proba", None)
    if proba is not None and not takes_flat_list(proba):
        names.append("predict_proba")
    return names


def expect_not_a_matrix(Xq):
    model = fitted()
    for name, error in each_method(model, Xq, matrix_methods(model)).items():
        assert isinstance(error, RuntimeError) and "2-dimensional" in str(error), (name, error)


def expect_width_rejected(Xq):
    model = fitted()
    names = [name for name in ("predict", "predict_proba", "predict_score", "transform")
             if name not in entry.refitting]
    proba = getattr(model, "predict_proba", None)
    if proba is not None and takes_flat_list(proba):
        names.remove("predict_proba")
        try:
            proba(flat_column_major(Xq), *Xq.shape)
        except (ValueError, RuntimeError, MemoryError):
            pass
        else:
            raise AssertionError("predict_proba accepted " + str(Xq.shape[1]) + " features")
    for name, error in each_method(model, Xq, names).items():
        assert isinstance(error, (ValueError, RuntimeError)), (name, error)


def expect_width_rejected_or_ignored(Xq):
    # A query wider than the training data can be read without going out of
    # bounds: each method must reject it or answer with the right shape.
    model = fitted()
    for name in ("predict", "predict_proba", "predict_score", "transform"):
        if getattr(model, name, None) is None:
            continue
        try:
            out = predictions(model, Xq)[name] if name != "predict" else np.asarray(model.predict(Xq))
        except (ValueError, RuntimeError, MemoryError):
            continue
        check_shapes({{name: out}}, Xq.shape[0])


def list_proba(values, n, m):
    model = fitted()
    proba = getattr(model, "predict_proba", None)
    if proba is None or not takes_flat_list(proba):
        raise Skip()
    proba(values, n, m)


try:
{body}
    outcome = "ok"
except Skip:
    outcome = "skip"
except (ValueError, RuntimeError, TypeError, MemoryError) as error:
    outcome = type(error).__name__ + ": " + str(error)
print("OUTCOME", outcome)
"""

# Expectations: "any" (an allowed exception or a sane result), "raises" (an
# allowed exception), "value" (ValueError), "ok" (a sane result, every check passed), "2d" (the
# adapters' RuntimeError naming the two dimensions), "type" (TypeError from
# the argument conversion).
SUPERVISED_ONLY = {"nan_in_y", "inf_in_y", "y_short", "y_empty", "y_long", "y_column", "y_unaligned"}

CASES = {
    # Non-finite and extreme values.
    "nan_in_X": ("any", "Xb = X.copy(); Xb[3, 1] = np.nan; use(Xb)"),
    "inf_in_X": ("any", "Xb = X.copy(); Xb[3, 1] = np.inf; Xb[7, 0] = -np.inf; use(Xb)"),
    "all_nan_X": ("any", "use(np.full_like(X, np.nan))"),
    "huge_values_X": ("any", "use(X * 1e300)"),
    "constant_X": ("any", "use(np.zeros_like(X))"),
    "nan_in_y": ("value", "yb = y.copy(); yb[5] = np.nan; use(X, yb)"),
    "inf_in_y": ("value", "yb = y.copy(); yb[5] = np.inf; use(X, yb)"),
    "nan_at_predict": ("any", "Xb = X.copy(); Xb[2, 2] = np.nan; outputs(fitted(), Xb)"),
    "inf_at_predict": ("any", "Xb = X.copy(); Xb[2, 2] = -np.inf; outputs(fitted(), Xb)"),
    # Degenerate sizes.
    # Fitting on nothing may be rejected or give a model that still answers
    # queries of its own width with outputs of the right shape.
    "zero_rows": ("any", "model = use(X[:0], None if y is None else y[:0]); outputs(model, X)"),
    "zero_columns": ("any", "model = use(X[:, :0]); outputs(model, X[:, :0])"),
    "zero_rows_and_columns": ("any", "use(np.empty((0, 0)), None if y is None else y[:0])"),
    "one_sample": ("any", "use(X[:1], None if y is None else y[:1])"),
    "two_samples": ("any", "use(X[:2], None if y is None else y[:2])"),
    "one_feature": ("any", "use(X[:, :1])"),
    "predict_zero_rows": ("any", "outputs(fitted(), X[:0])"),
    # Arrays that are not matrices: the adapters reject them before the
    # estimator runs.
    "X_1d_at_fit": ("2d", "fitted(X[:, 0])"),
    "X_3d_at_fit": ("2d", "fitted(X[:, :, None])"),
    "X_scalar_at_fit": ("2d", "fitted(np.float64(1.0), None if y is None else y[:1])"),
    "X_1d_at_predict": ("ok", "expect_not_a_matrix(X[:, 0])"),
    "X_3d_at_predict": ("ok", "expect_not_a_matrix(X[:, :, None])"),
    "X_not_numeric": ("type", "fitted(np.full(X.shape, 'a'))"),
    # A 2**59-element zero-stride view: the copy cannot be allocated.
    "X_huge_view": (
        "raises",
        "fitted(np.broadcast_to(0.5, (2**29, 2**30)), None if y is None else np.broadcast_to(1.0, (2**29,)))",
    ),
    # Targets that do not match X.
    "y_short": ("raises", "fitted(X, y[:-1])"),
    "y_empty": ("raises", "fitted(X, y[:0])"),
    "y_long": ("ok", "use(X, np.concatenate([y, y[:5]]))"),
    "y_column": ("ok", "use(X, y[:, None])"),
    "y_unaligned": ("ok", "use(X, unaligned(y))"),
    # Queries that do not match the fitted model.
    "fewer_features_at_predict": ("ok", "expect_width_rejected(X[:, :2])"),
    "more_features_at_predict": ("ok", "expect_width_rejected_or_ignored(np.hstack([X, X]))"),
    "zero_features_at_predict": ("ok", "expect_width_rejected(X[:, :0])"),
    "predict_before_fit": ("any", "outputs(new(), X)"),
    "refit_on_other_shape": (
        "ok",
        "model = fitted(); X2, y2 = make_data(task, n=30, m=5, seed=1); fit(model, task, X2, y2); outputs(model, X2)",
    ),
    # The list-based predict_proba takes n and m from the caller: a list of
    # any other length than n * m must be rejected before it is read.
    "list_proba_short": ("raises", "list_proba(flat_column_major(X)[:-1], *X.shape)"),
    "list_proba_too_many_rows": ("raises", "list_proba(flat_column_major(X), 4 * X.shape[0], X.shape[1])"),
    # A saved state cut short: the copy read back from the whole state
    # answers, the damaged one is refused with ValueError.
    "truncated_saved_state": (
        "raises",
        "import pickle; model = fitted(); outputs(pickle.loads(pickle.dumps(model)), X); "
        "state = model.__getstate__(); type(model).__new__(type(model)).__setstate__(state[:-3])",
    ),
}

# ASan's operator new reports a failed huge allocation and stops the process
# instead of throwing std::bad_alloc, so that case only runs unsanitized.
NEEDS_FAILED_ALLOCATION = {"X_huge_view"}


def table():
    rows = []
    for name, entry in ESTIMATORS.items():
        for case, (expect, body) in CASES.items():
            if case in SUPERVISED_ONLY and entry.task == "unsupervised":
                continue
            marks = pytest.mark.skip_under_sanitizers if case in NEEDS_FAILED_ALLOCATION else ()
            rows.append(pytest.param(name, body, expect, id=f"{name}-{case}", marks=marks))
        for index, expression in enumerate(entry.absurd):
            body = f"model = eval({expression!r}, {{'c': c}})\nfit(model, task, X, y)\noutputs(model, X)"
            rows.append(pytest.param(name, body, "any", id=f"{name}-absurd{index}"))
    return rows


def run_case(run, name, body):
    code = CHILD.format(tests_dir=TESTS_DIR, name=name, body=textwrap.indent(body, "    "))
    result = run(code, timeout=120)
    assert result.returncode == 0, (
        f"exit status {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
    )
    lines = [line for line in result.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert lines, result.stdout + result.stderr
    return lines[-1][len("OUTCOME "):]


@pytest.mark.parametrize("name, body, expect", table())
def test_bad_input(forked, name, body, expect):
    outcome = run_case(forked, name, body)
    if outcome == "skip":
        pytest.skip("predict_proba takes a matrix")
    exception = outcome.split(":", 1)[0]
    if expect == "any":
        assert outcome == "ok" or exception in ALLOWED, outcome
    elif expect == "ok":
        assert outcome == "ok", outcome
    elif expect == "raises":
        assert exception in ALLOWED, f"accepted without an exception: {outcome}"
    elif expect == "value":
        assert exception == "ValueError", outcome
    elif expect == "2d":
        assert exception == "RuntimeError" and "2-dimensional" in outcome, outcome
    elif expect == "type":
        assert exception == "TypeError", outcome


LAYOUTS = {
    "fortran": "np.asfortranarray(X)",
    "reversed_rows": "np.ascontiguousarray(X[::-1])[::-1]",
    "reversed_columns": "np.ascontiguousarray(X[:, ::-1])[:, ::-1]",
    "every_other_row": "np.repeat(X, 2, axis=0)[::2]",
    "column_slice": "np.hstack([X, X])[:, :X.shape[1]]",
    "transposed_view": "np.ascontiguousarray(X.T).T",
    "single_row_view": "np.hstack([X, X])[:1, :X.shape[1]]",
    "big_endian": "X.astype('>f8')",
    "unaligned": "unaligned(np.asfortranarray(X))",
    "unaligned_c_order": "unaligned(X)",
    "nested_list": "X.tolist()",
}


@pytest.mark.parametrize("name", list(ESTIMATORS))
def test_memory_layouts_read_the_same_matrix(forked, name):
    # Every memory order, stride, byte order and sequence type NumPy can hand
    # over must be read as the same logical matrix as a C-ordered copy.
    checks = "\n".join(f"compare({label!r}, {expression})" for label, expression in LAYOUTS.items())
    body = f"""
model = fitted()
def compare(label, view):
    reference = predictions(model, np.array(view, dtype=np.float64, order="C"))
    got = predictions(model, view)
    for method, values in reference.items():
        np.testing.assert_allclose(got[method], values, rtol=1e-12, atol=0, err_msg=label + " " + method)
{checks}
narrow = X.astype(np.float32)
reference = predictions(model, narrow.astype(np.float64))
for method, values in predictions(model, narrow).items():
    np.testing.assert_array_equal(values, reference[method], err_msg="float32 " + method)
"""
    assert run_case(forked, name, body) == "ok"


# Fits that fail after the step that sets the initialized flag: constructor,
# fit arguments that get there and then raise, and the start of the error.
HUGE = "1.7e308"
FAILING_AFTER_FLAG = {
    # The feature means overflow, so the covariance is not a number.
    "PCA": (
        "c.PCA(1)",
        f"np.array([[{HUGE}, 1.0], [{HUGE}, 2.0], [{HUGE}, 0.0]])",
        "RuntimeError: Eigen decomposition failed",
    ),
    # Seeded, but two samples are infinitely far from the one centroid.
    "KMeans": (
        "c.KMeans(1, 5, 1e-4)",
        f"np.array([[{HUGE}], [-{HUGE}], [0.0]])",
        "ValueError: KMeans: a sample has no finite distance to any centroid",
    ),
    # A criterion value no tree knows: the forest is set up, its first tree
    # fails. The same forest cannot be fitted beforehand.
    "RandomForestClassification": (
        "c.RandomForestClassification(2, 3, 1, 2, 0.0, 10**9, 16, c.Criterion(7), c.Standard,"
        " 0, 1, 0)",
        "X, y",
        "RuntimeError: Unknown criterion",
    ),
}


@pytest.mark.parametrize("name", list(FAILING_AFTER_FLAG))
def test_fit_failing_after_the_flag_keeps_it_and_the_earlier_model(forked, name):
    make, arguments, error = FAILING_AFTER_FLAG[name]
    body = f"""
def fails(model):
    try:
        model.fit({arguments})
    except (ValueError, RuntimeError) as exc:
        return f"{{type(exc).__name__}}: {{exc}}"
    return "no error"

def observed(model):
    seen = {{name: values.tolist() for name, values in predictions(model, X).items()}}
    for getter in ("get_mean", "get_components", "get_centroids"):
        if hasattr(model, getter):
            seen[getter] = list(getattr(model, getter)())
    return seen, model.check_initialize()

model = {make}
outcome = fails(model)
assert outcome.startswith({error!r}), outcome
assert model.check_initialize() in (True, 1), model.check_initialize()
if {name!r} != "RandomForestClassification":
    model = {make}
    fit(model, task, X, y)
    before = observed(model)
    assert fails(model).startswith({error!r})
    assert observed(model) == before
"""
    assert run_case(forked, name, body) == "ok"
