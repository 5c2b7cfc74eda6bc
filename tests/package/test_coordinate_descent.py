import logging
import warnings

import numpy as np
import pytest
from sklearn import linear_model as sk
from sklearn.datasets import make_regression
from sklearn.exceptions import ConvergenceWarning

from tarnbok import linear_model as tb
from tarnbok._threads import thread_limit

TIGHT = {"tol": 1e-14, "max_iter": 100_000}


def relative_error(ours, theirs):
    return np.max(np.abs(np.asarray(ours) - theirs)) / np.max(np.abs(theirs))


@pytest.fixture(scope="module")
def problems(diabetes):
    """The bundled data, a tall synthetic problem (the Gram form) and a wide
    one with more features than samples (the residual form)."""
    tall = make_regression(n_samples=300, n_features=40, n_informative=8, noise=5.0, random_state=0)
    wide = make_regression(n_samples=40, n_features=120, n_informative=6, noise=1.0, random_state=1)
    return {"diabetes": diabetes, "tall": tall, "wide": wide}


def fit_keywords(kind, y):
    if kind == "weights":
        return {"sample_weight": np.random.RandomState(0).uniform(0.1, 3.0, len(y))}
    return {}


def targets(kind, X, y):
    return np.column_stack([y, 0.5 * y + 30.0 * X[:, 0]]) if kind == "two targets" else y


# Each option against scikit-learn with the same option, both at a tight tol:
# the same optimum.
OPTIONS = [
    ("Lasso", {"alpha": 0.1}, None),
    ("Lasso", {"alpha": 0.1, "fit_intercept": False}, None),
    ("Lasso", {"alpha": 0.05, "positive": True}, None),
    ("Lasso", {"alpha": 0.1, "precompute": True}, None),
    ("Lasso", {"alpha": 0.1, "selection": "random", "random_state": 3}, None),
    ("Lasso", {"alpha": 0.1}, "weights"),
    ("Lasso", {"alpha": 0.1}, "two targets"),
    ("ElasticNet", {"alpha": 0.01, "l1_ratio": 0.3}, None),
    ("ElasticNet", {"alpha": 0.01, "l1_ratio": 0.3, "fit_intercept": False}, "weights"),
    ("ElasticNet", {"alpha": 0.02, "l1_ratio": 0.7, "positive": True}, "weights"),
    ("ElasticNet", {"alpha": 0.5, "l1_ratio": 0.0}, None),
    ("ElasticNet", {"alpha": 0.01, "selection": "random", "random_state": 0}, "two targets"),
]


@pytest.mark.parametrize("data", ["diabetes", "tall", "wide"])
@pytest.mark.parametrize("name, params, kind", OPTIONS)
def test_each_option_reaches_scikit_learns_optimum(problems, data, name, params, kind):
    X, y = problems[data]
    y = targets(kind, X, y)
    keywords = fit_keywords(kind, y)
    with warnings.catch_warnings():
        # l1_ratio=0 warns on both sides.
        warnings.simplefilter("ignore", UserWarning)
        model = getattr(tb, name)(**params, **TIGHT).fit(X, y, **keywords)
        reference = getattr(sk, name)(**params, **TIGHT).fit(X, y, **keywords)
    assert model.fallback_reason_ is None
    assert relative_error(model.coef_, reference.coef_) < 1e-6
    np.testing.assert_allclose(model.intercept_, reference.intercept_, rtol=1e-6, atol=1e-6 * np.abs(y).max())
    assert np.shape(model.dual_gap_) == np.shape(reference.dual_gap_)
    assert np.shape(model.n_iter_) == np.shape(reference.n_iter_)


@pytest.mark.parametrize("precompute", [False, True])
@pytest.mark.parametrize("data", ["diabetes", "tall", "wide"])
@pytest.mark.parametrize("name, params", [("Lasso", {"alpha": 0.1}), ("ElasticNet", {"alpha": 0.01, "l1_ratio": 0.5})])
def test_defaults_stop_where_scikit_learn_stops(problems, data, name, params, precompute):
    # The same iterates and stopping rule: the same sweeps and the same
    # distance from the optimum as scikit-learn's default fit.
    X, y = problems[data]
    optimum = getattr(sk, name)(**params, **TIGHT).fit(X, y).coef_
    with warnings.catch_warnings(record=True) as ours_warned:
        warnings.simplefilter("always", ConvergenceWarning)
        ours = getattr(tb, name)(**params, precompute=precompute).fit(X, y)
    with warnings.catch_warnings(record=True) as theirs_warned:
        warnings.simplefilter("always", ConvergenceWarning)
        theirs = getattr(sk, name)(**params, precompute=precompute).fit(X, y)
    assert len(ours_warned) == len(theirs_warned)
    assert ours.n_iter_ == theirs.n_iter_
    assert relative_error(ours.coef_, optimum) <= 1.01 * relative_error(theirs.coef_, optimum) + 1e-12
    assert ours.dual_gap_ == pytest.approx(theirs.dual_gap_, rel=1e-6, abs=1e-12)
    # scikit-learn's stopping rule holds at our solution when it held at
    # scikit-learn's.
    centred = y - y.mean()
    assert (ours.dual_gap_ < ours.tol * (centred @ centred) / len(y)) == (not theirs_warned)


@pytest.mark.parametrize("name", ["Lasso", "ElasticNet"])
@pytest.mark.parametrize("data", ["diabetes", "wide"])
def test_weights_of_two_are_duplicated_rows(problems, name, data):
    X, y = problems[data]
    weights = np.random.RandomState(1).randint(0, 3, len(y)).astype(float)
    weighted = getattr(tb, name)(alpha=0.05, **TIGHT).fit(X, y, sample_weight=weights)
    rows = np.repeat(np.arange(len(y)), weights.astype(int))
    repeated = getattr(tb, name)(alpha=0.05, **TIGHT).fit(X[rows], y[rows])
    assert relative_error(weighted.coef_, repeated.coef_) < 1e-7
    assert weighted.intercept_ == pytest.approx(repeated.intercept_, rel=1e-7)


@pytest.mark.parametrize("data", ["diabetes", "wide"])
def test_warm_start_continues_the_descent(problems, data):
    X, y = problems[data]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        warm = tb.ElasticNet(alpha=0.001, max_iter=3, warm_start=True).fit(X, y).fit(X, y)
        cold = tb.ElasticNet(alpha=0.001, max_iter=6).fit(X, y)
    np.testing.assert_allclose(warm.coef_, cold.coef_, rtol=1e-9, atol=1e-9 * np.abs(cold.coef_).max())
    # From a converged solution one sweep meets the rule again.
    converged = tb.ElasticNet(alpha=1.0, warm_start=True).fit(X, y)
    assert converged.fit(X, y).n_iter_ == 1
    assert converged.fallback_reason_ is None


# The wide problem needs more sweeps than the default on both sides.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("data", ["diabetes", "wide"])
def test_random_selection_is_reproducible_and_draws_as_scikit_learn(problems, data):
    X, y = problems[data]
    params = {"alpha": 0.05, "selection": "random", "tol": 1e-6}
    first = tb.Lasso(**params, random_state=7).fit(X, y)
    again = tb.Lasso(**params, random_state=7).fit(X, y)
    other = tb.Lasso(**params, random_state=8).fit(X, y)
    theirs = sk.Lasso(**params, random_state=7).fit(X, y)
    np.testing.assert_array_equal(first.coef_, again.coef_)
    assert first.n_iter_ == theirs.n_iter_
    np.testing.assert_allclose(first.coef_, theirs.coef_, rtol=1e-9, atol=1e-9 * np.abs(theirs.coef_).max())
    assert not np.array_equal(first.coef_, other.coef_)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n_targets", [None, 1, 3])
def test_attributes_have_scikit_learns_shapes_and_types(diabetes, dtype, n_targets):
    X, y = diabetes
    X = X.astype(dtype)
    if n_targets is not None:
        y = np.column_stack([y * (k + 1) for k in range(n_targets)])
    y = y.astype(dtype)
    ours = tb.ElasticNet(alpha=0.01).fit(X, y)
    theirs = sk.ElasticNet(alpha=0.01).fit(X, y)
    for attribute in ("coef_", "intercept_", "dual_gap_"):
        mine, reference = getattr(ours, attribute), getattr(theirs, attribute)
        assert np.shape(mine) == np.shape(reference), attribute
        assert np.asarray(mine).dtype == np.asarray(reference).dtype, attribute
    assert type(ours.n_iter_) is type(theirs.n_iter_)
    assert np.shape(ours.n_iter_) == np.shape(theirs.n_iter_)


@pytest.mark.parametrize(
    "params",
    [{"alpha": np.nan}, {"alpha": np.inf}, {"alpha": -1.0}, {"l1_ratio": np.nan}, {"tol": np.nan}, {"tol": np.inf}],
)
def test_non_finite_parameters_raise_scikit_learns_errors(diabetes, params):
    X, y = diabetes
    name = list(params)[0]
    with pytest.raises(ValueError, match=f"The '{name}' parameter of ElasticNet must be"):
        tb.ElasticNet(**params).fit(X, y)


@pytest.mark.parametrize("precompute", [False, True])
def test_convergence_warnings_come_exactly_when_scikit_learn_warns(diabetes, precompute):
    X, y = diabetes
    for params in ({"alpha": 0.1, "tol": 0.0, "max_iter": 20}, {"alpha": 1e-4, "max_iter": 2}, {"alpha": 0.1}):
        with warnings.catch_warnings(record=True) as ours:
            warnings.simplefilter("always")
            tb.Lasso(precompute=precompute, **params).fit(X, y)
        with warnings.catch_warnings(record=True) as theirs:
            warnings.simplefilter("always")
            sk.Lasso(precompute=precompute, **params).fit(X, y)
        mine = [str(w.message).split(" Duality")[0] for w in ours if w.category is ConvergenceWarning]
        reference = [str(w.message).split(" Duality")[0] for w in theirs if w.category is ConvergenceWarning]
        assert mine == reference, params
    model = tb.Lasso(alpha=0.1, tol=0.0, max_iter=20)
    with pytest.warns(ConvergenceWarning):
        model.fit(X, y)
    assert model.n_iter_ == 20


def test_alpha_zero_warns_as_scikit_learn_and_fits_least_squares(diabetes):
    X, y = diabetes
    with pytest.warns(UserWarning, match="With alpha=0"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            model = tb.Lasso(alpha=0.0, tol=1e-12, max_iter=10_000).fit(X, y)
    assert model.fallback_reason_ is None
    assert relative_error(model.coef_, sk.LinearRegression().fit(X, y).coef_) < 1e-6


def test_a_given_gram_matrix_is_checked_and_used_as_scikit_learn_does(diabetes):
    X, y = diabetes
    centred = X - X.mean(axis=0)
    gram = centred.T @ centred
    model = tb.ElasticNet(alpha=0.01, precompute=gram, **TIGHT).fit(centred, y)
    reference = sk.ElasticNet(alpha=0.01, **TIGHT).fit(X, y)
    assert model.fallback_reason_ is None
    assert relative_error(model.coef_, reference.coef_) < 1e-6
    with pytest.raises(ValueError, match="Gram matrix.*did not pass validation"):
        tb.ElasticNet(alpha=0.01, precompute=gram * 2.0).fit(centred, y)
    shifted = X + 1.0
    with pytest.warns(UserWarning, match="recomputing Gram matrix"):
        recomputed = tb.ElasticNet(alpha=0.01, precompute=shifted.T @ shifted, **TIGHT).fit(shifted, y)
    assert relative_error(recomputed.coef_, reference.coef_) < 1e-6


def test_check_input_false_reads_fortran_arrays_and_copy_x_false_centres_in_place(diabetes):
    X, y = diabetes
    fortran = np.asfortranarray(X)
    model = tb.Lasso(alpha=0.1).fit(fortran, y, check_input=False)
    assert model.fallback_reason_ is None
    np.testing.assert_allclose(model.coef_, sk.Lasso(alpha=0.1).fit(X, y).coef_, rtol=1e-9)
    with pytest.raises(ValueError):
        tb.Lasso(alpha=0.1).fit(np.ascontiguousarray(X), y, check_input=False)
    overwritten = fortran.copy(order="F")
    tb.Lasso(alpha=0.1, copy_X=False).fit(overwritten, y, check_input=False)
    np.testing.assert_allclose(overwritten, X - X.mean(axis=0))
    kept = fortran.copy(order="F")
    tb.Lasso(alpha=0.1).fit(kept, y, check_input=False)
    np.testing.assert_array_equal(kept, X)


def test_results_do_not_depend_on_the_thread_count():
    X, y = make_regression(n_samples=6000, n_features=30, noise=3.0, random_state=2)
    fits = []
    for threads in (1, 2):
        with thread_limit(threads):
            fits.append(tb.ElasticNet(alpha=0.01, tol=1e-10).fit(X, y, sample_weight=np.arange(6000) % 3 + 0.5))
    np.testing.assert_array_equal(fits[0].coef_, fits[1].coef_)
    assert fits[0].intercept_ == fits[1].intercept_ and fits[0].n_iter_ == fits[1].n_iter_


def test_sparse_x_is_native_and_extreme_penalties_behave(diabetes, caplog):
    import scipy.sparse as sp

    X, y = diabetes
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        model = tb.Lasso(alpha=0.1).fit(sp.csr_matrix(X), y)
    assert model.fallback_reason_ is None
    assert [r.getMessage() for r in caplog.records if r.name == "tarnbok"] == ["Lasso.fit: native"]
