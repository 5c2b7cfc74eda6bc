"""Block-wise prediction on Dask collections with any estimator fitted in
memory."""

import numpy as np
from sklearn.base import BaseEstimator, MetaEstimatorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

from tarnbok.dask._partitions import _is_dask_collection, _is_dask_dataframe, _map_rows


def _call_on_block(block, estimator, method_name, names):
    """estimator.method_name on one block, as a DataFrame with the training
    column names when the estimator was fitted on named columns."""
    if names is not None:
        import pandas as pd

        block = pd.DataFrame(block, columns=names)
    return getattr(estimator, method_name)(block)


class ParallelPostFit(MetaEstimatorMixin, BaseEstimator):
    """Block-wise prediction with an estimator trained in memory.

    ``fit`` trains a clone of ``estimator`` on data that fit in memory (a
    dask collection is computed first); ``predict``, ``predict_proba``,
    ``decision_function`` and ``transform`` then run the fitted estimator on
    every row block of a dask array or DataFrame, lazily, on the workers. An
    estimator that is already fitted can be wrapped and used without ``fit``.

    Parameters
    ----------
    estimator : estimator object
        A tarnbok (or any scikit-learn) estimator.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone, once ``fit`` has been called.

    Examples
    --------
    >>> import dask.array as da
    >>> from tarnbok.dask import ParallelPostFit
    >>> from sklearn.linear_model import LinearRegression
    >>> X = da.random.random((1000, 3), chunks=250)
    >>> model = ParallelPostFit(LinearRegression()).fit(X[:100], X[:100, 0])
    >>> model.predict(X).chunks
    ((250, 250, 250, 250),)
    """

    def __init__(self, estimator):
        self.estimator = estimator

    def fit(self, X, y=None, **fit_params):
        """Fits a clone of the estimator on in-memory data.

        Parameters
        ----------
        X : array-like, or a dask collection small enough to compute
        y : array-like or None
        **fit_params : passed to the estimator's ``fit``

        Returns
        -------
        self : ParallelPostFit
        """
        if _is_dask_collection(X):
            X = X.compute()
        if _is_dask_collection(y):
            y = y.compute()
        self.estimator_ = clone(self.estimator).fit(X, y, **fit_params)
        return self

    def _fitted(self):
        estimator = getattr(self, "estimator_", self.estimator)
        check_is_fitted(estimator)
        return estimator

    def __sklearn_is_fitted__(self):
        try:
            self._fitted()
        except NotFittedError:
            return False
        return True

    def _blockwise(self, method_name, X):
        estimator = self._fitted()
        if not _is_dask_collection(X):
            return getattr(estimator, method_name)(X)
        names = None
        if _is_dask_dataframe(X):
            names = list(X.columns)
            X = X.to_dask_array(lengths=True)
        if X.ndim != 2:
            raise ValueError(f"Expected a 2-dimensional array, got {X.ndim} dimension(s).")
        if X.numblocks[1] > 1:
            X = X.rechunk({1: -1})

        # The output's type and width come from one row of zeros run through
        # the fitted estimator, so building the graph computes nothing of X.
        probe = np.asarray(_call_on_block(np.zeros((1, X.shape[1])), estimator, method_name, names))
        columns = None if probe.ndim == 1 else probe.shape[1]
        return _map_rows(
            X, _call_on_block, estimator, method_name, names, columns=columns, dtype=probe.dtype
        )

    def predict(self, X):
        """Predictions of the fitted estimator, block by block.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        y_pred : dask array or ndarray of shape (n_samples,)
        """
        return self._blockwise("predict", X)

    def predict_proba(self, X):
        """Class probabilities of the fitted estimator, block by block.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        proba : dask array or ndarray of shape (n_samples, n_classes)
        """
        return self._blockwise("predict_proba", X)

    def decision_function(self, X):
        """Decision values of the fitted estimator, block by block.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        scores : dask array or ndarray
        """
        return self._blockwise("decision_function", X)

    def transform(self, X):
        """The fitted estimator's transform, block by block.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        X_new : dask array or ndarray of shape (n_samples, n_outputs)
        """
        return self._blockwise("transform", X)
