"""The drop-in API first: a scikit-learn Pipeline tuned by GridSearchCV on
data bundled with scikit-learn, once with tarnbok's estimators and once with
scikit-learn's, with the best parameters, the scores and the search times.
Then every estimator of c_tarnbok_core, one line each: our held-out score and
fit time beside scikit-learn's on the same split."""

import time
from dataclasses import dataclass
from typing import Callable

import numpy as np
import sklearn
from sklearn import cluster, datasets, decomposition, ensemble, linear_model, metrics, svm, tree
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import c_tarnbok_core as c
import tarnbok.ensemble
import tarnbok.linear_model
import tarnbok.svm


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


def centred(split):
    X_train, X_test, y_train, y_test = split
    offset = y_train.mean()
    return X_train, X_test, y_train - offset, y_test - offset


DIABETES_TRAIN = len(load("diabetes")[0])
def adjusted_rand(model, X_train, X_test, y_train, y_test):
    """Agreement of the clusters of held-out samples with the true classes."""
    model.fit(X_train)
    return "ARI", metrics.adjusted_rand_score(y_test, model.predict(X_test))


def explained_variance(model, X_train, X_test, y_train, y_test):
    """Share of the held-out variance (about the training mean) that the
    orthonormal components capture."""
    model.fit(X_train)
    scores = model.transform(X_test)
    centred = X_test - X_train.mean(axis=0)
    return "var expl", np.sum(scores ** 2) / np.sum(centred ** 2)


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
    # Our penalties weigh a plain half sum of squares, scikit-learn's a mean
    # over the samples: lambda = n_train · alpha poses the same problem.
    Case("RidgeRegression", lambda: load("diabetes"),
         lambda: c.RidgeRegression(1.0), lambda: linear_model.Ridge(alpha=1.0)),
    Case("LassoRegression (FISTA)", lambda: load("diabetes"),
         lambda: c.LassoRegression(DIABETES_TRAIN * 0.1, 100_000, 1e-6, c.LassoSolverMode.FISTA),
         lambda: linear_model.Lasso(alpha=0.1)),
    Case("LassoRegression (ADMM)", lambda: load("diabetes"),
         lambda: c.LassoRegression(DIABETES_TRAIN * 0.1, 100_000, 1e-6, c.LassoSolverMode.ADMM),
         lambda: linear_model.Lasso(alpha=0.1)),
    # Our L2 term shrinks the bias too; with centred features and target the
    # optimal bias is near 0 and both sides solve the same problem.
    Case("ElasticnetRegression (FISTA)", lambda: centred(load("diabetes", scale=True)),
         lambda: c.ElasticnetRegression(DIABETES_TRAIN * 0.05, DIABETES_TRAIN * 0.05, 100_000,
                                        1e-6, c.FISTA),
         lambda: linear_model.ElasticNet(alpha=0.1, l1_ratio=0.5)),
    Case("ElasticnetRegression (ADMM)", lambda: centred(load("diabetes", scale=True)),
         lambda: c.ElasticnetRegression(DIABETES_TRAIN * 0.05, DIABETES_TRAIN * 0.05, 100_000,
                                        1e-6, c.ADMM, DIABETES_TRAIN),
         lambda: linear_model.ElasticNet(alpha=0.1, l1_ratio=0.5)),
    Case("PCA (10 of 64, digits)", lambda: load("digits"),
         lambda: c.PCA(10), lambda: decomposition.PCA(10, svd_solver="full"),
         score=explained_variance),
    Case("KMeans (k=3, iris)", lambda: load("iris"),
         lambda: c.KMeans(3, 300, 1e-4), lambda: cluster.KMeans(3, random_state=0),
         score=adjusted_rand),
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


@dataclass
class Search:
    """One grid search, run with the same Pipeline shape on both sides: our
    estimator (module tarnbok.<family>) or scikit-learn's (sklearn.<family>)."""
    name: str
    dataset: str
    family: str
    estimator: str
    grid: dict
    settings: dict


SEARCHES = [
    Search("Ridge (diabetes)", "diabetes", "linear_model", "Ridge",
           {"alpha": [0.01, 0.1, 1.0, 10.0, 100.0]}, {}),
    Search("LogisticRegression (breast cancer)", "breast_cancer", "linear_model",
           "LogisticRegression", {"C": [0.01, 0.1, 1.0, 10.0]}, {}),
    Search("SVC (breast cancer)", "breast_cancer", "svm", "SVC",
           {"C": [0.1, 1.0, 10.0], "kernel": ["linear", "rbf"]}, {}),
    Search("RandomForestClassifier (digits)", "digits", "ensemble", "RandomForestClassifier",
           {"max_depth": [5, 10, None]}, {"n_estimators": 50, "random_state": 0}),
]


def grid_search(search, library, X_train, X_test, y_train, y_test):
    """Fits StandardScaler + the estimator with GridSearchCV (5 folds); returns
    the best parameters, the best cross-validated score, the held-out score
    and the search time."""
    family = getattr({"tarnbok": tarnbok, "sklearn": sklearn}[library], search.family)
    estimator = getattr(family, search.estimator)(**search.settings)
    step = type(estimator).__name__.lower()
    grid = {f"{step}__{name}": values for name, values in search.grid.items()}
    model = GridSearchCV(make_pipeline(StandardScaler(), estimator), grid, cv=5)
    start = time.perf_counter()
    model.fit(X_train, y_train)
    elapsed = time.perf_counter() - start
    best = ", ".join(f"{name.split('__')[1]}={value}" for name, value in model.best_params_.items())
    return best, model.best_score_, model.score(X_test, y_test), elapsed


def compare_searches():
    print("Pipeline(StandardScaler, estimator) tuned by GridSearchCV (5 folds); "
          "score: R² or accuracy")
    print(f"{'search':36} {'library':8} {'best parameters':24} {'cv score':>8} "
          f"{'held out':>8} {'time':>9}")
    for search in SEARCHES:
        X, y = getattr(datasets, f"load_{search.dataset}")(return_X_y=True)
        split = train_test_split(X, y, test_size=0.25, random_state=0)
        for library in ("tarnbok", "sklearn"):
            best, cv_score, held_out, elapsed = grid_search(search, library, *split)
            name = search.name if library == "tarnbok" else ""
            print(f"{name:36} {library:8} {best:24} {cv_score:8.4f} {held_out:8.4f} "
                  f"{elapsed * 1e3:7.0f}ms")
    print()


def compare_core_estimators():
    print("Each estimator of the core module beside scikit-learn's on a held-out split")
    print(f"{'estimator':37} {'metric':10} {'ours':>8} {'time':>9}   {'sklearn':>8} {'time':>9}")
    for case in CASES:
        data = case.data()
        label, ours, our_time = timed(case.score, case.ours(), data)
        _, theirs, their_time = timed(case.score, case.theirs(), data)
        print(f"{case.name:37} {label:10} {ours:8.4f} {our_time * 1e3:7.1f}ms"
              f"   {theirs:8.4f} {their_time * 1e3:7.1f}ms")


def main():
    compare_searches()
    compare_core_estimators()


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
