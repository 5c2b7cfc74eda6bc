"""KMeans on sparse X: scikit-learn's sparse model, and our dense model of
the same data densified."""

import re

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn import cluster as sk

import tarnbok
from tarnbok import cluster as tb


def text_like(n, m, groups, seed=0, density=0.02):
    """Non-negative rows, each group with its own frequent columns, of norms
    near 1: the shape of TF-IDF data. (Not exactly 1: an empty row is then
    equally far from every centre drawn from the rows, a tie decided by how
    the centres' norms are rounded, which NumPy's einsum does for
    scikit-learn.)"""
    rng = np.random.RandomState(seed)
    labels = rng.randint(0, groups, size=n)
    frequent = rng.uniform(size=(n, m)) < density
    own = (np.arange(m)[None, :] % groups == labels[:, None]) & (rng.uniform(size=(n, m)) < 8 * density)
    dense = (frequent | own) * rng.uniform(0.5, 1.5, size=(n, m))
    dense[::17] = 0.0  # empty rows
    norms = np.linalg.norm(dense, axis=1)
    norms[norms == 0] = 1.0
    return sp.csr_matrix(dense / norms[:, None] * rng.uniform(0.8, 1.2, size=(n, 1))), labels


@pytest.fixture(scope="module")
def text():
    return text_like(1500, 400, 5)[0]


def first_rows(X, n_clusters, random_state):
    return X[:n_clusters].toarray() + 0.0


INITS = {
    "k-means++": lambda X, k: "k-means++",
    "array": lambda X, k: X[np.random.RandomState(3).choice(X.shape[0], k, replace=False)].toarray(),
    "random": lambda X, k: "random",
    "callable": lambda X, k: first_rows,
}


def assert_same_model(ours, theirs, rtol=1e-10):
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    np.testing.assert_allclose(ours.cluster_centers_, theirs.cluster_centers_, rtol=rtol, atol=rtol)
    assert ours.inertia_ == pytest.approx(theirs.inertia_, rel=rtol)
    assert ours.n_iter_ == theirs.n_iter_
    assert ours.cluster_centers_.dtype == theirs.cluster_centers_.dtype


@pytest.mark.parametrize("init", INITS)
@pytest.mark.parametrize("algorithm", ["lloyd", "elkan"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("tol", [1e-4, 0.0])
def test_sparse_fit_is_scikit_learns_sparse_model(text, init, algorithm, weighted, tol):
    weights = np.random.RandomState(1).uniform(0.5, 2.0, text.shape[0]) if weighted else None
    params = dict(n_clusters=6, init=INITS[init](text, 6), n_init=1 if init == "array" else 3, tol=tol,
                  algorithm=algorithm, random_state=0)
    ours = tb.KMeans(**params).fit(text, sample_weight=weights)
    assert ours.fallback_reason_ is None
    theirs = sk.KMeans(**params).fit(text, sample_weight=weights)
    assert_same_model(ours, theirs)
    np.testing.assert_array_equal(ours.predict(text), theirs.predict(text))
    # A distance is the square root of a difference of norms: at a row on
    # its centre, a rounding of 1e-16 shows as 1e-8.
    np.testing.assert_allclose(ours.transform(text), theirs.transform(text), rtol=1e-9, atol=1e-7)
    assert ours.score(text, sample_weight=weights) == pytest.approx(theirs.score(text, sample_weight=weights),
                                                                    rel=1e-10)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("init", ["k-means++", "random", "array"])
def test_sparse_fit_is_our_dense_fit(init, dtype):
    X, truth = text_like(3000, 300, 6, seed=2, density=0.03)
    X = X.astype(dtype)
    params = dict(n_clusters=6, init=INITS[init](X, 6), n_init=1 if init == "array" else 2, random_state=4)
    ours = tb.KMeans(**params).fit(X)
    dense = tb.KMeans(**params).fit(X.toarray())
    assert ours.fallback_reason_ is None and dense.fallback_reason_ is None
    assert ours.cluster_centers_.dtype == dtype
    np.testing.assert_array_equal(ours.labels_, dense.labels_)
    rtol = 1e-10 if dtype == np.float64 else 1e-6
    np.testing.assert_allclose(ours.cluster_centers_, dense.cluster_centers_, rtol=rtol, atol=rtol)
    assert ours.inertia_ == pytest.approx(dense.inertia_, rel=rtol)
    assert ours.n_iter_ == dense.n_iter_
    transformed = ours.transform(X)
    assert transformed.dtype == dtype
    np.testing.assert_allclose(transformed, dense.transform(X.toarray()), rtol=rtol, atol=10 * rtol)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda X: X.tocsc(), id="csc"),
        pytest.param(lambda X: X.tocoo(), id="coo"),
        pytest.param(lambda X: X.astype(np.float32), id="float32"),
        pytest.param(lambda X: sp.csr_array(X), id="csr_array"),
        pytest.param(lambda X: pd.DataFrame.sparse.from_spmatrix(X), id="sparse-frame"),
    ],
)
def test_other_sparse_layouts_as_scikit_learn(text, convert):
    X = convert(text)
    params = dict(n_clusters=5, n_init=2, random_state=7)
    ours = tb.KMeans(**params).fit(X)
    theirs = sk.KMeans(**params).fit(X)
    assert ours.fallback_reason_ is None
    # float32: scikit-learn sums in single precision, the native passes in double.
    single = getattr(X, "dtype", None) == np.float32
    assert_same_model(ours, theirs, rtol=1e-4 if single else 1e-10)
    np.testing.assert_array_equal(ours.fit_predict(X), theirs.fit_predict(X))
    np.testing.assert_allclose(ours.fit_transform(X), theirs.fit_transform(X), rtol=1e-4, atol=1e-4)


def test_int64_indices_fit_as_int32_ones(text):
    wide = text.copy()
    wide.indptr, wide.indices = wide.indptr.astype(np.int64), wide.indices.astype(np.int64)
    # scikit-learn refuses int64 indices; the native passes read them.
    with pytest.raises(ValueError, match="32-bit integer indices"):
        sk.KMeans(4, random_state=0).fit(wide)
    ours = tb.KMeans(4, random_state=0).fit(wide)
    assert_same_model(ours, tb.KMeans(4, random_state=0).fit(text), rtol=0)
    np.testing.assert_array_equal(ours.predict(wide), ours.labels_)


def test_empty_clusters_are_relocated_as_scikit_learn():
    X = sp.csr_matrix(np.array([[0.0, 0.0, 1.0], [0.0, 0.2, 1.0], [0.0, 0.1, 0.0], [5.0, 5.0, 0.0],
                                [5.2, 5.1, 0.0], [9.0, 0.0, 0.0]]))
    init = np.array([[0.0, 0.0, 1.0], [5.0, 5.0, 0.0], [100.0, 100.0, 100.0], [-90.0, 50.0, 0.0]])
    for max_iter in (1, 300):
        params = dict(n_clusters=4, init=init, n_init=1, max_iter=max_iter)
        assert_same_model(tb.KMeans(**params).fit(X), sk.KMeans(**params).fit(X))


def test_more_clusters_than_distinct_rows_warn_as_scikit_learn():
    X = sp.csr_matrix(np.repeat(np.eye(3), 4, axis=0))
    with pytest.warns(Warning) as ours:
        model = tb.KMeans(5, random_state=0, n_init=1).fit(X)
    with pytest.warns(Warning) as theirs:
        reference = sk.KMeans(5, random_state=0, n_init=1).fit(X)
    assert [str(w.message) for w in ours] == [str(w.message) for w in theirs]
    assert_same_model(model, reference)


@pytest.mark.parametrize("tol", [1e-2, 0.0])
def test_verbose_messages_are_scikit_learns(capsys, text, tol):
    params = dict(n_clusters=5, init="random", n_init=2, random_state=42, tol=tol, verbose=1)
    tb.KMeans(**params).fit(text)
    ours = capsys.readouterr().out
    sk.KMeans(**params).fit(text)
    theirs = capsys.readouterr().out
    assert "Initialization complete" in ours and "Converged at iteration" in ours
    number = re.compile(r"[-+0-9.e]+(?=[ .\n]|$)")
    assert number.sub("#", ours) == number.sub("#", theirs)


def test_same_model_at_one_and_several_threads():
    X, _ = text_like(6000, 2000, 8, seed=5, density=0.005)
    weights = np.random.RandomState(2).uniform(0.1, 2.0, X.shape[0])
    fits = []
    for threads in (1, 3):
        with tarnbok.thread_limit(threads):
            fits.append(tb.KMeans(8, n_init=2, random_state=0).fit(X, sample_weight=weights))
    assert_same_model(fits[0], fits[1], rtol=0)


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_non_finite_sparse_values_raise_scikit_learns_errors(text, value):
    bad = text.copy()
    bad.data[5] = value
    model = tb.KMeans(3, random_state=0, n_init=1).fit(text)
    reference = sk.KMeans(3, random_state=0, n_init=1).fit(text)
    for call in ("fit", "predict", "transform", "score"):
        with pytest.raises(ValueError) as theirs:
            getattr(sk.KMeans(3, random_state=0) if call == "fit" else reference, call)(bad)
        with pytest.raises(ValueError) as ours:
            getattr(tb.KMeans(3, random_state=0) if call == "fit" else model, call)(bad)
        assert str(ours.value) == str(theirs.value)


def test_wrong_feature_count_raises_scikit_learns_error(text):
    model = tb.KMeans(3, random_state=0, n_init=1).fit(text)
    reference = sk.KMeans(3, random_state=0, n_init=1).fit(text)
    for call in ("predict", "transform", "score"):
        with pytest.raises(ValueError) as theirs:
            getattr(reference, call)(text[:, :-1])
        with pytest.raises(ValueError) as ours:
            getattr(model, call)(text[:, :-1])
        assert str(ours.value) == str(theirs.value)
