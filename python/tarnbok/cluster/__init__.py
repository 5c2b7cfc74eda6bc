"""Clustering with scikit-learn's interface over the native core."""

from tarnbok.cluster._kmeans import KMeans

__all__ = ["KMeans"]
