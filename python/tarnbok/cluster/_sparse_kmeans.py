"""The sparse passes of KMeans: CSR X read in place by the native code,
never densified."""

import numpy as np

from tarnbok import _native
from tarnbok._sparse import compressed_arrays


def _arrays(X):
    offsets, indices, values, rows, columns, _ = compressed_arrays(X)
    return offsets, indices, values, rows, columns


def sparse_mean_feature_variance(X):
    """``np.mean(mean_variance_axis(X, axis=0)[1])``, natively."""
    return _native.sparse_mean_feature_variance(*_arrays(X))


def sparse_kmeans_plusplus_indices(X, sample_weight, first, uniforms):
    """Rows of scikit-learn's greedy k-means++ centres on sparse input, from
    its first row and candidate uniforms."""
    return _native.sparse_kmeans_plusplus_indices(*_arrays(X), sample_weight, first, uniforms)


def sparse_rows(X, rows):
    """The given rows of X as dense float64 centres (duplicates summed)."""
    return X[rows].toarray().astype(np.float64, copy=False)


def sparse_lloyd(X, sample_weight, centers, max_iter, tol, verbose, lloyd_messages):
    """scikit-learn's Lloyd run on CSR X: (labels, inertia, float64 centres,
    n_iter). The run's centres replace the given ones in place: their memory
    holds the cluster sums meanwhile."""
    centers = np.require(centers, np.float64, ["C", "W"])
    return _native.sparse_lloyd(*_arrays(X), sample_weight, centers, max_iter, tol,
                                bool(verbose), lloyd_messages)


def sparse_predict(X, centers):
    """Nearest centres of the rows of CSR X; a NaN or infinite value raises
    ValueError."""
    return _native.sparse_assignment(*_arrays(X), None, centers, False, True)[0]


def sparse_inertia(X, sample_weight, centers):
    """Weighted sum of the squared distances to the nearest centres; a NaN
    or infinite value raises ValueError."""
    return _native.sparse_assignment(*_arrays(X), sample_weight, centers, True, True)[1]


def sparse_transform(X, centers):
    """(n, k) Euclidean distances of the rows of CSR X to the centres; a NaN
    or infinite value raises ValueError."""
    return _native.sparse_centre_distances(*_arrays(X), centers, True)
