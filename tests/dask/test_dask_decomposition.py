"""Distributed PCA against the single-machine core and scikit-learn."""

import c_tarnbok_core as core
import dask.array as da
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import decomposition

from tarnbok.dask import PCA


def aligned(components, reference):
    """components with each row's sign chosen to match reference."""
    signs = np.sign(np.sum(components * reference, axis=1))
    return components * signs[:, None]


@pytest.mark.parametrize("rows", [442, (3, 1, 300, 138)])
@pytest.mark.parametrize("order", ["C", "F"])
def test_pca_equals_the_core(client, diabetes, rows, order):
    X, _ = diabetes
    model = PCA(n_components=4).fit(da.from_array(np.asarray(X, order=order), chunks=(rows, -1)))
    reference = core.PCA(4)
    reference.fit(X)
    # The core lists the components by ascending variance.
    expected = np.asarray(reference.get_components()).reshape(4, -1)[::-1]
    np.testing.assert_allclose(aligned(model.components_, expected), expected, atol=1e-10)
    np.testing.assert_allclose(model.mean_, reference.get_mean(), rtol=1e-10, atol=1e-15)


def test_pca_attributes_equal_scikit_learns(client, breast_cancer_scaled):
    X, _ = breast_cancer_scaled
    model = PCA(n_components=6).fit(da.from_array(X, chunks=(100, -1)))
    theirs = decomposition.PCA(n_components=6, svd_solver="full").fit(X)
    np.testing.assert_allclose(aligned(model.components_, theirs.components_), theirs.components_, atol=1e-10)
    for name in ["explained_variance_", "explained_variance_ratio_", "singular_values_", "mean_"]:
        np.testing.assert_allclose(getattr(model, name), getattr(theirs, name), rtol=1e-10, atol=1e-14)
    assert model.noise_variance_ == pytest.approx(theirs.noise_variance_, rel=1e-10)
    # The sign rule is scikit-learn's: the largest entry of each axis is positive.
    largest = model.components_[np.arange(6), np.abs(model.components_).argmax(axis=1)]
    assert (largest > 0).all()

    lazy = model.transform(da.from_array(X, chunks=(50, -1)))
    assert isinstance(lazy, da.Array) and lazy.shape == (len(X), 6)
    np.testing.assert_allclose(aligned(lazy.compute().T, theirs.transform(X).T), theirs.transform(X).T, atol=1e-9)


@pytest.mark.parametrize("n_components", [None, 0.8, 0.999])
def test_components_chosen_like_scikit_learn(client, breast_cancer_scaled, n_components):
    X, _ = breast_cancer_scaled
    model = PCA(n_components=n_components).fit(da.from_array(X, chunks=(200, -1)))
    theirs = decomposition.PCA(n_components=n_components, svd_solver="full").fit(X)
    assert model.n_components_ == theirs.n_components_
    assert model.components_.shape == theirs.components_.shape


def test_pca_rejects_too_many_components(client, diabetes):
    X, _ = diabetes
    with pytest.raises(ValueError, match="n_components=11"):
        PCA(n_components=11).fit(da.from_array(X, chunks=100))


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_sparse_chunks_give_the_dense_fit(client, fmt):
    rng = np.random.default_rng(2)
    dense = rng.normal(size=(300, 25)) * (rng.random((300, 25)) < 0.2)
    dense[:, 3] += 4.0  # a mean far from 0: the centring is implicit
    dense[7] = 0.0  # an empty row
    X = sp.csr_matrix(dense).asformat(fmt)
    blocks = da.from_array(X, chunks=(70, -1), asarray=False)
    model = PCA(n_components=5).fit(blocks)
    reference = PCA(n_components=5).fit(da.from_array(dense, chunks=(70, -1)))
    for name in ["components_", "explained_variance_", "singular_values_", "mean_"]:
        np.testing.assert_allclose(getattr(model, name), getattr(reference, name), rtol=1e-10, atol=1e-12)
    projected = model.transform(blocks)
    assert isinstance(projected, da.Array)
    np.testing.assert_allclose(projected.compute(), reference.transform(dense), atol=1e-10)


def test_sparse_chunks_of_too_many_features_are_refused(client):
    X = sp.random(20, 5000, density=0.01, format="csr", random_state=0)
    with pytest.raises(ValueError, match="at most 4096 features"):
        PCA(n_components=2).fit(da.from_array(X, chunks=(10, -1), asarray=False))
