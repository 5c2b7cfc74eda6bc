"""Block-wise, lazy prediction with estimators trained in memory."""

import warnings

import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from tarnbok import cluster, decomposition, ensemble, linear_model, svm, tree
from tarnbok.dask import ParallelPostFit

CASES = [
    (lambda: linear_model.LogisticRegression(), "breast_cancer_scaled", ["predict", "predict_proba", "decision_function"]),
    (lambda: linear_model.Ridge(alpha=0.5), "diabetes", ["predict"]),
    (lambda: tree.DecisionTreeClassifier(random_state=0), "iris", ["predict", "predict_proba"]),
    (lambda: ensemble.RandomForestClassifier(n_estimators=10, random_state=0), "iris", ["predict", "predict_proba"]),
    (lambda: svm.SVC(), "iris", ["predict", "decision_function"]),
    (lambda: decomposition.PCA(n_components=3), "iris", ["transform"]),
    (lambda: cluster.KMeans(n_clusters=3, random_state=0), "iris", ["predict", "transform"]),
]


@pytest.mark.parametrize("make, data, methods", CASES, ids=lambda case: getattr(case, "__name__", None))
def test_blockwise_methods_equal_in_memory_ones(client, request, make, data, methods):
    X, y = request.getfixturevalue(data)
    estimator = make().fit(X, y)
    wrapped = ParallelPostFit(estimator)
    Xd = da.from_array(X, chunks=(37, -1))
    for method in methods:
        expected = getattr(estimator, method)(X)
        lazy = getattr(wrapped, method)(Xd)
        assert isinstance(lazy, da.Array), method
        assert lazy.shape == expected.shape and lazy.dtype == expected.dtype, method
        # Same model, blocks of other lengths: BLAS may round a product of
        # a shorter block differently in the last place.
        np.testing.assert_allclose(lazy.compute(), expected, rtol=1e-12, atol=1e-13, err_msg=method)
        np.testing.assert_array_equal(getattr(wrapped, method)(X), expected, err_msg=method)


def test_fit_on_a_dask_collection_and_named_columns(client, iris):
    X, y = iris
    names = ["sepal length", "sepal width", "petal length", "petal width"]
    frame = pd.DataFrame(X, columns=names)
    # Unscaled iris: scikit-learn's solver needs more than its default
    # iterations, should the fit be scikit-learn's.
    wrapped = ParallelPostFit(linear_model.LogisticRegression(max_iter=1000)).fit(
        dd.from_pandas(frame, npartitions=3), da.from_array(y, chunks=50)
    )
    direct = linear_model.LogisticRegression(max_iter=1000).fit(frame, y)
    with warnings.catch_warnings():
        # A block passed without its column names would warn here.
        warnings.simplefilter("error", UserWarning)
        lazy = wrapped.predict_proba(dd.from_pandas(frame, npartitions=4))
        np.testing.assert_allclose(lazy.compute(), direct.predict_proba(frame), rtol=1e-12)


def test_unfitted_estimator_is_refused(client, iris):
    X, _ = iris
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        ParallelPostFit(linear_model.Ridge()).predict(da.from_array(X, chunks=50))
