"""One benchmark case per estimator setting: the same data for both sides,
our estimator and scikit-learn's equivalent, and the target ratios."""

from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
from sklearn import datasets, ensemble, linear_model, tree

import c_tarnbok_core as c


def supervised_fit(model, data):
    X, y = data
    model.fit(X, y)


def supervised_predict(model, data):
    X, _ = data
    model.predict(X)


@dataclass
class Case:
    name: str
    data: Callable[[], tuple]
    ours: Callable[[], object]
    theirs: Callable[[], object]
    fit: Callable = supervised_fit
    predict: Callable = supervised_predict
    fit_target: Optional[float] = None  # the largest acceptable ours/theirs fit-time ratio
    predict_target: Optional[float] = None


def regression_data(n, m, seed=0):
    rng = np.random.default_rng(seed)
    # Fortran order is the layout the module stores, so no gather is timed.
    X = np.asfortranarray(rng.normal(size=(n, m)))
    y = X @ rng.normal(size=m) + 0.1 * rng.normal(size=n) + 3.0
    return X, y


def classification_data(n, m, classes, seed=0):
    X, y = datasets.make_classification(n_samples=n, n_features=m, n_informative=m // 2,
                                        n_classes=classes, random_state=seed)
    return np.asfortranarray(X), y.astype(float)


# No leaf limit and every feature at every node, as scikit-learn's tree does.
UNLIMITED_LEAVES = 1 << 30


CASES = [
    Case("LinearRegression LU 200000x50", lambda: regression_data(200_000, 50),
         lambda: c.LinearRegression(c.LU), linear_model.LinearRegression, fit_target=0.5),
    Case("LinearRegression QR 200000x50", lambda: regression_data(200_000, 50),
         lambda: c.LinearRegression(c.QR), linear_model.LinearRegression, fit_target=1.0),
    Case("LinearRegression SVD 200000x50", lambda: regression_data(200_000, 50),
         lambda: c.LinearRegression(c.SVD), linear_model.LinearRegression),
    Case("DecisionTree depth10 100000x20", lambda: classification_data(100_000, 20, 3),
         lambda: c.DecisionTreeClassification(10, 2, 255, c.Gini, c.Standard, 1,
                                              UNLIMITED_LEAVES, 0.0, 0),
         lambda: tree.DecisionTreeClassifier(max_depth=10), fit_target=0.5, predict_target=1.0),
    # scikit-learn's forest tries sqrt(20) = 4 features per node; so does ours.
    # Peak memory target: at most scikit-learn's.
    Case("RandomForest 100 trees depth10 50000x20", lambda: classification_data(50_000, 20, 3),
         lambda: c.RandomForestClassification(100, 10, 1, 2, 0.0, UNLIMITED_LEAVES, 255, c.Gini,
                                               c.Standard, 4, 2, 0),
         lambda: ensemble.RandomForestClassifier(n_estimators=100, max_depth=10, n_jobs=2),
         fit_target=0.5, predict_target=1.0),
]
