"""Principal component analysis over the native core, with scikit-learn's
interface."""

from numbers import Integral

import numpy as np
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

import c_tarnbok_core as core
from tarnbok import _native


class PCA(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    """Principal component analysis by eigendecomposition of the covariance
    matrix (scikit-learn's ``svd_solver="covariance_eigh"``).

    Components come in decreasing order of explained variance, with
    scikit-learn's sign convention (the largest entry of each component in
    absolute value is positive).

    Parameters
    ----------
    n_components : int or None, default=None
        Number of components kept; ``None`` keeps ``min(n_samples,
        n_features)``. Fractions of variance and ``"mle"`` are not offered.
    copy : bool, default=True
        Accepted for compatibility: X is never modified.
    svd_solver : {"auto", "covariance_eigh"}, default="auto"
        Both mean the core's covariance eigendecomposition.

    Attributes
    ----------
    components_ : ndarray of shape (n_components_, n_features)
        Principal axes, by decreasing explained variance.
    explained_variance_ : ndarray of shape (n_components_,)
        Variance of the training data along each component: the
        covariance's eigenvalues (a rounding below zero is reported as 0).
    explained_variance_ratio_ : ndarray of shape (n_components_,)
        Share of the total variance (the covariance's trace) along each
        component.
    singular_values_ : ndarray of shape (n_components_,)
        Singular values of the centred training data along each component.
    mean_ : ndarray of shape (n_features,)
        Per-feature means of the training data.
    n_components_ : int
        Number of components kept.
    n_samples_ : int
        Number of training samples.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.decomposition import PCA
    >>> X, _ = load_iris(return_X_y=True)
    >>> PCA(n_components=2).fit_transform(X).shape
    (150, 2)
    """

    _parameter_constraints = {
        "n_components": [Interval(Integral, 0, None, closed="left"), None],
        "copy": ["boolean"],
        "svd_solver": [StrOptions({"auto", "covariance_eigh"})],
    }

    def __init__(self, n_components=None, *, copy=True, svd_solver="auto"):
        self.n_components = n_components
        self.copy = copy
        self.svd_solver = svd_solver

    def fit(self, X, y=None):
        """Fits the principal axes.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : Ignored
            Not used, present for API consistency.

        Returns
        -------
        self : PCA
            The fitted estimator.
        """
        self._fit(X)
        return self

    def fit_transform(self, X, y=None):
        """Fits the principal axes and projects X on them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : Ignored
            Not used, present for API consistency.

        Returns
        -------
        ndarray of shape (n_samples, n_components_)
            Projections.
        """
        X = self._fit(X)
        return self._oriented(self._model.transform(X))

    def _fit(self, X):
        """Fits the model and returns X as validated."""
        self._validate_params()
        X = validate_data(self, X, dtype=np.float64)
        n_samples, n_features = X.shape
        if n_samples < 2:
            raise ValueError(f"PCA needs at least 2 samples to estimate a covariance; got n_samples={n_samples}.")
        limit = min(n_samples, n_features)
        n_components = limit if self.n_components is None else int(self.n_components)
        if n_components > limit:
            raise ValueError(
                f"n_components={n_components} must be between 0 and min(n_samples, n_features)={limit}."
            )
        model = core.PCA(n_components)
        variances, total_variance = _native.fit_pca(model, X)
        # The core stores components by increasing eigenvalue, with the
        # eigen routine's signs.
        components = np.asarray(model.get_components(), dtype=np.float64).reshape(n_components, n_features)[::-1]
        largest = np.argmax(np.abs(components), axis=1)
        signs = np.sign(components[np.arange(n_components), largest])
        signs[signs == 0] = 1.0
        self._model, self._order, self._signs = model, slice(None, None, -1), signs
        self.components_ = components * signs[:, np.newaxis]
        self.mean_ = np.asarray(model.get_mean(), dtype=np.float64)
        # Rounding can leave the eigenvalue of a direction without variance
        # slightly negative.
        self.explained_variance_ = np.maximum(variances[::-1], 0.0)
        self.explained_variance_ratio_ = (
            self.explained_variance_ / total_variance if total_variance > 0 else np.zeros(n_components)
        )
        self.singular_values_ = np.sqrt(self.explained_variance_ * (n_samples - 1))
        self.n_components_ = n_components
        self.n_samples_ = n_samples
        self._n_features_out = n_components
        return X

    def _oriented(self, scores):
        return scores[:, self._order] * self._signs

    def transform(self, X):
        """Projects X on the principal axes.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples.

        Returns
        -------
        ndarray of shape (n_samples, n_components_)
            Projections of the centred samples.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        return self._oriented(self._model.transform(X))

    def inverse_transform(self, X):
        """Maps projections back to the feature space,
        ``X @ components_ + mean_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_components_)
            Projections.

        Returns
        -------
        ndarray of shape (n_samples, n_features)
            Reconstructed samples.
        """
        check_is_fitted(self)
        X = np.asarray(X, dtype=np.float64)
        return X @ self.components_ + self.mean_
