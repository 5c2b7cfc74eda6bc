"""Type information: the stubs of the native modules against the built
modules, and the installed package as a type checker sees it."""

import ast
import glob
import importlib
import keyword
import os
import re
import subprocess
import sys
import textwrap

import pytest

import c_tarnbok_core
import tarnbok

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = os.path.join(ROOT, "python")

# Type checking runs no native code past the import; nothing for the
# sanitizers to find, and mypy is slow under them.
type_checking = pytest.mark.skip_under_sanitizers


def run_mypy_tool(arguments, cwd, timeout=600):
    return subprocess.run([sys.executable, "-m", *arguments], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def native_modules():
    """The core module and every extension module of the package, each with
    the stub that describes it in the source tree."""
    package = os.path.dirname(tarnbok.__file__)
    names = sorted({os.path.basename(path).split(".")[0]
                    for path in glob.glob(os.path.join(package, "*.so"))})
    modules = [("c_tarnbok_core", os.path.join(SOURCES, "c_tarnbok_core.pyi"))]
    modules += [(f"tarnbok.{name}", os.path.join(SOURCES, "tarnbok", f"{name}.pyi"))
                for name in names]
    return modules


@type_checking
def test_stubtest_finds_the_stubs_consistent_with_the_built_modules(tmp_path):
    """mypy's stubtest over the core module, the package and its extension:
    every public name of the built modules is in a stub and every stub name
    exists. It cannot read the signatures of native functions; the next test
    compares those."""
    # The package brings its submodules, the extension among them.
    result = run_mypy_tool(
        ["mypy.stubtest", "--mypy-config-file", os.path.join(ROOT, "pyproject.toml"),
         "--allowlist", os.path.join(ROOT, "tests", "stubtest_allowlist.txt"),
         "--concise", "c_tarnbok_core", "tarnbok"], cwd=tmp_path)
    assert result.returncode == 0, (
        "stubtest found differences (a new or changed native function or class needs its "
        f"entry in python/*.pyi):\n{result.stdout}{result.stderr}")


# --- signatures of native functions -----------------------------------------
#
# The binding library writes each function's signature as the first line of
# its docstring, "name(self: Class, arg0: int, lambda: float = 1.0) -> None";
# an overloaded function lists its signatures numbered after that line.
# Arguments named arg0, arg1, ... have no keyword name.

ARRAY = re.compile(r"numpy\.ndarray\[numpy\.(\w+)\]")


def split_top_level(text, separator=","):
    """Splits at separators outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for index, char in enumerate(text):
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>" and not text[index - 1:index + 1] == "->":
            depth -= 1
        elif char == separator and depth == 0:
            parts.append(text[start:index].strip())
            start = index + 1
    tail = text[start:].strip()
    return parts + [tail] if tail else parts


def parse_signature(line):
    """(parameters, return type) of one signature line; each parameter is a
    (name, type, default text or None) triple, or a "/" or "*" marker."""
    opening = line.index("(")
    depth = 0
    for index in range(opening, len(line)):
        depth += {"(": 1, ")": -1}.get(line[index], 0)
        if depth == 0:
            break
    parameters = []
    for part in split_top_level(line[opening + 1:index]):
        if part in ("/", "*"):
            parameters.append(part)
            continue
        head, _, default = part.partition(" = ")
        name, _, annotation = head.partition(": ")
        parameters.append((name, annotation, default or None))
    returns = line[index + 1:].strip()
    return parameters, returns[3:].strip() if returns.startswith("->") else None


def runtime_signatures(function):
    lines = (function.__doc__ or "").strip().splitlines()
    if len(lines) > 1 and lines[1].strip() == "Overloaded function.":
        numbered = [line.split(". ", 1)[1] for line in lines if re.match(r"\d+\. ", line)]
        return [parse_signature(line) for line in numbered]
    return [parse_signature(lines[0])] if lines else []


def native_callables(module):
    """(dotted name, function) of every function the binding library made:
    module functions, and the methods, static methods and property getters
    of the classes. Enumerations are left to stubtest: their methods are the
    binding library's own."""
    def is_native(function):
        return type(function).__name__ == "builtin_function_or_method"

    for name, value in vars(module).items():
        if is_native(value) and not name.startswith("__"):
            yield name, value
        elif isinstance(value, type) and value.__module__ == module.__name__ \
                and "__members__" not in vars(value):
            for attribute, member in vars(value).items():
                if attribute.startswith("_") and not attribute.startswith("__"):
                    continue
                function = getattr(member, "__func__", None) or getattr(member, "fget", None) \
                    or member
                if is_native(function):
                    yield f"{name}.{attribute}", function


class StubSignatures:
    """The function definitions of a stub, by dotted name, with the stub's
    module-level type aliases expanded in their annotations."""

    def __init__(self, text):
        tree = ast.parse(text)
        self.aliases = {node.targets[0].id: ast.unparse(node.value) for node in tree.body
                        if isinstance(node, ast.Assign) and len(node.targets) == 1
                        and isinstance(node.targets[0], ast.Name)}
        self.functions = {}
        for node in tree.body:
            self.collect(node, "")

    def collect(self, node, prefix):
        if isinstance(node, ast.ClassDef):
            for child in node.body:
                self.collect(child, f"{prefix}{node.name}.")
        elif isinstance(node, ast.FunctionDef):
            self.functions.setdefault(prefix + node.name, []).append(node)

    def annotation(self, node):
        if node is None:
            return None
        text = ast.unparse(node)
        for alias, value in self.aliases.items():
            text = re.sub(rf"\b{alias}\b", value, text)
        return text


def same_type(runtime, stub):
    runtime = ARRAY.sub(r"ndarray[\1]", runtime).replace("c_tarnbok_core.", "")
    runtime = runtime.replace("tarnbok._native.", "")
    stub = re.sub(r"npt\.NDArray\[np\.(\w+)\]", r"ndarray[\1]", stub)
    if runtime == "object":
        # An untyped Python object at the binding: the stub says what it is.
        return True
    if stub == "npt.ArrayLike":
        # Array arguments go through NumPy's conversion: anything array-like.
        return runtime.startswith("ndarray[")
    # The stub may be more precise than the binding library's plain "tuple".
    return runtime == stub or ("[" not in runtime and stub.startswith(runtime + "["))


def same_default(runtime, stub_node):
    stub = ast.unparse(stub_node)
    if stub == "...":
        return True
    enumeration = re.fullmatch(r"<(\w+\.\w+): -?\d+>", runtime)
    if enumeration:
        return stub == enumeration.group(1)
    try:
        return ast.literal_eval(runtime) == ast.literal_eval(stub)
    except (ValueError, SyntaxError):
        return runtime == stub


def compare_signature(runtime, stub_function, stubs):
    """The differences between one runtime signature and one stub definition."""
    parameters, returns = runtime
    arguments = stub_function.args
    positional = [(argument, True) for argument in arguments.posonlyargs] + \
        [(argument, False) for argument in arguments.args]
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    problems = []
    names = [p for p in parameters if p not in ("/", "*")]
    if "*" in parameters or arguments.kwonlyargs or arguments.vararg or arguments.kwarg:
        if not (names[-2:] == [("*args", "", None), ("**kwargs", "", None)]
                and arguments.vararg and arguments.kwarg):
            problems.append("keyword-only or variadic arguments differ")
        names = names[:-2] if names[-2:] and names[-1][0] == "**kwargs" else names
    if len(names) != len(positional):
        return problems + [f"{len(names)} arguments at run time, {len(positional)} in the stub"]
    # Everything up to the last argument named by a Python keyword can only be
    # passed positionally through a stub, which cannot spell that name.
    last_keyword = max((i for i, (name, _, _) in enumerate(names) if keyword.iskeyword(name)),
                       default=-1)
    slash = parameters.index("/") if "/" in parameters else 0
    for index, ((name, annotation, default), (argument, positional_only), stub_default) in \
            enumerate(zip(names, positional, defaults)):
        if index == 0 and name == "self":
            continue
        unnamed = re.fullmatch(r"arg\d+", name) is not None or index < slash
        expected_name = name + "_" if keyword.iskeyword(name) else name
        if not unnamed and argument.arg != expected_name:
            problems.append(f"argument {index} is {name!r} at run time, "
                            f"{argument.arg!r} in the stub")
        if unnamed and not positional_only:
            problems.append(f"argument {index} ({argument.arg}) has no keyword name at run "
                            "time: make it positional-only in the stub")
        if positional_only and not unnamed and index > last_keyword:
            problems.append(f"argument {name!r} takes a keyword at run time; the stub makes "
                            "it positional-only")
        stub_annotation = stubs.annotation(argument.annotation)
        if stub_annotation is None or not same_type(annotation, stub_annotation):
            problems.append(f"argument {name!r} is {annotation} at run time, "
                            f"{stub_annotation} in the stub")
        if (default is None) != (stub_default is None):
            problems.append(f"argument {name!r} has {'a' if default else 'no'} default at "
                            f"run time, {'a' if stub_default else 'no'} default in the stub")
        elif default is not None and not same_default(default, stub_default):
            problems.append(f"argument {name!r} defaults to {default} at run time, "
                            f"{ast.unparse(stub_default)} in the stub")
    stub_returns = stubs.annotation(stub_function.returns)
    if returns is not None and (stub_returns is None or not same_type(returns, stub_returns)):
        problems.append(f"returns {returns} at run time, {stub_returns} in the stub")
    return problems


def signature_mismatches(module, stub_text):
    stubs = StubSignatures(stub_text)
    mismatches = []
    for name, function in native_callables(module):
        runtime = runtime_signatures(function)
        definitions = stubs.functions.get(name, [])
        if not definitions:
            mismatches.append(f"{module.__name__}.{name}: not in the stub")
            continue
        if len(runtime) != len(definitions):
            mismatches.append(f"{module.__name__}.{name}: {len(runtime)} signatures at run "
                              f"time, {len(definitions)} in the stub")
            continue
        for signature, definition in zip(runtime, definitions):
            for problem in compare_signature(signature, definition, stubs):
                mismatches.append(f"{module.__name__}.{name}: {problem}")
    return mismatches


@pytest.mark.parametrize("module_name, stub_path", native_modules(),
                         ids=[name for name, _ in native_modules()])
def test_stub_signatures_match_the_native_functions(module_name, stub_path):
    assert os.path.exists(stub_path), f"{module_name} has no stub at {stub_path}"
    with open(stub_path) as stub:
        mismatches = signature_mismatches(importlib.import_module(module_name), stub.read())
    assert not mismatches, f"{stub_path} differs from the built module:\n" + "\n".join(mismatches)


@pytest.mark.parametrize("edit, expected", [
    (("use_kdtree: bool = False", "kdtree: bool = False"),
     "KMeans.__init__: argument 5 is 'use_kdtree' at run time, 'kdtree' in the stub"),
    (("penalize_bias: bool = False) -> None", "penalize_bias: bool) -> None"),
     "RidgeRegression.__init__: argument 'penalize_bias' has a default at run time, no"),
    (("random_seed: int = -1", "random_seed: int = 0"),
     "RandomForestClassification.__init__: argument 'random_seed' defaults to -1"),
    (("def get_n_jobs(self) -> int", "def get_n_jobs(self) -> float"),
     "RandomForestClassification.get_n_jobs: returns int at run time, float"),
    (("def fit_predict(self, X: npt.ArrayLike, /)", "def fit_predict(self, X: npt.ArrayLike)"),
     "KMeans.fit_predict: argument 1 (X) has no keyword name"),
    (("mode: LinearDecompositionMode = LinearDecompositionMode.LU",
      "mode: LinearDecompositionMode = LinearDecompositionMode.QR"),
     "LinearRegression.__init__: argument 'mode' defaults to <LinearDecompositionMode.LU: 0>"),
    (("    def getDegree(self) -> int: ...\n", ""), "SVMClassification.getDegree: not in"),
])
def test_signature_comparison_reports_each_kind_of_difference(edit, expected):
    with open(os.path.join(SOURCES, "c_tarnbok_core.pyi")) as stub:
        text = stub.read()
    assert edit[0] in text
    mismatches = signature_mismatches(c_tarnbok_core, text.replace(edit[0], edit[1]))
    assert len(mismatches) == 1 and mismatches[0].startswith("c_tarnbok_core.")
    assert expected in mismatches[0], mismatches


# --- the installed package as a user's type checker sees it -----------------

def test_installed_stubs_are_the_source_tree_stubs():
    """The stub sits next to the module (editors read it there) and in the
    stub-only package mypy reads; both are this tree's."""
    with open(os.path.join(SOURCES, "c_tarnbok_core.pyi")) as stub:
        expected = stub.read()
    site = os.path.dirname(c_tarnbok_core.__file__)
    for installed in ("c_tarnbok_core.pyi", os.path.join("c_tarnbok_core-stubs", "__init__.pyi")):
        path = os.path.join(site, installed)
        if not os.path.exists(path) and os.environ.get("TARNBOK_SANITIZED") == "1":
            continue  # the sanitized build is not installed
        with open(path) as stub:
            current = stub.read() == expected
        assert current, f"{path} is stale: run scripts/setup.sh"
    assert os.path.exists(os.path.join(os.path.dirname(tarnbok.__file__), "py.typed"))


USER_CODE = """\
import numpy as np
import numpy.typing as npt

import c_tarnbok_core as c
import tarnbok

version: str = tarnbok.__version__
X = np.zeros((4, 2))
model = c.KMeans(2, 100, 1e-4, c.ELKAN, use_kdtree=True)
labels: npt.NDArray[np.float64] = model.fit_predict(X)
centres: list[float] = model.get_centroids()
ridge = c.RidgeRegression(0.5, penalize_bias=True)
forest = c.RandomForestClassification(10, 5, 1, 2, 0.0, 100, 255, c.Gini, c.Standard, 2)
mode: c.Criterion = forest.get_tree_mode()
logistic = c.LogisticRegression(c.NEWTON, 1.0, maxIter=50)
classification: c.ClassificationBase = logistic  # E: not a ClassificationBase
model.fit(X=X)  # E: positional only
c.LinearRegression(1)  # E: an int is no decomposition mode
text: str = model.get_centroids()  # E: a list
c.PCA(n_components=2)  # E: no keyword name
c.RidgeRegression()  # E: lambda has no default
"""


@type_checking
def test_a_user_type_checker_reads_the_installed_types(tmp_path):
    """mypy, run on user code outside the source tree, finds the core
    module's stub and the typed package, accepts correct calls and flags
    exactly the wrong ones."""
    (tmp_path / "user.py").write_text(USER_CODE)
    result = run_mypy_tool(["mypy", "--cache-dir", str(tmp_path / "cache"),
                            "--show-error-codes", "user.py"], cwd=tmp_path)
    flagged = sorted({int(line.split(":")[1]) for line in result.stdout.splitlines()
                      if line.startswith("user.py:") and ": error:" in line})
    expected = [number for number, line in enumerate(USER_CODE.splitlines(), 1)
                if "# E:" in line]
    assert flagged == expected, result.stdout + result.stderr
