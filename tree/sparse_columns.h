#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compressed_matrix.h"

// Sparse training data as the sparse tree growth reads it, built once for
// every tree of a fit: each column's non-zero values in ascending row order
// (duplicates summed in their order and cast to T afterwards, as densifying
// and then casting does; entries that are or sum to zero dropped, as they
// are the implicit zeros), each with its bin. A CSR matrix is turned into
// these columns in one pass, a CSC matrix column by column.
//
// The bins are the dense growth's, computed on the column's n values with
// its implicit zeros counted: a column with at most max_bins distinct values
// has one bin per value; one with more has quantile bins whose upper bounds
// are the values at positions (k * n) / max_bins - 1 of the sorted column.
template <class T>
struct SparseColumns {
    std::size_t n = 0;
    std::size_t p = 0;
    std::vector<std::int64_t> starts;       // column f's entries at [starts[f], starts[f + 1])
    std::vector<std::int32_t> rows;         // ascending within each column
    std::vector<T> values;                  // never zero
    std::vector<std::uint16_t> codes;       // each entry's bin
    std::vector<std::vector<T>> uppers;     // per column, the largest value of each bin
    std::vector<char> exact;                // one distinct value per bin
    std::vector<std::uint16_t> zero_codes;  // the bin of the column's zeros
    // For each row, the columns it has entries in (a superset of its
    // non-zeros: explicit zeros may be listed): the caller's CSR structure
    // read in place when X was CSR, otherwise built here.
    CompressedMatrix by_rows;
    std::vector<std::int64_t> own_row_offsets;
    std::vector<std::int64_t> own_row_columns;

    std::int64_t begin(std::size_t f) const { return starts[f]; }
    std::int64_t end(std::size_t f) const { return starts[f + 1]; }
};

// Builds the columns of X, a checked CSR or CSC matrix of n rows and p
// columns, binned with max_bins bins. Throws std::invalid_argument for NaN or
// infinite values (a sparse tree takes no missing values), for more than
// INT32_MAX rows and for max_bins outside [2, 65535].
template <class T>
SparseColumns<T> build_sparse_columns(const CompressedMatrix& X, bool rows_major, int max_bins);
