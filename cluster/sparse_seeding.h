#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compressed_matrix.h"

// Greedy k-means++ seeding of CSR samples read in place, scikit-learn's
// _kmeans_plusplus on sparse input: after the first centre, each step draws
// `trials` candidate rows with probability proportional to weight x squared
// distance to the nearest centre so far, and keeps the candidate that leaves
// the lowest potential (the weighted sum of those distances). Distances are
// max(0, (||c||² - 2 x·c) + ||x||²) from the rows' products with the
// candidates and the rows' squared norms, as scikit-learn measures them.
//
// The random numbers come from the caller, drawn from scikit-learn's
// generator in its order: the first row, then (k - 1) x trials uniforms in
// [0, 1), row by row. A uniform u picks the first row whose cumulative
// weighted distance reaches u times the current potential (the last row if
// none does); candidates are compared in draw order, the first lowest
// potential winning.
//
// Sums over rows are taken by blocks of rows fixed by n and added in block
// order, so the seeding is the same at any thread count. Sample weights are
// n doubles or null; norms are the rows' squared norms. Returns the k rows.
std::vector<std::int64_t> sparse_kmeans_plusplus(const CompressedMatrix& X, const double* norms,
                                                 const double* sample_weight, std::size_t k,
                                                 std::size_t first, const double* uniforms,
                                                 std::size_t trials);
