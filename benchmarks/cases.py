"""One benchmark case per estimator setting: the same data for both sides,
our estimator and scikit-learn's equivalent, and the target ratios."""

from dataclasses import dataclass
from typing import Callable, Optional, Tuple

import numpy as np
from sklearn import cluster, datasets, decomposition, ensemble, linear_model, svm, tree

import c_tarnbok_core as c


def supervised_fit(model, data):
    X, y = data
    model.fit(X, y)


def unsupervised_fit(model, data):
    X, _ = data
    model.fit(X)


# The serving targets hold for every method that answers per sample.
SERVING_TARGET = 1.0


@dataclass
class Case:
    """One estimator setting. `serving` names the methods timed after the fit,
    each called on the training X with the same name on both sides (the
    adapters below rename where scikit-learn's name differs). `orders` lists
    the memory layouts of X the case runs on: C order is what users pass,
    Fortran order the layout the module stores."""

    name: str
    data: Callable[[], tuple]
    ours: Callable[[], object]
    theirs: Callable[[], object]
    fit: Callable = supervised_fit
    serving: Tuple[str, ...] = ("predict",)
    fit_target: Optional[float] = None  # the largest acceptable ours/theirs fit-time ratio
    predict_target: Optional[float] = SERVING_TARGET
    orders: Tuple[str, ...] = ("C", "F")


def in_order(data, order):
    X, y = data
    return (np.asfortranarray(X) if order == "F" else np.ascontiguousarray(X)), y


class DecisionScores:
    """scikit-learn's SVC under our method name for the signed decision values."""

    def __init__(self, model):
        self.model = model

    def fit(self, X, y):
        self.model.fit(X, y)
        return self

    def __getattr__(self, name):
        if name == "predict_score":
            return self.model.decision_function
        return getattr(self.model, name)


def regression_data(n, m, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    y = X @ rng.normal(size=m) + 0.1 * rng.normal(size=n) + 3.0
    return X, y


def classification_data(n, m, classes, seed=0):
    X, y = datasets.make_classification(n_samples=n, n_features=m, n_informative=m // 2,
                                        n_classes=classes, random_state=seed)
    return X, y.astype(float)


# No leaf limit and every feature at every node, as scikit-learn's tree does.
UNLIMITED_LEAVES = 1 << 30


def centred_regression_data(n, m, seed=0):
    X, y = regression_data(n, m, seed)
    return X - X.mean(axis=0), y - y.mean()


def penalised_objective(X, y, weights, bias, lambda1, lambda2):
    """½‖y − Xw − b‖² + λ1‖w‖₁ + (λ2/2)(‖w‖² + b²): our elastic-net objective,
    the lasso's for λ2 = 0, and n times scikit-learn's (whose intercept the L2
    term spares; the centred data of those cases make the optimal bias 0)."""
    residual = y - X @ weights - bias
    return (0.5 * residual @ residual + lambda1 * np.abs(weights).sum()
            + 0.5 * lambda2 * (weights @ weights + bias * bias))


def reaching_sklearn_objective(data, ours, theirs, lambda1, lambda2=0.0):
    """The timed cases stop our solvers by their own tolerance; this checks
    once, outside the timing, that the settings reach scikit-learn's
    objective value within 1e-6 relative, and hands the data on."""
    X, y = data
    our_model, their_model = ours(), theirs()
    our_model.fit(X, y)
    their_model.fit(X, y)
    reached = penalised_objective(X, y, np.array(our_model.get_weights()), our_model.get_bias(),
                                  lambda1, lambda2)
    target = penalised_objective(X, y, their_model.coef_, their_model.intercept_, lambda1, lambda2)
    if reached > target * (1.0 + 1e-6):
        raise RuntimeError(f"objective {reached!r} misses scikit-learn's {target!r}")
    return data


# Lasso and elastic net: scikit-learn's alpha on n = 20000 samples; our
# unaveraged objective poses the same problem with lambda = n·alpha. ADMM's
# rho is put on the scale of AᵀA's eigenvalues (about n for these data).
L1_SAMPLES, L1_FEATURES, L1_ALPHA = 20_000, 100, 0.5
L1_LAMBDA = L1_SAMPLES * L1_ALPHA


def lasso_case(name, mode, rho=1.0):
    ours = lambda: c.LassoRegression(L1_LAMBDA, 10_000, 1e-3, mode, rho)  # noqa: E731
    theirs = lambda: linear_model.Lasso(alpha=L1_ALPHA)  # noqa: E731
    data = lambda: reaching_sklearn_objective(  # noqa: E731
        regression_data(L1_SAMPLES, L1_FEATURES), ours, theirs, L1_LAMBDA)
    return Case(name, data, ours, theirs, fit_target=1.0)


def elasticnet_case(name, mode, rho=1.0):
    ours = lambda: c.ElasticnetRegression(  # noqa: E731
        L1_LAMBDA / 2, L1_LAMBDA / 2, 10_000, 1e-3, mode, rho)
    theirs = lambda: linear_model.ElasticNet(alpha=L1_ALPHA, l1_ratio=0.5)  # noqa: E731
    data = lambda: reaching_sklearn_objective(  # noqa: E731
        centred_regression_data(L1_SAMPLES, L1_FEATURES), ours, theirs, L1_LAMBDA / 2,
        L1_LAMBDA / 2)
    return Case(name, data, ours, theirs, fit_target=1.0)


def unstructured_data(n, m, seed=0):
    # Plain Gaussian samples: Lloyd iterations keep moving for many passes, so
    # both sides run the full, fixed number of iterations.
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, m)), None


def correlated_data(n, m, seed=0):
    # Mixed Gaussian features, so the covariance has well-spread eigenvalues.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m)) @ rng.normal(size=(m, m)) + rng.normal(size=m)
    return X, None


def kmeans_case(iterations, target=None):
    return Case(f"KMeans lloyd 200000x20 k=16 iter={iterations}",
                lambda: unstructured_data(200_000, 20),
                lambda: c.KMeans(16, iterations, 0.0),
                lambda: cluster.KMeans(16, n_init=1, algorithm="lloyd", max_iter=iterations,
                                       tol=0.0, random_state=0),
                fit=unsupervised_fit, serving=("predict", "transform"), fit_target=target)


def pca_case(solver, target=None):
    return Case(f"PCA 100000x100 d=10 vs {solver}", lambda: correlated_data(100_000, 100),
                lambda: c.PCA(10), lambda: decomposition.PCA(10, svd_solver=solver),
                fit=unsupervised_fit, serving=("transform",), fit_target=target)


def two_class_data(n, m, seed=0):
    """Scaled synthetic two-class data with -1/+1 labels."""
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    centres = rng.normal(size=(2, m))
    X = rng.normal(size=(n, m)) * 1.5 + centres[(y > 0).astype(int)]
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    return X, y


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
         lambda: tree.DecisionTreeClassifier(max_depth=10), fit_target=0.5),
    # scikit-learn's forest tries sqrt(20) = 4 features per node; so does ours.
    # Peak memory target: at most scikit-learn's.
    Case("RandomForest 100 trees depth10 50000x20", lambda: classification_data(50_000, 20, 3),
         lambda: c.RandomForestClassification(100, 10, 1, 2, 0.0, UNLIMITED_LEAVES, 255, c.Gini,
                                               c.Standard, 4, 2, 0),
         lambda: ensemble.RandomForestClassifier(n_estimators=100, max_depth=10, n_jobs=2),
         fit_target=0.5),
    Case("RidgeRegression 200000x50", lambda: regression_data(200_000, 50),
         lambda: c.RidgeRegression(1.0), lambda: linear_model.Ridge(alpha=1.0, solver="cholesky"),
         fit_target=0.7),
    lasso_case("LassoRegression FISTA 20000x100", c.LassoSolverMode.FISTA),
    lasso_case("LassoRegression ADMM 20000x100", c.LassoSolverMode.ADMM, rho=L1_SAMPLES),
    elasticnet_case("ElasticnetRegression FISTA 20000x100", c.ElasticNetSolverMode.FISTA),
    elasticnet_case("ElasticnetRegression ADMM 20000x100", c.ElasticNetSolverMode.ADMM,
                    rho=L1_SAMPLES),
    # Seeding differs between the two sides: the one-iteration case measures it,
    # and (iter=21 minus iter=1) / 20 is the time of one Lloyd iteration.
    kmeans_case(1),
    kmeans_case(21, target=1.0),
    pca_case("full", target=0.5),
    pca_case("covariance_eigh", target=1.0),
    # gamma="scale" is 1 / (m * X.var()), the gamma our gamma_scale derives.
    Case("SVMClassification rbf 5000x20", lambda: two_class_data(5_000, 20),
         lambda: c.SVMClassification(1.0, 1e-3, 100, "rbf"),
         lambda: DecisionScores(svm.SVC(kernel="rbf", C=1.0, gamma="scale")), fit_target=1.0,
         serving=("predict", "predict_score")),
]


def logistic_data(n, m, seed=0):
    """Standardised features, 0/1 labels drawn from a logistic model."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    X = (X - X.mean(axis=0)) / X.std(axis=0)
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

    def predict_proba(self, X):
        return self.model.predict_proba(X)


# tol is on the norm of the summed gradient: 10 reaches a lower objective
# value on this data than scikit-learn's default tol (1e-4 on its averaged
# gradient) does.
CASES += [
    Case("LogisticRegression LBFGS 200000x50", lambda: logistic_data(200_000, 50),
         lambda: c.LogisticRegression(c.LBFGS, 1.0, 10.0, 100),
         lambda: PenalisedInterceptLogistic(1.0), fit_target=0.5,
         serving=("predict", "predict_proba")),
    Case("LogisticRegression NEWTON 200000x50", lambda: logistic_data(200_000, 50),
         lambda: c.LogisticRegression(c.NEWTON, 1.0, 10.0, 100),
         lambda: PenalisedInterceptLogistic(1.0), serving=("predict_proba",)),
]
