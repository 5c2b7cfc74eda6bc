/*
 * Assigns each sample of a block to its nearest centroid and gathers the sums for a Lloyd update.
 * The entry points that take centroids check their shape, then turn them into a feature-major copy
 * that sample_distances reads. block_cluster_sums builds on assign_block, and add_cluster_sums
 * joins the results of separate blocks. No state is kept between calls.
 */
#include "cluster/block_assignment.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Feature-major copy (centroid c, feature f at f * k + c): the innermost loop
// then runs over centroids with unit stride, one independent sum per lane.
std::vector<double> feature_major(const std::vector<double>& centroid_points, std::size_t k,
                                  std::size_t m) {
    // With k = 2 and m = 2 the centroids (1, 2) and (3, 4), stored as 1 2 3 4, become 1 3 2 4.
    std::vector<double> copy(k * m);
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t f = 0; f < m; ++f) copy[f * k + c] = centroid_points[c * m + f];
    }
    return copy;
}

void check_centroids(const MatrixView& X, const std::vector<double>& centroid_points,
                     std::size_t k) {
    // Rejecting k = 0 here means the loops below can rely on at least one centroid, and the size
    // test keeps feature_major from reading past the end.
    if (k == 0 || centroid_points.size() != k * X.columns) {
        throw std::invalid_argument("the centroids must be k rows of as many features as X has");
    }
}

// Squared distances of sample i to every centroid, each summed in feature order.
void sample_distances(const MatrixView& X, std::size_t i, const double* centroid_features,
                      std::size_t k, double* distances) {
    // The caller's buffer is reused for sample after sample, so the previous sums have to be
    // cleared first.
    for (std::size_t c = 0; c < k; ++c) distances[c] = 0.0;
    for (std::size_t f = 0; f < X.columns; ++f) {
        const double value = X.at(i, f);
        const double* coordinates = centroid_features + f * k;
        for (std::size_t c = 0; c < k; ++c) {
            const double difference = value - coordinates[c];
            distances[c] += difference * difference;
        }
    }
}

}  // namespace

void assign_block(const MatrixView& X, const std::vector<double>& centroid_points, std::size_t k,
                  int* labels, double* nearest) {
    check_centroids(X, centroid_points, k);
    const std::vector<double> centroid_features = feature_major(centroid_points, k, X.columns);
    std::vector<double> distances(k);
    for (std::size_t i = 0; i < X.rows; ++i) {
        sample_distances(X, i, centroid_features.data(), k, distances.data());
        // Starting from the largest finite double with a strict test leaves NaN and infinite
        // distances unselected, because neither compares below it. On a tie the lower index wins:
        // distances 4, 1, 1 give label 1.
        double best = std::numeric_limits<double>::max();
        int label = -1;
        for (std::size_t c = 0; c < k; ++c) {
            if (distances[c] < best) {
                best = distances[c];
                label = static_cast<int>(c);
            }
        }
        labels[i] = label;
        // For a sample labelled -1 this stores the largest finite double, so callers must look at
        // the label before using the distance.
        if (nearest != nullptr) nearest[i] = best;
    }
}

std::vector<double> block_centroid_distances(const MatrixView& X,
                                             const std::vector<double>& centroid_points,
                                             std::size_t k) {
    check_centroids(X, centroid_points, k);
    const std::vector<double> centroid_features = feature_major(centroid_points, k, X.columns);
    std::vector<double> result(X.rows * k);
    for (std::size_t i = 0; i < X.rows; ++i) {
        double* row = result.data() + i * k;
        sample_distances(X, i, centroid_features.data(), k, row);
        // The root is taken only here; assign_block compares and returns squared distances.
        for (std::size_t c = 0; c < k; ++c) row[c] = std::sqrt(row[c]);
    }
    return result;
}

ClusterSums block_cluster_sums(const MatrixView& X, const std::vector<double>& centroid_points,
                               std::size_t k) {
    const std::size_t n = X.rows;
    const std::size_t m = X.columns;
    std::vector<int> labels(n);
    std::vector<double> nearest(n);
    assign_block(X, centroid_points, k, labels.data(), nearest.data());

    ClusterSums result;
    result.sums.assign(k * m, 0.0);
    result.counts.assign(k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // The label is tested before it is cast to an unsigned index, since -1 would become a huge
        // offset. Throwing drops the partial sums, so no incomplete result reaches the caller.
        if (labels[i] < 0) {
            throw std::invalid_argument(
                "a sample has no finite distance to any centroid (NaN, infinite or too large "
                "values)");
        }
        const std::size_t c = static_cast<std::size_t>(labels[i]);
        result.counts[c] += 1.0;
        result.inertia += nearest[i];
        double* sum = result.sums.data() + c * m;
        for (std::size_t f = 0; f < m; ++f) sum[f] += X.at(i, f);
    }
    return result;
}

void add_cluster_sums(ClusterSums& total, const ClusterSums& addend) {
    // Both sizes are compared before anything is added, so total is unchanged when this throws.
    // The counts matter too: 2 centroids of 3 features and 3 of 2 both have 6 sums. A
    // default-constructed total is empty and does not match a real block, so it must be given its
    // shape first.
    if (total.sums.size() != addend.sums.size() || total.counts.size() != addend.counts.size()) {
        throw std::invalid_argument("cluster sums of different shapes");
    }
    for (std::size_t i = 0; i < total.sums.size(); ++i) total.sums[i] += addend.sums[i];
    for (std::size_t c = 0; c < total.counts.size(); ++c) total.counts[c] += addend.counts[c];
    total.inertia += addend.inertia;
}
