"""One entry per estimator: how to build it with small, fast settings and what
kind of targets its fit needs. The bad-input table, the leak check and other
cross-estimator tests iterate over this catalogue; add an entry when an
estimator lands."""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Entry:
    # Python expression building the estimator; `c` is the c_tarnbok_core module.
    make: str
    # "regression" (real y), "binary01" (0/1 labels), "binary_pm1" (-1/+1),
    # "multiclass" (0 .. 2) or "unsupervised" (fit(X) only).
    task: str


ESTIMATORS = {
    "LinearRegression": Entry("c.LinearRegression(c.QR)", "regression"),
    "RidgeRegression": Entry("c.RidgeRegression(1.0)", "regression"),
    "LassoRegression": Entry("c.LassoRegression(0.5, 200, 1e-8)", "regression"),
    "ElasticnetRegression": Entry("c.ElasticnetRegression(0.5, 0.5, 200, 1e-8, c.ADMM, 40.0)",
                                  "regression"),
    "PCA": Entry("c.PCA(2)", "unsupervised"),
    "KMeans": Entry("c.KMeans(3, 20, 1e-4)", "unsupervised"),
    "LogisticRegression": Entry("c.LogisticRegression(c.LBFGS, 1.0, 1e-6, 50)", "binary01"),
    "DecisionTreeClassification": Entry(
        "c.DecisionTreeClassification(4, 2, 32, c.Gini, c.Standard, 1, 64, 0.0, 0)", "multiclass"),
    "RandomForestClassification": Entry(
        "c.RandomForestClassification(5, 4, 1, 2, 0.0, 64, 32, c.Gini, c.Standard, 2, 1, 0)",
        "multiclass"),
    "SVMClassification": Entry('c.SVMClassification(1.0, 1e-3, 5, "rbf")', "binary_pm1"),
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
