import logging
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import datasets
from sklearn import linear_model as sk
from sklearn.exceptions import ConvergenceWarning
from sklearn.preprocessing import StandardScaler
from sklearn.utils import compute_class_weight

import tarnbok
from tarnbok import linear_model as tb
from tarnbok._threads import thread_limit
from tarnbok.linear_model import _logistic


def scaled(loader, rows=None, columns=None):
    X, y = loader(return_X_y=True)
    X = X[:rows, :columns]
    return StandardScaler().fit_transform(X), y[:rows]


DATA = {
    "breast_cancer": lambda: scaled(datasets.load_breast_cancer),
    "iris": lambda: datasets.load_iris(return_X_y=True),
    "wine": lambda: scaled(datasets.load_wine),
    "digits": lambda: (datasets.load_digits(return_X_y=True)[0][:400] / 16.0, datasets.load_digits(return_X_y=True)[1][:400]),
    # Not separable, so that penalty=None has a finite optimum.
    "breast_cancer_4": lambda: scaled(datasets.load_breast_cancer, columns=4),
    "noisy_3": lambda: datasets.make_classification(
        n_samples=300, n_features=5, n_informative=3, n_classes=3, flip_y=0.2, random_state=0
    ),
    # Without penalty, the redundant (collinear) features of noisy_3 leave
    # the coefficients free along a direction no prediction sees: the
    # optimum's coefficients are unique only without them.
    "noisy_3_independent": lambda: datasets.make_classification(
        n_samples=300, n_features=5, n_informative=3, n_redundant=0, n_classes=3, flip_y=0.2,
        random_state=0,
    ),
}


@pytest.fixture(scope="module")
def data():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = DATA[name]()
        return cache[name]

    return get


def weights_for(y, weighted):
    return np.random.RandomState(0).randint(1, 4, len(y)).astype(float) if weighted else None


def assert_same_model(ours, theirs, rtol=1e-6):
    scale = max(np.abs(theirs.coef_).max(), np.abs(theirs.intercept_).max(), 1.0)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=0, atol=rtol * scale)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=0, atol=rtol * scale)


# data, our parameters, scikit-learn's solver for the reference (the one that
# reaches the optimum exactly: Newton-Cholesky for smooth penalties, liblinear
# for its own model, saga at a very tight tolerance for multinomial l1).
EQUIVALENT = [
    ("breast_cancer", dict(solver="lbfgs", C=0.1), "newton-cholesky"),
    ("breast_cancer", dict(solver="newton-cg", C=1.0, fit_intercept=False), "newton-cholesky"),
    ("breast_cancer", dict(solver="sag", C=1.0, random_state=0), "newton-cholesky"),
    ("breast_cancer_4", dict(solver="lbfgs", penalty=None), "newton-cholesky"),
    ("breast_cancer", dict(solver="liblinear", C=0.1), "liblinear"),
    ("breast_cancer", dict(solver="liblinear", C=0.1, penalty="l1", intercept_scaling=3.0), "liblinear"),
    ("breast_cancer", dict(solver="saga", C=0.1, penalty="l1", random_state=0), "saga"),
    ("iris", dict(solver="lbfgs", C=1.0), "newton-cholesky"),
    ("iris", dict(solver="newton-cholesky", C=10.0, fit_intercept=False), "newton-cholesky"),
    ("noisy_3_independent", dict(solver="newton-cg", penalty=None), "newton-cholesky"),
    ("iris", dict(solver="liblinear", C=0.5), "liblinear"),
    ("iris", dict(solver="liblinear", C=0.5, penalty="l1"), "liblinear"),
    ("iris", dict(solver="saga", C=0.5, penalty="l1", random_state=0), "saga"),
    ("wine", dict(solver="saga", C=0.5, penalty="elasticnet", l1_ratio=0.5, random_state=0), "saga"),
    ("wine", dict(solver="lbfgs", C=0.05), "newton-cholesky"),
    ("digits", dict(solver="lbfgs", C=0.1), "newton-cholesky"),
]


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("name, params, reference_solver", EQUIVALENT, ids=lambda v: str(v)[:40] if isinstance(v, dict) else str(v))
def test_optimum_is_scikit_learns(data, name, params, reference_solver, weighted):
    X, y = data(name)
    sample_weight = weights_for(y, weighted)
    ours = tb.LogisticRegression(tol=1e-10, max_iter=1000, **params).fit(X, y, sample_weight=sample_weight)
    assert ours.fallback_reason_ is None
    reference_params = dict(params, solver=reference_solver)
    tol = 1e-13 if reference_solver == "saga" else 1e-10
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        theirs = sk.LogisticRegression(tol=tol, max_iter=100_000, **reference_params).fit(X, y, sample_weight=sample_weight)
    assert_same_model(ours, theirs)
    assert ours.coef_.shape == theirs.coef_.shape and ours.coef_.dtype == theirs.coef_.dtype
    assert np.shape(ours.intercept_) == np.shape(theirs.intercept_)
    assert ours.n_iter_.dtype == np.int32 and ours.n_iter_.shape == (1 if params["solver"] != "liblinear" or len(ours.classes_) == 2 else len(ours.classes_),)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-6)


@pytest.mark.parametrize("name", ["breast_cancer", "wine", "digits"])
def test_default_tolerance_is_as_close_to_the_optimum_as_scikit_learns(data, name):
    X, y = data(name)
    optimum = sk.LogisticRegression(solver="newton-cholesky", tol=1e-12, max_iter=1000).fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        theirs = sk.LogisticRegression().fit(X, y)
    ours = tb.LogisticRegression().fit(X, y)

    def distance(model):
        return np.abs(np.hstack([model.coef_ - optimum.coef_, (model.intercept_ - optimum.intercept_)[:, None]])).max()

    assert distance(ours) <= 2 * distance(theirs) + 1e-8


@pytest.mark.parametrize(
    "name, params",
    [
        ("breast_cancer", dict()),
        ("wine", dict(C=0.1)),
        ("iris", dict(solver="liblinear")),
        ("wine", dict(solver="saga", penalty="l1", C=0.2)),
    ],
)
def test_weight_of_two_is_a_duplicated_row(data, name, params):
    X, y = data(name)
    twice = np.arange(len(y)) % 3 == 0
    sample_weight = np.where(twice, 2.0, 1.0)
    weighted = tb.LogisticRegression(tol=1e-10, max_iter=1000, **params).fit(X, y, sample_weight=sample_weight)
    duplicated = tb.LogisticRegression(tol=1e-10, max_iter=1000, **params).fit(
        np.vstack([X, X[twice]]), np.concatenate([y, y[twice]])
    )
    assert_same_model(weighted, duplicated, rtol=1e-7)


@pytest.mark.parametrize("class_weight", [{0: 1.0, 1: 3.0, 2: 0.5}, "balanced"], ids=["dict", "balanced"])
@pytest.mark.parametrize("solver", ["lbfgs", "liblinear"])
def test_class_weight_is_scikit_learns(data, class_weight, solver):
    X, y = data("wine")
    ours = tb.LogisticRegression(solver=solver, class_weight=class_weight, tol=1e-10).fit(X, y)
    theirs = sk.LogisticRegression(solver=solver if solver == "liblinear" else "newton-cholesky", class_weight=class_weight, tol=1e-10, max_iter=1000).fit(X, y)
    assert ours.fallback_reason_ is None
    assert_same_model(ours, theirs)
    if solver == "lbfgs":
        # Multinomial: the class weights are sample weights of the encoded labels.
        factors = compute_class_weight(class_weight, classes=np.unique(y), y=y)[y]
        as_weights = tb.LogisticRegression(tol=1e-10).fit(X, y, sample_weight=factors)
        assert_same_model(ours, as_weights, rtol=1e-9)


def test_multi_class_ovr_is_one_binary_model_per_class(data):
    X, y = data("iris")
    with pytest.warns(FutureWarning, match="deprecated"):
        ours = tb.LogisticRegression(multi_class="ovr", class_weight="balanced", tol=1e-10).fit(X, y)
    with pytest.warns(FutureWarning):
        theirs = sk.LogisticRegression(multi_class="ovr", solver="newton-cholesky", class_weight="balanced", tol=1e-10).fit(X, y)
    assert_same_model(ours, theirs)
    assert ours.n_iter_.shape == (3,)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-7)


def test_binary_multinomial_keeps_the_second_class_row(data):
    X, y = data("breast_cancer")
    with pytest.warns(FutureWarning):
        ours = tb.LogisticRegression(multi_class="multinomial", tol=1e-10).fit(X, y)
    with pytest.warns(FutureWarning):
        theirs = sk.LogisticRegression(multi_class="multinomial", solver="newton-cholesky", tol=1e-10).fit(X, y)
    assert_same_model(ours, theirs)


def test_warm_start_continues_from_the_previous_fit(data):
    X, y = data("wine")
    model = tb.LogisticRegression(warm_start=True, tol=1e-8).fit(X, y)
    first = model.coef_.copy()
    model.fit(X, y)
    assert model.fallback_reason_ is None and model.n_iter_[0] == 0
    np.testing.assert_array_equal(model.coef_, first)
    # A model with fewer features cannot start the next fit, as in scikit-learn.
    with pytest.raises(ValueError, match="Initialization coef is of shape"):
        model.fit(X[:, :5], y)


def test_iteration_limit_warns_and_reports_it(data):
    X, y = data("digits")
    with pytest.warns(ConvergenceWarning, match="failed to converge"):
        model = tb.LogisticRegression(max_iter=1, tol=1e-15).fit(X, y)
    assert model.n_iter_.tolist() == [1]
    with pytest.warns(ConvergenceWarning, match="Liblinear failed to converge"):
        tb.LogisticRegression(solver="liblinear", max_iter=1, tol=1e-15).fit(X, y)


def test_float32_gives_float32_attributes(data):
    X, y = data("iris")
    ours = tb.LogisticRegression(solver="newton-cg", tol=1e-8).fit(X.astype(np.float32), y)
    assert ours.coef_.dtype == np.float32 and ours.intercept_.dtype == np.float32
    theirs = tb.LogisticRegression(solver="newton-cg", tol=1e-8).fit(X, y)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=1e-5)


def test_results_do_not_depend_on_the_thread_count(data):
    X, y = data("digits")
    X = np.vstack([X] * 4)
    y = np.concatenate([y] * 4)
    fits = []
    for threads in (1, 2, 4):
        with thread_limit(threads):
            model = tb.LogisticRegression(C=0.1, tol=1e-8).fit(X, y)
            fits.append(np.hstack([model.coef_, model.intercept_[:, None]]))
    for fit in fits[1:]:
        np.testing.assert_array_equal(fit, fits[0])


@pytest.mark.parametrize(
    "fit_kwargs, reason",
    [
        ({"sample_weight": "negative"}, "negative sample_weight"),
        ({"sparse": True}, "l1 penalty on sparse X with more than 10 coefficients"),
    ],
)
def test_what_stays_scikit_learns_is_logged(data, caplog, monkeypatch, fit_kwargs, reason):
    X, y = data("breast_cancer")
    kwargs = {}
    if fit_kwargs.get("sample_weight") == "negative":
        kwargs["sample_weight"] = np.where(np.arange(len(y)) == 0, -1.0, 1.0)
    params = {}
    if fit_kwargs.get("sparse"):
        monkeypatch.setattr(_logistic, "_LARGEST_SPARSE_L1", 10)
        X = sp.csr_matrix(X)
        params = dict(solver="liblinear", penalty="l1", random_state=0)
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        model = tb.LogisticRegression(**params).fit(X, y, **kwargs)
    assert model.fallback_reason_ == reason
    assert f"LogisticRegression.fit: scikit-learn fallback ({reason})" in caplog.text
    reference = sk.LogisticRegression(**params).fit(X, y, **kwargs)
    np.testing.assert_array_equal(model.coef_, reference.coef_)
    with tarnbok.config_context(fallback=False), pytest.raises(ValueError, match="no native path"):
        tb.LogisticRegression(**params).fit(X, y, **kwargs)


@pytest.mark.parametrize(
    "params, y, message",
    [
        (dict(), np.zeros(10), "only one class"),
        (dict(solver="liblinear"), np.zeros(10), "only one class"),
        (dict(solver="lbfgs", penalty="l1"), None, "supports only 'l2' or None"),
        (dict(solver="liblinear", penalty=None), None, "penalty=None is not supported"),
        (dict(solver="saga", penalty="elasticnet"), None, "l1_ratio must be specified"),
        (dict(solver="liblinear", multi_class="multinomial"), None, "does not support a multinomial backend"),
    ],
)
def test_errors_are_scikit_learns(params, y, message):
    X = np.random.RandomState(0).randn(10, 3)
    y = np.arange(10) % 3 if y is None else y
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        with pytest.raises(ValueError, match=message):
            tb.LogisticRegression(**params).fit(X, y)


# Models whose prediction runs natively, with the data they are fitted on:
# every link scikit-learn applies (binary sigmoid, softmax, binary softmax of
# [-d, d], per-class sigmoids normalised for one-vs-rest and liblinear).
PREDICTING = [
    ("breast_cancer", dict()),
    ("noisy_3", dict()),
    ("breast_cancer", dict(multi_class="multinomial")),
    ("noisy_3", dict(multi_class="ovr")),
    ("noisy_3", dict(solver="liblinear")),
    ("noisy_3", dict(solver="liblinear", fit_intercept=False)),
]

# Query layouts: more rows than one native block holds, the scores of some
# beyond the range of the vectorised exponential ("extreme").
LAYOUTS = {
    "C": lambda X: X,
    "F": np.asfortranarray,
    "float32": lambda X: X.astype(np.float32),
    "strided": lambda X: np.repeat(X, 2, axis=1)[::-1, ::2],
    "int": lambda X: np.round(X).astype(np.int64),
    "sparse": sp.csr_matrix,
    "extreme": lambda X: X * 1e3,
}


def tiled(X, rows=20_000):
    return np.resize(X, (rows, X.shape[1])) + np.linspace(-1.0, 1.0, rows)[:, None]


def scikit_learn_twin(model):
    """scikit-learn's estimator holding the very same fitted model."""
    twin = sk.LogisticRegression(**model.get_params())
    for name in ("coef_", "intercept_", "classes_", "n_features_in_", "n_iter_"):
        setattr(twin, name, getattr(model, name))
    return twin


def fitted(X, y, params):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", (FutureWarning, ConvergenceWarning))
        return tb.LogisticRegression(**params).fit(X, y)


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("name, params", PREDICTING, ids=lambda v: str(v)[:40] if isinstance(v, dict) else str(v))
def test_prediction_is_scikit_learns(data, name, params, layout):
    X, y = data(name)
    model = fitted(X, y, params)
    assert model._is_native()
    twin = scikit_learn_twin(model)
    query = LAYOUTS[layout](tiled(X))
    for method in ("decision_function", "predict_proba", "predict_log_proba"):
        ours, theirs = getattr(model, method)(query), getattr(twin, method)(query)
        assert ours.shape == theirs.shape and ours.dtype == theirs.dtype
        # Scores near zero cancel terms as large as the scores elsewhere: an
        # absolute floor at the rounding of those, far below any use.
        floor = 1e-14 * max(1.0, np.abs(theirs[np.isfinite(theirs)]).max(initial=0.0))
        np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=floor, err_msg=method)
    np.testing.assert_array_equal(model.predict(query), twin.predict(query))


def test_prediction_does_not_depend_on_the_thread_count(data):
    X, y = data("noisy_3")
    model = fitted(X, y, {})
    query = tiled(X, 50_000)
    answers = []
    for threads in (1, 2, 3):
        with thread_limit(threads):
            answers.append((model.predict_proba(query), model.predict(query)))
    for probabilities, classes in answers[1:]:
        np.testing.assert_array_equal(probabilities, answers[0][0])
        np.testing.assert_array_equal(classes, answers[0][1])


@pytest.mark.parametrize(
    "fit",
    [
        # scikit-learn's fit; and a float32 model, which it predicts in float32.
        lambda X, y: tb.LogisticRegression().fit(X, y, sample_weight=np.where(np.arange(len(y)) == 0, -1.0, 1.0)),
        lambda X, y: tb.LogisticRegression(solver="newton-cg").fit(X.astype(np.float32), y),
    ],
    ids=["fallback_fit", "float32_model"],
)
def test_other_models_predict_as_scikit_learn(data, fit):
    X, y = data("noisy_3")
    model = fit(X, y)
    twin = scikit_learn_twin(model)
    for method in ("decision_function", "predict_proba", "predict"):
        ours, theirs = getattr(model, method)(X), getattr(twin, method)(X)
        assert ours.dtype == theirs.dtype
        np.testing.assert_array_equal(ours, theirs)


def test_prediction_validates_as_scikit_learn(data):
    pd = pytest.importorskip("pandas")
    X, y = data("noisy_3")
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])
    model = fitted(frame, y, {})
    twin = scikit_learn_twin(model)
    twin.feature_names_in_ = model.feature_names_in_
    np.testing.assert_allclose(model.predict_proba(frame), twin.predict_proba(frame), rtol=1e-12)
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        model.predict_proba(X)
    with pytest.raises(ValueError, match="Feature names unseen at fit time"):
        model.predict_proba(frame.rename(columns={"f0": "g0"}))
    with pytest.raises(ValueError, match="X has 4 features, but LogisticRegression is expecting 5"):
        model.decision_function(X[:, :4])
    for bad, message in [(np.nan, "Input X contains NaN"), (np.inf, "Input X contains infinity")]:
        for layout in (np.asarray, np.asfortranarray, sp.csr_matrix):
            with pytest.raises(ValueError, match=message):
                model.predict(layout(np.where(X == X[-1, -1], bad, X)))
    with pytest.raises(ValueError, match="Found array with 0 sample"):
        model.predict_proba(X[:0])
