"""One benchmark case per estimator setting: the same data for every library,
our estimator, its peers (scikit-learn's equivalent and, where it is
installed, the oneDAL-based extension's), the quality figure each library's
model is judged by, and the target ratios against scikit-learn.

The "core" cases time the native module's estimators; the "package" cases
time the package's drop-in classes with default parameters, on the data the
package is compared on against its peers."""

import importlib
from dataclasses import dataclass
from typing import Callable, Optional, Tuple


def _extension_module(family):
    """The extension's estimator module for a scikit-learn family, or None
    where the extension is not installed (it has no build for CPython 3.9)."""
    try:
        return importlib.import_module(f"sklearnex.{family}")
    except ImportError:
        return None


# The extension ships a newer oneTBB than the system's. Loaded first, its
# library is the one our native module then binds to; loaded after ours, the
# extension would run on the older one.
FAMILIES = ("linear_model", "tree", "ensemble", "svm", "cluster", "decomposition")
EXTENSION = {family: _extension_module(family) for family in FAMILIES}
# Estimators the extension accelerates only in its preview (Lasso and
# ElasticNet in 2026.2): a user after speed can pick them as well.
EXTENSION_PREVIEW = {family: _extension_module(f"preview.{family}") for family in FAMILIES}

import numpy as np  # noqa: E402
from scipy import sparse  # noqa: E402
from sklearn import cluster, datasets, decomposition, ensemble, linear_model, svm, tree  # noqa: E402

import c_tarnbok_core as c  # noqa: E402
from text_data import text_like  # noqa: E402

LIBRARIES = ("ours", "scikit-learn", "extension")
PEERS = LIBRARIES[1:]
OURS_MODULES = {family: f"tarnbok.{family}" for family in FAMILIES}


def supervised_fit(model, data):
    X, y = data
    model.fit(X, y)


def unsupervised_fit(model, data):
    X, _ = data
    model.fit(X)


# The serving targets hold for every method that answers per sample.
SERVING_TARGET = 1.0


@dataclass
class Quality:
    """A figure of the fitted model, computed outside the timings from the
    model's predictions or parameters with the same formula for every
    library: `compute(model, train, test)`."""

    name: str
    compute: Callable


@dataclass
class Case:
    """One estimator setting. `data` returns the training and held-out
    (X, y) pairs (held-out None where the quality figure needs none).
    `serving` names the methods timed after the fit, each called on the
    training X with the same name for every library (the adapters below
    rename where scikit-learn's name differs). `orders` lists the memory
    layouts of X the case runs on: C order is what users pass, Fortran order
    the layout the module stores. `extension` is None where the extension has
    no such estimator."""

    name: str
    data: Callable[[], tuple]
    ours: Callable[[], object]
    theirs: Callable[[], object]
    quality: Quality
    extension: Optional[Callable[[], object]] = None
    fit: Callable = supervised_fit
    serving: Tuple[str, ...] = ("predict",)
    fit_target: Optional[float] = None  # the largest acceptable ours/scikit-learn fit-time ratio
    predict_target: Optional[float] = SERVING_TARGET
    orders: Tuple[str, ...] = ("C", "F")
    repeats: Optional[int] = None  # timed runs after the warm-up; None: the runner's default
    warm_up: bool = True  # False: no untimed run first (for fits that take minutes)
    package: bool = False  # ours is the package's drop-in class, which logs native or fallback
    also: Tuple[Quality, ...] = ()  # further figures of the same models, listed after the table

    def factory(self, library):
        return {"ours": self.ours, "scikit-learn": self.theirs,
                "extension": self.extension}[library]


def in_order(data, order):
    X, y = data
    if sparse.issparse(X):
        return X, y
    return (np.asfortranarray(X) if order == "F" else np.ascontiguousarray(X)), y


def with_held_out(generate, n, *args, **kwargs):
    """A generator's data for n training samples, plus a quarter as many
    held-out samples drawn from the same distribution in the same call."""
    X, y = generate(n + n // 4, *args, **kwargs)
    return (X[:n], None if y is None else y[:n]), (X[n:], None if y is None else y[n:])


def peer(family, name, wrap=None, **params):
    """A factory of the extension's estimator `name` with these parameters
    (wrapped in an adapter if given), its stable class else its preview's, or
    None where the extension is missing or has no such estimator."""
    modules = [module for module in (EXTENSION[family], EXTENSION_PREVIEW[family])
               if module is not None and hasattr(module, name)]
    if not modules:
        return None
    estimator = getattr(modules[0], name)
    if wrap is None:
        return lambda: estimator(**params)
    return lambda: wrap(estimator(**params))


def coefficients(model):
    """Weights and bias of a linear model: scikit-learn's attributes, or the core's getters."""
    if hasattr(model, "coef_"):
        return np.ravel(model.coef_), float(np.ravel(model.intercept_)[0])
    return np.asarray(model.get_weights()), float(model.get_bias())


def held_out_r2(model, train, test):
    X, y = test
    residual = y - np.ravel(model.predict(X))
    spread = y - y.mean()
    return 1.0 - (residual @ residual) / (spread @ spread)


def held_out_accuracy(model, train, test):
    X, y = test
    return float(np.mean(np.ravel(model.predict(X)) == y))


def held_out_log_loss(model, train, test):
    """Mean negative log-likelihood of the held-out labels under the model's
    predict_proba, clipped as scikit-learn's log_loss clips: lower is better."""
    from sklearn.metrics import log_loss

    X, y = test
    return float(log_loss(y, model.predict_proba(X), labels=model.classes_))


def elastic_net_objective(alpha, l1_ratio):
    """scikit-learn's elastic-net objective (the lasso's for l1_ratio = 1) on
    the training data, 1/(2n)‖y − Xw − b‖² + α·ρ‖w‖₁ + α(1 − ρ)/2‖w‖²:
    lower is better."""

    def objective(model, train, test):
        X, y = train
        weights, bias = coefficients(model)
        residual = y - X @ weights - bias
        return (residual @ residual / (2 * len(y)) + alpha * l1_ratio * np.abs(weights).sum()
                + 0.5 * alpha * (1.0 - l1_ratio) * (weights @ weights))

    return objective


def centres(model, n_features):
    if hasattr(model, "cluster_centers_"):
        return model.cluster_centers_
    # The core hands its centroids back feature-major.
    return np.asarray(model.get_centroids()).reshape(n_features, -1).T


def inertia(model, train, test):
    """Sum of squared distances of the training samples to their nearest centre."""
    X, _ = train
    centroids = centres(model, X.shape[1])
    if sparse.issparse(X):
        norms = np.asarray(X.multiply(X).sum(axis=1)).ravel()
        products = np.asarray(X @ centroids.T)
    else:
        norms, products = (X * X).sum(axis=1), X @ centroids.T
    squared = (norms[:, None] - 2.0 * products + (centroids * centroids).sum(axis=1)[None, :])
    return float(np.maximum(squared.min(axis=1), 0.0).sum())


def held_out_variance(model, train, test):
    """The share of the held-out samples' variance about the training mean
    that the projection keeps (the components are orthonormal, so the scores'
    squared norm is the variance kept)."""
    X = test[0]
    scores = np.asarray(model.transform(X))
    if sparse.issparse(X):
        # Σ‖x - mean‖² without densifying X.
        mean = np.asarray(train[0].mean(axis=0)).ravel()
        total = X.multiply(X).sum() - 2.0 * (X @ mean).sum() + X.shape[0] * (mean @ mean)
        return float((scores * scores).sum() / total)
    centred = X - train[0].mean(axis=0)
    return float((scores * scores).sum() / (centred * centred).sum())


R2 = Quality("R2 test", held_out_r2)
ACCURACY = Quality("acc test", held_out_accuracy)
INERTIA = Quality("inertia", inertia)
VARIANCE = Quality("var test", held_out_variance)
LOG_LOSS = Quality("logloss test", held_out_log_loss)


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
    X, y = data[0]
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
        with_held_out(regression_data, L1_SAMPLES, L1_FEATURES), ours, theirs, L1_LAMBDA)
    return Case(name, data, ours, theirs, Quality("objective", elastic_net_objective(L1_ALPHA, 1.0)),
                extension=peer("linear_model", "Lasso", alpha=L1_ALPHA), fit_target=1.0)


def elasticnet_case(name, mode, rho=1.0):
    ours = lambda: c.ElasticnetRegression(  # noqa: E731
        L1_LAMBDA / 2, L1_LAMBDA / 2, 10_000, 1e-3, mode, rho)
    theirs = lambda: linear_model.ElasticNet(alpha=L1_ALPHA, l1_ratio=0.5)  # noqa: E731
    data = lambda: reaching_sklearn_objective(  # noqa: E731
        with_held_out(centred_regression_data, L1_SAMPLES, L1_FEATURES), ours, theirs,
        L1_LAMBDA / 2, L1_LAMBDA / 2)
    return Case(name, data, ours, theirs, Quality("objective", elastic_net_objective(L1_ALPHA, 0.5)),
                extension=peer("linear_model", "ElasticNet", alpha=L1_ALPHA, l1_ratio=0.5),
                fit_target=1.0)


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
    settings = dict(n_clusters=16, n_init=1, algorithm="lloyd", max_iter=iterations, tol=0.0,
                    random_state=0)
    return Case(f"KMeans lloyd 200000x20 k=16 iter={iterations}",
                lambda: (unstructured_data(200_000, 20), None),
                lambda: c.KMeans(16, iterations, 0.0), lambda: cluster.KMeans(**settings),
                INERTIA, extension=peer("cluster", "KMeans", **settings),
                fit=unsupervised_fit, serving=("predict", "transform"), fit_target=target)


def pca_case(solver, target=None):
    return Case(f"PCA 100000x100 d=10 vs {solver}",
                lambda: with_held_out(correlated_data, 100_000, 100),
                lambda: c.PCA(10), lambda: decomposition.PCA(10, svd_solver=solver), VARIANCE,
                extension=peer("decomposition", "PCA", n_components=10, svd_solver=solver),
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
    Case("LinearRegression LU 200000x50", lambda: with_held_out(regression_data, 200_000, 50),
         lambda: c.LinearRegression(c.LU), linear_model.LinearRegression, R2,
         extension=peer("linear_model", "LinearRegression"), fit_target=0.5),
    Case("LinearRegression QR 200000x50", lambda: with_held_out(regression_data, 200_000, 50),
         lambda: c.LinearRegression(c.QR), linear_model.LinearRegression, R2,
         extension=peer("linear_model", "LinearRegression"), fit_target=1.0),
    Case("LinearRegression SVD 200000x50", lambda: with_held_out(regression_data, 200_000, 50),
         lambda: c.LinearRegression(c.SVD), linear_model.LinearRegression, R2,
         extension=peer("linear_model", "LinearRegression")),
    Case("DecisionTree depth10 100000x20",
         lambda: with_held_out(classification_data, 100_000, 20, 3),
         lambda: c.DecisionTreeClassification(10, 2, 255, c.Gini, c.Standard, 1,
                                              UNLIMITED_LEAVES, 0.0, 0),
         lambda: tree.DecisionTreeClassifier(max_depth=10), ACCURACY, fit_target=0.5),
    # scikit-learn's forest tries sqrt(20) = 4 features per node; so does ours.
    # Peak memory target: at most scikit-learn's.
    Case("RandomForest 100 trees depth10 50000x20",
         lambda: with_held_out(classification_data, 50_000, 20, 3),
         lambda: c.RandomForestClassification(100, 10, 1, 2, 0.0, UNLIMITED_LEAVES, 255, c.Gini,
                                               c.Standard, 4, 2, 0),
         lambda: ensemble.RandomForestClassifier(n_estimators=100, max_depth=10, n_jobs=2),
         ACCURACY, extension=peer("ensemble", "RandomForestClassifier", n_estimators=100,
                                  max_depth=10, n_jobs=2),
         fit_target=0.5),
    Case("RidgeRegression 200000x50", lambda: with_held_out(regression_data, 200_000, 50),
         lambda: c.RidgeRegression(1.0), lambda: linear_model.Ridge(alpha=1.0, solver="cholesky"),
         R2, extension=peer("linear_model", "Ridge", alpha=1.0, solver="cholesky"),
         fit_target=0.7),
    lasso_case("LassoRegression FISTA 20000x100", c.LassoSolverMode.FISTA),
    lasso_case("LassoRegression ADMM 20000x100", c.LassoSolverMode.ADMM, rho=L1_SAMPLES),
    elasticnet_case("ElasticnetRegression FISTA 20000x100", c.ElasticNetSolverMode.FISTA),
    elasticnet_case("ElasticnetRegression ADMM 20000x100", c.ElasticNetSolverMode.ADMM,
                    rho=L1_SAMPLES),
    # Seeding differs between the sides: the one-iteration case measures it,
    # and (iter=21 minus iter=1) / 20 is the time of one Lloyd iteration.
    kmeans_case(1),
    kmeans_case(21, target=1.0),
    pca_case("full", target=0.5),
    pca_case("covariance_eigh", target=1.0),
    # gamma="scale" is 1 / (m * X.var()), the gamma our gamma_scale derives.
    Case("SVMClassification rbf 5000x20", lambda: with_held_out(two_class_data, 5_000, 20),
         lambda: c.SVMClassification(1.0, 1e-3, 100, "rbf"),
         lambda: DecisionScores(svm.SVC(kernel="rbf", C=1.0, gamma="scale")), ACCURACY,
         extension=peer("svm", "SVC", wrap=DecisionScores, kernel="rbf", C=1.0, gamma="scale"),
         fit_target=1.0, serving=("predict", "predict_score")),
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
    """An lbfgs LogisticRegression (scikit-learn's, or the extension's) on our
    objective: fitted on [X | 1] with no intercept of its own and
    C = 1/lambda, so the intercept is penalised like the weights; predictions
    then go through the model's own predict with the last coefficient
    installed as the intercept."""

    def __init__(self, lam, family=linear_model):
        self.model = family.LogisticRegression(solver="lbfgs", fit_intercept=False, C=1.0 / lam)

    def fit(self, X, y):
        self.model.fit(np.hstack([X, np.ones((X.shape[0], 1))]), y)
        self.model.coef_, self.model.intercept_ = self.model.coef_[:, :-1], self.model.coef_[:, -1]
        self.model.n_features_in_ = X.shape[1]
        return self

    def predict(self, X):
        return self.model.predict(X)

    def predict_proba(self, X):
        return self.model.predict_proba(X)


def penalised_intercept_extension(lam):
    module = EXTENSION["linear_model"]
    return None if module is None else lambda: PenalisedInterceptLogistic(lam, module)


# tol is on the norm of the summed gradient: 10 reaches a lower objective
# value on this data than scikit-learn's default tol (1e-4 on its averaged
# gradient) does.
CASES += [
    Case("LogisticRegression LBFGS 200000x50", lambda: with_held_out(logistic_data, 200_000, 50),
         lambda: c.LogisticRegression(c.LBFGS, 1.0, 10.0, 100),
         lambda: PenalisedInterceptLogistic(1.0), ACCURACY,
         extension=penalised_intercept_extension(1.0), fit_target=0.5,
         serving=("predict", "predict_proba")),
    Case("LogisticRegression NEWTON 200000x50", lambda: with_held_out(logistic_data, 200_000, 50),
         lambda: c.LogisticRegression(c.NEWTON, 1.0, 10.0, 100),
         lambda: PenalisedInterceptLogistic(1.0), ACCURACY,
         extension=penalised_intercept_extension(1.0), serving=("predict_proba",)),
]


def text_rows(n, m):
    """TF-IDF rows of text-like sparse data (CSR), without targets."""
    return text_like(n, m)[0], None


def regression_problem(n, m, seed=0):
    # Noise keeps the held-out R² below 1, where a worse fit could show.
    X, y = datasets.make_regression(n_samples=n, n_features=m, noise=10.0, random_state=seed)
    return X, y


def blobs(n, m, k, seed=0):
    X, _ = datasets.make_blobs(n_samples=n, n_features=m, centers=k, random_state=seed)
    return (X, None), None


def package_case(label, family, name, data, quality, serving=("predict",), fit=supervised_fit,
                 also=(), repeats=3, warm_up=True, **params):
    """The package's drop-in class against scikit-learn's and the
    extension's, all three built with the same parameters, in C order, timed
    as the median of three fits after a warm-up."""

    def ours():
        return getattr(importlib.import_module(OURS_MODULES[family]), name)(**params)

    theirs = getattr(importlib.import_module(f"sklearn.{family}"), name)
    return Case(f"package {label}", data, ours, lambda: theirs(**params), quality,
                extension=peer(family, name, **params), fit=fit, serving=serving, orders=("C",),
                repeats=repeats, warm_up=warm_up, package=True, also=also)


# Default parameters except where a setting is named; seeded estimators get
# random_state=0 so every library's quality figure is reproducible.
CASES += [
    package_case(f"{name} 200000x50", "linear_model", name,
                 lambda: with_held_out(regression_problem, 200_000, 50), R2)
    for name in ("LinearRegression", "Ridge")
] + [
    package_case("Lasso 200000x50", "linear_model", "Lasso",
                 lambda: with_held_out(regression_problem, 200_000, 50),
                 Quality("objective", elastic_net_objective(1.0, 1.0))),
    package_case("ElasticNet 200000x50", "linear_model", "ElasticNet",
                 lambda: with_held_out(regression_problem, 200_000, 50),
                 Quality("objective", elastic_net_objective(1.0, 0.5))),
    # The size for the coordinate-descent estimators, at alpha 0.5.
    package_case("Lasso 20000x100", "linear_model", "Lasso",
                 lambda: with_held_out(regression_problem, 20_000, 100),
                 Quality("objective", elastic_net_objective(0.5, 1.0)), alpha=0.5),
    package_case("ElasticNet 20000x100", "linear_model", "ElasticNet",
                 lambda: with_held_out(regression_problem, 20_000, 100),
                 Quality("objective", elastic_net_objective(0.5, 0.5)), alpha=0.5),
] + [
    # Fits on the sizes (binary 100000x50, 5 classes 50000x50), and
    # serving on 200000 rows; each reports held-out log-loss beside accuracy.
    package_case(f"LogisticRegression {label} {n}x50", "linear_model", "LogisticRegression",
                 lambda n=n, classes=classes: with_held_out(classification_data, n, 50, classes),
                 ACCURACY, serving=("predict", "predict_proba"), also=(LOG_LOSS,))
    for label, classes in (("binary", 2), ("5-class", 5))
    for n in ((100_000, 200_000) if classes == 2 else (50_000, 100_000, 200_000))
] + [
    package_case("RandomForestClassifier 100 trees 50000x20", "ensemble",
                 "RandomForestClassifier", lambda: with_held_out(classification_data, 50_000, 20, 3),
                 ACCURACY, serving=("predict_proba",), random_state=0),
    # Sparse X, never densified (a dense copy would take 4 GB).
    package_case("RandomForestClassifier 50 trees text 20000x50000", "ensemble",
                 "RandomForestClassifier",
                 lambda: with_held_out(text_like, 20_000, 50_000, target="classes", classes=5),
                 ACCURACY, serving=("predict_proba",), repeats=1, warm_up=False, n_estimators=50,
                 random_state=0),
    package_case("DecisionTreeClassifier 50000x20", "tree", "DecisionTreeClassifier",
                 lambda: with_held_out(classification_data, 50_000, 20, 3), ACCURACY,
                 random_state=0),
    package_case("SVC 20000x20", "svm", "SVC", lambda: with_held_out(two_class_data, 20_000, 20),
                 ACCURACY),
    # Text-like sparse X (CSR, as vectorisers give it): the solvers
    # scikit-learn picks for sparse X, conjugate gradients for Ridge and
    # coordinate descent for Lasso at a penalty that keeps about 350 weights.
    package_case("Ridge text 100000x50000", "linear_model", "Ridge",
                 lambda: with_held_out(text_like, 100_000, 50_000, target="regression"), R2),
    package_case("Lasso text 100000x50000", "linear_model", "Lasso",
                 lambda: with_held_out(text_like, 100_000, 50_000, target="regression"),
                 Quality("objective", elastic_net_objective(1e-4, 1.0)), also=(R2,), alpha=1e-4),
    # scikit-learn's fit takes about ten minutes here: one timed run each.
    package_case("SVC text 20000x50000", "svm", "SVC",
                 lambda: with_held_out(text_like, 20_000, 50_000, target="binary"), ACCURACY,
                 repeats=1, warm_up=False),
] + [
    package_case(f"LogisticRegression {label} text 100000x50000", "linear_model",
                 "LogisticRegression",
                 lambda target=target: with_held_out(text_like, 100_000, 50_000, target=target,
                                                     classes=5),
                 ACCURACY, serving=("predict", "predict_proba"), also=(LOG_LOSS,))
    for label, target in (("binary", "binary"), ("5-class", "classes"))
] + [
    package_case("KMeans 200000x20 k=16", "cluster", "KMeans", lambda: blobs(200_000, 20, 16),
                 INERTIA, serving=("predict", "transform"), fit=unsupervised_fit, n_clusters=16,
                 n_init=1, random_state=0),
    package_case("KMeans text 100000x50000 k=20", "cluster", "KMeans",
                 lambda: (text_rows(100_000, 50_000), None), INERTIA,
                 serving=("predict", "transform"), fit=unsupervised_fit, n_clusters=20, n_init=1,
                 random_state=0),
    package_case("PCA 100000x100 d=10", "decomposition", "PCA",
                 lambda: with_held_out(correlated_data, 100_000, 100), VARIANCE,
                 serving=("transform",), fit=unsupervised_fit, n_components=10),
    # The solver scikit-learn takes for sparse X by default.
    package_case("PCA text 100000x50000 d=50 arpack", "decomposition", "PCA",
                 lambda: with_held_out(text_rows, 100_000, 50_000), VARIANCE,
                 serving=("transform",), fit=unsupervised_fit, n_components=50,
                 svd_solver="arpack", random_state=0),
]
