import numpy as np
import pytest
from sklearn.decomposition import PCA as SkPCA

import c_tarnbok_core as c


def components_of(model, m):
    return np.asarray(model.get_components()).reshape(-1, m)


def assert_same_up_to_sign(actual, expected, tol=1e-8):
    """Rows of actual equal rows of expected, each possibly negated."""
    assert actual.shape == expected.shape
    for a, e in zip(actual, expected):
        sign = 1.0 if a @ e >= 0 else -1.0
        np.testing.assert_allclose(sign * a, e, atol=tol)


@pytest.fixture(params=["iris", "diabetes", "breast_cancer_scaled"])
def dataset(request):
    X, _ = request.getfixturevalue(request.param)
    return X


@pytest.mark.parametrize("d", [1, 3])
def test_components_are_top_eigenvectors_in_ascending_order(dataset, d):
    X = dataset
    m = X.shape[1]
    model = c.PCA(d)
    model.fit(X)
    eigenvalues, eigenvectors = np.linalg.eigh(np.cov(X, rowvar=False))
    assert np.all(np.diff(eigenvalues[-d - 1:]) > 1e-6 * eigenvalues[-1])  # top d are distinct
    assert_same_up_to_sign(components_of(model, m), eigenvectors[:, m - d:].T)
    np.testing.assert_allclose(model.get_mean(), X.mean(axis=0), rtol=1e-12, atol=1e-15)
    assert model.get_n_components() == d


def test_transform_agrees_with_scikit_learn(dataset):
    X = dataset
    model = c.PCA(2)
    ours = model.fit_transform(X)
    theirs = SkPCA(2, svd_solver="full").fit_transform(X)
    # scikit-learn orders components by descending variance.
    assert_same_up_to_sign(ours.T, theirs[:, ::-1].T, tol=1e-7 * np.abs(theirs).max())
    np.testing.assert_allclose(ours.mean(axis=0), 0.0, atol=1e-10 * np.abs(ours).max())


def test_all_components_span_the_centred_data(diabetes):
    X, _ = diabetes
    m = X.shape[1]
    model = c.PCA(m)
    scores = model.fit_transform(X)
    W = components_of(model, m)
    np.testing.assert_allclose(W @ W.T, np.eye(m), atol=1e-12)
    np.testing.assert_allclose(scores @ W, X - X.mean(axis=0), atol=1e-12)
    variances = scores.var(axis=0, ddof=1)
    np.testing.assert_allclose(variances, np.linalg.eigvalsh(np.cov(X, rowvar=False)),
                               rtol=1e-9)


def test_zero_components(iris):
    X, _ = iris
    model = c.PCA(0)
    model.fit(X)
    assert model.get_components() == [] and len(model.get_mean()) == 4
    assert model.transform(X).shape == (len(X), 0)
    assert model.predict(X).shape == (len(X), 0)


def test_single_dominant_direction():
    rng = np.random.default_rng(1)
    direction = np.array([1.0, 2.0, 2.0]) / 3.0
    X = rng.normal(size=(500, 1)) * 10.0 * direction + 0.01 * rng.normal(size=(500, 3)) + 7.0
    model = c.PCA(1)
    model.fit(X)
    assert abs(np.asarray(model.get_components()) @ direction) == pytest.approx(1.0, abs=1e-5)


def test_predict_projects_without_refitting(iris):
    X, _ = iris
    model = c.PCA(2)
    model.fit(X[:100])
    mean, components = model.get_mean(), model.get_components()
    projected = model.predict(X[100:])
    assert projected.shape == (50, 2)
    assert np.array_equal(projected, model.transform(X[100:]))
    assert model.get_mean() == mean and model.get_components() == components


def spaced_view(X):
    # Every other row and column of a larger array: neither samples nor
    # features are contiguous.
    wide = np.zeros((2 * X.shape[0], 2 * X.shape[1]))
    wide[::2, ::2] = X
    return wide[::2, ::2]


def test_fit_transform_equals_fit_then_transform(diabetes):
    X, _ = diabetes
    answers = []
    for layout in (np.ascontiguousarray(X), np.asfortranarray(X), spaced_view(X)):
        model = c.PCA(4)
        answers.append(model.fit_transform(layout))
        assert np.array_equal(answers[-1], model.transform(X))
    assert all(np.array_equal(answer, answers[0]) for answer in answers[1:])


def test_initialization_flag_and_refit(iris, diabetes):
    model = c.PCA(2)
    assert model.check_initialize() is False
    assert model.get_mean() == [] and model.get_components() == []
    X, _ = iris
    model.fit(X)
    assert model.check_initialize() is True
    D, _ = diabetes
    model.fit(D)
    assert len(model.get_mean()) == 10 and len(model.get_components()) == 20


def test_constructor_argument_is_positional():
    assert c.PCA(2).get_n_components() == 2
    with pytest.raises(TypeError):
        c.PCA(n_components=2)


PCA_ERRORS = [
    ("c.PCA(5).fit(np.ones((10, 4)))", "ValueError", "n_components (5) must lie between 0"),
    ("c.PCA(-1).fit(np.ones((10, 4)))", "ValueError", "n_components (-1) must lie between 0"),
    ("c.PCA(-1).fit(np.empty((10, 0)))", "ValueError", "n_components (-1) must lie between 0"),
    ("c.PCA(1).fit(np.ones((1, 4)))", "ValueError", "at least 2 samples"),
    ("c.PCA(1).fit(np.empty((0, 4)))", "ValueError", "at least 2 samples"),
    ("c.PCA(1).transform(np.ones((3, 4)))", "RuntimeError", "not fitted"),
    ("c.PCA(1).predict(np.ones((3, 4)))", "RuntimeError", "not fitted"),
    ("p = c.PCA(1); p.fit(np.eye(4)); p.transform(np.ones((3, 5)))", "ValueError",
     "X has 5 features but the model was fitted with 4"),
    ("p = c.PCA(1); p.fit(np.eye(4)); p.predict(np.ones((3, 2)))", "ValueError",
     "X has 2 features but the model was fitted with 4"),
    ("X = np.eye(4); X[1, 1] = np.nan; c.PCA(2).fit(X)", "RuntimeError",
     "Eigen decomposition failed"),
    ("c.PCA(1).predict(np.ones(4))", "RuntimeError", "predict: X must be a 2-dimensional array"),
    ("c.PCA(1).fit_transform(np.ones(4))", "RuntimeError",
     "fit_transform: X must be a 2-dimensional array"),
]


@pytest.mark.parametrize("code, error, message", PCA_ERRORS)
def test_bad_input_is_rejected(raised, code, error, message):
    outcome = raised(code)
    assert outcome.startswith(error) and message in outcome


def test_rejected_fit_keeps_the_model(iris):
    X, _ = iris
    model = c.PCA(2)
    model.fit(X)
    components = model.get_components()
    with pytest.raises(ValueError):
        model.fit(X[:1])
    assert model.get_components() == components and len(model.get_mean()) == 4


def test_fit_over_many_sample_blocks_matches_the_centred_covariance():
    # More samples than one block of the covariance pass (about 2^19 / m
    # rows), an offset mean and well-spread eigenvalues: the blockwise sum
    # must give the eigenvectors of the covariance of the centred data, and
    # every memory order of X the same model bit for bit.
    rng = np.random.default_rng(5)
    n, m, d = 40_000, 30, 5
    X = rng.normal(size=(n, m)) * np.geomspace(1.0, 30.0, m) @ np.linalg.qr(
        rng.normal(size=(m, m)))[0] + 100.0 * rng.normal(size=m)
    models = []
    for layout in (np.ascontiguousarray(X), np.asfortranarray(X), spaced_view(X)):
        model = c.PCA(d)
        model.fit(layout)
        models.append(model)
    centred = X - X.mean(axis=0)
    eigenvalues, eigenvectors = np.linalg.eigh(centred.T @ centred / (n - 1))
    assert_same_up_to_sign(components_of(models[0], m), eigenvectors[:, m - d:].T, tol=1e-12)
    np.testing.assert_allclose(models[0].get_mean(), X.mean(axis=0), rtol=1e-13)
    for other in models[1:]:
        assert other.get_mean() == models[0].get_mean()
        assert other.get_components() == models[0].get_components()
