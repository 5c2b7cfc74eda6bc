#pragma once

#include <cstddef>

#include "svm/kernel_cache.h"
#include "svm/kernel_evaluator.h"

// Samples of the problem per task of a batch of kernel rows: a multiple of
// the inverted index's block, so that a task reads one block of it.
constexpr std::size_t kernel_row_block = 2048;

// rows[r][t] = y_k y_t K(x_k, x_t) for k = queries[r] and every sample t, for
// a batch of samples at once. Each task computes one query against one
// fixed block of samples, so there is enough work to spread over every core
// even when each row alone is cheap; every value is the one the solver's
// column of k would hold, whatever runs the tasks.
//
// Samples (SparseRowSamples) supplies make_workspace() and
// block_products(k, begin, end, workspace, out).
template <class Samples>
void compute_kernel_rows(const Samples& samples, const SvcKernelParameters& kernel,
                         const double* labels, const std::size_t* queries, std::size_t count,
                         CachedKernelValue* const* rows);
