"""One benchmark case per estimator setting: the same data for both sides,
our estimator and scikit-learn's equivalent, and the target ratios."""

from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
from sklearn import linear_model, svm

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


def two_class_data(n, m, seed=0):
    """Scaled synthetic two-class data with -1/+1 labels."""
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    centres = rng.normal(size=(2, m))
    X = rng.normal(size=(n, m)) * 1.5 + centres[(y > 0).astype(int)]
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    return np.asfortranarray(X), y


CASES = [
    Case("LinearRegression LU 200000x50", lambda: regression_data(200_000, 50),
         lambda: c.LinearRegression(c.LU), linear_model.LinearRegression, fit_target=0.5),
    Case("LinearRegression QR 200000x50", lambda: regression_data(200_000, 50),
         lambda: c.LinearRegression(c.QR), linear_model.LinearRegression, fit_target=1.0),
    Case("LinearRegression SVD 200000x50", lambda: regression_data(200_000, 50),
         lambda: c.LinearRegression(c.SVD), linear_model.LinearRegression),
    # gamma="scale" is 1 / (m * X.var()), the gamma our gamma_scale derives.
    Case("SVMClassification rbf 5000x20", lambda: two_class_data(5_000, 20),
         lambda: c.SVMClassification(1.0, 1e-3, 100, "rbf"),
         lambda: svm.SVC(kernel="rbf", C=1.0, gamma="scale"), fit_target=1.0, predict_target=1.0),
]
