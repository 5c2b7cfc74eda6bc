"""k-means (Lloyd) on Dask collections: each iteration reduces every row
block to per-cluster sums and counts."""

from numbers import Integral, Real

import dask
import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClusterMixin, TransformerMixin
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted

from tarnbok import _native
from tarnbok._base import draw_seed
from tarnbok._sparse import compressed_arrays
from tarnbok.dask._partitions import (
    _apply,
    _as_feature_array,
    _native_task,
    _reduce_blocks,
    _row_blocks,
)


def _compressed_rows(block):
    if not (sp.issparse(block) and block.format == "csr"):
        block = sp.csr_matrix(block)
    offsets, indices, values, rows, columns, _ = compressed_arrays(block)
    return offsets, indices, values, rows, columns


def _sparse_cluster_sums(block, centroids):
    """cluster_sums of a sparse row block, read in place."""
    return _native.sparse_cluster_sums(*_compressed_rows(block), centroids)


def _sparse_nearest_centroids(block, centroids):
    labels = _native.sparse_assignment(*_compressed_rows(block), None, centroids, False, True)[0]
    return labels.astype(np.int64)


def _sparse_centroid_distances(block, centroids):
    return _native.sparse_centre_distances(*_compressed_rows(block), centroids)


def _sparse_rows(block, rows):
    return sp.csr_matrix(block)[rows]


def _is_sparse(X):
    return sp.issparse(getattr(X, "_meta", X))


def _sparse_kmeans_plusplus(sample, n_clusters, seed):
    """Greedy k-means++ rows of a sparse sample, drawn from the seed."""
    random_state = np.random.RandomState(seed)
    trials = 2 + int(np.log(n_clusters))
    first = random_state.randint(sample.shape[0])
    uniforms = random_state.uniform(size=(n_clusters - 1, trials))
    rows = _native.sparse_kmeans_plusplus_indices(*_compressed_rows(sample), None, first, uniforms)
    return sample[rows].toarray()


class KMeans(ClusterMixin, TransformerMixin, BaseEstimator):
    """k-means clustering (Lloyd) on a Dask collection.

    Dask arrays of scipy.sparse chunks (and scipy.sparse matrices) are read
    in place, block by block, never densified; their seeding runs the
    greedy k-means++ of the single-machine sparse fit on the sample.

    The initial centroids are drawn by k-means++ from a sample of the rows,
    reproducibly with ``random_state``. Every Lloyd iteration assigns each
    block's samples to their nearest centroid natively and reduces the block
    to per-cluster sums and counts; only these and the centroids travel. The
    iterations stop when the centroids no longer change (the labels are
    stable), when the squared centre shift falls to ``tol`` times the mean
    feature variance, or after ``max_iter`` iterations. From the same initial
    centroids the result is that of the single-machine Lloyd iterations.

    Parameters
    ----------
    n_clusters : int, default=8
    init : {"k-means++"} or ndarray of shape (n_clusters, n_features), default="k-means++"
        "k-means++" seeds on a sample of ``init_sample_size`` rows; an array
        gives the initial centroids.
    n_init : int, default=1
        Number of seedings; the run with the lowest inertia is kept. Each one
        costs its own Lloyd passes over the data.
    max_iter : int, default=300
    tol : float, default=1e-4
        Relative tolerance on the squared centre shift; our mean feature
        variance is that of the seeding sample (scikit-learn's is that of all
        of X, which would cost a pass of its own).
    random_state : int, RandomState instance or None, default=None
    init_sample_size : int or None, default=None
        Rows drawn for the seeding; None takes ``max(10000, 50 * n_clusters)``
        (or every row of a smaller X).

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
    labels_ : dask array of shape (n_samples,)
        Computed lazily from the final centroids.
    inertia_ : float
        Sum of squared distances of the samples to their nearest centroid.
    n_iter_ : int
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Defined only when X is a DataFrame with string column names.

    Notes
    -----
    An empty cluster is re-seeded with a random row of the seeding sample.

    Examples
    --------
    >>> import dask.array as da
    >>> from tarnbok.dask import KMeans
    >>> X = da.random.random((1000, 2), chunks=250)
    >>> KMeans(n_clusters=3, random_state=0).fit(X).cluster_centers_.shape
    (3, 2)
    """

    _parameter_constraints = {
        "n_clusters": [Interval(Integral, 1, None, closed="left")],
        "init": [StrOptions({"k-means++"}), "array-like"],
        "n_init": [Interval(Integral, 1, None, closed="left")],
        "max_iter": [Interval(Integral, 1, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "random_state": ["random_state"],
        "init_sample_size": [Interval(Integral, 1, None, closed="left"), None],
    }

    def __init__(
        self,
        n_clusters=8,
        *,
        init="k-means++",
        n_init=1,
        max_iter=300,
        tol=1e-4,
        random_state=None,
        init_sample_size=None,
    ):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.random_state = random_state
        self.init_sample_size = init_sample_size

    def _seeding_sample(self, X, rng):
        n = X.shape[0]
        size = self.init_sample_size or max(10000, 50 * self.n_clusters)
        if size >= n:
            sample = X.compute()
            return sp.csr_matrix(sample) if _is_sparse(X) else sample
        rows = np.sort(rng.choice(n, size=size, replace=False))
        if not _is_sparse(X):
            return X[rows].compute()
        # Dask cannot take rows of sparse chunks: each block gives its own.
        starts = np.cumsum((0,) + X.chunks[0])
        parts = []
        for block, (start, stop) in zip(_row_blocks(X), zip(starts[:-1], starts[1:])):
            local = rows[(rows >= start) & (rows < stop)] - start
            if local.size:
                parts.append(dask.delayed(_sparse_rows, pure=True)(block, local))
        return sp.vstack(dask.compute(*parts), format="csr")

    def _lloyd(self, blocks, centroids, sample, tolerance, rng):
        """Lloyd iterations from the given centroids; returns the centroids,
        the inertia under them and the iteration count."""
        sparse = sp.issparse(sample)
        statistic = _sparse_cluster_sums if sparse else _native_task("cluster_sums")
        for iteration in range(1, self.max_iter + 1):
            sums, counts, inertia = _reduce_blocks(
                statistic, _native_task("merge_cluster_sums"), blocks, constants=(centroids,)
            )
            updated = np.empty_like(centroids)
            filled = counts > 0
            updated[filled] = sums[filled] * (1.0 / counts[filled])[:, None]
            for empty in np.flatnonzero(~filled):
                row = sample[rng.randint(sample.shape[0])]
                updated[empty] = row.toarray().ravel() if sparse else row
            if np.array_equal(updated, centroids):
                # Unchanged centroids give unchanged labels: converged, and
                # the inertia just computed is the final one.
                return centroids, inertia, iteration
            shift = np.sum((updated - centroids) ** 2)
            centroids = updated
            if shift <= tolerance:
                break
        # The last update moved the centroids: one more pass measures the
        # inertia under the centroids returned.
        _, _, inertia = _reduce_blocks(
            statistic, _native_task("merge_cluster_sums"), blocks, constants=(centroids,)
        )
        return centroids, inertia, iteration

    def fit(self, X, y=None):
        """Clusters the rows of X across its partitions.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)
        y : ignored

        Returns
        -------
        self : KMeans
        """
        self._validate_params()
        X = _as_feature_array(X, estimator=self, reset=True)
        n, m = X.shape
        if self.n_clusters > n:
            raise ValueError(f"n_samples={n} should be >= n_clusters={self.n_clusters}.")
        rng = check_random_state(self.random_state)
        sample = self._seeding_sample(X, rng)
        if not self.tol:
            tolerance = 0.0
        elif sp.issparse(sample):
            tolerance = self.tol * _native.sparse_mean_feature_variance(*_compressed_rows(sample))
        else:
            tolerance = self.tol * float(np.mean(np.var(sample, axis=0)))
        if isinstance(self.init, str):
            seedings = [None] * self.n_init
        else:
            init = np.asarray(self.init, dtype=np.float64)
            if init.shape != (self.n_clusters, m):
                raise ValueError(
                    f"The shape of the initial centers {init.shape} does not match the number "
                    f"of clusters {self.n_clusters} and features {m}."
                )
            seedings = [init]
        blocks = _row_blocks(X)
        best = None
        for initial in seedings:
            if initial is None:
                seed = draw_seed(rng)
                if sp.issparse(sample):
                    initial = _sparse_kmeans_plusplus(sample, self.n_clusters, seed)
                else:
                    initial = _native.kmeans_plusplus(sample, self.n_clusters, seed)
            result = self._lloyd(blocks, np.array(initial), sample, tolerance, rng)
            if best is None or result[1] < best[1]:
                best = result
        self.cluster_centers_, self.inertia_, self.n_iter_ = best
        self.inertia_ = float(self.inertia_)
        self.labels_ = self.predict(X)
        return self

    def predict(self, X):
        """Index of the nearest centroid of every sample, lazily block by
        block for a dask collection.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        labels : dask array or ndarray of shape (n_samples,)
        """
        check_is_fitted(self)
        return _apply(
            X,
            self,
            _sparse_nearest_centroids if _is_sparse(X) else _native_task("nearest_centroids"),
            self.cluster_centers_,
            columns=None,
            dtype=np.int64,
        )

    def transform(self, X):
        """Euclidean distances of every sample to the centroids, lazily for
        a dask collection.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        distances : dask array or ndarray of shape (n_samples, n_clusters)
        """
        check_is_fitted(self)
        return _apply(
            X,
            self,
            _sparse_centroid_distances if _is_sparse(X) else _native_task("centroid_distances"),
            self.cluster_centers_,
            columns=self.n_clusters,
            dtype=np.float64,
        )
