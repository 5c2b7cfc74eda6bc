#pragma once

#include <cstddef>
#include <vector>

#include "core/compressed_matrix.h"

// X Wᵀ + b for a compressed X (CSR or CSC, read in place) and k linear
// models: coef is k x p row-major, intercept k values; the answer is n x k
// row-major. CSR rows are dotted by blocks of rows fixed by the shape; CSC
// columns are scattered into partial answers by blocks fixed by the shape and
// added in a fixed tree, so the answer is the same at every thread count.
std::vector<double> sparse_linear_scores(const CompressedMatrix& X, bool rows_major,
                                         const double* coef, std::size_t k,
                                         const double* intercept);
