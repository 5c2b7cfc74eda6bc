#include "cluster/kmeans.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include "cluster/centroid_assignment.h"
#include "core/random_draws.h"
#include "core/squared_distance.h"

namespace {

using SampleRange = tbb::blocked_range<std::size_t>;

void copy_sample(const std::vector<double>& X, std::size_t n, std::size_t m, std::size_t sample,
                 double* point) {
    for (std::size_t f = 0; f < m; ++f) point[f] = X[f * n + sample];
}

void set_centroid(std::vector<double>& centroids, std::size_t k, std::size_t c, const double* point,
                  std::size_t m) {
    for (std::size_t f = 0; f < m; ++f) centroids[f * k + c] = point[f];
}

constexpr std::size_t kFeatureGroup = 4;

// Draw sites of a seeded k-means (see RandomSource).
constexpr std::uint32_t kSeedingDraws = 0;
constexpr std::uint32_t kReseedDraws = 1;

// Samples per task of the seeding total. The range is always cut at the same
// places, so the total, and with it the pick, does not depend on how many
// threads add it up.
constexpr std::size_t kTotalGrain = 4096;

// sums[f * k + c] += x_i[f] for the features first ... first + Width - 1 and
// every sample i in order, c being the sample's label.
template <std::size_t Width>
void add_to_cluster_sums(const std::vector<double>& X, std::size_t n, std::size_t k,
                         const std::vector<int>& labels, std::size_t first,
                         std::vector<double>& sums) {
    const double* columns = X.data() + first * n;
    double* feature_sums = sums.data() + first * k;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = static_cast<std::size_t>(labels[i]);
        for (std::size_t j = 0; j < Width; ++j) feature_sums[j * k + c] += columns[j * n + i];
    }
}

}  // namespace

KMeans::KMeans(int n_clusters, int max_iter, double tol, KMeansAlgorithm algorithm, bool use_kdtree)
    : n_clusters(n_clusters),
      max_iter(max_iter),
      tol(tol),
      algorithm(algorithm),
      use_kdtree(use_kdtree) {}

void KMeans::check_fit_input(const std::vector<double>& X, std::size_t n, std::size_t m) const {
    if (X.size() != n * m) throw std::invalid_argument("KMeans: X size does not match n * m");
    if (n_clusters < 1) throw std::invalid_argument("KMeans: n_clusters must be at least 1");
    if (n == 0) throw std::invalid_argument("KMeans: X has no samples");
    if (static_cast<std::size_t>(n_clusters) > n) {
        throw std::invalid_argument("KMeans: n_clusters (" + std::to_string(n_clusters) +
                                    ") exceeds the number of samples (" + std::to_string(n) + ")");
    }
    for (const double value : X) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument("KMeans: X contains NaN or infinite values");
        }
    }
}

void KMeans::check_fitted(const std::vector<double>& X, std::size_t n, std::size_t m) const {
    if (!initialized) throw std::runtime_error("KMeans: the model is not fitted; call fit first");
    if (m != fitted_features) {
        throw std::invalid_argument("KMeans: X has " + std::to_string(m) +
                                    " features but the model was fitted with " +
                                    std::to_string(fitted_features));
    }
    if (X.size() != n * m) throw std::invalid_argument("KMeans: X size does not match n * m");
}

void KMeans::fit(const std::vector<double>& X, std::size_t n, std::size_t m) {
    // Seeding checks the input and sizes the centroids before anything changes.
    initialize_centroids(X, n, m);
    run_lloyd(X, n, m);
}

void KMeans::initialize_centroids(const std::vector<double>& X, std::size_t n, std::size_t m) {
    check_fit_input(X, n, m);
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    centroids.resize(k * m, 0.0);
    fitted_features = m;

    std::mt19937 engine = random_source.engine(kSeedingDraws);
    std::vector<double> chosen(m);
    copy_sample(X, n, m, uniform_index(engine, n), chosen.data());
    set_centroid(centroids, k, 0, chosen.data(), m);

    // D[i]: squared distance of sample i to its nearest chosen centroid, kept
    // up to date one new centroid at a time.
    std::vector<double> nearest(n, std::numeric_limits<double>::max());
    squared_distances_to_sample(X, n, m, chosen.data(), false, nearest.data());

    for (std::size_t c = 1; c < k; ++c) {
        const double total = tbb::parallel_deterministic_reduce(
            SampleRange(0, n, kTotalGrain), 0.0,
            [&](const SampleRange& range, double sum) {
                for (std::size_t i = range.begin(); i != range.end(); ++i) sum += nearest[i];
                return sum;
            },
            std::plus<double>(), tbb::simple_partitioner());
        const double target = canonical_uniform(engine) * total;
        const std::size_t pick = first_reaching(nearest.data(), n, target);
        copy_sample(X, n, m, pick, chosen.data());
        set_centroid(centroids, k, c, chosen.data(), m);
        // After the last pick the distances are never read again.
        if (c + 1 == k) break;
        squared_distances_to_sample(X, n, m, chosen.data(), true, nearest.data());
    }
    initialized = true;
}

void KMeans::accumulate(const std::vector<double>& X, std::size_t n, std::size_t m,
                        const std::vector<int>& labels, std::vector<double>& sums,
                        std::vector<int>& counts) const {
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    for (std::size_t i = 0; i < n; ++i) {
        // Finite input can still overflow to an infinite distance to every
        // centroid; such a sample belongs to no cluster.
        if (labels[i] < 0) {
            throw std::invalid_argument(
                "KMeans: a sample has no finite distance to any centroid (values too large)");
        }
        ++counts[static_cast<std::size_t>(labels[i])];
    }
    // One task per group of features: each sum still adds its samples in
    // sample order, so the centroids do not depend on the schedule. A group
    // shares one pass over the labels between several features.
    const std::size_t groups = (m + kFeatureGroup - 1) / kFeatureGroup;
    tbb::parallel_for(std::size_t(0), groups, [&](std::size_t group) {
        const std::size_t first = group * kFeatureGroup;
        if (first + kFeatureGroup <= m) {
            add_to_cluster_sums<kFeatureGroup>(X, n, k, labels, first, sums);
        } else {
            for (std::size_t f = first; f < m; ++f)
                add_to_cluster_sums<1>(X, n, k, labels, f, sums);
        }
    });
}

void KMeans::run_lloyd(const std::vector<double>& X, std::size_t n, std::size_t m) {
    last_iterations = 0;
    if (max_iter <= 0) return;
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::vector<int> labels(n, -1);
    std::vector<int> new_labels(n, -1);
    std::vector<double> sums(k * m);
    std::vector<int> counts(k);
    std::vector<double> new_centroids(k * m);
    std::vector<double> point(m);
    std::uint64_t reseeds = 0;
    for (int it = 0;;) {
        const std::vector<double> centroid_points = point_major_centroids(centroids, k, m);
        assign_nearest_centroids(X, n, m, centroid_points, k, use_kdtree, new_labels.data());
        if (it > 0 && new_labels == labels) break;
        labels.swap(new_labels);

        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        accumulate(X, n, m, labels, sums, counts);
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] > 0) {
                const double reciprocal = 1.0 / counts[c];
                for (std::size_t f = 0; f < m; ++f) {
                    new_centroids[f * k + c] = sums[f * k + c] * reciprocal;
                }
            } else {
                std::mt19937 engine = random_source.engine(kReseedDraws, reseeds++);
                copy_sample(X, n, m, uniform_index(engine, n), point.data());
                set_centroid(new_centroids, k, c, point.data(), m);
            }
        }

        double shift = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            double squared = 0.0;
            for (std::size_t f = 0; f < m; ++f) {
                const double difference = centroids[f * k + c] - new_centroids[f * k + c];
                squared += difference * difference;
            }
            shift += std::sqrt(squared);
        }
        centroids.swap(new_centroids);
        ++last_iterations;

        // Written so that a shift that is not a number also stops.
        if (!(shift >= tol)) break;
        if (++it >= max_iter) break;
    }
}

std::vector<double> KMeans::predict(const std::vector<double>& X, std::size_t n, std::size_t m) {
    check_fitted(X, n, m);
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::vector<int> labels(n, -1);
    assign_nearest_centroids(X, n, m, point_major_centroids(centroids, k, m), k, use_kdtree,
                             labels.data());
    return std::vector<double>(labels.begin(), labels.end());
}

std::vector<double> KMeans::transform(const std::vector<double>& X, std::size_t n, std::size_t m) {
    check_fitted(X, n, m);
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    return centroid_distances(X, n, m, point_major_centroids(centroids, k, m), k);
}
