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


# The core's SMO (SVMClassification) stops well short of the dual optimum on
# classes that overlap; the SVC's own solver replaces it. Strict, so that the
# marks go once the solver under SVC reaches scikit-learn's models.
CORE_SMO_SHORT_OF_OPTIMUM = pytest.mark.xfail(
    reason="the core's SMO does not reach the dual optimum", strict=True
)


@pytest.mark.skip_under_sanitizers
@pytest.mark.parametrize(
    "name, kernel",
    [
        ("digits", "rbf"),
        *(
            pytest.param(name, kernel, marks=CORE_SMO_SHORT_OF_OPTIMUM)
            for name, kernel in [
                ("digits", "linear"),
                ("breast_cancer", "rbf"),
                ("breast_cancer", "linear"),
                ("iris", "rbf"),
                ("iris", "linear"),
            ]
        ),
    ],
)
def test_accuracy_matches_scikit_learn(name, kernel):
    # The first 900 digits keep the ten-class case quick.
    X, y = (data[:900] for data in scaled(DATASETS[name]))
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0, stratify=y)
    ours = SVC(kernel=kernel).fit(X_train, y_train).score(X_test, y_test)
    theirs = sklearn_svm.SVC(kernel=kernel).fit(X_train, y_train).score(X_test, y_test)
    assert ours >= theirs - 0.02


@pytest.mark.skip_under_sanitizers
@pytest.mark.parametrize(
    "params",
    [
        {"kernel": "poly", "degree": 2, "gamma": 0.05, "coef0": 1.0},
        pytest.param(
            {"kernel": "poly", "degree": 3, "gamma": "auto", "coef0": 0.5},
            marks=CORE_SMO_SHORT_OF_OPTIMUM,
        ),
        pytest.param({"kernel": "rbf", "gamma": 0.02, "C": 10.0}, marks=CORE_SMO_SHORT_OF_OPTIMUM),
    ],
)
def test_kernel_parameters_mean_what_they_mean_in_scikit_learn(params):
    # Same kernel, same dual: the decision functions agree in sign almost
    # everywhere (the solvers stop at different points within tol).
    X, y = scaled(load_breast_cancer)
    ours = SVC(**params).fit(X, y).decision_function(X)
    theirs = sklearn_svm.SVC(**params).fit(X, y).decision_function(X)
    assert np.mean(np.sign(ours) == np.sign(theirs)) > 0.98


class ScikitLearnBinarySolver:
    """scikit-learn's two-class SVC behind the two-class solver interface."""

    def __init__(self, *, C, kernel, gamma, coef0, degree, tol, **core_settings):
        self.model = sklearn_svm.SVC(
            C=C, kernel=kernel, gamma=gamma, coef0=coef0, degree=degree, tol=tol
        )

    def fit(self, X, y):
        self.model.fit(X, y)
        return self

    @property
    def n_iter(self):
        return int(self.model.n_iter_[0])

    def decision_function(self, X):
        return self.model.decision_function(X)


class SVCOverScikitLearn(SVC):
    def _binary_solver(self):
        solver = super()._binary_solver()
        return ScikitLearnBinarySolver(**{**vars(solver), "tol": 1e-8})


@pytest.mark.parametrize("shape", ["ovo", "ovr"])
def test_one_vs_one_layer_over_an_exact_solver_is_scikit_learns(shape):
    # With scikit-learn's own two-class solver underneath, the pairs, their
    # signs, the one-vs-rest transform and the vote are scikit-learn's.
    X, y = scaled(load_digits)
    X, y = X[:400], y[:400]
    ours = SVCOverScikitLearn(decision_function_shape=shape, gamma="auto").fit(X, y)
    theirs = sklearn_svm.SVC(decision_function_shape=shape, gamma="auto", tol=1e-8).fit(X, y)
    np.testing.assert_allclose(ours.decision_function(X), theirs.decision_function(X), atol=1e-5)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))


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


@pytest.mark.parametrize(
    "params, message",
    [
        ({"kernel": "sigmoid"}, "kernel='sigmoid' is not supported"),
        ({"kernel": "precomputed"}, "kernel='precomputed' is not supported"),
        ({"shrinking": False}, "shrinking must be True"),
        ({"max_iter": 1000}, "max_iter must be -1"),
    ],
)
def test_unhonoured_parameters_are_rejected_at_fit(params, message):
    X, y = scaled(load_iris)
    with pytest.raises(ValueError, match=message):
        SVC(**params).fit(X, y)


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
    second = SVC(probability=True, random_state=1).fit(X, y)
    np.testing.assert_array_equal(first.decision_function(X), second.decision_function(X))
    np.testing.assert_array_equal(first.predict_proba(X), second.predict_proba(X))
