#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "core/matrix_view.h"

// k-means++ seeding of k centroids from the samples of X, drawing from the
// given engine: the first centroid uniformly, each further one with
// probability proportional to its squared distance to the nearest centroid
// chosen so far. The draws are those of the core's KMeans seeding, so a seeded
// engine makes the seeding reproducible. Returns point-major k x m centroids.
// Throws std::invalid_argument when k is 0 or exceeds the number of samples.
std::vector<double> kmeans_plusplus(const MatrixView& X, std::size_t k, std::mt19937& engine);
