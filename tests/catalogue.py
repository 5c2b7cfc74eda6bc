"""One entry per estimator: how to build it with small, fast settings and what
kind of targets its fit needs. The bad-input table, the leak check and other
cross-estimator tests iterate over this catalogue; add an entry when an
estimator lands. Keys written "Estimator/setting" add a second configuration
of an estimator whose code paths differ (solver, kernel)."""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Entry:
    # Python expression building the estimator; `c` is the c_tarnbok_core module.
    make: str
    # "regression" (real y), "binary01" (0/1 labels), "binary_pm1" (-1/+1),
    # "multiclass" (0 .. 2) or "unsupervised" (fit(X) only).
    task: str
    # Constructor expressions with absurd arguments (zero or negative counts,
    # NaN tolerances, out-of-range enumeration values). Each must end in a
    # Python exception or a sane model, never a crash or a hang.
    absurd: tuple = ()
    # Prediction-side methods that fit the model on their argument before
    # answering (PCA's predict), so they accept any feature count.
    refitting: tuple = ()


ESTIMATORS = {
    "LinearRegression": Entry(
        "c.LinearRegression(c.QR)",
        "regression",
        absurd=(
            "c.LinearRegression(c.LinearDecompositionMode(7))",
            "c.LinearRegression(c.LinearDecompositionMode(-1))",
        ),
    ),
    "LinearRegression/svd": Entry("c.LinearRegression(c.SVD)", "regression"),
    "RidgeRegression": Entry(
        "c.RidgeRegression(1.0)",
        "regression",
        absurd=(
            "c.RidgeRegression(-1.0)",
            "c.RidgeRegression(0.0, True)",
            "c.RidgeRegression(float('nan'))",
            "c.RidgeRegression(float('inf'), True)",
        ),
    ),
    "LassoRegression": Entry(
        "c.LassoRegression(0.5, 200, 1e-8)",
        "regression",
        absurd=(
            "c.LassoRegression(-1.0, 200, 1e-8)",
            "c.LassoRegression(0.5, -5, 1e-8)",
            "c.LassoRegression(0.5, 0, float('nan'))",
            "c.LassoRegression(0.5, 200, 1e-8, c.LassoSolverMode(9))",
            "c.LassoRegression(0.5, 200, 1e-8, c.LassoSolverMode.ADMM, -1.0)",
            "c.LassoRegression(0.5, 200, 1e-8, c.LassoSolverMode.ADMM, 0.0)",
            "c.LassoRegression(float('nan'), 50, -1.0, c.LassoSolverMode.ADMM, float('nan'), True)",
            "c.LassoRegression(float('inf'), 50, 1e-8, c.LassoSolverMode.FISTA, 1.0, True)",
        ),
    ),
    "LassoRegression/admm": Entry("c.LassoRegression(0.5, 200, 1e-8, c.LassoSolverMode.ADMM, 1.0)", "regression"),
    "ElasticnetRegression": Entry(
        "c.ElasticnetRegression(0.5, 0.5, 200, 1e-8, c.ADMM, 40.0)",
        "regression",
        absurd=(
            "c.ElasticnetRegression(-1.0, 0.5, 200, 1e-8)",
            "c.ElasticnetRegression(0.5, -1.0, 200, 1e-8)",
            "c.ElasticnetRegression(0.5, 0.5, -3, -1.0)",
            "c.ElasticnetRegression(0.5, 0.5, 200, 1e-8, c.ElasticNetSolverMode(5))",
            "c.ElasticnetRegression(0.5, 0.5, 200, 1e-8, c.ADMM, 0.0)",
            "c.ElasticnetRegression(0.5, 0.5, 200, 1e-8, c.ADMM, float('nan'), True)",
            "c.ElasticnetRegression(float('inf'), 0.0, 50, 1e-8, c.FISTA, 1.0, True)",
        ),
    ),
    "ElasticnetRegression/fista": Entry("c.ElasticnetRegression(0.5, 0.5, 200, 1e-8, c.FISTA)", "regression"),
    "PCA": Entry(
        "c.PCA(2)",
        "unsupervised",
        absurd=("c.PCA(0)", "c.PCA(-1)", "c.PCA(100)", "c.PCA(2**31 - 1)", "c.PCA(-2**31)"),
    ),
    "KMeans": Entry(
        "c.KMeans(3, 20, 1e-4)",
        "unsupervised",
        absurd=(
            "c.KMeans(0, 20, 1e-4)",
            "c.KMeans(-3, 20, 1e-4)",
            "c.KMeans(100, 20, 1e-4)",
            "c.KMeans(40, 20, 0.0, c.ELKAN, True)",
            "c.KMeans(3, -1, float('nan'))",
            "c.KMeans(3, 0, -1.0, c.HAMERLY, True)",
            "c.KMeans(3, 20, 1e-4, c.KMeansAlgorithm(9), True)",
        ),
    ),
    "KMeans/kdtree": Entry("c.KMeans(3, 20, 1e-4, c.STANDARD, True)", "unsupervised"),
    "LogisticRegression": Entry(
        "c.LogisticRegression(c.LBFGS, 1.0, 1e-6, 50)",
        "binary01",
        absurd=(
            "c.LogisticRegression(c.LogisticRegressionSolverType(7))",
            "c.LogisticRegression(c.LBFGS, -1.0)",
            "c.LogisticRegression(c.NEWTON, float('nan'))",
            "c.LogisticRegression(c.LBFGS, 1.0, float('nan'), -5)",
            "c.LogisticRegression(c.NEWTON, 1.0, 1e-6, 0)",
            "c.LogisticRegression(c.LBFGS, 1.0, 1e-6, 50, 0.0, 0.5, 1e-4, 0, 0)",
            "c.LogisticRegression(c.LBFGS, 1.0, 1e-6, 50, 1.0, 0.5, 1e-4, -3, -1)",
            "c.LogisticRegression(c.LBFGS, 1.0, 1e-6, 50, float('nan'), 1.5, -1.0, 10**6)",
            "c.LogisticRegression(c.NEWTON, 1.0, 1e-6, 50, -1.0, 0.0, 2.0)",
            "c.LogisticRegression(c.NEWTON, 1.0, 1e-6, 50, 1.0, 1.0, 1.0)",
        ),
    ),
    "LogisticRegression/newton": Entry("c.LogisticRegression(c.NEWTON, 1.0, 1e-6, 20)", "binary01"),
    "DecisionTreeClassification": Entry(
        "c.DecisionTreeClassification(4, 2, 32, c.Gini, c.Standard, 1, 64, 0.0, 0)",
        "multiclass",
        absurd=(
            "c.DecisionTreeClassification(-1, 2, 32)",
            "c.DecisionTreeClassification(4, 0, 0)",
            "c.DecisionTreeClassification(4, 2, 1, c.Entropy, c.Histogram)",
            "c.DecisionTreeClassification(4, -2, -32, c.Logloss, c.Histogram)",
            "c.DecisionTreeClassification(4, 2, 32, c.Criterion(7), c.SplitAlgorithm(9))",
            "c.DecisionTreeClassification(4, 2, 32, c.Logloss, c.Histogram, 0, 0, float('nan'), -1)",
            "c.DecisionTreeClassification(4, 2, 32, c.Entropy, c.Standard, 1000, -5, -1.0, 100)",
            "c.DecisionTreeClassification(2**31 - 1, 1, 100000, c.Gini, c.Histogram, -1, 2**31 - 1, 0.0, 2)",
        ),
    ),
    "DecisionTreeClassification/histogram": Entry(
        "c.DecisionTreeClassification(4, 2, 16, c.Entropy, c.Histogram, 1, 64, 0.0, 2)", "multiclass"),
    "RandomForestClassification": Entry(
        "c.RandomForestClassification(5, 4, 1, 2, 0.0, 64, 32, c.Gini, c.Standard, 2, 1, 0)",
        "multiclass",
        absurd=(
            "c.RandomForestClassification(0, 4, 1, 2, 0.0, 64, 32, c.Gini, c.Standard, 2, 1, 0)",
            "c.RandomForestClassification(-3, 4, 1, 2, 0.0, 64, 32, c.Gini, c.Standard, 2, 1, 0)",
            "c.RandomForestClassification(5, -1, 0, 0, float('nan'), -1, 0, c.Criterion(5), c.SplitAlgorithm(5), -2, -1, 0)",
            "c.RandomForestClassification(5, 4, 1, 2, 0.0, 64, 32, c.Gini, c.Histogram, 100, 0, -7)",
            "c.RandomForestClassification(5, 4, 1, 2, 0.0, 64, 1, c.Entropy, c.Histogram, 2, 10**6, 1)",
        ),
    ),
    "SVMClassification": Entry(
        'c.SVMClassification(1.0, 1e-3, 5, "rbf")',
        "binary_pm1",
        absurd=(
            'c.SVMClassification(-1.0, 1e-3, 5, "rbf")',
            'c.SVMClassification(0.0, 0.0, -5, "poly")',
            'c.SVMClassification(float("nan"), float("nan"), 5, "rbf")',
            'c.SVMClassification(1.0, 1e-3, 5, "no such kernel")',
            'c.SVMClassification(1.0, 1e-3, 5, "", True, 0.1, 0.0, 3, True)',
            'c.SVMClassification(1.0, 1e-3, 5, "poly", False, 0.1, 1.0, -3)',
            'c.SVMClassification(1.0, 1e-3, 5, "poly", False, 0.1, 1e300, 400)',
            'c.SVMClassification(1.0, 1e-3, 5, "rbf", False, float("nan"))',
            'c.SVMClassification(1.0, 1e-3, 5, "rbf", False, -1e300, 0.0, 3, True)',
            'c.SVMClassification(1e300, -1.0, 5, "linear")',
        ),
    ),
    "SVMClassification/linear": Entry('c.SVMClassification(1.0, 1e-3, 5, "linear")', "binary_pm1"),
    "SVMClassification/random_features": Entry(
        'c.SVMClassification(1.0, 1e-3, 5, "rbf", True, 0.1, 0.0, 3, True)', "binary_pm1"
    ),
}


def make_data(task, n=40, m=3, seed=0):
    """Small well-conditioned data with targets suited to the task."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    score = X @ np.linspace(1.0, -1.0, m) + 0.1 * rng.normal(size=n)
    if task == "regression":
        y = score + 0.5
    elif task == "binary01":
        y = (score > 0).astype(float)
    elif task == "binary_pm1":
        y = np.where(score > 0, 1.0, -1.0)
    elif task == "multiclass":
        y = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3])).astype(float)
    elif task == "unsupervised":
        y = None
    else:
        raise ValueError(f"unknown task {task!r}")
    return X, y


def fit(model, task, X, y):
    if task == "unsupervised":
        model.fit(X)
    else:
        model.fit(X, y)


def takes_flat_list(method):
    """True for a predict_proba bound on (list of n*m column-major floats, n, m)
    instead of a NumPy matrix."""
    return "numpy.ndarray" not in (method.__doc__ or "")


def flat_column_major(X):
    return np.asarray(X, dtype=float).ravel(order="F").tolist()


def predictions(model, X):
    """Every prediction-side method the model offers, called on X: a dict
    from method name to the returned array (a flat list for predict_proba of
    the list-based kind, reshaped to one row per sample)."""
    results = {}
    for name in ("predict", "predict_proba", "predict_score", "transform"):
        method = getattr(model, name, None)
        if method is None:
            continue
        if name == "predict_proba" and takes_flat_list(method):
            n, m = np.shape(X)
            flat = np.asarray(method(flat_column_major(X), n, m), dtype=float)
            assert n == 0 or flat.size % n == 0, f"{name}: {flat.size} values for {n} rows"
            results[name] = flat.reshape(n, -1) if n else flat.reshape(0, 0)
        else:
            results[name] = np.asarray(method(X))
    return results


def fit_outputs(model, X):
    """The fit-and-return methods of unsupervised models, called on X."""
    results = {}
    for name in ("fit_transform", "fit_predict"):
        method = getattr(model, name, None)
        if method is not None:
            results[name] = np.asarray(method(X))
    return results


def check_shapes(results, n):
    """One row per sample from every method; the two-dimensional methods
    return matrices, the others one value per sample (or, for a predict
    that projects, one row)."""
    for name, out in results.items():
        assert out.ndim in (1, 2) and out.shape[0] == n, f"{name}: shape {out.shape} for {n} rows"
        if name in ("predict_proba", "transform", "fit_transform"):
            assert out.ndim == 2, f"{name}: shape {out.shape} for {n} rows"


def encoded(value):
    """A value in a form that compares bit for bit (NaN equal to itself)."""
    if isinstance(value, (list, np.ndarray)):
        array = np.asarray(value, dtype=float)
        return array.shape, array.tobytes()
    return repr(value)


def answers(model, X):
    """Every query and getter of the model: its value, or the exception it
    raises, in a form that compares bit for bit."""
    out = {}
    for name in dir(model):
        method = getattr(model, name)
        try:
            if name == "predict_proba" and takes_flat_list(method):
                out[name] = encoded(method(flat_column_major(X), *X.shape))
            elif name in ("predict", "predict_proba", "predict_score", "transform"):
                out[name] = encoded(method(X))
            elif name.startswith("get") or name in ("feature_importances", "check_initialize"):
                out[name] = encoded(method())
        except (ValueError, RuntimeError) as error:
            out[name] = (type(error).__name__, str(error))
    return out
