"""K-means: scikit-learn's estimator, with native seeding and Lloyd passes."""

import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.cluster import KMeans as _SklearnKMeans
from sklearn.cluster._k_means_common import _is_same_clustering
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_array, check_random_state
from sklearn.utils._openmp_helpers import _openmp_effective_n_threads
from sklearn.utils.validation import (
    _check_sample_weight,
    _is_arraylike_not_scalar,
    check_is_fitted,
    validate_data,
)

from tarnbok import _native
from tarnbok._dispatch import NativeDispatchMixin, is_sparse_frame
from tarnbok.cluster import _sparse_kmeans


class KMeans(NativeDispatchMixin, _SklearnKMeans):
    """K-means clustering: scikit-learn's ``KMeans``, fitted natively.

    The native fit is scikit-learn's algorithm step for step: the same
    random numbers drawn from ``random_state`` in the same order (the first
    k-means++ centre, each step's candidates, the ``"random"`` seeds, the
    ``n_init`` runs), greedy k-means++ with ``2 + ln k`` candidates per step,
    Lloyd iterations with the same stopping rule (labels unchanged, or a
    total squared centre shift within ``tol`` times the mean feature
    variance), empty clusters relocated to the farthest samples, the run of
    lowest inertia kept, and ``sample_weight`` in the seeding, the updates
    and the inertia. The distance passes over X run natively on all cores
    without copying X; sums are taken in an order fixed by the data's shape,
    so results do not depend on the number of threads, and equal
    scikit-learn's up to the rounding of those sums. ``algorithm="elkan"``
    runs the same Lloyd passes (Elkan's bounds only skip distance
    computations whose outcome is known, so its iterations are Lloyd's).
    Sparse X (CSR, or CSC converted to CSR as scikit-learn converts it)
    runs natively too, read in place and never densified: distances come
    from the rows' products with the centres and the squared norms, as in
    scikit-learn's sparse passes, and each cluster's sums are added in row
    order. Unlike scikit-learn, sparse X with int64 indices is accepted.
    Negative sample weights run scikit-learn's own fit.

    Parameters
    ----------
    n_clusters : int, default=8
        Number of clusters.
    init : {"k-means++", "random"}, callable or array-like of shape \
            (n_clusters, n_features), default="k-means++"
        Initial centres, or how to draw them. A callable receives X centred
        on its mean, as in scikit-learn, and its centres are read in those
        coordinates.
    n_init : "auto" or int, default="auto"
        Number of seedings; "auto" is 1 for k-means++ and an array, 10
        otherwise.
    max_iter : int, default=300
        Upper bound on the iterations of one run.
    tol : float, default=1e-4
        A run stops once the centres move (in total squared norm) by at most
        ``tol`` times the mean feature variance of X.
    verbose : int, default=0
        Progress messages, scikit-learn's.
    random_state : int, RandomState instance or None, default=None
        Seeds the initialisation.
    copy_x : bool, default=True
        With False scikit-learn's fit centres X in place and restores it;
        the native fit never modifies X, whatever the value.
    algorithm : {"lloyd", "elkan"}, default="lloyd"
        K-means variant; both give Lloyd's iterations.
    use_kdtree : bool, default=False
        Accepted for compatibility with earlier releases; it has no effect.

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        Cluster centres, of the dtype of X (float32 or float64).
    labels_ : ndarray of shape (n_samples,), dtype int32
        Cluster of every training sample.
    inertia_ : float
        Weighted sum of squared distances of the training samples to their
        centres.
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

    _native_inputs = frozenset({"sample_weight", "sparse"})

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
        if sample_weight is not None:
            weights = np.asarray(sample_weight)
            # The native passes assume a positive total weight, none negative;
            # scikit-learn's draws reject most such weights with NumPy's errors.
            if weights.dtype.kind in "biuf" and (np.any(weights < 0) or not np.sum(weights) > 0):
                return "sample_weight not positive"
        return None

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y=None, sample_weight=None):
        """Computes the k-means clustering.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples; float32 is kept as float32.
        y : Ignored
            Not used, present for API consistency.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the samples.

        Returns
        -------
        self : KMeans
            The fitted estimator.
        """
        return self._dispatch(
            lambda: self._fit_native(X, sample_weight),
            lambda: _SklearnKMeans.fit(self, X, sample_weight=sample_weight),
            X,
            sample_weight=sample_weight,
        )

    def _fit_native(self, X, sample_weight):
        # Read in place: the native passes never write to X.
        X = validate_data(self, X, accept_sparse="csr", dtype=[np.float64, np.float32],
                          order="C", copy=False)
        self._check_params_without_variance(X)
        random_state = check_random_state(self.random_state)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=X.dtype)
        self._n_threads = _openmp_effective_n_threads()

        init = self.init
        if _is_arraylike_not_scalar(init):
            init = check_array(init, dtype=X.dtype, copy=True, order="C")
            self._validate_center_shape(X, init)

        lloyd_messages = self._algorithm == "lloyd"
        best = None
        for _ in range(self._n_init):
            centers_init = self._native_init(X, init, random_state, sample_weight)
            if self.verbose:
                print("Initialization complete")
            run = _sparse_kmeans.sparse_lloyd if sp.issparse(X) else _lloyd
            result = run(X, sample_weight, centers_init, self.max_iter, self._tol, self.verbose,
                         lloyd_messages)
            # As scikit-learn: a lower inertia wins unless it is the same
            # clustering with a rounding-level difference.
            if best is None or (
                result[1] < best[1] and not _is_same_clustering(result[0], best[0], self.n_clusters)
            ):
                best = result
        labels, inertia, centers, n_iter = best

        distinct_clusters = len(np.unique(labels))
        if distinct_clusters < self.n_clusters:
            warnings.warn(
                f"Number of distinct clusters ({distinct_clusters}) found smaller than "
                f"n_clusters ({self.n_clusters}). Possibly due to duplicate points in X.",
                ConvergenceWarning,
                stacklevel=3,
            )
        self.cluster_centers_ = centers.astype(X.dtype, copy=False)
        self._n_features_out = centers.shape[0]
        self.labels_ = labels
        self.inertia_ = inertia
        self.n_iter_ = n_iter
        return self

    def _check_params_without_variance(self, X):
        """scikit-learn's checks of the parameters against X, with the
        tolerance's feature variances taken natively: ``np.var`` would
        allocate a centred copy of X."""
        tol = self.tol
        self.tol = 0
        try:
            self._check_params_vs_input(X)
        finally:
            self.tol = tol
        if tol == 0:
            self._tol = 0
        elif sp.issparse(X):
            self._tol = _sparse_kmeans.sparse_mean_feature_variance(X) * tol
        else:
            self._tol = _native.mean_feature_variance(X) * tol

    def _native_init(self, X, init, random_state, sample_weight):
        """Initial centres (float64, in X's coordinates), drawn as
        scikit-learn's ``_init_centroids`` draws them."""
        n_samples = X.shape[0]
        sparse = sp.issparse(X)
        if isinstance(init, str) and init == "k-means++":
            indices = _kmeans_plusplus_indices(X, self.n_clusters, sample_weight, random_state)
            return _sparse_kmeans.sparse_rows(X, indices) if sparse else X[indices].astype(np.float64)
        if isinstance(init, str) and init == "random":
            weights = np.ones(n_samples, dtype=X.dtype) if sample_weight is None else sample_weight
            seeds = random_state.choice(
                n_samples, size=self.n_clusters, replace=False, p=weights / weights.sum()
            )
            return _sparse_kmeans.sparse_rows(X, seeds) if sparse else X[seeds].astype(np.float64)
        if _is_arraylike_not_scalar(init):
            return init.astype(np.float64)
        if sparse:
            # scikit-learn hands a callable sparse X as it is.
            centers = init(X, self.n_clusters, random_state=random_state)
            centers = check_array(centers, dtype=X.dtype, copy=False, order="C")
            self._validate_center_shape(X, centers)
            return centers.astype(np.float64)
        # scikit-learn hands a callable X centred on its mean and runs from
        # its centres in those coordinates.
        X_mean = X.mean(axis=0)
        centers = init(X - X_mean, self.n_clusters, random_state=random_state)
        centers = check_array(centers, dtype=X.dtype, copy=False, order="C")
        self._validate_center_shape(X, centers)
        return centers.astype(np.float64) + X_mean

    def predict(self, X):
        """Nearest cluster of every sample.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        labels : ndarray of shape (n_samples,), dtype int32
            Index of the nearest centre.
        """
        if not self._is_native():
            return super().predict(X)
        check_is_fitted(self)
        # The native pass checks that X is finite while it reads it; a
        # separate check would read X once more.
        X = self._check_test_data(X, ensure_all_finite=False)
        try:
            if sp.issparse(X):
                return _sparse_kmeans.sparse_predict(X, self.cluster_centers_)
            return _native.lloyd_assignment(X, None, self.cluster_centers_, False, False, True)[0]
        except ValueError:
            # scikit-learn's own check raises its message.
            self._check_test_data(X, sparse_checked_natively=False)
            raise

    def _check_test_data(self, X, ensure_all_finite=True, sparse_checked_natively=True):
        if (ensure_all_finite and sparse_checked_natively and self._is_native()
                and (sp.issparse(X) or is_sparse_frame(X))):
            # The native passes check sparse values while they read them.
            ensure_all_finite = False
        return validate_data(
            self,
            X,
            accept_sparse="csr",
            reset=False,
            dtype=[np.float64, np.float32],
            order="C",
            accept_large_sparse=True,
            ensure_all_finite=ensure_all_finite,
        )

    def score(self, X, y=None, sample_weight=None):
        """Opposite of the value of X on the K-means objective.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples.
        y : Ignored
            Not used, present for API consistency.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the samples.

        Returns
        -------
        score : float
            Minus the weighted sum of squared distances to the nearest centres.
        """
        if not self._is_native():
            return super().score(X, y, sample_weight)
        check_is_fitted(self)
        X = self._check_test_data(X)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=X.dtype)
        if sp.issparse(X):
            try:
                return -_sparse_kmeans.sparse_inertia(X, sample_weight, self.cluster_centers_)
            except ValueError:
                self._check_test_data(X, sparse_checked_natively=False)
                raise
        return -_native.lloyd_assignment(X, sample_weight, self.cluster_centers_, False)[3]

    def _transform(self, X):
        if not self._is_native():
            return super()._transform(X)
        if sp.issparse(X) or is_sparse_frame(X):
            # The native pass checks the values.
            X = check_array(X, accept_sparse="csr", dtype=[np.float64, np.float32],
                            ensure_all_finite=False)
            try:
                distances = _sparse_kmeans.sparse_transform(X, self.cluster_centers_)
            except ValueError:
                self._check_test_data(X, sparse_checked_natively=False)
                raise
        else:
            # fit_transform passes X as the caller gave it.
            X = check_array(X, dtype=[np.float64, np.float32], order="C")
            distances = _native.centre_distances(X, self.cluster_centers_)
        if X.dtype == np.float32 and self.cluster_centers_.dtype == np.float32:
            return distances.astype(np.float32)
        return distances


def _kmeans_plusplus_indices(X, n_clusters, sample_weight, random_state):
    """Rows of scikit-learn's greedy k-means++ centres (``_kmeans_plusplus``):
    the same draws, the distance and potential passes native."""
    n_local_trials = 2 + int(np.log(n_clusters))
    first = _weighted_choice(X.shape[0], sample_weight, X.dtype, random_state)
    uniforms = np.empty((n_clusters - 1, n_local_trials))
    for step in range(n_clusters - 1):
        uniforms[step] = random_state.uniform(size=n_local_trials)
    if sp.issparse(X):
        return _sparse_kmeans.sparse_kmeans_plusplus_indices(X, sample_weight, first, uniforms)
    return _native.kmeans_plusplus_indices(X, sample_weight, first, uniforms)


def _weighted_choice(n_samples, sample_weight, dtype, random_state):
    """``random_state.choice(n_samples, p=w / w.sum())`` (unit weights for
    None) with the same draw and result: NumPy's cumulative sum of the
    probabilities, divided by its last value, searched for the uniform. Its
    one array of n_samples doubles, summed in place, is smaller than what
    the seeding holds next."""
    if sample_weight is None:
        one = dtype.type(1)
        cumulative = np.full(n_samples, float(one / dtype.type(n_samples)))
    else:
        cumulative = (sample_weight / sample_weight.sum()).astype(np.float64)
    uniform = random_state.random_sample()
    np.cumsum(cumulative, out=cumulative)
    cumulative /= cumulative[-1]
    return int(np.searchsorted(cumulative, uniform, side="right"))


def _lloyd(X, sample_weight, centers, max_iter, tol, verbose, lloyd_messages):
    """scikit-learn's Lloyd run (``_kmeans_single_lloyd``) from the given
    float64 centres.

    Returns
    -------
    labels : ndarray of shape (n_samples,), dtype int32
    inertia : float
    centers : ndarray of shape (n_clusters, n_features), float64
    n_iter : int
    """
    labels_old = None
    strict_convergence = False
    # Bounds carried from one assignment to the next (how much farther the
    # second nearest centre lies, how far the nearest may be): a sample whose
    # label provably stays is not measured again.
    gaps = np.empty((2, X.shape[0]), dtype=np.float32)
    previous_centers = None
    for iteration in range(max_iter):
        labels, sums, weights, inertia = _native.lloyd_assignment(
            X, sample_weight, centers, True, bool(verbose), False, gaps, labels_old,
            previous_centers
        )
        previous_centers = centers
        _relocate_empty_clusters(X, sample_weight, centers, labels, sums, weights)
        updated = _average_centers(sums, weights)
        if verbose:
            print(f"Iteration {iteration}, inertia {inertia}" + ("." if lloyd_messages else ""))
        center_shift = np.sqrt(np.sum((updated - centers) ** 2, axis=1))
        centers = updated
        # Unchanged labels are a fixed point whatever the tolerance.
        if labels_old is not None and np.array_equal(labels, labels_old):
            if verbose:
                print(f"Converged at iteration {iteration}: strict convergence.")
            strict_convergence = True
            break
        center_shift_tot = (center_shift**2).sum()
        if center_shift_tot <= tol:
            if verbose:
                print(
                    f"Converged at iteration {iteration}: center shift "
                    f"{center_shift_tot} within tolerance {tol}."
                )
            break
        labels_old = labels
    if not strict_convergence:
        # The labels of the returned centres.
        labels = _native.lloyd_assignment(X, sample_weight, centers, False, False)[0]
    inertia = _native.labelled_inertia(X, sample_weight, centers, labels)
    return labels, inertia, centers, iteration + 1


def _average_centers(sums, weights):
    """scikit-learn's ``_average_centers``: sums times reciprocal weights,
    and a cluster still empty placed on the heaviest one, visited in
    cluster order (so on its unscaled sums when that comes later)."""
    heaviest = int(np.argmax(weights))
    filled = weights > 0
    centers = sums.copy()
    centers[filled] *= (1.0 / weights[filled])[:, None]
    empty = np.flatnonzero(~filled)
    if empty.size:
        centers[empty[empty < heaviest]] = sums[heaviest]
        centers[empty[empty > heaviest]] = centers[heaviest]
    return centers


def _relocate_empty_clusters(X, sample_weight, centers, labels, sums, weights):
    """scikit-learn's relocation (``_relocate_empty_clusters_dense``): the
    samples farthest from their centres, farthest first, each moved from its
    cluster's sums to an empty cluster. Updates ``sums`` and ``weights`` in
    place."""
    empty = np.flatnonzero(weights == 0)
    if not empty.size:
        return
    n_empty = empty.size
    distances = _native.labelled_distances(X, centers, labels)
    farthest = np.argpartition(distances, -n_empty)[: -n_empty - 1 : -1]
    # More clusters than distinct samples: nothing is worth moving.
    if np.max(distances) == 0:
        return
    for cluster, sample in zip(empty, farthest):
        weight = 1.0 if sample_weight is None else float(sample_weight[sample])
        previous = labels[sample]
        point = X[sample].astype(np.float64)
        sums[previous] -= point * weight
        sums[cluster] = point * weight
        weights[cluster] = weight
        weights[previous] -= weight
