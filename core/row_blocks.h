#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/transpose.h"

// Serving one sample at a time: every prediction, probability, score and
// projection of the estimators depends on its own sample alone, so a query
// matrix can be answered in row blocks, each gathered into a small
// column-major scratch block and handed to the estimator's ordinary operation.
// Nothing of the size of X is ever allocated: the memory added is the answer
// plus one scratch block per running thread.
//
// Block boundaries fall on multiples of 8 rows and the last block takes the
// remainder, so BLAS kernels that treat rows in groups (a vector body and a
// scalar tail) see every row in the same position of its group as one call on
// the whole matrix would, and no block is a single row where a whole-matrix
// call would not be. Blocks are also small enough that OpenBLAS computes
// their matrix-vector products on the calling thread: its own threads split
// a product's rows at points that change how the rows next to the split are
// rounded, so each answer is the one of a single-threaded call, whatever the
// number of threads of either library.

// The estimator operation on a column-major block of n samples by m features;
// it returns its values row-major, the same number for every sample.
using RowOperation =
    std::function<std::vector<double>(const std::vector<double>& X, std::size_t n, std::size_t m)>;

struct RowAnswers {
    std::vector<double> values;  // row-major, width values per sample
    std::size_t width = 0;
};

// Rows per block when the estimator's widest BLAS operand has blas_columns
// columns for m features: a multiple of 8, below OpenBLAS's threading
// threshold for matrix-vector products where that allows 8 rows, and with a
// scratch block of at most 2 MiB.
std::size_t block_rows(std::size_t m, std::size_t blas_columns);

// Answers operation for every row of X. The first block runs on the calling
// thread before any other, so an operation that rejects its input (an
// unfitted model, a wrong feature count) throws exactly as a single call
// would; its answer fixes the width. The other blocks run in parallel, each
// writing its own rows of the answer. With no rows, a single block, or a first
// answer that is not a whole number of values per row, the operation runs
// once on the whole matrix instead and width is its size / n (0 when n = 0).
// A later block answering a different width throws std::runtime_error
// "<name>: Invalid output size".
RowAnswers answer_by_row_blocks(const StridedMatrix& X, const RowOperation& operation,
                                const char* name, std::size_t blas_columns);
