"""Trains every estimator of c_tarnbok_core on real data bundled with
scikit-learn and prints one line each: our held-out score and fit time beside
scikit-learn's on the same split."""

import time
from dataclasses import dataclass
from typing import Callable

import numpy as np
from sklearn import datasets, ensemble, linear_model, metrics, svm, tree
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import c_tarnbok_core as c


def load(name, scale=False):
    X, y = getattr(datasets, f"load_{name}")(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y.astype(float), test_size=0.25, random_state=0)
    if scale:
        scaler = StandardScaler().fit(X_train)
        X_train, X_test = scaler.transform(X_train), scaler.transform(X_test)
    return X_train, X_test, y_train, y_test


def plus_minus_one(data):
    """The same split with labels 0/1 turned into -1/+1."""
    X_train, X_test, y_train, y_test = data
    return X_train, X_test, np.where(y_train > 0, 1.0, -1.0), np.where(y_test > 0, 1.0, -1.0)


def r2(model, X_train, X_test, y_train, y_test):
    model.fit(X_train, y_train)
    return "R²", metrics.r2_score(y_test, model.predict(X_test))


def accuracy(model, X_train, X_test, y_train, y_test):
    model.fit(X_train, y_train)
    return "accuracy", metrics.accuracy_score(y_test, model.predict(X_test))


@dataclass
class Case:
    name: str
    data: Callable[[], tuple]
    ours: Callable[[], object]
    theirs: Callable[[], object]
    score: Callable = r2


CASES = [
    Case("LinearRegression (LU)", lambda: load("diabetes"),
         lambda: c.LinearRegression(c.LU), linear_model.LinearRegression),
    Case("LinearRegression (QR)", lambda: load("diabetes"),
         lambda: c.LinearRegression(c.QR), linear_model.LinearRegression),
    Case("LinearRegression (SVD)", lambda: load("diabetes"),
         lambda: c.LinearRegression(c.SVD), linear_model.LinearRegression),
    Case("LogisticRegression (LBFGS)", lambda: load("breast_cancer", scale=True),
         lambda: c.LogisticRegression(c.LBFGS), linear_model.LogisticRegression, accuracy),
    Case("LogisticRegression (NEWTON)", lambda: load("breast_cancer", scale=True),
         lambda: c.LogisticRegression(c.NEWTON), linear_model.LogisticRegression, accuracy),
    Case("DecisionTreeClassification (breast)", lambda: load("breast_cancer"),
         lambda: c.DecisionTreeClassification(5, 2, 255, c.Gini, c.Standard, 1, 1 << 30, 0.0, 0),
         lambda: tree.DecisionTreeClassifier(max_depth=5, random_state=0), accuracy),
    Case("DecisionTreeClassification (wine)", lambda: load("wine"),
         lambda: c.DecisionTreeClassification(5, 2, 255, c.Entropy, c.Standard, 1, 1 << 30, 0.0,
                                              0),
         lambda: tree.DecisionTreeClassifier(max_depth=5, criterion="entropy", random_state=0),
         accuracy),
    Case("RandomForestClassification (digits)", lambda: load("digits"),
         lambda: c.RandomForestClassification(100, 10, 1, 2, 0.0, 1 << 30, 255, c.Gini,
                                               c.Standard, 8, 2, 0),
         lambda: ensemble.RandomForestClassifier(n_estimators=100, max_depth=10, n_jobs=2,
                                                 random_state=0), accuracy),
    Case("SVMClassification (rbf)", lambda: plus_minus_one(load("breast_cancer", scale=True)),
         lambda: c.SVMClassification(1.0, 1e-3, 100, "rbf"),
         lambda: svm.SVC(kernel="rbf", C=1.0, gamma="scale"), accuracy),
    Case("SVMClassification (linear)", lambda: plus_minus_one(load("breast_cancer", scale=True)),
         lambda: c.SVMClassification(1.0, 1e-3, 100, "linear"),
         lambda: svm.SVC(kernel="linear", C=1.0), accuracy),
    Case("SVMClassification (random features)",
         lambda: plus_minus_one(load("breast_cancer", scale=True)),
         lambda: c.SVMClassification(1.0, 1e-3, 100, "linear", approx_kernel=True),
         lambda: svm.SVC(kernel="rbf", C=1.0, gamma="scale"), accuracy),
]


def timed(score, model, data):
    start = time.perf_counter()
    label, value = score(model, *data)
    return label, value, time.perf_counter() - start


def main():
    print(f"{'estimator':34} {'metric':10} {'ours':>8} {'time':>9}   {'sklearn':>8} {'time':>9}")
    for case in CASES:
        data = case.data()
        label, ours, our_time = timed(case.score, case.ours(), data)
        _, theirs, their_time = timed(case.score, case.theirs(), data)
        print(f"{case.name:34} {label:10} {ours:8.4f} {our_time * 1e3:7.1f}ms"
              f"   {theirs:8.4f} {their_time * 1e3:7.1f}ms")


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
