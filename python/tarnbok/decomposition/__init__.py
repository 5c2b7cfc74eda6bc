"""Matrix decompositions with scikit-learn's interface over the native core."""

from tarnbok.decomposition._pca import PCA

__all__ = ["PCA"]
