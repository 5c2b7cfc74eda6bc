"""Distributed least squares against the single-machine core and scikit-learn."""

import pickle
import warnings

import c_tarnbok_core as core
import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from sklearn import linear_model

from tarnbok.dask import LinearRegression, Ridge


def relative_error(got, want):
    return np.max(np.abs(np.asarray(got) - want)) / np.max(np.abs(want))


# One block; even blocks; blocks smaller than the 11 coefficients next to a
# large one. y is cut differently from X on purpose.
ROW_CHUNKS = [442, 100, (5, 1, 200, 236)]


def dask_problem(X, y, rows, order="C"):
    Xd = da.from_array(np.asarray(X, order=order), chunks=(rows, -1))
    return Xd, da.from_array(y, chunks=60)


MODES = {
    "svd": core.LinearDecompositionMode.SVD,
    "qr": core.LinearDecompositionMode.QR,
    "cholesky": core.LinearDecompositionMode.LU,
}


@pytest.mark.parametrize("rows, order", [(442, "F"), (100, "C"), ((5, 1, 200, 236), "C")])
def test_linear_regression_equals_the_core(client, diabetes, rows, order):
    X, y = diabetes
    problem = dask_problem(X, y, rows, order)
    for solver, mode in MODES.items():
        model = LinearRegression(solver=solver).fit(*problem)
        reference = core.LinearRegression(mode)
        reference.fit(X, y)
        assert relative_error(model.coef_, reference.get_weights()) < 1e-10, solver
        assert relative_error(model.intercept_, reference.get_bias()) < 1e-10, solver
        assert model.n_samples_ == len(X)


def test_svd_gives_the_cores_minimum_norm_solution(client, diabetes):
    # Two equal columns: the minimum-norm solution shares their weight.
    X, y = diabetes
    X = np.hstack([X, X[:, :1]])
    model = LinearRegression(solver="svd").fit(*dask_problem(X, y, (5, 1, 200, 236)))
    reference = core.LinearRegression(core.LinearDecompositionMode.SVD)
    reference.fit(X, y)
    assert relative_error(model.coef_, reference.get_weights()) < 1e-10
    assert model.coef_[0] == pytest.approx(model.coef_[-1], rel=1e-10)


@pytest.mark.parametrize("alpha", [1e-3, 1.0, 50.0])
def test_ridge_equals_the_core_and_scikit_learn(client, diabetes, alpha):
    X, y = diabetes
    model = Ridge(alpha=alpha).fit(*dask_problem(X, y, (5, 1, 200, 236)))
    reference = core.RidgeRegression(alpha, False)
    reference.fit(X, y)
    assert relative_error(model.coef_, reference.get_weights()) < 1e-10
    assert relative_error(model.intercept_, reference.get_bias()) < 1e-10
    sk = linear_model.Ridge(alpha=alpha, solver="cholesky").fit(X, y)
    assert relative_error(model.coef_, sk.coef_) < 1e-10


@pytest.mark.parametrize(
    "ours, theirs",
    [
        (LinearRegression(fit_intercept=False, solver=solver), linear_model.LinearRegression(fit_intercept=False))
        for solver in MODES
    ]
    + [(Ridge(alpha=0.5, fit_intercept=False), linear_model.Ridge(alpha=0.5, fit_intercept=False))],
    ids=list(MODES) + ["ridge"],
)
def test_without_intercept(client, diabetes, ours, theirs):
    X, y = diabetes
    ours.fit(*dask_problem(X, y, 100))
    theirs.fit(X, y)
    assert relative_error(ours.coef_, theirs.coef_) < 1e-10
    assert ours.intercept_ == 0.0


def test_dataframe_input_and_lazy_prediction(client, diabetes):
    X, y = diabetes
    names = [f"f{j}" for j in range(X.shape[1])]
    frame = dd.from_pandas(pd.DataFrame(X, columns=names), npartitions=3)
    target = dd.from_pandas(pd.Series(y), npartitions=3)
    model = Ridge(alpha=0.1).fit(frame, target)
    np.testing.assert_array_equal(model.feature_names_in_, names)
    reference = linear_model.Ridge(alpha=0.1).fit(X, y)
    assert relative_error(model.coef_, reference.coef_) < 1e-10

    Xd = da.from_array(X, chunks=(100, -1))
    lazy = model.predict(Xd)
    assert isinstance(lazy, da.Array) and lazy.chunks == (Xd.chunks[0],)
    np.testing.assert_allclose(lazy.compute(), reference.predict(X), rtol=1e-10)
    np.testing.assert_allclose(model.predict(frame).compute(), reference.predict(X), rtol=1e-10)
    np.testing.assert_allclose(model.predict(X), reference.predict(X), rtol=1e-10)


def test_threaded_scheduler_gives_the_cluster_result(client, diabetes):
    X, y = diabetes
    problem = dask_problem(X, y, (5, 1, 200, 236))
    on_cluster = LinearRegression(solver="qr").fit(*problem)
    with dask.config.set(scheduler="threads"), warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Running on a single-machine scheduler")
        on_threads = LinearRegression(solver="qr").fit(*problem)
    # The merge tree is fixed by the partition order, not by who finishes first.
    np.testing.assert_array_equal(on_threads.coef_, on_cluster.coef_)
    assert on_threads.intercept_ == on_cluster.intercept_


def test_fitted_model_pickles(client, diabetes):
    X, y = diabetes
    model = Ridge().fit(*dask_problem(X, y, 100))
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict(X), model.predict(X))
    restored_lazy = pickle.loads(pickle.dumps(model.predict(da.from_array(X, chunks=100))))
    np.testing.assert_array_equal(restored_lazy.compute(), model.predict(X))


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda X, y: (Ridge(solver="svd"), X, y), "solver"),
        (lambda X, y: (Ridge(positive=True), X, y), "positive"),
        (lambda X, y: (Ridge(alpha=-1.0), X, y), "alpha"),
        (lambda X, y: (LinearRegression(), X, y[:-1]), "inconsistent numbers of samples"),
        (lambda X, y: (LinearRegression(), X[:, 0], y), "2-dimensional"),
        (lambda X, y: (LinearRegression(), da.where(X > 0.1, np.nan, X), y), "NaN or infinity"),
        (lambda X, y: (LinearRegression(solver="qr"), da.where(X > 0.1, np.inf, X), y), "NaN or infinity"),
        (lambda X, y: (LinearRegression(solver="cholesky"), X[:, [0, 0]], y), "rank deficient"),
    ],
    ids=["ridge-svd", "positive", "negative-alpha", "short-y", "1d-X", "nan", "inf", "collinear"],
)
def test_rejected_input(client, diabetes, make, message):
    X, y = diabetes
    estimator, Xd, yd = make(da.from_array(X, chunks=(100, -1)), da.from_array(y, chunks=100))
    with pytest.raises((ValueError, RuntimeError), match=message):
        estimator.fit(Xd, yd)


def test_non_numeric_columns_are_rejected(client):
    frame = dd.from_pandas(pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]}), npartitions=1)
    with pytest.raises(ValueError, match="not numeric: b"):
        LinearRegression().fit(frame, np.ones(2))


def test_prediction_checks_the_feature_count(client, diabetes):
    X, y = diabetes
    model = LinearRegression().fit(*dask_problem(X, y, 100))
    with pytest.raises(ValueError, match="expecting 10 features"):
        model.predict(da.from_array(X[:, :3], chunks=100))


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("estimator", [LinearRegression(), LinearRegression(solver="qr"), Ridge(alpha=3.0)], ids=repr)
def test_sparse_chunks_give_the_single_machine_model(client, fmt, estimator):
    import scipy.sparse as sp

    from tarnbok import linear_model as single

    rng = np.random.default_rng(0)
    X = sp.random(900, 15, density=0.2, random_state=0, format=fmt)
    y = X @ rng.normal(size=15) + 2.0 + 0.01 * rng.normal(size=900)
    Xd = da.from_array(X, chunks=(250, -1), asarray=False)
    model = estimator.fit(Xd, da.from_array(y, chunks=250))
    reference = getattr(single, type(estimator).__name__)(**({"alpha": 3.0} if isinstance(estimator, Ridge) else {}))
    reference.fit(X, y)
    assert relative_error(model.coef_, reference.coef_) < 1e-10
    assert abs(model.intercept_ - reference.intercept_) < 1e-10
    np.testing.assert_allclose(model.predict(Xd).compute(), reference.predict(X), rtol=1e-10)


def test_sparse_chunks_too_wide_for_their_normal_equations_are_refused(client):
    import scipy.sparse as sp

    X = da.from_array(sp.random(20, 5000, density=0.01, random_state=0, format="csr"), chunks=(10, -1), asarray=False)
    with pytest.raises(ValueError, match="sparse chunks of 5000 features"):
        Ridge().fit(X, da.ones(20, chunks=10))
