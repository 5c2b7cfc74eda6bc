"""Dask collections in, per-partition statistics out.

Every estimator of :mod:`tarnbok.dask` reads its input through
:func:`_as_feature_array` (and :func:`_as_target_array` or
:func:`_as_label_array`), so that a dask array, a dask DataFrame and an
in-memory array all arrive as a float64 dask array whose row blocks are the
partitions. Training reduces each row block where it lives to a statistic
and merges the statistics in a fixed tree order (:func:`_reduce_blocks`);
prediction maps a function over the row blocks lazily (:func:`_apply`).
"""

import os
from functools import partial

import dask
import dask.array as da
import numpy as np
import scipy.sparse as sp

from tarnbok import _native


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
    elif sp.issparse(X):
        # Sparse X stays sparse: one CSR block, read in place.
        X = da.from_array(X.tocsr(), chunks=(max(1, X.shape[0]), X.shape[1]), asarray=False)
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


def _as_row_vector(y, X, *, several):
    """y as a dask vector cut into the row blocks of X, values unchanged;
    ``several`` names what a 2-D y would hold, for the error."""
    if hasattr(y, "to_dask_array") and hasattr(y, "npartitions"):
        y = y.to_dask_array(lengths=True)
    elif not isinstance(y, da.Array):
        y = da.from_array(np.asarray(y))
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError(f"y must be one-dimensional; several {several} are not supported.")
    if y.shape[0] != X.shape[0]:
        raise ValueError(
            f"Found input variables with inconsistent numbers of samples: "
            f"[{X.shape[0]}, {y.shape[0]}]"
        )
    return y.rechunk((X.chunks[0],))


def _as_target_array(y, X):
    """Regression targets as a float64 dask vector cut into the row blocks of X."""
    y = _as_row_vector(y, X, several="targets")
    return y if y.dtype == np.float64 else y.astype(np.float64)


def _as_label_array(y, X):
    """Class labels as a dask vector cut into the row blocks of X, labels unchanged."""
    return _as_row_vector(y, X, several="outputs")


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


def _worker_count():
    """Workers of the active distributed client, else local cores."""
    try:
        from distributed import default_client

        return max(1, len(default_client().scheduler_info()["workers"]))
    except (ImportError, ValueError):
        return os.cpu_count() or 1


def _block_holders(X):
    """The worker holding each row block of X, when X is in the memory of a
    distributed cluster (persisted); otherwise None."""
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):
        return None
    keys = [row[0] for row in X.__dask_keys__()]
    if not all(type(future).__name__ == "Future" for future in X.dask.values()):
        return None
    holders = client.who_has(keys)
    if not all(holders.get(key) for key in keys):
        return None
    return [sorted(holders[key])[0] for key in keys]
