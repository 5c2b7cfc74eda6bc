"""One benchmark case per estimator setting: the same data for both sides,
our estimator and scikit-learn's equivalent, and the target ratios."""

from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
from sklearn import datasets, ensemble, linear_model, svm, tree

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
    # gamma="scale" is 1 / (m * X.var()), the gamma our gamma_scale derives.
    Case("SVMClassification rbf 5000x20", lambda: two_class_data(5_000, 20),
         lambda: c.SVMClassification(1.0, 1e-3, 100, "rbf"),
         lambda: svm.SVC(kernel="rbf", C=1.0, gamma="scale"), fit_target=1.0, predict_target=1.0),
]


def logistic_data(n, m, seed=0):
    """Standardised features, 0/1 labels drawn from a logistic model."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    X = np.asfortranarray((X - X.mean(axis=0)) / X.std(axis=0))
    w = 2.0 * rng.normal(size=m) / np.sqrt(m)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(X @ w + 0.5)))).astype(float)
    return X, y


class PenalisedInterceptLogistic:
    """scikit-learn's lbfgs LogisticRegression on our objective: fitted on
    [X | 1] with no intercept of its own and C = 1/lambda, so the intercept is
    penalised like the weights; predictions then go through scikit-learn's own
    predict with the last coefficient installed as the intercept."""

    def __init__(self, lam):
        self.model = linear_model.LogisticRegression(solver="lbfgs", fit_intercept=False,
                                                     C=1.0 / lam)

    def fit(self, X, y):
        self.model.fit(np.hstack([X, np.ones((X.shape[0], 1))]), y)
        self.model.coef_, self.model.intercept_ = self.model.coef_[:, :-1], self.model.coef_[:, -1]
        self.model.n_features_in_ = X.shape[1]
        return self

    def predict(self, X):
        return self.model.predict(X)


# tol is on the norm of the summed gradient: 10 reaches a lower objective
# value on this data than scikit-learn's default tol (1e-4 on its averaged
# gradient) does.
CASES += [
    Case("LogisticRegression LBFGS 100000x50", lambda: logistic_data(100_000, 50),
         lambda: c.LogisticRegression(c.LBFGS, 1.0, 10.0, 100),
         lambda: PenalisedInterceptLogistic(1.0), fit_target=0.5),
    Case("LogisticRegression NEWTON 100000x50", lambda: logistic_data(100_000, 50),
         lambda: c.LogisticRegression(c.NEWTON, 1.0, 10.0, 100),
         lambda: PenalisedInterceptLogistic(1.0)),
]
