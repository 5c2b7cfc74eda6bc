#pragma once

#include <cstddef>

// Matrix-vector products of a column-major n x p matrix A (leading dimension
// lda) run by the task scheduler's threads, each value exactly what one
// single-threaded BLAS call on the whole matrix gives, whatever the number of
// threads. OpenBLAS's kernels treat rows in groups of 4 and columns in groups
// of 4 with a separate tail: A x is split into blocks of rows starting on
// multiples of 8, Aᵀ r into groups of columns starting on multiples of 4, so
// every row and column lands in the same place of its group as in the whole
// call. Each piece is a single-threaded BLAS call.

// y = A x (y holds n values).
void split_product(const double* A, std::size_t n, std::size_t p, std::size_t lda, const double* x,
                   double* y);

// out = Aᵀ r (out holds p values).
void split_transposed_product(const double* A, std::size_t n, std::size_t p, std::size_t lda,
                              const double* r, double* out);
