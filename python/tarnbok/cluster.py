"""Clustering over the native core, with scikit-learn's interface."""

from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, ClusterMixin, TransformerMixin
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

import c_tarnbok_core as core
from tarnbok import _native
from tarnbok._base import seed_core_estimator

_ALGORITHMS = {"lloyd": core.KMeansAlgorithm.STANDARD, "elkan": core.KMeansAlgorithm.ELKAN}


def _inertia(distances, labels):
    """Sum of squared distances of the samples to their own centres, from
    the core's distance matrix."""
    return float(np.sum(distances[np.arange(len(labels)), labels] ** 2))


class KMeans(ClassNamePrefixFeaturesOutMixin, TransformerMixin, ClusterMixin, BaseEstimator):
    """K-means clustering: k-means++ seeding followed by Lloyd iterations.

    Parameters
    ----------
    n_clusters : int, default=8
        Number of clusters.
    init : {"k-means++"}, default="k-means++"
        Seeding method; the core seeds by k-means++ only.
    n_init : "auto" or int, default="auto"
        Number of seedings; the run with the lowest inertia is kept.
        ``"auto"`` means 1, as scikit-learn's does with ``"k-means++"``.
    max_iter : int, default=300
        Upper bound on Lloyd iterations of one run.
    tol : float, default=1e-4
        Relative tolerance with scikit-learn's meaning: a run stops once the
        centres move (in total squared norm) by at most ``tol`` times the
        mean feature variance. The core bounds the sum of the centres'
        movements, so it is given the square root of that bound, a criterion
        at least as strict.
    random_state : int, RandomState instance or None, default=None
        Seeds the k-means++ draws; an int gives the same clustering at every
        fit, whatever the number of threads.
    copy_x : bool, default=True
        Accepted for compatibility: X is never modified.
    algorithm : {"lloyd", "elkan"}, default="lloyd"
        Both run the core's Lloyd iteration (the results of Elkan's
        accelerated variant are the same by construction).
    use_kdtree : bool, default=False
        Find nearest centres through a k-d tree over the centres instead of
        a linear scan.

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        Cluster centres.
    labels_ : ndarray of shape (n_samples,)
        Cluster of every training sample.
    inertia_ : float
        Sum of squared distances of the training samples to their centres.
    n_iter_ : int
        Lloyd iterations (centre updates) of the kept run.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from tarnbok.cluster import KMeans
    >>> X = np.array([[0.0, 0.0], [0.1, 0.0], [5.0, 5.0], [5.1, 5.0]])
    >>> km = KMeans(n_clusters=2, random_state=0).fit(X)
    >>> bool(km.labels_[0] == km.labels_[1] != km.labels_[2])
    True
    """

    _parameter_constraints = {
        "n_clusters": [Interval(Integral, 1, None, closed="left")],
        "init": [StrOptions({"k-means++"})],
        "n_init": [StrOptions({"auto"}), Interval(Integral, 1, None, closed="left")],
        "max_iter": [Interval(Integral, 1, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "random_state": ["random_state"],
        "copy_x": ["boolean"],
        "algorithm": [StrOptions(set(_ALGORITHMS))],
        "use_kdtree": ["boolean"],
    }

    def __init__(
        self,
        n_clusters=8,
        *,
        init="k-means++",
        n_init="auto",
        max_iter=300,
        tol=1e-4,
        random_state=None,
        copy_x=True,
        algorithm="lloyd",
        use_kdtree=False,
    ):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.random_state = random_state
        self.copy_x = copy_x
        self.algorithm = algorithm
        self.use_kdtree = use_kdtree

    def fit(self, X, y=None):
        """Clusters X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : Ignored
            Not used, present for API consistency.

        Returns
        -------
        self : KMeans
            The fitted estimator.
        """
        self._validate_params()
        X = validate_data(self, X, dtype=np.float64)
        if X.shape[0] < self.n_clusters:
            raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={self.n_clusters}.")
        n_init = 1 if self.n_init == "auto" else int(self.n_init)
        core_tol = float(np.sqrt(np.mean(np.var(X, axis=0)) * self.tol))
        random_state = check_random_state(self.random_state)
        best = None
        for _ in range(n_init):
            model = core.KMeans(
                int(self.n_clusters), int(self.max_iter), core_tol, _ALGORITHMS[self.algorithm], bool(self.use_kdtree)
            )
            seed_core_estimator(model, random_state)
            labels = model.fit_predict(X).astype(np.intp)
            inertia = _inertia(model.transform(X), labels)
            # The first run with the lowest inertia wins, as in scikit-learn.
            if best is None or inertia < best[1]:
                best = (model, inertia, labels)
        self._model, self.inertia_, self.labels_ = best
        n_features = X.shape[1]
        self.cluster_centers_ = np.asarray(self._model.get_centroids(), dtype=np.float64).reshape(
            n_features, self.n_clusters
        ).T.copy()
        self.n_iter_ = _native.iterations_run(self._model)
        self._n_features_out = self.n_clusters
        return self

    def _validated_input(self, X):
        check_is_fitted(self)
        return validate_data(self, X, dtype=np.float64, reset=False)

    def predict(self, X):
        """Nearest cluster of every sample.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples,)
            Cluster indices.
        """
        X = self._validated_input(X)
        return self._model.predict(X).astype(np.intp)

    def fit_predict(self, X, y=None):
        """Clusters X and returns the training labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : Ignored
            Not used, present for API consistency.

        Returns
        -------
        ndarray of shape (n_samples,)
            ``labels_``.
        """
        return self.fit(X).labels_

    def transform(self, X):
        """Euclidean distances of the samples to every cluster centre.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples, n_clusters)
            Distances.
        """
        X = self._validated_input(X)
        return self._model.transform(X)

    def score(self, X, y=None):
        """Opposite of the inertia of X on the fitted centres.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.
        y : Ignored
            Not used, present for API consistency.

        Returns
        -------
        float
            ``-inertia``, larger is better.
        """
        X = self._validated_input(X)
        return -_inertia(self._model.transform(X), self._model.predict(X).astype(np.intp))
