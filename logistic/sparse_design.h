#pragma once

#include <cstddef>
#include <vector>

#include "core/compressed_matrix.h"

// The products of the logistic objective on a sparse X, its rows read in
// place from CSR arrays (any index order, duplicates summed), never
// densified. Every answer is the same at any thread count: rows are taken in
// groups fixed by the shape, and the groups' partial sums added in group
// order.

// Z (rows x outputs, row-major) = X[first : first + rows] C, with C given
// features x outputs row-major. Each score adds its entries in their stored
// order.
void sparse_scores(const CompressedMatrix& X, const double* C, std::size_t outputs,
                   std::size_t first, std::size_t rows, double* Z);

// Xᵀ R, features x outputs row-major, for R samples x outputs row-major; with
// squared, the squares of X's entries stand for the entries.
std::vector<double> sparse_transposed_product(const CompressedMatrix& X, const double* R,
                                              std::size_t outputs, bool squared);

// Adds c x~ x~ᵀ of row i into the upper triangle (by index) of the width x
// width block of H at (row_offset, column_offset), H of leading dimension
// size: x~ is the row with the intercept's constant appended at index
// features when with_intercept. Every ordered pair of entries with the first
// index at most the second is added, so duplicate entries sum as their total
// would.
void add_sparse_outer_product(const CompressedMatrix& X, std::size_t i, double c,
                              bool with_intercept, double intercept_value, double* H,
                              std::size_t size, std::size_t row_offset, std::size_t column_offset);

// Stored entries in rows [first, first + rows).
std::size_t sparse_entries(const CompressedMatrix& X, std::size_t first, std::size_t rows);
