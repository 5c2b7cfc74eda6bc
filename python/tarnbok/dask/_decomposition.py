"""Principal component analysis on Dask collections, from the merged
centred scatter matrices of the row blocks, dense or scipy sparse."""

from numbers import Integral, Real

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils._param_validation import Interval
from sklearn.utils.validation import check_is_fitted

from tarnbok import _native
from tarnbok._sparse import compressed_arrays
from tarnbok.dask._partitions import (
    _apply,
    _as_feature_array,
    _native_task,
    _reduce_blocks,
    _row_blocks,
)


class PCA(TransformerMixin, BaseEstimator):
    """Principal component analysis on a Dask collection.

    Each row block is reduced to its count, mean and centred scatter matrix;
    the blocks are merged pairwise (Chan, Golub and LeVeque's update) in a
    fixed tree order, and the covariance is decomposed once by the same
    symmetric eigensolver as the single-machine PCA. Only ``m × m``
    statistics travel.

    Row blocks may be scipy CSR or CSC matrices (a dask array of sparse
    chunks) with at most 4096 features: each block's scatter is then XᵀX
    less n·mean·meanᵀ, formed natively without densifying or centring it.

    Parameters
    ----------
    n_components : int, float or None, default=None
        Components to keep: all features when None, the given count when an
        int, and the fewest components whose explained variance exceeds the
        given fraction when a float in (0, 1).

    Attributes
    ----------
    components_ : ndarray of shape (n_components_, n_features)
        Principal axes, by decreasing explained variance; each has its
        largest absolute entry positive, as scikit-learn's do.
    explained_variance_ : ndarray of shape (n_components_,)
    explained_variance_ratio_ : ndarray of shape (n_components_,)
    singular_values_ : ndarray of shape (n_components_,)
    mean_ : ndarray of shape (n_features,)
    n_components_ : int
    n_samples_ : int
    noise_variance_ : float
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Defined only when X is a DataFrame with string column names.

    Examples
    --------
    >>> import dask.array as da
    >>> from tarnbok.dask import PCA
    >>> X = da.random.random((1000, 5), chunks=250)
    >>> PCA(n_components=2).fit(X).components_.shape
    (2, 5)
    """

    _parameter_constraints = {
        "n_components": [
            Interval(Integral, 0, None, closed="left"),
            Interval(Real, 0, 1, closed="neither"),
            None,
        ],
    }

    def __init__(self, n_components=None):
        self.n_components = n_components

    def fit(self, X, y=None):
        """Fits the principal axes across the partitions of X.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        self : PCA
        """
        self._validate_params()
        X = _as_feature_array(X, estimator=self, reset=True)
        n, m = X.shape
        if isinstance(self.n_components, Integral) and self.n_components > min(n, m):
            raise ValueError(
                f"n_components={self.n_components} must be between 0 and "
                f"min(n_samples, n_features)={min(n, m)}"
            )
        if _has_sparse_chunks(X):
            if m > SPARSE_SCATTER_FEATURES:
                raise ValueError(
                    f"PCA on sparse chunks forms an m x m scatter matrix per block and takes "
                    f"at most {SPARSE_SCATTER_FEATURES} features, not {m}; see TruncatedSVD"
                )
            statistic = _sparse_block_scatter
        else:
            statistic = _native_task("scatter_statistics")
        statistics = _reduce_blocks(statistic, _native_task("merge_scatter"), _row_blocks(X))
        eigenvalues, axes = _native.principal_axes(statistics, m)
        # The eigensolver answers in ascending order; scikit-learn's attributes
        # run from the largest variance down, clipped at zero as its
        # covariance solver clips them.
        variances = np.maximum(eigenvalues[::-1], 0.0)
        axes = axes[::-1]
        total = variances.sum()
        ratios = variances / total if total > 0 else np.zeros_like(variances)
        if self.n_components is None:
            d = min(n, m)
        elif isinstance(self.n_components, Integral):
            d = self.n_components
        else:
            d = int(np.searchsorted(np.cumsum(ratios), self.n_components, side="right")) + 1
            d = min(d, m)
        signs = np.sign(axes[np.arange(m), np.argmax(np.abs(axes), axis=1)])
        signs[signs == 0] = 1.0
        self.components_ = np.ascontiguousarray(axes[:d] * signs[:d, None])
        self.explained_variance_ = variances[:d].copy()
        self.explained_variance_ratio_ = ratios[:d].copy()
        self.singular_values_ = np.sqrt(self.explained_variance_ * (n - 1))
        self.noise_variance_ = float(variances[d:].mean()) if d < min(n, m) else 0.0
        self.mean_ = statistics[1].copy()
        self.n_components_ = d
        self.n_samples_ = n
        return self

    def transform(self, X):
        """Projects X on the principal axes, lazily block by block for a
        dask collection.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        X_new : dask array or ndarray of shape (n_samples, n_components_)
        """
        check_is_fitted(self)
        return _apply(
            X,
            self,
            _project_block,
            self.mean_,
            self.components_,
            columns=self.n_components_,
            dtype=np.float64,
        )


# The widest sparse blocks whose m x m scatter (128 MB at this width) a task
# forms.
SPARSE_SCATTER_FEATURES = 4096


def _has_sparse_chunks(X):
    return sp.issparse(getattr(X, "_meta", None))


def _canonical_rows(block):
    """A sparse block as CSR with each entry once (the moments count
    entries), copied only where it is not."""
    block = block.tocsr() if block.format != "csr" else block
    if not block.has_canonical_format:
        block = block.copy()
        block.sum_duplicates()
    return block


def _sparse_block_scatter(block):
    """(count, mean, centred scatter) of a sparse row block, natively."""
    offsets, indices, values, rows, columns, _ = compressed_arrays(_canonical_rows(block))
    return _native.sparse_scatter_statistics(offsets, indices, values, rows, columns)


def _project_block(block, mean, components):
    """A row block's projection on the axes, read in place whether dense or
    sparse."""
    if sp.issparse(block):
        if block.format not in ("csr", "csc"):
            block = block.tocsr()
        offsets, indices, values, major, minor, rows_major = compressed_arrays(block)
        return _native.pca_sparse_transform(
            offsets, indices, values, major, minor, rows_major, mean, components, np.empty(0)
        )
    return _native.project(block, mean, components)
