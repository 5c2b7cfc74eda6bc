"""Least squares on Dask collections: ordinary and ridge regression solved
once from the normal equations or the triangular factors of the row blocks."""

from numbers import Real

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted

from tarnbok import _native
from tarnbok._sparse import compressed_arrays
from tarnbok.dask._partitions import (
    _apply,
    _as_feature_array,
    _as_target_array,
    _native_task,
    _reduce_blocks,
    _row_blocks,
)


# Sparse row blocks send their (m + 1)² normal equations: up to this many
# features, 128 MB a block.
_SPARSE_FEATURES = 4096


def _sparse_block(block):
    """A row block of sparse chunks as CSR or CSC float64."""
    if block.format not in ("csr", "csc"):
        block = block.tocsr()
    return block if block.dtype == np.float64 else block.astype(np.float64)


def _sparse_normal_equations(X, y):
    """(AᵀA, Aᵀy) of a sparse row block's design [X | 1], as the dense
    blocks' statistic, read in place."""
    return _native.sparse_normal_equations(*compressed_arrays(_sparse_block(X)), np.asarray(y, dtype=np.float64))


def _sparse_predict(X, coef, intercept):
    scores = _native.sparse_linear_scores(
        *compressed_arrays(_sparse_block(X)), np.asarray(coef, dtype=np.float64)[np.newaxis, :], np.array([intercept])
    )
    return scores[:, 0]


def _has_sparse_chunks(X):
    return sp.issparse(getattr(X, "_meta", None))


class _LinearModel(RegressorMixin, BaseEstimator):
    """Least squares from statistics merged across the partitions."""

    def _solve(self, X, y, *, method, penalty=0.0):
        if self.positive:
            raise ValueError("positive=True is not supported: there is no constrained solver.")
        X = _as_feature_array(X, estimator=self, reset=True)
        y = _as_target_array(y, X)
        m = X.shape[1]
        blocks = (_row_blocks(X), _row_blocks(y))
        sparse = _has_sparse_chunks(X)
        if sparse and m > _SPARSE_FEATURES:
            raise ValueError(
                f"sparse chunks of {m} features: their normal equations would exceed "
                f"{_SPARSE_FEATURES} features a block."
            )
        if method == "cholesky" or sparse:
            statistic = _sparse_normal_equations if sparse else _native_task("normal_equations")
            gram, moments = _reduce_blocks(statistic, _native_task("merge_normal_equations"), *blocks)
            n_samples = gram[m, m]
            if not self.fit_intercept:
                gram, moments = gram[:m, :m], moments[:m]
            beta = _native.solve_normal_equations((gram, moments), penalty, m)
        else:
            factor = _reduce_blocks(
                _native_task("triangular_factor"),
                _native_task("merge_triangular_factors"),
                *blocks,
                constants=(bool(self.fit_intercept),),
            )
            beta = _native.solve_triangular_factor(factor, method)
            n_samples = X.shape[0]
        self.coef_ = beta[:m]
        self.intercept_ = float(beta[m]) if self.fit_intercept else 0.0
        self.n_samples_ = int(n_samples)
        return self

    def predict(self, X):
        """Predicts with the linear model, lazily block by block for a dask
        collection.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        y_pred : dask array or ndarray of shape (n_samples,)
        """
        check_is_fitted(self)
        return _apply(
            X,
            self,
            _sparse_predict if _has_sparse_chunks(X) else _native_task("predict_linear"),
            self.coef_,
            self.intercept_,
            columns=None,
            dtype=np.float64,
        )


class LinearRegression(_LinearModel):
    """Ordinary least squares on a Dask collection.

    Minimises ``||y - X w - b||²`` with the three solvers of
    ``tarnbok.linear_model.LinearRegression``, each kept numerically what it
    is on one machine:

    - ``"cholesky"``: every row block is reduced to the normal equations
      ``AᵀA``, ``Aᵀy`` of its design matrix ``A = [X | 1]``; these are summed
      and solved once by Cholesky.
    - ``"qr"`` and ``"svd"``: every row block is reduced to the triangular
      factor ``R`` of its own QR factorisation and ``Qᵀy`` (TSQR); pairs of
      factors are stacked and factored again up the merge tree, which gives
      the ``R`` of the whole ``A`` without forming ``AᵀA``. ``"qr"`` then
      back-substitutes, ``"svd"`` takes the minimum-norm solution from the
      SVD of ``R`` (the singular values and right singular vectors of ``A``),
      dropping singular values at or below 1e-12 as the single-machine solve
      does.

    Each block sends ``(m + 1)²`` numbers whatever its length; the merges
    run in a fixed tree order, so the coefficients equal the single-machine
    model's up to rounding. Sparse chunks (scipy CSR or CSC blocks) are read
    in place, never densified, and reduced to their normal equations whatever
    the solver, up to 4096 features.

    Parameters
    ----------
    fit_intercept : bool, default=True
        Whether to fit an unpenalised intercept.
    copy_X : bool, default=True
        Accepted for compatibility: X is never modified.
    positive : bool, default=False
        Only ``False``: there is no constrained solver.
    solver : {"svd", "qr", "cholesky"}, default="svd"

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
        0.0 when ``fit_intercept=False``.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Defined only when X is a DataFrame with string column names.
    n_samples_ : int
        The number of training samples.

    Examples
    --------
    >>> import dask.array as da
    >>> from tarnbok.dask import LinearRegression
    >>> X = da.random.random((1000, 3), chunks=250)
    >>> y = X @ da.from_array([1.0, 2.0, 3.0]) + 4.0
    >>> round(LinearRegression().fit(X, y).intercept_, 6)
    4.0
    """

    _parameter_constraints = {
        "fit_intercept": ["boolean"],
        "copy_X": ["boolean"],
        "positive": ["boolean"],
        "solver": [StrOptions({"svd", "qr", "cholesky"})],
    }

    def __init__(self, *, fit_intercept=True, copy_X=True, positive=False, solver="svd"):
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.positive = positive
        self.solver = solver

    def fit(self, X, y):
        """Fits the least-squares model across the partitions of X and y.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)
        y : dask array, dask Series or array-like of shape (n_samples,)

        Returns
        -------
        self : LinearRegression
        """
        self._validate_params()
        return self._solve(X, y, method=self.solver)


class Ridge(_LinearModel):
    """Ridge regression on a Dask collection.

    Minimises ``||y - Xw - b||² + alpha ||w||²`` (the intercept is not
    penalised), as scikit-learn's ``Ridge`` does, from the summed normal
    equations of the row blocks, solved once by Cholesky like
    ``tarnbok.linear_model.Ridge``. Sparse chunks (scipy CSR or CSC blocks)
    are read in place, never densified, up to 4096 features.

    Parameters
    ----------
    alpha : float, default=1.0
        Regularisation strength; non-negative.
    fit_intercept : bool, default=True
        Whether to fit an unpenalised intercept.
    copy_X : bool, default=True
        Accepted for compatibility: X is never modified.
    solver : {"auto", "cholesky"}, default="auto"
        Both name the Cholesky solve of the regularised normal equations.
    positive : bool, default=False
        Only ``False``: there is no constrained solver.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Defined only when X is a DataFrame with string column names.
    n_samples_ : int

    Examples
    --------
    >>> import dask.array as da
    >>> from tarnbok.dask import Ridge
    >>> X = da.random.random((1000, 3), chunks=250)
    >>> Ridge(alpha=0.1).fit(X, X.sum(axis=1)).coef_.shape
    (3,)
    """

    _parameter_constraints = {
        "alpha": [Interval(Real, 0, None, closed="left")],
        "fit_intercept": ["boolean"],
        "copy_X": ["boolean"],
        "solver": [StrOptions({"auto", "cholesky"})],
        "positive": ["boolean"],
    }

    def __init__(self, alpha=1.0, *, fit_intercept=True, copy_X=True, solver="auto", positive=False):
        self.alpha = alpha
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.solver = solver
        self.positive = positive

    def fit(self, X, y):
        """Fits the ridge model across the partitions of X and y.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)
        y : dask array, dask Series or array-like of shape (n_samples,)

        Returns
        -------
        self : Ridge
        """
        self._validate_params()
        return self._solve(X, y, method="cholesky", penalty=float(self.alpha))
