import numpy as np
import pytest
from sklearn import decomposition as sk
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import c_tarnbok_core as c

from tarnbok import decomposition as tb
from tarnbok.linear_model import LogisticRegression


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "every other row and column": lambda X: np.repeat(np.repeat(X, 2, axis=0), 2, axis=1)[::2, ::2],
}


@pytest.mark.parametrize("dataset", ["iris", "digits", "diabetes"])
@pytest.mark.parametrize("n_components", [1, 3, None])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_matches_scikit_learn(request, dataset, n_components, layout):
    X, _ = request.getfixturevalue(dataset)
    model = tb.PCA(n_components=n_components).fit(LAYOUTS[layout](X))
    reference = sk.PCA(n_components=n_components, svd_solver="full").fit(X)
    d = reference.n_components_
    # Compare up to sign, on the components whose eigenvalue is distinct.
    gaps = np.diff(reference.explained_variance_) if d > 1 else np.array([-1.0])
    distinct = np.ones(d, dtype=bool)
    if d > 1:
        close = np.abs(gaps) < 1e-6 * reference.explained_variance_[0]
        distinct[:-1] &= ~close
        distinct[1:] &= ~close
    signs = np.sign(np.sum(model.components_ * reference.components_, axis=1))
    np.testing.assert_allclose(
        (model.components_ * signs[:, None])[distinct], reference.components_[distinct], atol=1e-8
    )
    np.testing.assert_allclose(model.explained_variance_, reference.explained_variance_, rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(model.explained_variance_ratio_, reference.explained_variance_ratio_, rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(model.mean_, reference.mean_, rtol=1e-12)
    projected = model.transform(X)[:, distinct] * signs[distinct]
    np.testing.assert_allclose(projected, reference.transform(X)[:, distinct], atol=1e-7)
    assert model.n_components_ == d


def test_signs_follow_scikit_learn_convention(iris):
    X, _ = iris
    model = tb.PCA(n_components=4).fit(X)
    largest = np.argmax(np.abs(model.components_), axis=1)
    assert np.all(model.components_[np.arange(4), largest] > 0)
    np.testing.assert_allclose(model.fit_transform(X), model.transform(X), atol=1e-12)
    np.testing.assert_allclose(model.inverse_transform(model.transform(X)), X, atol=1e-10)


@pytest.mark.parametrize(
    "n_components, X_shape, message",
    [
        (5, (10, 4), "n_components=5 must be between 0 and min"),
        (0.5, (10, 4), "'n_components' parameter"),
        ("mle", (10, 4), "'n_components' parameter"),
        (None, (1, 4), "n_samples=1"),
    ],
)
def test_unsupported_settings_are_rejected(n_components, X_shape, message):
    X = np.arange(np.prod(X_shape), dtype=float).reshape(X_shape) ** 1.5
    with pytest.raises(ValueError, match=message):
        tb.PCA(n_components=n_components).fit(X)


def test_in_a_pipeline(digits):
    X, y = digits
    pipeline = make_pipeline(StandardScaler(), tb.PCA(n_components=20), LogisticRegression(max_iter=300))
    assert pipeline.fit(X, y).score(X, y) > 0.9
    np.testing.assert_array_equal(pipeline[1].get_feature_names_out(), [f"pca{i}" for i in range(20)])


def test_fit_is_the_core_fit_with_its_spectrum(diabetes):
    # The package fits through the extension, which must leave the very model
    # the core's own fit gives, and report the covariance's eigenvalues and
    # trace.
    X, _ = diabetes
    model = tb.PCA(n_components=4).fit(X)
    core_model = c.PCA(4)
    core_model.fit(X)
    assert model._model.get_components() == core_model.get_components()
    assert model._model.get_mean() == core_model.get_mean()
    covariance = np.cov(X, rowvar=False)
    eigenvalues = np.linalg.eigvalsh(covariance)[::-1]
    np.testing.assert_allclose(model.explained_variance_, eigenvalues[:4], rtol=1e-12)
    np.testing.assert_allclose(model.explained_variance_ratio_, eigenvalues[:4] / np.trace(covariance),
                               rtol=1e-12)
    np.testing.assert_array_equal(model.fit_transform(X), model.transform(X))
