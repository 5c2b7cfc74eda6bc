#pragma once

#include <cstddef>
#include <vector>

// The design matrix A = [X | 1] of the linear regressors: column-major
// n x (m + 1), the feature columns unchanged and a trailing column of ones, so
// a coefficient vector solved on A holds the m weights first and the bias last.
//
// Counts are 32-bit because BLAS and LAPACK receive them as int.

// Rejects sizes whose design matrix does not fit 32-bit indexing
// (n * (m + 1) > 2147483647), before anything is allocated.
void check_design_matrix_size(std::size_t n, std::size_t m);

// Fills A (resized to n * (m + 1)) from the column-major X. With
// parallel_copy the feature columns are copied by one task per column; the
// ones column is written after all copies have joined.
void augment_with_bias(const double* X, int n, int m, std::vector<double>& A, bool parallel_copy);
