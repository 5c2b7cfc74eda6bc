"""Training and prediction on Dask collections.

The estimators of this module take dask arrays (or dask DataFrames of numeric
columns) and train across the workers of a ``dask.distributed`` cluster, or
on Dask's threaded scheduler when no client is active. Every partition is
reduced where it lives, by native code that runs without the interpreter
lock, to small statistics (the normal equations, the centred scatter matrix,
per-cluster sums); these are merged pairwise in a fixed tree order, so the
result does not depend on which worker finishes first, and the model is
solved once from the merged statistics. Only statistics of the size of the
model travel; the data never leave the workers.

Scheduling, transport and the cluster itself are Dask's: these estimators
only build task graphs and compute them on the active scheduler.
"""

from functools import partial
from numbers import Integral, Real

import dask
import dask.array as da
import numpy as np
from sklearn.base import (
    BaseEstimator,
    ClusterMixin,
    MetaEstimatorMixin,
    RegressorMixin,
    TransformerMixin,
    clone,
)
from sklearn.exceptions import NotFittedError
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted

import c_tarnbok_core as core
from tarnbok import _native, ensemble
from tarnbok._base import native_threads, seed_core_estimator
from tarnbok.tree import _UNLIMITED, _check_honoured, _core_tree_settings, _reject

__all__ = [
    "KMeans",
    "LinearRegression",
    "PCA",
    "ParallelPostFit",
    "RandomForestClassifier",
    "Ridge",
]


# --------------------------------------------------------------------------
# Dask collections in, blocks out


def _call_native(name, *args):
    return getattr(_native, name)(*args)


def _native_task(name):
    """A picklable stand-in for _native.<name>: extension functions cannot
    be pickled, and task graphs travel to the workers pickled."""
    return partial(_call_native, name)


def _is_dask_dataframe(X):
    return hasattr(X, "to_dask_array") and hasattr(X, "dtypes") and hasattr(X, "npartitions")


def _is_dask_collection(X):
    return dask.is_dask_collection(X)


def _as_feature_array(X, *, estimator, reset):
    """X as a float64 dask array with its features in one column block.

    Records ``n_features_in_`` (and ``feature_names_in_`` for a DataFrame)
    when reset, and otherwise checks X against them.
    """
    names = None
    if _is_dask_dataframe(X):
        from pandas.api.types import is_bool_dtype, is_numeric_dtype

        non_numeric = [
            str(column)
            for column, dtype in X.dtypes.items()
            if not (is_numeric_dtype(dtype) or is_bool_dtype(dtype))
        ]
        if non_numeric:
            raise ValueError(f"columns must be numeric; not numeric: {', '.join(non_numeric)}")
        names = np.asarray([str(column) for column in X.columns], dtype=object)
        X = X.to_dask_array(lengths=True)
    elif not isinstance(X, da.Array):
        if hasattr(X, "columns"):
            names = np.asarray([str(column) for column in X.columns], dtype=object)
        X = np.asarray(X)
        X = da.from_array(X, chunks=(max(1, X.shape[0]) if X.ndim else 1,) + X.shape[1:])
    if X.ndim != 2:
        raise ValueError(f"Expected a 2-dimensional array, got {X.ndim} dimension(s).")
    if not (np.issubdtype(X.dtype, np.number) or np.issubdtype(X.dtype, np.bool_)):
        raise ValueError(f"X must be numeric, got dtype {X.dtype}.")
    if any(np.isnan(size) for size in X.chunks[0]):
        X = X.compute_chunk_sizes()
    if X.dtype != np.float64:
        X = X.astype(np.float64)
    if X.numblocks[1] > 1:
        X = X.rechunk({1: -1})
    m = X.shape[1]
    if reset:
        estimator.n_features_in_ = m
        if names is not None:
            estimator.feature_names_in_ = names
        elif hasattr(estimator, "feature_names_in_"):
            del estimator.feature_names_in_
    elif m != estimator.n_features_in_:
        raise ValueError(
            f"X has {m} features, but {type(estimator).__name__} is expecting "
            f"{estimator.n_features_in_} features as input."
        )
    return X


def _as_target_array(y, X):
    """y as a float64 dask vector cut into the row blocks of X."""
    if _is_dask_dataframe(y) or (hasattr(y, "to_dask_array") and hasattr(y, "npartitions")):
        y = y.to_dask_array(lengths=True)
    elif not isinstance(y, da.Array):
        y = da.from_array(np.asarray(y))
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError("y must be one-dimensional; several targets are not supported.")
    if y.shape[0] != X.shape[0]:
        raise ValueError(
            f"Found input variables with inconsistent numbers of samples: "
            f"[{X.shape[0]}, {y.shape[0]}]"
        )
    if y.dtype != np.float64:
        y = y.astype(np.float64)
    return y.rechunk((X.chunks[0],))


def _row_blocks(X):
    return list(X.to_delayed().ravel())


def _tree_merge(parts, merge):
    """Merges the partitions' statistics pairwise, neighbours first, into one
    delayed result: the order of every sum is fixed by the partition order."""
    if not parts:
        raise ValueError("Found array with 0 sample(s); a minimum of 1 is required.")
    merge = dask.delayed(merge, pure=True)
    while len(parts) > 1:
        merged = [merge(parts[i], parts[i + 1]) for i in range(0, len(parts) - 1, 2)]
        if len(parts) % 2:
            merged.append(parts[-1])
        parts = merged
    return parts[0]


def _reduce_blocks(statistic, merge, *block_lists, constants=()):
    """Computes statistic(block, ..., *constants) on every row block and the
    tree merge of the results on the active scheduler."""
    statistic = dask.delayed(statistic, pure=True)
    parts = [statistic(*blocks, *constants) for blocks in zip(*block_lists)]
    (result,) = dask.compute(_tree_merge(parts, merge))
    return result


def _map_rows(X, function, *args, columns, dtype):
    """Applies function(block, *args) to every row block of X lazily; the
    result has ``columns`` columns, or is a vector when columns is None.
    function should be importable by name, so that the graph pickles."""
    if columns is None:
        return X.map_blocks(function, *args, drop_axis=1, dtype=dtype, meta=np.empty((0,), dtype))
    return X.map_blocks(
        function,
        *args,
        chunks=(X.chunks[0], (columns,)),
        dtype=dtype,
        meta=np.empty((0, 0), dtype),
    )


def _apply(X, estimator, function, *args, columns, dtype):
    """function(block, *args) on the blocks of a dask collection (lazily) or
    on an in-memory array (at once)."""
    lazy = _is_dask_collection(X)
    X = _as_feature_array(X, estimator=estimator, reset=False)
    if lazy:
        return _map_rows(X, function, *args, columns=columns, dtype=dtype)
    return function(X.compute(), *args)


# --------------------------------------------------------------------------
# Least squares


class _LinearModel(RegressorMixin, BaseEstimator):
    """Least squares from statistics merged across the partitions."""

    def _solve(self, X, y, *, method, penalty=0.0):
        if self.positive:
            raise ValueError("positive=True is not supported: there is no constrained solver.")
        X = _as_feature_array(X, estimator=self, reset=True)
        y = _as_target_array(y, X)
        m = X.shape[1]
        blocks = (_row_blocks(X), _row_blocks(y))
        if method == "cholesky":
            gram, moments = _reduce_blocks(
                _native_task("normal_equations"), _native_task("merge_normal_equations"), *blocks
            )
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
            _native_task("predict_linear"),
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
    model's up to rounding.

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
    ``tarnbok.linear_model.Ridge``.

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


# --------------------------------------------------------------------------
# PCA


class PCA(TransformerMixin, BaseEstimator):
    """Principal component analysis on a Dask collection.

    Each row block is reduced to its count, mean and centred scatter matrix;
    the blocks are merged pairwise (Chan, Golub and LeVeque's update) in a
    fixed tree order, and the covariance is decomposed once by the same
    symmetric eigensolver as the single-machine PCA. Only ``m × m``
    statistics travel.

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
        statistics = _reduce_blocks(
            _native_task("scatter_statistics"), _native_task("merge_scatter"), _row_blocks(X)
        )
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
            _native_task("project"),
            self.mean_,
            self.components_,
            columns=self.n_components_,
            dtype=np.float64,
        )


# --------------------------------------------------------------------------
# k-means


class KMeans(ClusterMixin, TransformerMixin, BaseEstimator):
    """k-means clustering (Lloyd) on a Dask collection.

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
            return X.compute()
        rows = np.sort(rng.choice(n, size=size, replace=False))
        return X[rows].compute()

    def _lloyd(self, blocks, centroids, sample, tolerance, rng):
        """Lloyd iterations from the given centroids; returns the centroids,
        the inertia under them and the iteration count."""
        statistic = _native_task("cluster_sums")
        for iteration in range(1, self.max_iter + 1):
            sums, counts, inertia = _reduce_blocks(
                statistic, _native_task("merge_cluster_sums"), blocks, constants=(centroids,)
            )
            updated = np.empty_like(centroids)
            filled = counts > 0
            updated[filled] = sums[filled] * (1.0 / counts[filled])[:, None]
            for empty in np.flatnonzero(~filled):
                updated[empty] = sample[rng.randint(sample.shape[0])]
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
        tolerance = self.tol * float(np.mean(np.var(sample, axis=0))) if self.tol else 0.0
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
                seed = int(rng.randint(np.iinfo(np.int32).max))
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
            _native_task("nearest_centroids"),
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
            _native_task("centroid_distances"),
            self.cluster_centers_,
            columns=self.n_clusters,
            dtype=np.float64,
        )


# --------------------------------------------------------------------------
# Random forest


def _as_label_array(y, X):
    """y as a dask vector cut into the row blocks of X, labels unchanged."""
    if hasattr(y, "to_dask_array") and hasattr(y, "npartitions"):
        y = y.to_dask_array(lengths=True)
    elif not isinstance(y, da.Array):
        y = da.from_array(np.asarray(y))
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError("y must be one-dimensional; several outputs are not supported.")
    if y.shape[0] != X.shape[0]:
        raise ValueError(
            f"Found input variables with inconsistent numbers of samples: "
            f"[{X.shape[0]}, {y.shape[0]}]"
        )
    return y.rechunk((X.chunks[0],))


def _worker_count():
    """Workers of the active distributed client, else local cores."""
    try:
        from distributed import default_client

        return max(1, len(default_client().scheduler_info()["workers"]))
    except (ImportError, ValueError):
        import os

        return os.cpu_count() or 1


def _block_holders(X):
    """The worker holding each row block of X, when X is in the memory of a
    distributed cluster (persisted); otherwise None."""
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):
        return None
    keys = [key for key in X.__dask_keys__()]
    keys = [row[0] for row in keys]
    if not all(type(future).__name__ == "Future" for future in X.dask.values()):
        return None
    holders = client.who_has(keys)
    if not all(holders.get(key) for key in keys):
        return None
    return [sorted(holders[key])[0] for key in keys]


def _grow_forest(estimator, X_blocks, y_blocks, classes, n_trees, seed):
    """Grows n_trees of estimator's forest on the concatenated blocks, with
    labels encoded as indices into the global classes."""
    X = np.concatenate(X_blocks) if len(X_blocks) > 1 else X_blocks[0]
    y = np.concatenate(y_blocks) if len(y_blocks) > 1 else y_blocks[0]
    codes = np.searchsorted(classes, y).astype(np.float64)
    forest = estimator._core_forest(n_trees, X.shape[0], X.shape[1])
    seed_core_estimator(forest, seed)
    with native_threads(estimator.n_jobs):
        forest.fit(np.asarray(X, dtype=np.float64), codes)
    return forest


class RandomForestClassifier(ensemble.RandomForestClassifier):
    """A random forest grown on a Dask collection, where the data live.

    The row blocks are shared out among the workers (each block to the
    worker holding it when X is persisted on a cluster, otherwise in runs of
    consecutive blocks), and every worker grows its share of the
    ``n_estimators`` trees on the bootstrap samples of its own rows only.
    The trees travel back once, and are merged into one fitted forest of
    ``tarnbok.ensemble.RandomForestClassifier``: it predicts locally,
    pickles, and :meth:`to_local` hands it to the single-machine API.

    The parameters are those of :class:`tarnbok.ensemble.RandomForestClassifier`,
    with these differences: each tree's bootstrap sample is drawn from the
    rows of one worker, not of all of X; fractional ``min_samples_split`` and
    ``min_samples_leaf`` are fractions of those rows; ``n_jobs`` bounds the
    native threads of every worker's task.

    Attributes
    ----------
    classes_, n_classes_, n_features_in_, feature_names_in_, feature_importances_
        As in :class:`tarnbok.ensemble.RandomForestClassifier`.
    n_partitions_ : int
        The number of groups of rows that grew trees apart.

    Examples
    --------
    >>> import dask.array as da
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.dask import RandomForestClassifier
    >>> X, y = load_iris(return_X_y=True)
    >>> forest = RandomForestClassifier(n_estimators=20, random_state=0)
    >>> forest.fit(da.from_array(X, chunks=50), da.from_array(y, chunks=50)).n_classes_
    3
    """

    def _core_forest(self, n_trees, n_samples, n_features):
        settings = _core_tree_settings(self, n_samples, n_features)
        return core.RandomForestClassification(
            int(n_trees),
            settings["max_depth"],
            settings["min_samples_leaf"],
            settings["min_samples_split"],
            0.0,
            _UNLIMITED,
            settings["max_bins"],
            settings["criterion"],
            settings["split_algorithm"],
            settings["max_features"],
            n_jobs=-1 if self.n_jobs is None else int(self.n_jobs),
            random_seed=0,
        )

    def fit(self, X, y):
        """Grows the forest across the partitions of X and y.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)
            Training samples (finite values).
        y : dask array, dask Series or array-like of shape (n_samples,)
            Class labels of any type scikit-learn accepts.

        Returns
        -------
        self : RandomForestClassifier
        """
        self._validate_params()
        _reject(not self.bootstrap, "bootstrap must be True: the core always bootstraps.")
        _reject(bool(self.oob_score), "oob_score must be False: the core keeps no out-of-bag record.")
        _reject(self.warm_start, "warm_start must be False: every fit grows a new forest.")
        _reject(
            self.max_samples is not None,
            "max_samples must be None: the core's bootstrap samples are as large as the rows "
            "they are drawn from.",
        )
        _check_honoured(self)
        X = _as_feature_array(X, estimator=self, reset=True)
        y = _as_label_array(y, X)
        n, m = X.shape
        x_blocks, y_blocks = _row_blocks(X), _row_blocks(y)
        labels = dask.compute(*[dask.delayed(np.unique)(block) for block in y_blocks])
        classes = np.unique(np.concatenate(labels))
        check_classification_targets(classes)

        holders = _block_holders(X)
        if holders is not None:
            places = sorted(set(holders))
            groups = [[i for i, h in enumerate(holders) if h == place] for place in places]
        else:
            count = min(len(x_blocks), _worker_count())
            bounds = np.linspace(0, len(x_blocks), count + 1).round().astype(int)
            groups = [list(range(a, b)) for a, b in zip(bounds[:-1], bounds[1:])]
            places = [None] * len(groups)
        # Trees in proportion to the rows of each group: a group's share of
        # the vote is its share of the data.
        rows = np.array([sum(X.chunks[0][i] for i in group) for group in groups], dtype=float)
        shares = np.floor(rows / rows.sum() * self.n_estimators).astype(int)
        for g in np.argsort(-(rows / rows.sum() * self.n_estimators - shares), kind="stable")[
            : self.n_estimators - shares.sum()
        ]:
            shares[g] += 1
        rng = check_random_state(self.random_state)
        seeds = rng.randint(np.iinfo(np.int32).max, size=len(groups))

        template = clone(self)
        grow = dask.delayed(_grow_forest, pure=True)
        tasks = []
        for group, place, share, seed in zip(groups, places, shares, seeds):
            if share == 0:
                continue
            annotations = {} if place is None else {"workers": [place], "allow_other_workers": True}
            with dask.annotate(**annotations):
                tasks.append(
                    grow(
                        template,
                        [x_blocks[i] for i in group],
                        [y_blocks[i] for i in group],
                        classes,
                        int(share),
                        int(seed),
                    )
                )
        forests = dask.compute(*tasks, optimize_graph=False)

        merged = self._core_forest(self.n_estimators, n, m)
        _native.merge_forests(merged, list(forests))
        self.classes_ = classes
        self.n_classes_ = len(classes)
        self.n_partitions_ = len(tasks)
        self._forest = merged
        with native_threads(self.n_jobs):
            importances = np.asarray(merged.feature_importances(), dtype=np.float64)
        total = importances.sum()
        self.feature_importances_ = importances / total if total > 0 else importances
        return self

    def _local_or_blockwise(self, method_name, X):
        if _is_dask_collection(X):
            return ParallelPostFit(self.to_local())._blockwise(method_name, X)
        return getattr(super(), method_name)(X)

    def predict(self, X):
        """Class of highest averaged probability; lazily block by block for a
        dask collection.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        labels : dask array or ndarray of shape (n_samples,)
        """
        return self._local_or_blockwise("predict", X)

    def predict_proba(self, X):
        """The trees' class fractions averaged; lazily block by block for a
        dask collection.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        proba : dask array or ndarray of shape (n_samples, n_classes)
        """
        return self._local_or_blockwise("predict_proba", X)

    def to_local(self):
        """The fitted forest as a single-machine estimator.

        Returns
        -------
        forest : tarnbok.ensemble.RandomForestClassifier
            Same parameters, the same trees (shared, not copied).
        """
        check_is_fitted(self)
        local = ensemble.RandomForestClassifier(**self.get_params())
        for name in ["classes_", "n_classes_", "n_features_in_", "feature_names_in_",
                     "feature_importances_", "_forest"]:
            if hasattr(self, name):
                setattr(local, name, getattr(self, name))
        return local


# --------------------------------------------------------------------------
# Block-wise prediction for any fitted estimator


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
