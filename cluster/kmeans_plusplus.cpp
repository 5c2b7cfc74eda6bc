/*
 * Picks k rows of a matrix as starting centroids, favouring rows far from those already picked.
 * Both input checks come before the first draw, so a rejected call leaves the engine untouched.
 * After that the order of draws is fixed: one index for the first centroid, then one uniform for
 * each further one.
 */
#include "cluster/kmeans_plusplus.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "core/random_draws.h"

namespace {

void copy_sample(const MatrixView& X, std::size_t i, double* point) {
    for (std::size_t f = 0; f < X.columns; ++f) point[f] = X.at(i, f);
}

double squared_distance_to(const MatrixView& X, std::size_t i, const double* point) {
    double sum = 0.0;
    for (std::size_t f = 0; f < X.columns; ++f) {
        const double difference = X.at(i, f) - point[f];
        sum += difference * difference;
    }
    return sum;
}

}  // namespace

std::vector<double> kmeans_plusplus(const MatrixView& X, std::size_t k, std::mt19937& engine) {
    const std::size_t n = X.rows;
    const std::size_t m = X.columns;
    // An empty matrix is refused here too, since any k of 1 or more exceeds n = 0.
    if (k == 0 || k > n) {
        throw std::invalid_argument("n_clusters (" + std::to_string(k) +
                                    ") must lie between 1 and the number of samples (" +
                                    std::to_string(n) + ")");
    }
    check_all_finite(X);
    std::vector<double> centroids(k * m);
    copy_sample(X, uniform_index(engine, n), centroids.data());

    std::vector<double> nearest(n);
    for (std::size_t i = 0; i < n; ++i) nearest[i] = squared_distance_to(X, i, centroids.data());
    for (std::size_t c = 1; c < k; ++c) {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) total += nearest[i];
        // With distances 0, 1 and 3 the total is 4, so a draw of 0.5 gives the target 2.
        const double target = canonical_uniform(engine) * total;
        const std::size_t pick = first_reaching(nearest.data(), n, target);
        double* chosen = centroids.data() + c * m;
        copy_sample(X, pick, chosen);
        if (c + 1 == k) break;
        for (std::size_t i = 0; i < n; ++i) {
            const double distance = squared_distance_to(X, i, chosen);
            // Keeping the smaller value means each new centroid costs one pass over the samples,
            // not a comparison with all earlier centroids.
            if (distance < nearest[i]) nearest[i] = distance;
        }
    }
    return centroids;
}
