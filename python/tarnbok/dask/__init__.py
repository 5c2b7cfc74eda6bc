"""Training and prediction on Dask collections.

The estimators of this subpackage take dask arrays (or dask DataFrames of
numeric columns) and train across the workers of a ``dask.distributed``
cluster, or on Dask's threaded scheduler when no client is active. Every
partition is reduced where it lives, by native code that runs without the
interpreter lock, to small statistics (the normal equations, the centred
scatter matrix, per-cluster sums); these are merged pairwise in a fixed tree
order, so the result does not depend on which worker finishes first, and the
model is solved once from the merged statistics. Only statistics of the size
of the model travel; the data never leave the workers.

Scheduling, transport and the cluster itself are Dask's: these estimators
only build task graphs and compute them on the active scheduler.
"""

from tarnbok.dask._cluster import KMeans
from tarnbok.dask._decomposition import PCA
from tarnbok.dask._ensemble import RandomForestClassifier
from tarnbok.dask._linear_model import LinearRegression, Ridge
from tarnbok.dask._wrappers import ParallelPostFit

__all__ = [
    "KMeans",
    "LinearRegression",
    "PCA",
    "ParallelPostFit",
    "RandomForestClassifier",
    "Ridge",
]
