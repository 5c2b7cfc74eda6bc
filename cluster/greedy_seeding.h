#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cluster/dense_rows.h"

// Greedy k-means++ seeding (Arthur and Vassilvitskii's k-means++ with
// several candidates per step, as scikit-learn seeds): after the first
// centre, each step draws `trials` candidate samples with probability
// proportional to weight x squared distance to the nearest centre so far,
// and keeps the candidate that leaves the lowest potential (the weighted sum
// of those distances).
//
// The random numbers come from the caller, so that a caller can draw them
// from the same generator, in the same order, as another implementation:
// the index of the first centre, and (k - 1) x trials uniforms in [0, 1),
// row by row. A uniform u picks the first sample whose cumulative weighted
// distance reaches u times the current potential (the last sample if none
// does). Candidates are compared in draw order and the first lowest
// potential wins.
//
// Sums over samples are taken by fixed row chunks and added in chunk order,
// so the seeding is the same at any thread count. Sample weights are n
// doubles, or null for unit weights; trials is at most 64. Returns the k
// indices of the chosen samples.
template <class T>
std::vector<std::int64_t> greedy_kmeans_plusplus(const DenseRows<T>& X, const double* sample_weight,
                                                 std::size_t k, std::size_t first,
                                                 const double* uniforms, std::size_t trials);
