#pragma once

#include <cstddef>
#include <vector>

// Nearest-centroid assignment and centroid distances for the samples of a
// column-major n x m matrix X. The centroids are given point-major (centroid
// c at c * m ... c * m + m - 1), the order the k-d tree reads.
//
// Samples are processed in independent blocks, on several threads when there
// are enough of them; every sample's result depends on that sample alone, so
// the outcome is the same whatever the schedule.

// Copies feature-major centroids (centroid c, feature f at f * k + c) into
// point-major order.
std::vector<double> point_major_centroids(const std::vector<double>& centroids, std::size_t k,
                                          std::size_t m);

// labels[i] = index of the centroid nearest to sample i by squared distance.
// The linear scan keeps the first strictly smaller distance, so ties go to the
// lowest index; the k-d tree returns the first nearest point it visits. A
// sample with no distance below the largest finite double (NaN or overflow)
// keeps the label -1.
void assign_nearest_centroids(const std::vector<double>& X, std::size_t n, std::size_t m,
                              const std::vector<double>& centroid_points, std::size_t k,
                              bool use_kdtree, int* labels);

// Squared distances of every sample to one contiguous point of m
// coordinates. With keep_smaller, distances[i] is replaced only by a strictly
// smaller value; otherwise it is overwritten.
void squared_distances_to_sample(const std::vector<double>& X, std::size_t n, std::size_t m,
                                 const double* point, bool keep_smaller, double* distances);

// Row-major n x k Euclidean distances: sample i, centroid c at i * k + c.
std::vector<double> centroid_distances(const std::vector<double>& X, std::size_t n, std::size_t m,
                                       const std::vector<double>& centroid_points, std::size_t k);
