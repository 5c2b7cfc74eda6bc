#pragma once

#include <cstddef>

// Products of a block of rows with a few weight vectors, for the linear
// models' passes over X: where the weight vectors are few, BLAS's gemm spends
// as long packing the block as multiplying it, and these read it in place.
// The sums run in a fixed order (four interleaved partial sums over the
// features, added pairwise), so the results are the same at every thread
// count and vector width.

// The most weight vectors the products below take.
constexpr std::size_t most_small_outputs = 8;

// Z[i * outputs + k] = sum_j X[i * x_stride + j] W[k * w_stride + j] for
// i < rows, k < outputs <= most_small_outputs.
void small_scores(const double* X, std::size_t x_stride, std::size_t rows, std::size_t features,
                  const double* W, std::size_t w_stride, std::size_t outputs, double* Z);

// G[k * g_stride + j] = sum_i R[i * outputs + k] X[i * x_stride + j] for
// j < features, k < outputs <= most_small_outputs, the rows summed in order.
void small_transposed_scores(const double* X, std::size_t x_stride, std::size_t rows,
                             std::size_t features, const double* R, std::size_t outputs, double* G,
                             std::size_t g_stride);
