"""Sparse X as the native code reads it: scipy's own arrays, in place."""

import numpy as np


def compressed_arrays(X):
    """CSR or CSC X's arrays as the native sparse code reads them, in place:
    (offsets, indices, values, slots, indices per slot, rows_major).

    A CSC matrix is read as the CSR matrix of its transpose (rows_major is
    then False). Offsets and indices are copied only when scipy left them of
    two integer types; the values keep their float32 or float64.
    """
    offsets, indices, values = X.indptr, X.indices, X.data
    if offsets.dtype != indices.dtype or offsets.dtype not in (np.int32, np.int64):
        offsets, indices = offsets.astype(np.int64), indices.astype(np.int64)
    offsets, indices, values = (np.ascontiguousarray(a) for a in (offsets, indices, values))
    rows_major = X.format == "csr"
    major, minor = X.shape if rows_major else X.shape[::-1]
    return offsets, indices, values, major, minor, rows_major
