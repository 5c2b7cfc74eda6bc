import itertools

import numpy as np
import pytest
from sklearn import svm as sklearn_svm
from sklearn.datasets import load_breast_cancer, load_digits, load_iris
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from tarnbok import _native
from tarnbok.svm import SVC


def scaled(loader):
    X, y = loader(return_X_y=True)
    return StandardScaler().fit_transform(X), y


DATASETS = {
    "breast_cancer": load_breast_cancer,
    "iris": load_iris,
    "digits": load_digits,
}


@pytest.mark.parametrize("name", sorted(DATASETS))
@pytest.mark.parametrize("kernel", ["rbf", "linear"])
def test_accuracy_matches_scikit_learn(name, kernel):
    X, y = scaled(DATASETS[name])
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0, stratify=y)
    ours = SVC(kernel=kernel).fit(X_train, y_train).score(X_test, y_test)
    theirs = sklearn_svm.SVC(kernel=kernel).fit(X_train, y_train).score(X_test, y_test)
    assert ours >= theirs - 0.02


@pytest.mark.parametrize(
    "params",
    [
        {"kernel": "poly", "degree": 2, "gamma": 0.05, "coef0": 1.0},
        {"kernel": "poly", "degree": 3, "gamma": "auto", "coef0": 0.5},
        {"kernel": "rbf", "gamma": 0.02, "C": 10.0},
    ],
)
def test_kernel_parameters_mean_what_they_mean_in_scikit_learn(params):
    # Same kernel, same dual: the decision functions agree in sign almost
    # everywhere (the solvers stop at different points within tol).
    X, y = scaled(load_breast_cancer)
    ours = SVC(**params).fit(X, y).decision_function(X)
    theirs = sklearn_svm.SVC(**params).fit(X, y).decision_function(X)
    assert np.mean(np.sign(ours) == np.sign(theirs)) > 0.98


@pytest.fixture(scope="module")
def iris_svc():
    X, y = scaled(load_iris)
    return X, SVC(probability=True).fit(X, y)


def test_decision_function_shapes(iris_svc):
    X, clf = iris_svc
    ovo = clf.set_params(decision_function_shape="ovo").decision_function(X)
    ovr = clf.set_params(decision_function_shape="ovr").decision_function(X)
    assert ovo.shape == (len(X), 3) and ovr.shape == (len(X), 3)
    # Pair (i, j) is positive for i; the one-vs-rest values rank by votes.
    votes = np.zeros((len(X), 3))
    for column, (i, j) in enumerate(itertools.combinations(range(3), 2)):
        votes[ovo[:, column] > 0, i] += 1
        votes[ovo[:, column] <= 0, j] += 1
    np.testing.assert_array_equal(np.floor(ovr + 0.5), votes)
    np.testing.assert_array_equal(clf.predict(X), clf.classes_[np.argmax(votes, axis=1)])


def test_binary_decision_function_is_positive_for_the_second_class():
    X, y = scaled(load_breast_cancer)
    labels = np.array(["benign", "malignant"])
    clf = SVC().fit(X, labels[y])
    decision = clf.decision_function(X)
    assert decision.shape == (len(X),)
    np.testing.assert_array_equal(clf.predict(X), labels[(decision > 0).astype(int)])


@pytest.mark.parametrize(
    "labels",
    [np.array([10, 20, 30]), np.array([-1.0, 0.0, 2.0]), np.array(["a", "b", "c"])],
    ids=["ints", "floats", "strings"],
)
def test_probabilities_and_labels(labels, iris_svc):
    X, _ = iris_svc
    _, codes = load_iris(return_X_y=True)
    clf = SVC(probability=True).fit(X, labels[codes])
    np.testing.assert_array_equal(clf.classes_, labels)
    proba = clf.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert np.all(proba >= 0)
    assert np.mean(labels[np.argmax(proba, axis=1)] == clf.predict(X)) > 0.9
    assert clf.score(X, labels[codes]) > 0.85


def test_predict_proba_needs_probability():
    X, y = scaled(load_iris)
    clf = SVC().fit(X, y)
    assert not hasattr(clf, "predict_proba")


def test_pairwise_coupling_recovers_consistent_probabilities():
    # When every r_ij is exactly p_i / (p_i + p_j), p itself is the optimum.
    p = np.array([[0.5, 0.3, 0.2], [0.1, 0.1, 0.8], [0.25, 0.25, 0.5]])
    pairs = list(itertools.combinations(range(3), 2))
    pairwise = np.array([[row[i] / (row[i] + row[j]) for i, j in pairs] for row in p])
    coupled = _native.couple_pairwise_probabilities(pairwise, 3)
    np.testing.assert_allclose(coupled, p, atol=2e-3)
    two = _native.couple_pairwise_probabilities(np.array([[0.9], [0.3]]), 2)
    np.testing.assert_allclose(two, [[0.9, 0.1], [0.3, 0.7]], atol=1e-6)


def test_votes_and_one_vs_rest_scores_by_hand():
    # Pairs (0,1), (0,2), (1,2): class 0 wins twice, class 1 once.
    votes, scores = _native.one_vs_one_votes(np.array([[1.0, 2.0, 0.5]]), 3)
    np.testing.assert_array_equal(votes, [[2.0, 1.0, 0.0]])
    confidences = np.array([3.0, -0.5, -2.5])
    np.testing.assert_allclose(scores, votes + confidences / (3 * (np.abs(confidences) + 1)))
    with pytest.raises(ValueError, match="shape"):
        _native.one_vs_one_votes(np.zeros((2, 2)), 3)


def test_precomputed_kernels_are_rejected():
    X, y = scaled(load_iris)
    with pytest.raises(ValueError, match="kernel"):
        SVC(kernel="precomputed").fit(X, y)


def test_one_class_and_ovo_ties_are_rejected():
    X, y = scaled(load_iris)
    with pytest.raises(ValueError, match="class"):
        SVC().fit(X, np.zeros(len(X)))
    clf = SVC(decision_function_shape="ovo", break_ties=True).fit(X, y)
    with pytest.raises(ValueError, match="break_ties"):
        clf.predict(X)


def test_refits_are_identical():
    X, y = scaled(load_iris)
    first = SVC(probability=True, random_state=0).fit(X, y)
    second = SVC(probability=True, random_state=0).fit(X, y)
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
