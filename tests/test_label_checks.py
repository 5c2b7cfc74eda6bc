"""Targets a supervised fit must refuse, refused with ValueError before the
model changes; and the labels it must keep accepting."""

import numpy as np
import pytest
from scipy.optimize import minimize

import c_tarnbok_core as c

from catalogue import ESTIMATORS, fit, make_data, predictions

SUPERVISED = [name for name, entry in ESTIMATORS.items() if entry.task != "unsupervised"]


def observed(model, X):
    try:
        return {name: values.tolist() for name, values in predictions(model, X).items()}
    except (ValueError, RuntimeError) as error:
        return repr(error)


def refused(model, X, y, message):
    before = observed(model, X)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y)
    assert observed(model, X) == before


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("prefitted", [True, False], ids=["fitted", "unfitted"])
@pytest.mark.parametrize("name", SUPERVISED)
def test_non_finite_targets_rejected(name, prefitted, bad):
    entry = ESTIMATORS[name]
    X, y = make_data(entry.task)
    model = eval(entry.make, {"c": c})
    if prefitted:
        fit(model, entry.task, X, y)
    y_bad = y.copy()
    y_bad[-1] = bad
    refused(model, X, y_bad, "NaN|無限大")


@pytest.mark.parametrize("name", [name for name in SUPERVISED if name.startswith("SVM")])
@pytest.mark.parametrize("labels", [(0.0, 1.0), (-1.0, 2.0), (-1.0, 0.999), (-2.0, 1.0)])
def test_svm_takes_only_minus_one_and_one(name, labels):
    entry = ESTIMATORS[name]
    X, y = make_data(entry.task)
    model = eval(entry.make, {"c": c})
    fit(model, entry.task, X, y)
    refused(model, X, np.where(y > 0, labels[1], labels[0]), "must be -1 or \\+1")


@pytest.mark.parametrize("name", [name for name in SUPERVISED if name.startswith("Logistic")])
@pytest.mark.parametrize("labels", [(0.0, 2.0), (-1.0, 1.0), (-1e-300, 1.0), (0.0, 1.0 + 2**-52)])
def test_logistic_takes_labels_in_unit_interval(name, labels):
    entry = ESTIMATORS[name]
    X, y = make_data(entry.task)
    model = eval(entry.make, {"c": c})
    fit(model, entry.task, X, y)
    refused(model, X, np.where(y > 0, labels[1], labels[0]), r"must lie in \[0, 1\]")


def test_logistic_soft_labels_minimise_the_cross_entropy(breast_cancer_scaled):
    # Soft labels (boundaries included) are probabilities of the positive
    # class; the fit must minimise the same penalised cross-entropy SciPy sees.
    X, y = breast_cancer_scaled
    X = X[:200, :6]
    soft = np.clip(0.15 + 0.7 * y[:200] + 0.1 * np.sin(np.arange(200)), 0.0, 1.0)
    soft[:3] = [0.0, 1.0, 0.5]
    model = c.LogisticRegression(c.LBFGS, 1.0, 1e-10, 500)
    model.fit(X, soft)
    design = np.hstack([X, np.ones((200, 1))])

    def objective(theta):
        s = 1.0 / (1.0 + np.exp(-design @ theta))
        loss = -(soft * np.log(s + 1e-15) + (1 - soft) * np.log(1 + 1e-15 - s)).sum()
        return loss + 0.5 * theta @ theta, design.T @ (s - soft) + theta

    truth = minimize(objective, np.zeros(7), jac=True, method="BFGS", options={"gtol": 1e-10}).x
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], truth, atol=1e-6)


@pytest.mark.parametrize("make", [
    "c.DecisionTreeClassification(5, 2, 32, c.Gini, c.Standard, 1, 64, 0.0, 0)",
    "c.RandomForestClassification(5, 4, 1, 2, 0.0, 64, 32, c.Gini, c.Standard, 0, 1, 3)",
])
def test_tree_labels_are_truncated_class_indices(make):
    # Trees keep reading a label as the class index it truncates to, so
    # fractional labels grow the same trees as their integer parts.
    X, y = make_data("multiclass", n=120, m=4)
    fractional = y + np.linspace(0.0, 0.99, y.size)
    truncated, spread = eval(make, {"c": c}), eval(make, {"c": c})
    truncated.fit(X, y)
    spread.fit(X, fractional)
    for method, values in predictions(truncated, X).items():
        np.testing.assert_array_equal(predictions(spread, X)[method], values, err_msg=method)
