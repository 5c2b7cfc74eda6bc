"""tarnbok.svm.SVC against scikit-learn's SVC: the native fit gives libsvm's
model (support vectors, dual coefficients, intercepts, Platt's sigmoids),
everything else falls back to scikit-learn's fit, and bad input raises
scikit-learn's errors (its estimator checks run with the package's others)."""

import itertools
import logging
import pickle

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn import datasets
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC as SklearnSVC

import tarnbok
from tarnbok import _native
from tarnbok.svm import SVC
from tarnbok.svm._libsvm_random import LibsvmRandom
from tarnbok.svm._probability import pairwise_coupled_probabilities


@pytest.fixture(scope="module")
def digits_scaled():
    X, y = datasets.load_digits(return_X_y=True)
    return StandardScaler().fit_transform(X), y


def dense(matrix):
    return matrix.toarray() if sp.issparse(matrix) else matrix


def assert_same_model(ours, theirs, X):
    assert ours.fallback_reason_ is None
    np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    np.testing.assert_array_equal(ours.support_, theirs.support_)
    np.testing.assert_array_equal(ours.n_support_, theirs.n_support_)
    # A sparse fit keeps scikit-learn's sparse attributes.
    for name in ("support_vectors_", "dual_coef_"):
        assert sp.issparse(getattr(ours, name)) == sp.issparse(getattr(theirs, name))
    np.testing.assert_allclose(dense(ours.support_vectors_), dense(theirs.support_vectors_))
    scale = max(ours.C, 1.0)
    np.testing.assert_allclose(dense(ours.dual_coef_), dense(theirs.dual_coef_), rtol=1e-6,
                               atol=1e-8 * scale)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-6, atol=1e-8 * scale)
    np.testing.assert_allclose(ours.probA_, theirs.probA_, rtol=1e-5, atol=1e-8)
    np.testing.assert_allclose(ours.probB_, theirs.probB_, rtol=1e-5, atol=1e-8)
    assert ours.fit_status_ == theirs.fit_status_
    assert ours.shape_fit_ == theirs.shape_fit_
    assert ours.n_iter_.shape == theirs.n_iter_.shape
    for shape in ("ovo", "ovr"):
        ours.set_params(decision_function_shape=shape)
        theirs.set_params(decision_function_shape=shape)
        np.testing.assert_allclose(ours.decision_function(X), theirs.decision_function(X),
                                   rtol=1e-6, atol=1e-8 * scale)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    if ours.probability:
        np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-6)


@pytest.mark.parametrize("settings", [
    dict(kernel="rbf", C=1.0),
    dict(kernel="poly", degree=2, coef0=1.0, gamma="auto", C=0.5),
    dict(kernel="linear", C=0.01, class_weight="balanced"),
    dict(kernel="sigmoid", gamma=0.01, coef0=-0.5, shrinking=False),
    dict(kernel="rbf", probability=True, random_state=0),
])
def test_multiclass_is_libsvms_model(digits_scaled, settings):
    X, y = digits_scaled
    X, y = X[:600], y[:600]
    assert_same_model(SVC(**settings).fit(X, y), SklearnSVC(**settings).fit(X, y), X)


@pytest.mark.parametrize("settings", [
    dict(),
    dict(kernel="linear", probability=True, random_state=3, class_weight={0.0: 2.0}),
    dict(C=100.0, probability=True, random_state=1),
])
def test_binary_is_libsvms_model(breast_cancer_scaled, settings):
    X, y = breast_cancer_scaled
    assert_same_model(SVC(**settings).fit(X, y), SklearnSVC(**settings).fit(X, y), X)


def test_sample_weights_and_libsvms_support_indices(iris):
    # libsvm leaves out the samples of weight 0 or less and numbers the
    # support vectors among the samples it kept.
    X, y = iris
    weights = np.random.RandomState(0).uniform(-0.5, 3.0, size=len(y))
    ours = SVC(probability=True, random_state=0).fit(X, y, sample_weight=weights)
    theirs = SklearnSVC(probability=True, random_state=0).fit(X, y, sample_weight=weights)
    assert_same_model(ours, theirs, X)


def test_break_ties_and_proba_are_scikit_learns(iris):
    X, y = iris
    ours = SVC(break_ties=True, probability=True, random_state=0).fit(X, y)
    theirs = SklearnSVC(break_ties=True, probability=True, random_state=0).fit(X, y)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    np.testing.assert_allclose(ours.predict_log_proba(X), theirs.predict_log_proba(X),
                               atol=1e-6)
    with pytest.raises(ValueError, match="break_ties"):
        ours.set_params(decision_function_shape="ovo").predict(X)


@pytest.fixture(scope="module")
def digits_sparse():
    """Digits scaled to [0, 1]: half the pixels are zeros."""
    X, y = datasets.load_digits(return_X_y=True)
    keep = y < 4
    return X[keep] / 16.0, y[keep]


def sparse_layout(X, layout):
    form, values, indices = layout
    X = sp.csr_matrix(X, dtype=values).asformat(form)
    X.indices = X.indices.astype(indices)
    X.indptr = X.indptr.astype(indices)
    return X


LAYOUTS = [("csr", np.float64, np.int32), ("csc", np.float64, np.int32),
           ("csr", np.float32, np.int32), ("csr", np.float64, np.int64)]


@pytest.mark.parametrize("layout", LAYOUTS, ids=["csr", "csc", "float32", "int64"])
@pytest.mark.parametrize("settings", [
    dict(kernel="rbf", gamma=0.05),
    dict(kernel="linear", C=0.1),
    dict(kernel="poly", degree=2, coef0=1.0, gamma=0.05),
    dict(kernel="sigmoid", gamma=0.01, coef0=-0.5, probability=True, random_state=0),
])
def test_sparse_fit_is_the_dense_fit(digits_sparse, settings, layout):
    """The model of the same data densified, to the bit (gamma given, so both
    fits use the same one), with scikit-learn's sparse attributes."""
    X, y = digits_sparse
    X = X.astype(layout[1]).astype(np.float64)
    X_sparse = sparse_layout(X, layout)
    dense_fit = SVC(**settings).fit(X, y)
    ours = SVC(**settings).fit(X_sparse, y)
    assert ours.fallback_reason_ is None
    assert sp.isspmatrix_csr(ours.support_vectors_) and sp.issparse(ours.dual_coef_)
    np.testing.assert_array_equal(ours.support_, dense_fit.support_)
    np.testing.assert_array_equal(ours.support_vectors_.toarray(), dense_fit.support_vectors_)
    np.testing.assert_array_equal(ours.dual_coef_.toarray(), dense_fit.dual_coef_)
    np.testing.assert_array_equal(ours.intercept_, dense_fit.intercept_)
    np.testing.assert_array_equal(ours.probA_, dense_fit.probA_)
    X_new = sparse_layout(X[::3] + 0.5 * (X[::3] > 0), layout)
    for method in ("decision_function", "predict", "predict_proba"):
        if method == "predict_proba" and not ours.probability:
            continue
        expected = getattr(dense_fit, method)(X_new.toarray())
        np.testing.assert_array_equal(getattr(ours, method)(X_new), expected)
        # A sparse model takes dense rows as scikit-learn's does, as CSR.
        np.testing.assert_array_equal(getattr(ours, method)(X_new.toarray()), expected)
    if settings["kernel"] == "linear":
        # scikit-learn's own products, sparse here and by BLAS there.
        assert sp.issparse(ours.coef_)
        np.testing.assert_allclose(ours.coef_.toarray(), dense_fit.coef_, rtol=1e-12,
                                   atol=1e-14)


@pytest.mark.parametrize("settings", [
    dict(),
    dict(kernel="linear", C=0.5, class_weight="balanced"),
    dict(probability=True, random_state=0),
])
def test_sparse_fit_is_libsvms_sparse_model(digits_sparse, settings):
    X, y = digits_sparse
    X = sp.csr_matrix(X)
    weights = np.random.RandomState(0).uniform(0.5, 2.0, size=len(y))
    ours = SVC(**settings).fit(X, y, sample_weight=weights)
    theirs = SklearnSVC(**settings).fit(X, y, sample_weight=weights)
    # gamma="scale" takes the variance as E[X²] - E[X]², as scikit-learn does
    # on sparse X, summed in another order.
    assert ours._gamma == pytest.approx(theirs._gamma, rel=1e-12)
    assert_same_model(ours, theirs, X)


def unit_rows(n, m, density, seed=0):
    """Sparse rows scaled to unit norm (as TF-IDF's are), two classes from a
    sparse linear model with noise."""
    rng = np.random.default_rng(seed)
    X = sp.random(n, m, density=density, random_state=seed, format="csr")
    X = sp.diags(1.0 / np.maximum(sp.linalg.norm(X, axis=1), 1e-12)) @ X
    scores = X @ (rng.normal(size=m) * (rng.random(m) < 0.1)) + 0.05 * rng.normal(size=n)
    return X.tocsr(), (scores > np.median(scores)).astype(int)


def test_large_sparse_fit_is_libsvms_model_within_tolerance():
    """Pairs past 4096 sparse samples are solved a working set at a time, a
    path other than libsvm's to the same optimum: the support vectors and
    predictions are libsvm's, the coefficients agree within the tolerance
    both stop at."""
    X, y = unit_rows(5000, 2000, 0.01)
    train, new = slice(0, 4500), slice(4500, None)
    settings = dict(class_weight={0: 2.0, 1: 0.5})
    ours = SVC(**settings).fit(X[train], y[train])
    theirs = SklearnSVC(**settings).fit(X[train], y[train])
    assert ours.fallback_reason_ is None
    np.testing.assert_array_equal(ours.support_, theirs.support_)
    np.testing.assert_allclose(ours.dual_coef_.toarray(), theirs.dual_coef_.toarray(),
                               atol=2e-3 * 2.0)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, atol=1e-3)
    np.testing.assert_allclose(ours.decision_function(X[new]), theirs.decision_function(X[new]),
                               atol=2e-3)
    assert np.mean(ours.predict(X[new]) != theirs.predict(X[new])) <= 0.002


def test_sparse_input_is_canonicalised_without_changing_it(digits_sparse):
    X, y = digits_sparse
    canonical = sp.csr_matrix(X)
    # Each row's entries in reverse order, its first entry split in halves.
    data, indices, indptr = [], [], [0]
    for row in range(X.shape[0]):
        columns = canonical.indices[canonical.indptr[row]:canonical.indptr[row + 1]][::-1]
        values = canonical.data[canonical.indptr[row]:canonical.indptr[row + 1]][::-1].copy()
        if len(values):
            values[-1] *= 0.5
            columns, values = np.append(columns, columns[-1]), np.append(values, values[-1])
        data.extend(values)
        indices.extend(columns)
        indptr.append(len(data))
    messy = sp.csr_matrix((np.array(data), np.array(indices), np.array(indptr)), shape=X.shape)
    before = messy.indices.copy()
    assert not messy.has_canonical_format
    ours = SVC(gamma=0.05).fit(messy, y)
    reference = SVC(gamma=0.05).fit(canonical, y)
    np.testing.assert_array_equal(messy.indices, before)
    np.testing.assert_array_equal(ours.support_, reference.support_)
    np.testing.assert_allclose(ours.dual_coef_.toarray(), reference.dual_coef_.toarray(),
                               rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(ours.predict(messy), reference.predict(canonical))


def test_sparse_and_dense_models_refuse_each_others_sparse_input(digits_sparse):
    X, y = digits_sparse
    dense_fit = SVC().fit(X, y)
    with pytest.raises(ValueError, match="cannot use sparse input in 'SVC' trained on dense"):
        dense_fit.predict(sp.csr_matrix(X))
    wide = sparse_layout(X, ("csr", np.float64, np.int64))
    with pytest.raises(ValueError, match="trained on dense"):
        dense_fit.decision_function(wide)
    sparse_fit = SVC().fit(sp.csr_matrix(X), y)
    with pytest.raises(ValueError, match="features"):
        sparse_fit.predict(sp.csr_matrix(X[:, :10]))


_FMAX = np.finfo(np.float64).max


@pytest.mark.parametrize("kernel", ["rbf", "linear", "poly", "sigmoid"])
def test_values_near_the_largest_float_raise_scikit_learns_error(kernel):
    rng = np.random.RandomState(0)
    X = _FMAX * rng.uniform(size=(10, 2))
    y = rng.randint(0, 2, size=10)
    with pytest.raises(ValueError, match="not finite") as theirs:
        SklearnSVC(kernel=kernel).fit(X, y)
    with pytest.raises(ValueError) as ours:
        SVC(kernel=kernel).fit(X, y)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("weights", [
    [0, -0.5, 0, 1, 1, 1],
    [1, 1, 1, 0, -0.1, -0.3],
    [0] * 6,
    [-0.3] * 6,
])
def test_weights_that_leave_one_class_or_none_raise_scikit_learns_error(weights):
    X = np.array([[-2, -1], [-1, -1], [-1, -2], [1, 1], [1, 2], [2, 1]], dtype=float)
    y = np.array([1, 1, 1, 2, 2, 2])
    with pytest.raises(ValueError, match="Invalid input") as theirs:
        SklearnSVC(kernel="linear").fit(X, y, sample_weight=weights)
    with tarnbok.config_context(fallback=False), pytest.raises(ValueError) as ours:
        SVC(kernel="linear").fit(X, y, sample_weight=weights)
    assert str(ours.value) == str(theirs.value)


def test_probability_switched_on_after_fit_is_not_fitted(iris):
    X, y = iris
    model = SVC().fit(X, y).set_params(probability=True)
    with pytest.raises(NotFittedError):
        model.predict_proba(X)
    assert not hasattr(SVC().fit(X, y), "predict_proba")


def _callable_kernel(a, b):
    return a @ b.T


@pytest.mark.parametrize("params, data, reason", [
    (dict(kernel="precomputed"), "gram", "kernel='precomputed'"),
    (dict(kernel=_callable_kernel), "dense", "kernel=<callable>"),
    (dict(C=np.inf), "dense", "C=inf"),
    (dict(class_weight={0: 0.0, 1: 1.0, 2: 1.0}), "dense", "class_weight"),
    (dict(), "weights dropping class 2", "sample_weight"),
])
def test_fallback_is_scikit_learns_fit(iris, caplog, params, data, reason):
    X, y = iris
    X = X[40:]
    y = y[40:]
    fit_args = {}
    if data == "gram":
        X = X @ X.T
    elif data.startswith("weights"):
        fit_args["sample_weight"] = np.where(y == 2, 0.0, 1.0)
    try:
        theirs = SklearnSVC(**params).fit(X, y, **fit_args)
    except ValueError as error:
        theirs = error
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        if isinstance(theirs, ValueError):
            with pytest.raises(ValueError, match=str(theirs)[:40]):
                SVC(**params).fit(X, y, **fit_args)
        else:
            ours = SVC(**params).fit(X, y, **fit_args)
            assert ours.fallback_reason_.startswith(reason)
            np.testing.assert_array_equal(ours.support_, theirs.support_)
            np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    assert f"SVC.fit: scikit-learn fallback ({reason}" in caplog.text
    with tarnbok.config_context(fallback=False), pytest.raises(ValueError, match=reason[:8]):
        SVC(**params).fit(X, y, **fit_args)


def test_native_fit_is_logged_and_pickles(iris, caplog):
    X, y = iris
    with caplog.at_level(logging.INFO, logger="tarnbok"):
        model = SVC(probability=True, random_state=0, n_jobs=1).fit(X, y)
    assert "SVC.fit: native" in caplog.text
    restored = pickle.loads(pickle.dumps(model))
    assert restored.fallback_reason_ is None
    np.testing.assert_array_equal(restored.decision_function(X), model.decision_function(X))
    np.testing.assert_array_equal(restored.predict_proba(X), model.predict_proba(X))


def test_max_iter_warns(breast_cancer_scaled):
    X, y = breast_cancer_scaled
    with pytest.warns(ConvergenceWarning, match="max_iter=5"):
        model = SVC(max_iter=5).fit(X, y)
    assert model.fallback_reason_ is None
    assert model.fit_status_ == 1 and model.n_iter_[0] == 5


@pytest.mark.parametrize(
    "labels",
    [np.array([10, 20, 30]), np.array([-1.0, 0.0, 2.0]), np.array(["a", "b", "c"])],
    ids=["ints", "floats", "strings"],
)
def test_labels_of_any_kind(iris, labels):
    X, codes = iris
    y = labels[codes.astype(int)]
    ours = SVC(probability=True, random_state=0).fit(X, y)
    theirs = SklearnSVC(probability=True, random_state=0).fit(X, y)
    assert ours.fallback_reason_ is None
    np.testing.assert_array_equal(ours.classes_, labels)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-6)


@pytest.mark.parametrize("loader", [datasets.load_breast_cancer, datasets.load_digits])
def test_probabilities_are_libsvms_for_the_same_decision_values(loader):
    # libsvm's sigmoids, clipping and coupling (stopping rule included) on
    # scikit-learn's own model: equal to rounding.
    X, y = loader(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    theirs = SklearnSVC(probability=True, random_state=0).fit(X, y)
    coupled = pairwise_coupled_probabilities(theirs._dense_decision_function(X), theirs.probA_,
                                             theirs.probB_, len(theirs.classes_))
    np.testing.assert_allclose(coupled, theirs.predict_proba(X), rtol=0, atol=1e-12)


def test_votes_and_one_vs_rest_scores_by_hand():
    # Pairs (0,1), (0,2), (1,2): class 0 wins twice, class 1 once.
    votes, scores = _native.one_vs_one_votes(np.array([[1.0, 2.0, 0.5]]), 3)
    np.testing.assert_array_equal(votes, [[2.0, 1.0, 0.0]])
    confidences = np.array([3.0, -0.5, -2.5])
    np.testing.assert_allclose(scores, votes + confidences / (3 * (np.abs(confidences) + 1)))
    with pytest.raises(ValueError, match="shape"):
        _native.one_vs_one_votes(np.zeros((2, 2)), 3)


def test_pairwise_coupling_recovers_consistent_probabilities():
    # When every r_ij is exactly p_i / (p_i + p_j), p itself is the optimum.
    p = np.array([[0.5, 0.3, 0.2], [0.1, 0.1, 0.8], [0.25, 0.25, 0.5]])
    pairs = list(itertools.combinations(range(3), 2))
    pairwise = np.array([[row[i] / (row[i] + row[j]) for i, j in pairs] for row in p])
    coupled = _native.couple_pairwise_probabilities(pairwise, 3)
    np.testing.assert_allclose(coupled, p, atol=2e-3)
    two = _native.couple_pairwise_probabilities(np.array([[0.9], [0.3]]), 2)
    np.testing.assert_allclose(two, [[0.9, 0.1], [0.3, 0.7]], atol=1e-6)


def test_libsvm_draws_match_a_scalar_reference():
    # Bounds near 2**31 reject about half the words: the block path must
    # hand the words after a rejection to the following draws.
    bounds = np.array([2**31 - 5, 3, 2**31 - 1, 7] * 50)
    words = np.random.MT19937()
    words._legacy_seeding(3)
    expected = []
    for bound in bounds.tolist():
        threshold = (2**32 - bound) % bound
        while True:
            product = int(words.random_raw()) * bound
            if product & 0xFFFFFFFF >= threshold:
                break
        expected.append(product >> 32)
    np.testing.assert_array_equal(LibsvmRandom(3).bounded(bounds), expected)


def test_refits_are_identical_whatever_the_threads(iris):
    X, y = iris
    first = SVC(probability=True, random_state=0, n_jobs=1).fit(X, y)
    second = SVC(probability=True, random_state=0, n_jobs=2).fit(X, y)
    np.testing.assert_array_equal(first.decision_function(X), second.decision_function(X))
    np.testing.assert_array_equal(first.predict_proba(X), second.predict_proba(X))


# Four classes of noise with a large C: each pair's solve runs for many
# seconds. Ctrl-C reaches the main thread only; the pairs on worker threads
# must stop too instead of finishing before the pool closes.
MULTICLASS_INTERRUPT = """
import os, signal, threading, time
from tarnbok.svm import SVC
rng = np.random.default_rng(0)
X = rng.normal(size=(12000, 20))
y = rng.integers(4, size=12000)
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.5, interrupt).start()
try:
    SVC(C=1e4, tol=1e-9, n_jobs=2).fit(X, y)
except KeyboardInterrupt:
    print(time.monotonic() - sent[0])
"""


def test_ctrl_c_stops_pairs_on_worker_threads(isolated):
    result = isolated(MULTICLASS_INTERRUPT, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip(), "the fit ended before the interrupt"
    assert float(result.stdout) < 2.0, result.stdout
