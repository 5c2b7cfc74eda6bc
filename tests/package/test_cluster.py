import logging
import pickle
import re

import numpy as np
import pytest
from sklearn import cluster as sk
from sklearn.datasets import make_blobs
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV

import tarnbok
from tarnbok import cluster as tb


def first_rows(X, n_clusters, random_state):
    return X[:n_clusters] + 0.0


INITS = {
    "k-means++": lambda X, k: "k-means++",
    "array": lambda X, k: X[np.random.RandomState(3).choice(len(X), k, replace=False)],
    "random": lambda X, k: "random",
    "callable": lambda X, k: first_rows,
}


def assert_same_model(ours, theirs):
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    np.testing.assert_allclose(ours.cluster_centers_, theirs.cluster_centers_, rtol=1e-12, atol=1e-12)
    assert ours.inertia_ == pytest.approx(theirs.inertia_, rel=1e-12)
    assert ours.n_iter_ == theirs.n_iter_
    assert ours.labels_.dtype == theirs.labels_.dtype


@pytest.mark.parametrize("dataset, n_clusters", [("iris", 3), ("digits", 10)])
@pytest.mark.parametrize("init", INITS)
@pytest.mark.parametrize("algorithm", ["lloyd", "elkan"])
@pytest.mark.parametrize("tol", [1e-4, 0.0])
def test_native_fit_is_scikit_learns_model(request, dataset, n_clusters, init, algorithm, tol):
    X, _ = request.getfixturevalue(dataset)
    # An array is one run; the other seedings keep the best of three. Every
    # draw is scikit-learn's, so the centres are its own.
    n_init = 1 if init == "array" else 3
    params = dict(n_clusters=n_clusters, init=INITS[init](X, n_clusters), n_init=n_init, tol=tol,
                  algorithm=algorithm, random_state=0)
    ours = tb.KMeans(**params).fit(X)
    assert ours.fallback_reason_ is None
    assert_same_model(ours, sk.KMeans(**params).fit(X))
    np.testing.assert_array_equal(ours.predict(X), ours.labels_)


@pytest.mark.parametrize(
    "X, init, max_iter",
    [
        # A centre far from every sample is left empty and takes the sample
        # farthest from its own centre.
        (np.array([[0.0, 0.0], [0.1, 0.2], [0.3, 0.1], [5.0, 5.0], [5.2, 5.1]]),
         np.array([[0.0, 0.0], [5.0, 5.0], [100.0, 100.0]]), 300),
        # Two centres empty at once, relocated farthest sample first.
        (make_blobs(60, centers=3, random_state=1)[0], np.array([[0.0, 0.0], [1e3, 1e3], [-1e3, 1e3]]), 300),
        # The iteration cap stops before convergence; labels follow the last centres.
        (make_blobs(200, centers=4, cluster_std=3.0, random_state=2)[0], "random", 2),
    ],
)
def test_empty_clusters_and_iteration_cap_as_scikit_learn(X, init, max_iter):
    params = dict(n_clusters=len(init) if not isinstance(init, str) else 4, init=init, n_init=1, max_iter=max_iter,
                  random_state=0)
    ours = tb.KMeans(**params).fit(X)
    assert ours.fallback_reason_ is None
    assert_same_model(ours, sk.KMeans(**params).fit(X))


def test_more_clusters_than_distinct_samples():
    X = np.array([[0, 0], [1, 1], [1, 1], [1, 0], [0, 1]], dtype=float)
    with pytest.warns(ConvergenceWarning, match=r"distinct clusters \(4\) found smaller than n_clusters \(5\)"):
        ours = tb.KMeans(n_clusters=5, init=X).fit(X)
    assert ours.fallback_reason_ is None
    assert_same_model(ours, sk.KMeans(n_clusters=5, init=X).fit(X))


def test_fitted_attributes_agree_with_each_other(digits):
    X, _ = digits
    model = tb.KMeans(n_clusters=10, init="random", n_init=2, random_state=1).fit(X)
    centres = model.cluster_centers_
    distances = np.linalg.norm(X[:, None, :] - centres[None, :, :], axis=2)
    np.testing.assert_allclose(model.transform(X), distances, rtol=1e-10, atol=1e-10)
    np.testing.assert_array_equal(model.labels_, np.argmin(distances, axis=1))
    assert model.inertia_ == pytest.approx(np.sum(np.min(distances, axis=1) ** 2))
    assert model.score(X) == pytest.approx(-model.inertia_)
    for c in np.unique(model.labels_):
        np.testing.assert_allclose(centres[c], X[model.labels_ == c].mean(axis=0), atol=1e-9)
    restored = pickle.loads(pickle.dumps(model))
    assert restored.fallback_reason_ is None
    np.testing.assert_array_equal(restored.predict(X), model.labels_)


def test_separated_blobs_are_found():
    X, y = make_blobs(n_samples=300, centers=4, cluster_std=0.3, random_state=0)
    labels = tb.KMeans(n_clusters=4, init="random", n_init=5, random_state=0).fit_predict(X)
    assert len(set(zip(labels, y))) == 4


@pytest.mark.parametrize(
    "params, data, reason",
    [
        # NumPy's draws reject such weights; scikit-learn's fit says how.
        ({"init": "random"}, lambda X: (X, np.r_[-1.0, np.ones(len(X) - 1)]), "sample_weight not positive"),
        ({}, lambda X: (X, -2.0), "sample_weight not positive"),
    ],
)
def test_fallback_is_scikit_learns_fit(iris, caplog, params, data, reason):
    X, sample_weight = data(iris[0])
    params = dict(n_clusters=3, random_state=0, **params)
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        try:
            ours = tb.KMeans(**params).fit(X, sample_weight=sample_weight)
        except ValueError as error:
            ours = error
    assert caplog.records[-1].getMessage() == f"KMeans.fit: scikit-learn fallback ({reason})"
    try:
        theirs = sk.KMeans(**params).fit(X, sample_weight=sample_weight)
    except ValueError as error:
        assert str(ours) == str(error)
    else:
        assert ours.fallback_reason_ == reason
        assert_same_model(ours, theirs)
        np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    with tarnbok.config_context(fallback=False), pytest.raises(ValueError, match=re.escape(reason)):
        tb.KMeans(**params).fit(X, sample_weight=sample_weight)


@pytest.mark.parametrize("init", ["k-means++", "random", "array"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_weights_and_single_precision_as_scikit_learn(digits, init, dtype):
    X = digits[0].astype(dtype)
    sample_weight = np.random.RandomState(0).uniform(0.5, 3.0, len(X))
    params = dict(n_clusters=10, init=INITS[init](X, 10), n_init=1 if init == "array" else 2, random_state=1)
    ours = tb.KMeans(**params).fit(X, sample_weight=sample_weight)
    theirs = sk.KMeans(**params).fit(X, sample_weight=sample_weight)
    assert ours.fallback_reason_ is None
    assert ours.cluster_centers_.dtype == theirs.cluster_centers_.dtype == dtype
    # float32: scikit-learn sums in single precision, the native passes in double.
    rtol = 1e-12 if dtype == np.float64 else 1e-4
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    np.testing.assert_allclose(ours.cluster_centers_, theirs.cluster_centers_, rtol=rtol, atol=rtol)
    assert ours.inertia_ == pytest.approx(theirs.inertia_, rel=rtol)
    assert ours.n_iter_ == theirs.n_iter_
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    transformed = ours.transform(X)
    assert transformed.dtype == dtype
    np.testing.assert_allclose(transformed, theirs.transform(X), rtol=rtol, atol=10 * rtol)
    assert ours.score(X, sample_weight=sample_weight) == pytest.approx(
        theirs.score(X, sample_weight=sample_weight), rel=rtol)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("data, n_clusters, n_init", [("blobs", 12, 1), ("digits", 10, 1), ("digits", 10, 3)])
def test_inertia_within_one_percent_of_scikit_learn(request, digits, data, n_clusters, n_init, seed):
    X = make_blobs(20_000, 10, centers=12, random_state=seed)[0] if data == "blobs" else digits[0]
    params = dict(n_clusters=n_clusters, n_init=n_init, random_state=seed)
    ours = tb.KMeans(**params).fit(X)
    assert ours.fallback_reason_ is None
    assert ours.inertia_ == pytest.approx(sk.KMeans(**params).fit(X).inertia_, rel=1e-2)


def test_weight_two_is_a_duplicated_row():
    X, _ = make_blobs(300, 3, centers=4, random_state=5)
    twice = np.arange(0, 300, 3)
    weights = np.ones(len(X))
    weights[twice] = 2.0
    init = X[[0, 100, 200, 299]]
    weighted = tb.KMeans(4, init=init).fit(X, sample_weight=weights)
    repeated = tb.KMeans(4, init=init).fit(np.vstack([X, X[twice]]))
    np.testing.assert_allclose(weighted.cluster_centers_, repeated.cluster_centers_, rtol=1e-12)
    assert weighted.inertia_ == pytest.approx(repeated.inertia_, rel=1e-12)
    np.testing.assert_array_equal(weighted.labels_, repeated.labels_[: len(X)])


def test_zero_weights_are_never_seeds():
    X, _ = make_blobs(500, 4, centers=6, random_state=2)
    weights = np.where(np.arange(500) % 2 == 0, 0.0, 1.0)
    for seed in range(5):
        model = tb.KMeans(6, random_state=seed, max_iter=1, tol=0.0).fit(X, sample_weight=weights)
        theirs = sk.KMeans(6, random_state=seed, max_iter=1, tol=0.0).fit(X, sample_weight=weights)
        np.testing.assert_allclose(model.cluster_centers_, theirs.cluster_centers_, rtol=1e-12)


def test_same_model_at_one_and_two_threads():
    # Large enough for many row chunks, so the threads split the passes.
    X, _ = make_blobs(30_000, 6, centers=9, cluster_std=3.0, random_state=4)
    sample_weight = np.random.RandomState(4).uniform(0.1, 2.0, len(X))
    fits = []
    for threads in (1, 2):
        with tarnbok.thread_limit(threads):
            fits.append(tb.KMeans(9, n_init=2, random_state=0).fit(X, sample_weight=sample_weight))
    np.testing.assert_array_equal(fits[0].cluster_centers_, fits[1].cluster_centers_)
    np.testing.assert_array_equal(fits[0].labels_, fits[1].labels_)
    assert fits[0].inertia_ == fits[1].inertia_


@pytest.mark.parametrize("algorithm", ["lloyd", "elkan"])
@pytest.mark.parametrize("tol", [1e-2, 0.0])
def test_verbose_messages_are_scikit_learns(capsys, algorithm, tol):
    X = np.random.RandomState(0).normal(size=(2000, 5))
    params = dict(n_clusters=5, init="random", n_init=2, random_state=42, tol=tol, verbose=1,
                  algorithm=algorithm)
    tb.KMeans(**params).fit(X)
    ours = capsys.readouterr().out
    sk.KMeans(**params).fit(X)
    theirs = capsys.readouterr().out
    number = re.compile(r"[-+0-9.e]+(?=[ .\n]|$)")
    assert "Initialization complete" in ours
    assert number.sub("#", ours) == number.sub("#", theirs)


def test_memory_layouts_are_read_in_place(iris):
    X = np.asfortranarray(iris[0])
    ours = tb.KMeans(3, random_state=0).fit(X)
    theirs = sk.KMeans(3, random_state=0).fit(X)
    assert_same_model(ours, theirs)
    np.testing.assert_allclose(ours.fit_transform(X[::2]), theirs.fit_transform(X[::2]), rtol=1e-12)
    np.testing.assert_array_equal(ours.fit_predict(X[::2]), theirs.fit_predict(X[::2]))


@pytest.mark.parametrize(
    "params",
    [
        {"n_clusters": 0},
        {"algorithm": "hamerly"},
        {"n_clusters": 200, "init": "random"},
        {"n_clusters": 3, "init": np.zeros((2, 4))},
        {"n_clusters": 2, "init": np.zeros((2, 3))},
    ],
)
def test_invalid_settings_raise_scikit_learns_errors(iris, params):
    X, _ = iris
    with pytest.raises(ValueError) as theirs:
        sk.KMeans(**params).fit(X)
    with pytest.raises(ValueError) as ours:
        tb.KMeans(**params).fit(X)
    assert str(ours.value) == str(theirs.value)


def test_grid_search_over_n_clusters(iris):
    X, _ = iris
    search = GridSearchCV(tb.KMeans(init="random", random_state=0), {"n_clusters": [2, 3, 5]}, cv=3).fit(X)
    # score is the negative inertia, so more clusters always score better.
    assert search.best_params_ == {"n_clusters": 5}


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_predict_rejects_non_finite_samples_as_scikit_learn(iris, value):
    X, _ = iris
    ours = tb.KMeans(3, random_state=0).fit(X)
    theirs = sk.KMeans(3, random_state=0).fit(X)
    query = np.repeat(X, 20, axis=0)
    query[2345, 1] = value
    with pytest.raises(ValueError) as their_error:
        theirs.predict(query)
    with pytest.raises(ValueError) as our_error:
        ours.predict(query)
    assert str(our_error.value) == str(their_error.value)
    # Finite values whose squares overflow are valid input (their sample's
    # label differs: every exact distance overflows, where scikit-learn's
    # expanded form does not).
    query[2345, 1] = 1e200
    np.testing.assert_array_equal(np.delete(ours.predict(query), 2345), np.delete(theirs.predict(query), 2345))
