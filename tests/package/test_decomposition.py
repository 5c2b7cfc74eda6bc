import logging
import re
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import decomposition as sk
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import tarnbok
from tarnbok import decomposition as tb


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "every other row and column": lambda X: np.repeat(np.repeat(X, 2, axis=0), 2, axis=1)[::2, ::2],
}


def distinct_components(explained_variance):
    """Components whose eigenvalue is apart from its neighbours': the others
    are any basis of their eigenspace."""
    d = len(explained_variance)
    distinct = np.ones(d, dtype=bool)
    if d > 1:
        close = np.abs(np.diff(explained_variance)) <= 1e-6 * explained_variance[0]
        distinct[:-1] &= ~close
        distinct[1:] &= ~close
    return distinct


@pytest.mark.parametrize("dataset", ["iris", "digits", "diabetes"])
@pytest.mark.parametrize("n_components", [1, 3, None, 0.95, "mle"])
@pytest.mark.parametrize("whiten", [False, True])
def test_native_fit_is_scikit_learns_model(request, dataset, n_components, whiten):
    X, _ = request.getfixturevalue(dataset)
    ours = tb.PCA(n_components=n_components, whiten=whiten).fit(X)
    theirs = sk.PCA(n_components=n_components, whiten=whiten).fit(X)
    assert ours.fallback_reason_ is None
    assert ours._fit_svd_solver == theirs._fit_svd_solver == "covariance_eigh"
    assert ours.n_components_ == theirs.n_components_
    for name in ["explained_variance_", "explained_variance_ratio_", "mean_"]:
        np.testing.assert_allclose(getattr(ours, name), getattr(theirs, name), rtol=1e-9, atol=1e-12, err_msg=name)
    # The square root magnifies the rounding left in a direction without
    # variance: compare the squares.
    largest = theirs.singular_values_[0] ** 2
    np.testing.assert_allclose(ours.singular_values_**2, theirs.singular_values_**2, rtol=1e-9, atol=1e-12 * largest)
    assert ours.noise_variance_ == pytest.approx(theirs.noise_variance_, rel=1e-9, abs=1e-12)
    # Same signs (scikit-learn's convention), not merely the same axes.
    distinct = distinct_components(theirs.explained_variance_)
    np.testing.assert_allclose(ours.components_[distinct], theirs.components_[distinct], atol=1e-8)
    projected = ours.transform(X)
    np.testing.assert_allclose(projected[:, distinct], theirs.transform(X)[:, distinct], rtol=1e-7, atol=1e-7)
    np.testing.assert_allclose(ours.fit_transform(X), projected, atol=1e-10)
    # Without noise variance the probabilistic model is singular: its
    # likelihood would only measure the rounding of vanishing eigenvalues.
    if theirs.noise_variance_ > 1e-6 * theirs.explained_variance_[0]:
        np.testing.assert_allclose(ours.get_covariance(), theirs.get_covariance(), rtol=1e-8, atol=1e-10)
        assert ours.score(X) == pytest.approx(theirs.score(X), rel=1e-8)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_give_the_covariances_eigenvectors(diabetes, layout):
    X, _ = diabetes
    model = tb.PCA(n_components=4, svd_solver="covariance_eigh").fit(LAYOUTS[layout](X))
    eigenvalues, eigenvectors = np.linalg.eigh(np.cov(X, rowvar=False))
    eigenvalues, eigenvectors = eigenvalues[::-1], eigenvectors[:, ::-1].T
    np.testing.assert_allclose(model.explained_variance_, eigenvalues[:4], rtol=1e-12)
    np.testing.assert_allclose(model.explained_variance_ratio_, eigenvalues[:4] / eigenvalues.sum(), rtol=1e-12)
    assert model.noise_variance_ == pytest.approx(eigenvalues[4:].mean(), rel=1e-10)
    signs = np.sign(eigenvectors[np.arange(4), np.argmax(np.abs(eigenvectors[:4]), axis=1)])
    np.testing.assert_allclose(model.components_, eigenvectors[:4] * signs[:, None], atol=1e-10)
    np.testing.assert_allclose(model.inverse_transform(model.transform(X)),
                               (X - X.mean(0)) @ model.components_.T @ model.components_ + X.mean(0), atol=1e-10)


def test_auto_picking_full_on_more_samples_than_features_is_native(iris):
    # 30 x 4: "auto" picks "full"; the covariance gives the same axes, with
    # the same signs.
    X, _ = iris
    X = X[:30]
    ours = tb.PCA(n_components=3).fit(X)
    theirs = sk.PCA(n_components=3).fit(X)
    assert ours.fallback_reason_ is None
    assert ours._fit_svd_solver == theirs._fit_svd_solver == "full"
    np.testing.assert_allclose(ours.components_, theirs.components_, atol=1e-10)
    np.testing.assert_allclose(ours.fit_transform(X), theirs.fit_transform(X), atol=1e-10)
    assert ours.noise_variance_ == pytest.approx(theirs.noise_variance_, rel=1e-9)


@pytest.mark.parametrize(
    "params, data, reason",
    [
        ({"svd_solver": "full"}, lambda X: X, "svd_solver='full'"),
        ({"svd_solver": "arpack", "n_components": 3}, lambda X: X, "svd_solver='arpack'"),
        ({"svd_solver": "randomized", "n_components": 3}, lambda X: X, "svd_solver='randomized'"),
        ({}, sp.csr_matrix, "sparse X"),
        ({}, lambda X: X.astype(np.float32), "float32 X"),
        ({}, lambda X: X[:20], "svd_solver='auto' picks 'full' with n_samples <= n_features"),
        ({"n_components": 5}, lambda X: X[:600], "svd_solver='auto' picks 'randomized'"),
        ({}, lambda X: X[:1], "fewer than 2 samples"),
    ],
)
def test_fallback_is_scikit_learns_fit(digits, caplog, params, data, reason):
    X = data(digits[0])
    with caplog.at_level(logging.INFO, logger="tarnbok"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        ours = tb.PCA(random_state=0, **params)
        ours_projected = ours.fit_transform(X)
        theirs = sk.PCA(random_state=0, **params)
        theirs_projected = theirs.fit_transform(X)
    assert caplog.records[-1].getMessage() == f"PCA.fit: scikit-learn fallback ({reason})"
    assert ours.fallback_reason_ == reason
    np.testing.assert_array_equal(ours.components_, theirs.components_)
    np.testing.assert_array_equal(ours_projected, theirs_projected)
    with tarnbok.config_context(fallback=False), pytest.raises(ValueError, match=re.escape(reason)):
        tb.PCA(**params).fit(X)


@pytest.mark.parametrize(
    "n_components, svd_solver, X_shape",
    [
        (5, "auto", (10, 4)),
        (5, "covariance_eigh", (10, 4)),
        (50, "covariance_eigh", (100, 40)),
        ("mle", "covariance_eigh", (3, 4)),
        (-1, "auto", (10, 4)),
        (None, "covariance_eigh", (10,)),
    ],
)
def test_invalid_settings_raise_scikit_learns_errors(n_components, svd_solver, X_shape):
    X = np.arange(np.prod(X_shape), dtype=float).reshape(X_shape) ** 1.5
    with pytest.raises(ValueError) as theirs:
        sk.PCA(n_components=n_components, svd_solver=svd_solver).fit(X)
    with pytest.raises(ValueError) as ours:
        tb.PCA(n_components=n_components, svd_solver=svd_solver).fit(X)
    assert str(ours.value) == str(theirs.value)


def test_in_a_pipeline(digits):
    X, y = digits
    pipeline = make_pipeline(StandardScaler(), tb.PCA(n_components=20), LogisticRegression(max_iter=300))
    assert pipeline.fit(X, y).score(X, y) > 0.9
    assert pipeline[1].fallback_reason_ is None
    np.testing.assert_array_equal(pipeline[1].get_feature_names_out(), [f"pca{i}" for i in range(20)])
