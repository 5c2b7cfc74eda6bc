import numpy as np
import pytest
from sklearn.model_selection import train_test_split
from sklearn.svm import SVC

import c_tarnbok_core as c


def two_blobs(n=120, m=4, separation=1.0, seed=0):
    rng = np.random.default_rng(seed)
    y = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    X = rng.normal(size=(n, m))
    X[:, 0] += separation * y
    return X, y


@pytest.fixture(scope="module")
def blobs():
    return two_blobs()


def test_constructor_defaults_and_getters():
    model = c.SVMClassification(2.5, 1e-4, 7, "poly")
    assert model.getC() == 2.5
    assert model.getTol() == 1e-4
    assert model.getMaxPasses() == 7
    assert model.getKernel() == "poly"
    assert model.getGamma() == 0.0  # derived from the data at fit time
    assert model.getCoef0() == 0.0
    assert model.getDegree() == 3
    assert model.getApproxKernel() is False
    assert model.check_initialize() is False
    assert isinstance(model, c.ClassificationBase)

    model = c.SVMClassification(C=1.0, tol=1e-3, max_passes=-4, kernel="rbf", gamma_scale=False,
                                gamma=0.25, coef0=1.5, degree=2, approx_kernel=True)
    assert (model.getGamma(), model.getCoef0(), model.getDegree()) == (0.25, 1.5, 2)
    assert model.getMaxPasses() == -4
    assert model.getApproxKernel() is True


def test_methods_take_positional_arguments_only(blobs):
    X, y = blobs
    model = c.SVMClassification(1.0, 1e-3, 100, "rbf")
    with pytest.raises(TypeError):
        model.fit(X=X, y=y)
    model.fit(X, y)
    with pytest.raises(TypeError):
        model.predict_score(X=X)


@pytest.mark.parametrize("X", [
    np.random.default_rng(1).normal(3.0, 2.0, size=(50, 3)),
    np.full((20, 4), 7.0),  # zero variance falls back to 1: gamma = 1 / m
    np.zeros((0, 5)),       # no entries at all: also 1 / m
])
def test_gamma_is_derived_from_the_variance_of_all_entries(X):
    y = np.where(np.arange(len(X)) % 2 == 0, 1.0, -1.0)
    model = c.SVMClassification(1.0, 1e-3, 100, "rbf")
    model.fit(X, y)
    variance = X.var() if X.size and X.var() > 0 else 1.0
    assert model.getGamma() == pytest.approx(1.0 / (X.shape[1] * variance), rel=1e-12)


def test_fixed_gamma_is_kept(blobs):
    X, y = blobs
    model = c.SVMClassification(1.0, 1e-3, 100, "rbf", gamma_scale=False, gamma=0.3)
    model.fit(X * 10.0, y)
    assert model.getGamma() == 0.3


@pytest.mark.parametrize("kernel", ["RBF", "Linear", "sigmoid", ""])
def test_unknown_kernel_is_rejected_by_fit(blobs, kernel):
    X, y = blobs
    model = c.SVMClassification(1.0, 1e-3, 100, kernel)
    with pytest.raises(ValueError, match="^Unsupported kernel type$"):
        model.fit(X, y)
    # fit sets initialized before anything can fail, so it stays set.
    assert model.check_initialize() is True
    # Without a training sample no kernel value is needed.
    model.fit(np.zeros((0, 3)), np.zeros(0))


@pytest.mark.parametrize("kernel", ["rbf", "linear", "poly"])
def test_pass_settings_up_to_100_train_alike(blobs, kernel):
    X, y = blobs
    scores = []
    for passes in (5, 100, -3):
        model = c.SVMClassification(1.0, 1e-3, passes, kernel)
        model.fit(X, y)
        scores.append(model.predict_score(X))
    np.testing.assert_array_equal(scores[0], scores[1])
    np.testing.assert_array_equal(scores[2], scores[1])


def test_poly_kernel_ignores_gamma(blobs):
    X, y = blobs
    scores = []
    for gamma in (0.01, 5.0):
        model = c.SVMClassification(1.0, 1e-3, 100, "poly", gamma_scale=False, gamma=gamma,
                                    coef0=1.0, degree=2)
        model.fit(X, y)
        scores.append(model.predict_score(X))
    np.testing.assert_array_equal(scores[0], scores[1])


def test_linear_kernel_separates_and_scores_affinely():
    X, y = two_blobs(n=80, m=3, separation=4.0, seed=3)
    model = c.SVMClassification(10.0, 1e-3, 100, "linear")
    model.fit(X, y)
    assert np.all(model.predict(X) == y)
    # predict_score is X.w + b: an exact affine function of the features.
    design = np.hstack([X, np.ones((len(X), 1))])
    scores = model.predict_score(X)
    coef, *_ = np.linalg.lstsq(design, scores, rcond=None)
    np.testing.assert_allclose(design @ coef, scores, atol=1e-9)
    X_new = np.random.default_rng(4).normal(size=(30, 3)) * 5
    np.testing.assert_allclose(model.predict_score(X_new), X_new @ coef[:3] + coef[3], atol=1e-9)
    # The margin found by the dual puts the two classes on either side of 0
    # with a gap, as the separable hard-margin solution does.
    reference = SVC(kernel="linear", C=10.0).fit(X, y)
    w = coef[:3] / np.linalg.norm(coef[:3])
    w_ref = reference.coef_[0] / np.linalg.norm(reference.coef_[0])
    assert w @ w_ref > 0.95


@pytest.mark.parametrize("kernel", ["rbf", "poly", "linear"])
def test_predict_is_the_sign_of_the_score(blobs, kernel):
    X, y = blobs
    model = c.SVMClassification(1.0, 1e-3, 100, kernel)
    model.fit(X, y)
    scores = model.predict_score(X)
    np.testing.assert_array_equal(model.predict(X), np.where(scores >= 0, 1.0, -1.0))


@pytest.mark.parametrize("kernel", ["rbf", "poly"])
def test_untrained_kernel_model_scores_zero(kernel):
    model = c.SVMClassification(1.0, 1e-3, 100, kernel)
    X = np.ones((3, 7))
    np.testing.assert_array_equal(model.predict_score(X), np.zeros(3))
    np.testing.assert_array_equal(model.predict(X), np.ones(3))  # a score of 0 is class +1
    np.testing.assert_array_equal(model.predict_proba(X), np.full((3, 2), 0.5))


@pytest.mark.parametrize("approx", [False, True])
def test_linear_and_feature_models_refuse_queries_before_fit(approx):
    model = c.SVMClassification(1.0, 1e-3, 100, "linear" if not approx else "rbf",
                                approx_kernel=approx)
    for method in (model.predict, model.predict_score, model.predict_proba):
        with pytest.raises(RuntimeError, match="not been fitted"):
            method(np.ones((2, 3)))


@pytest.mark.parametrize("kernel,approx", [("rbf", False), ("poly", False), ("linear", False),
                                           ("linear", True), ("rbf", True)])
def test_queries_with_another_feature_count_are_rejected(blobs, kernel, approx):
    X, y = blobs
    model = c.SVMClassification(1.0, 1e-3, 100, kernel, approx_kernel=approx)
    model.fit(X, y)
    for columns in (X.shape[1] - 1, X.shape[1] + 1):
        for method in (model.predict, model.predict_score, model.predict_proba):
            with pytest.raises(ValueError, match="features"):
                method(np.ones((2, columns)))


@pytest.mark.parametrize("bad", [np.ones(4), np.ones((2, 2, 2)), np.float64(1.0)])
def test_predict_score_needs_a_matrix(bad):
    model = c.SVMClassification(1.0, 1e-3, 100, "rbf")
    with pytest.raises(RuntimeError, match="^X must be 2-dimensional$"):
        model.predict_score(bad)


@pytest.mark.parametrize("kernel", ["linear", "rbf", "poly"])
def test_feature_path_is_reproducible(blobs, kernel):
    X, y = blobs
    model = c.SVMClassification(1.0, 1e-3, 100, kernel, approx_kernel=True)
    model.fit(X, y)
    first = model.predict_score(X)
    model.fit(X[::-1][:50], y[::-1][:50])
    model.fit(X, y)
    other = c.SVMClassification(1.0, 1e-3, 100, kernel, approx_kernel=True)
    other.fit(X, y)
    np.testing.assert_array_equal(model.predict_score(X), first)
    np.testing.assert_array_equal(other.predict_score(X), first)
    np.testing.assert_array_equal(other.predict_proba(X), model.predict_proba(X))


def test_feature_path_learns_nonlinear_boundary():
    # A ring around a blob is not linearly separable; the random features of
    # the Gaussian kernel make it so.
    rng = np.random.default_rng(5)
    angle = rng.uniform(0, 2 * np.pi, 300)
    radius = np.where(np.arange(300) % 2 == 0, 0.5, 2.0) + 0.1 * rng.normal(size=300)
    X = np.column_stack([radius * np.cos(angle), radius * np.sin(angle)])
    y = np.where(radius > 1.25, 1.0, -1.0)
    approx = c.SVMClassification(1.0, 1e-3, 100, "linear", gamma_scale=False, gamma=1.0,
                                 approx_kernel=True)
    approx.fit(X, y)
    plain = c.SVMClassification(1.0, 1e-3, 100, "linear")
    plain.fit(X, y)
    assert (approx.predict(X) == y).mean() > 0.9
    assert (plain.predict(X) == y).mean() < 0.75


@pytest.mark.parametrize("kernel,approx,negative", [
    ("rbf", False, -1.0), ("poly", False, -1.0), ("linear", False, -1.0), ("linear", True, -1.0),
])
def test_probabilities_come_from_a_logistic_fit_on_training_scores(blobs, kernel, approx,
                                                                   negative):
    X, y = blobs
    X_test, _ = two_blobs(n=40, seed=9)
    labels = np.where(y > 0, 1.0, negative)
    model = c.SVMClassification(1.0, 1e-3, 100, kernel, approx_kernel=approx)
    model.fit(X, labels)
    reference = c.LogisticRegression()
    reference.fit(model.predict_score(X).reshape(-1, 1), (labels > 0).astype(float))
    expected = reference.predict_proba(model.predict_score(X_test).reshape(-1, 1))
    probabilities = model.predict_proba(X_test)
    np.testing.assert_array_equal(probabilities, expected)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    if negative == 0.0:
        return  # the dual itself is not meant for 0 labels
    # The learned slope is positive: P(+1) grows with the decision value.
    order = np.argsort(model.predict_score(X_test))
    assert np.all(np.diff(probabilities[order, 1]) >= 0)
    assert probabilities[order[-1], 1] > 0.8 and probabilities[order[0], 1] < 0.2


@pytest.mark.parametrize("kernel", ["rbf", "linear"])
def test_held_out_accuracy_is_close_to_scikit_learn(breast_cancer_scaled, kernel):
    X, y01 = breast_cancer_scaled
    y = np.where(y01 > 0, 1.0, -1.0)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
    model = c.SVMClassification(1.0, 1e-3, 100, kernel)
    model.fit(X_train, y_train)
    reference = SVC(kernel=kernel, C=1.0, gamma=model.getGamma()).fit(X_train, y_train)
    ours = (model.predict(X_test) == y_test).mean()
    theirs = reference.score(X_test, y_test)
    # The pairing rule (partner by largest cached error difference, no
    # second choice) stops short of the exact optimum.
    assert ours >= theirs - 0.05
    assert ours > 0.9


def test_fit_replaces_the_previous_model(blobs):
    X, y = blobs
    X2, y2 = two_blobs(n=60, m=6, seed=11)
    model = c.SVMClassification(1.0, 1e-3, 100, "rbf")
    model.fit(X, y)
    model.fit(X2, y2)
    fresh = c.SVMClassification(1.0, 1e-3, 100, "rbf")
    fresh.fit(X2, y2)
    np.testing.assert_array_equal(model.predict_score(X2), fresh.predict_score(X2))
    np.testing.assert_array_equal(model.predict_proba(X2), fresh.predict_proba(X2))


# Inputs on which the plain sweep rule would never stop: no samples, one
# sample, one class (every step skipped), everything shrunk at once (tol >= 1),
# and a polynomial kernel whose last active samples only ever creep.
DEGENERATE = {
    "no samples": ("rbf", "np.zeros((0, 3))", "np.zeros(0)", "{}"),
    "one sample": ("rbf", "np.ones((1, 3))", "np.ones(1)", "{}"),
    "one class": ("linear", "np.random.default_rng(0).normal(size=(50, 3))", "np.ones(50)", "{}"),
    "tol above 1": ("rbf", "np.random.default_rng(0).normal(size=(50, 3))",
                    "np.where(np.arange(50) % 2 == 0, 1.0, -1.0)", "{}"),
    "creeping poly": ("poly", "X_cancer", "y_cancer", "{}"),
    "feature path": ("linear", "np.ones((4, 2))", "np.ones(4)", "{'approx_kernel': True}"),
}


@pytest.mark.parametrize("case", DEGENERATE.keys())
def test_training_always_ends(isolated, case):
    kernel, X, y, extra = DEGENERATE[case]
    tol = 1.5 if case == "tol above 1" else 1e-3
    result = isolated(f"""
        from sklearn import datasets
        from sklearn.preprocessing import StandardScaler
        X_cancer, y_cancer = datasets.load_breast_cancer(return_X_y=True)
        X_cancer = StandardScaler().fit_transform(X_cancer)
        y_cancer = np.where(y_cancer > 0, 1.0, -1.0)
        X, y = {X}, {y}
        model = c.SVMClassification(1.0, {tol}, 100, "{kernel}", **{extra})
        model.fit(X, y)
        query = np.ones((2, X.shape[1]))
        print([model.predict(query).tolist(), model.predict_proba(query).sum(axis=1).tolist()])
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    labels, sums = eval(result.stdout)
    assert set(labels) <= {-1.0, 1.0}
    assert sums == pytest.approx([1.0, 1.0])


def test_one_class_training_keeps_a_null_model(isolated):
    result = isolated("""
        X = np.random.default_rng(0).normal(size=(30, 2))
        model = c.SVMClassification(1.0, 1e-3, 100, "rbf")
        model.fit(X, np.ones(30))
        print(model.predict_score(X).tolist())
    """)
    assert result.returncode == 0, result.stderr
    assert eval(result.stdout) == [0.0] * 30


@pytest.mark.skip_under_sanitizers
def test_kernel_matrix_that_cannot_exist_raises_memory_error(isolated):
    result = isolated("""
        n = 1 << 21  # 8 n^2 bytes = 32 TiB
        X = np.linspace(-1.0, 1.0, n).reshape(-1, 1)
        y = np.where(X[:, 0] > 0, 1.0, -1.0)
        probe = X[::n // 8]
        fresh = c.SVMClassification(1.0, 1e-3, 100, "rbf")
        fitted = c.SVMClassification(1.0, 1e-3, 100, "rbf")
        fitted.fit(X[::n // 64], y[::n // 64])
        scores = fitted.predict_score(probe).tolist()
        for model in (fresh, fitted):
            try:
                model.fit(X, y)
            except MemoryError:
                print(model.check_initialize(), model.predict_score(probe).tolist())
        print(scores)
    """)
    assert result.returncode == 0, result.stderr
    fresh, fitted, scores = result.stdout.splitlines()
    # The failed fit leaves the model it started from (none, or the earlier
    # fit's), but keeps the flag it set first.
    assert fresh == "True " + str([0.0] * 8)
    assert fitted == "True " + scores
