"""K-means: scikit-learn's estimator, with native Lloyd iterations."""

import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.cluster import KMeans as _SklearnKMeans
from sklearn.cluster._k_means_common import _is_same_clustering
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_array, check_random_state
from sklearn.utils._openmp_helpers import _openmp_effective_n_threads
from sklearn.utils.validation import _is_arraylike_not_scalar, check_is_fitted, validate_data

from tarnbok import _native
from tarnbok._dispatch import NativeDispatchMixin, keeps_float32


class KMeans(NativeDispatchMixin, _SklearnKMeans):
    """K-means clustering: scikit-learn's ``KMeans``, whose Lloyd iterations
    run natively unless the seeding is k-means++.

    The native path is taken for a dense float64 ``X`` without
    ``sample_weight``, ``init`` an array, ``"random"`` or a callable, and
    ``verbose=0``: scikit-learn's initial centres (the same draws from
    ``random_state``), then scikit-learn's Lloyd iterations natively (same
    stopping rule, empty-cluster relocation, choice among ``n_init`` runs,
    ``n_iter_`` and fitted attributes). ``init="k-means++"`` (the default),
    sample weights, sparse or float32 input run scikit-learn's own fit:
    our k-means++ draws differ from scikit-learn's greedy variant.
    ``algorithm="elkan"`` gives the same iterations as ``"lloyd"`` and is
    fitted natively as Lloyd.

    Parameters
    ----------
    n_clusters : int, default=8
        Number of clusters.
    init : {"k-means++", "random"}, callable or array-like of shape \
            (n_clusters, n_features), default="k-means++"
        Initial centres, or how to draw them.
    n_init : "auto" or int, default="auto"
        Number of seedings; one with an array ``init``.
    max_iter : int, default=300
        Upper bound on the iterations of one run.
    tol : float, default=1e-4
        A run stops once the centres move (in total squared norm) by at most
        ``tol`` times the mean feature variance of X.
    verbose : int, default=0
        Progress messages (scikit-learn's fit only).
    random_state : int, RandomState instance or None, default=None
        Seeds the initialisation.
    copy_x : bool, default=True
        With False scikit-learn's fit centres X in place and restores it;
        the native fit never modifies X.
    algorithm : {"lloyd", "elkan"}, default="lloyd"
        K-means variant of scikit-learn's fit.
    use_kdtree : bool, default=False
        Accepted for compatibility with earlier releases; it has no effect
        (the native iterations scan the centres linearly).

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        Cluster centres.
    labels_ : ndarray of shape (n_samples,)
        Cluster of every training sample.
    inertia_ : float
        Sum of squared distances of the training samples to their centres.
    n_iter_ : int
        Iterations of the kept run.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    fallback_reason_ : str or None
        Why scikit-learn's fit ran, or None after a native fit.

    Examples
    --------
    >>> import numpy as np
    >>> from tarnbok.cluster import KMeans
    >>> X = np.array([[0.0, 0.0], [0.1, 0.0], [5.0, 5.0], [5.1, 5.0]])
    >>> km = KMeans(n_clusters=2, init=X[[0, 2]]).fit(X)
    >>> km.labels_.tolist()
    [0, 0, 1, 1]
    """

    _parameter_constraints = {**_SklearnKMeans._parameter_constraints, "use_kdtree": ["boolean"]}

    _native_parameters = {
        "init": lambda init: _is_arraylike_not_scalar(init) or callable(init) or _is_random(init),
        "verbose": lambda verbose: not verbose,
    }

    def __init__(
        self,
        n_clusters=8,
        *,
        init="k-means++",
        n_init="auto",
        max_iter=300,
        tol=1e-4,
        verbose=0,
        random_state=None,
        copy_x=True,
        algorithm="lloyd",
        use_kdtree=False,
    ):
        super().__init__(
            n_clusters=n_clusters,
            init=init,
            n_init=n_init,
            max_iter=max_iter,
            tol=tol,
            verbose=verbose,
            random_state=random_state,
            copy_x=copy_x,
            algorithm=algorithm,
        )
        self.use_kdtree = use_kdtree

    def _native_data_unsupported(self, X, y, sample_weight):
        if keeps_float32(X):
            return "float32 X"
        return None

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y=None, sample_weight=None):
        """Computes the k-means clustering.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : Ignored
            Not used, present for API consistency.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the samples (scikit-learn's fit).

        Returns
        -------
        self : KMeans
            The fitted estimator.
        """
        return self._dispatch(
            lambda: self._fit_native(X),
            lambda: _SklearnKMeans.fit(self, X, sample_weight=sample_weight),
            X,
            sample_weight=sample_weight,
        )

    def _fit_native(self, X):
        X = validate_data(self, X, dtype=np.float64, order="C")
        self._check_params_vs_input(X)
        self._n_threads = _openmp_effective_n_threads()
        random_state = check_random_state(self.random_state)
        init = self.init
        if _is_arraylike_not_scalar(init):
            init = check_array(init, dtype=X.dtype, copy=True, order="C")
            self._validate_center_shape(X, init)

        # Distances are computed about the mean, as scikit-learn computes
        # them, for their accuracy and so that near-ties fall alike; a
        # callable init sees the centred X, as scikit-learn's does.
        X_mean = X.mean(axis=0)
        X_centred = X - X_mean
        if _is_arraylike_not_scalar(init):
            init -= X_mean
        unit_weights = np.ones(X.shape[0], dtype=X.dtype)
        best = None
        for _ in range(self._n_init):
            # scikit-learn's own draws for "random" and its calls of a
            # callable, so a random_state gives the same initial centres.
            centers_init = self._init_centroids(
                X_centred, x_squared_norms=None, init=init, random_state=random_state, sample_weight=unit_weights
            )
            result = _lloyd(X_centred, centers_init, self.max_iter, self._tol)
            # As scikit-learn: a lower inertia wins unless it is the same
            # clustering with a rounding-level difference.
            if best is None or (
                result[1] < best[1] and not _is_same_clustering(result[0], best[0], self.n_clusters)
            ):
                best = result
        labels, inertia, centers, n_iter = best
        centers = centers + X_mean

        distinct_clusters = len(np.unique(labels))
        if distinct_clusters < self.n_clusters:
            warnings.warn(
                f"Number of distinct clusters ({distinct_clusters}) found smaller than "
                f"n_clusters ({self.n_clusters}). Possibly due to duplicate points in X.",
                ConvergenceWarning,
                stacklevel=3,
            )
        self.cluster_centers_ = centers
        self._n_features_out = centers.shape[0]
        self.labels_ = labels
        self.inertia_ = inertia
        self.n_iter_ = n_iter
        return self

    def predict(self, X):
        """Nearest cluster of every sample.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
            Index of the nearest centre.
        """
        if not self._is_native():
            return super().predict(X)
        check_is_fitted(self)
        X = self._check_test_data(X)
        if sp.issparse(X) or X.dtype != np.float64:
            return super().predict(X)
        return _native.nearest_centroids(X, self.cluster_centers_).astype(np.int32)


def _is_random(init):
    return isinstance(init, str) and init == "random"


def _lloyd(X, centers, max_iter, tol):
    """scikit-learn's Lloyd run (``_kmeans_single_lloyd``) on unweighted,
    centred X from the given centres.

    Returns
    -------
    labels : ndarray of shape (n_samples,), dtype int32
    inertia : float
    centers : ndarray of shape (n_clusters, n_features)
    n_iter : int
    """
    labels_old = None
    strict_convergence = False
    for iteration in range(max_iter):
        labels = _native.nearest_centroids(X, centers).astype(np.int32)
        updated = _update_centers(X, centers, labels)
        shift = np.sum((updated - centers) ** 2)
        centers = updated
        # Unchanged labels are a fixed point whatever the tolerance.
        if labels_old is not None and np.array_equal(labels, labels_old):
            strict_convergence = True
            break
        if shift <= tol:
            break
        labels_old = labels
    if not strict_convergence:
        labels = _native.nearest_centroids(X, centers).astype(np.int32)
    # The centres of a strict convergence are those the labels were
    # assigned to (the same clusters give the same sums), so the inertia of
    # the nearest assignment is that of the labels either way.
    inertia = float(_native.cluster_sums(X, centers)[2])
    return labels, inertia, centers, iteration + 1


def _update_centers(X, centers, labels):
    """The Lloyd update: every centre moves to the mean of its samples, an
    empty cluster takes over the sample farthest from its own centre."""
    sums, counts, _ = _native.cluster_sums(X, centers)
    empty = np.flatnonzero(counts == 0)
    if empty.size:
        _relocate_empty_clusters(X, centers, labels, sums, counts, empty)
    return _average_centers(sums, counts)


def _average_centers(sums, counts):
    """scikit-learn's ``_average_centers``: sums times reciprocal counts (the
    same bits as its own), and a cluster still empty placed on the largest
    one, in cluster order (so on its sums when that comes later)."""
    largest = int(np.argmax(counts))
    for cluster in range(sums.shape[0]):
        if counts[cluster] > 0:
            sums[cluster] *= 1.0 / counts[cluster]
        else:
            sums[cluster] = sums[largest]
    return sums


def _relocate_empty_clusters(X, centers, labels, sums, counts, empty):
    """scikit-learn's relocation (``_relocate_empty_clusters_dense``): the
    samples farthest from their centres, farthest first, each move from
    their cluster's sums to an empty cluster. Updates ``sums`` and
    ``counts`` in place."""
    distances = ((X - centers[labels]) ** 2).sum(axis=1)
    # More clusters than distinct samples: nothing is worth moving.
    if np.max(distances) == 0:
        return
    n_empty = empty.size
    farthest = np.argpartition(distances, -n_empty)[: -n_empty - 1 : -1]
    for cluster, sample in zip(empty, farthest):
        previous = labels[sample]
        sums[previous] -= X[sample]
        sums[cluster] = X[sample]
        counts[cluster] = 1.0
        counts[previous] -= 1.0
