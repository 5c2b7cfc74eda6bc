#pragma once

#include <cstddef>
#include <vector>

#include "core/matrix_view.h"

// Nearest-centroid assignment over one block of samples read in place, and
// the per-cluster sums that a Lloyd update needs from the block. Centroids are
// point-major (centroid c at c * m ... c * m + m - 1). Every squared distance
// sums its terms in feature order and the centroids are compared in index
// order with a strict test, as in the core's assignment, so labels and
// distances are the core's own.

// labels[i] = the nearest centroid of sample i, -1 when no distance is below
// the largest finite double (NaN or overflow); nearest[i] = its squared
// distance (may be null).
void assign_block(const MatrixView& X, const std::vector<double>& centroid_points, std::size_t k,
                  int* labels, double* nearest);

// Row-major n x k Euclidean distances to the centroids.
std::vector<double> block_centroid_distances(const MatrixView& X,
                                             const std::vector<double>& centroid_points,
                                             std::size_t k);

// What one block contributes to a Lloyd update: per-cluster sums of the
// samples (point-major, added in sample order), per-cluster counts and the
// summed squared distances to the nearest centroids (the inertia).
struct ClusterSums {
    std::vector<double> sums;
    std::vector<double> counts;
    double inertia = 0.0;
};

// Throws std::invalid_argument when a sample has no finite distance to any
// centroid (non-finite or overflowing values).
ClusterSums block_cluster_sums(const MatrixView& X, const std::vector<double>& centroid_points,
                               std::size_t k);

void add_cluster_sums(ClusterSums& total, const ClusterSums& addend);
