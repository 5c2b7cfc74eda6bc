/*
 * Checks nearest-centroid assignment, with and without the k-d tree, against a plain scan over
 * random and heavily tied data, then covers samples that get no label, distance updates and the
 * random draws beneath them. Samples are stored column-major, feature f of sample i at X[f * n +
 * i], while centroids lie one after another, so the tests gather each sample into a contiguous
 * buffer before calling squared_distance. Comparisons are exact, without tolerance.
 */
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "cluster/centroid_assignment.h"
#include "core/random_draws.h"
#include "core/squared_distance.h"
#include "tests/native/check.h"

namespace {

// The plain per-sample scan: the first strictly smaller squared distance wins.
std::vector<int> reference_labels(const std::vector<double>& X, std::size_t n, std::size_t m,
                                  const std::vector<double>& points, std::size_t k) {
    // A label stays -1 when no distance is below the largest double, which is the case when all of
    // them are infinite or NaN.
    std::vector<int> labels(n, -1);
    std::vector<double> sample(m);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < m; ++f) sample[f] = X[f * n + i];
        double best = std::numeric_limits<double>::max();
        for (std::size_t c = 0; c < k; ++c) {
            const double d = squared_distance(sample.data(), points.data() + c * m, m);
            if (d < best) {
                best = d;
                labels[i] = static_cast<int>(c);
            }
        }
    }
    return labels;
}

}  // namespace

NATIVE_TEST(assignment_matches_the_per_sample_scan) {
    std::mt19937 engine(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    // Five possible values per coordinate: with m = 1 and k = 7 at least two centroids must
    // coincide.
    std::uniform_int_distribution<int> grid(-2, 2);
    const std::size_t sample_counts[] = {1, 15, 1037};
    const std::size_t feature_counts[] = {0, 1, 3, 20};
    const std::size_t cluster_counts[] = {1, 2, 7, 16};
    for (std::size_t n : sample_counts) {
        for (std::size_t m : feature_counts) {
            for (std::size_t k : cluster_counts) {
                for (int tied = 0; tied < 2; ++tied) {
                    // Grid values make exact ties between centroids common.
                    auto draw = [&] { return tied ? double(grid(engine)) : normal(engine); };
                    std::vector<double> X(n * m), points(k * m);
                    for (double& value : X) value = draw();
                    for (double& value : points) value = draw();
                    const std::vector<int> expected = reference_labels(X, n, m, points, k);
                    std::vector<int> scanned(n), searched(n);
                    assign_nearest_centroids(X, n, m, points, k, false, scanned.data());
                    assign_nearest_centroids(X, n, m, points, k, true, searched.data());
                    // The scan must also agree on ties, where the lowest centroid index wins.
                    CHECK(scanned == expected);
                    // The tree may settle ties differently, never the distance.
                    std::vector<double> sample(m);
                    for (std::size_t i = 0; i < n; ++i) {
                        for (std::size_t f = 0; f < m; ++f) sample[f] = X[f * n + i];
                        CHECK(squared_distance(sample.data(), points.data() + searched[i] * m, m) ==
                              squared_distance(sample.data(), points.data() + expected[i] * m, m));
                    }
                    // One row of k distances per sample, as square roots rather than squares.
                    const std::vector<double> distances = centroid_distances(X, n, m, points, k);
                    for (std::size_t i = 0; i < n; ++i) {
                        for (std::size_t f = 0; f < m; ++f) sample[f] = X[f * n + i];
                        for (std::size_t c = 0; c < k; ++c) {
                            CHECK(distances[i * k + c] ==
                                  std::sqrt(
                                      squared_distance(sample.data(), points.data() + c * m, m)));
                        }
                    }
                }
            }
        }
    }
}

NATIVE_TEST(assignment_leaves_unassignable_samples_at_minus_one) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = 40, m = 2, k = 3;
    std::vector<double> X(n * m, 1.0);
    X[7] = nan;         // sample 7, feature 0
    // The squared difference is about 1e400, beyond the double range, so each distance of this
    // sample becomes infinite.
    X[n + 33] = 1e200;  // sample 33 overflows against every centroid
    // The centroids are (0, 0), (1, 1) and (-1e200, 2). An ordinary sample (1, 1) has squared
    // distances 2, 0 and infinity, hence label 1 below.
    const std::vector<double> points = {0, 0, 1, 1, -1e200, 2};
    std::vector<int> labels(n);
    for (bool use_kdtree : {false, true}) {
        assign_nearest_centroids(X, n, m, points, k, use_kdtree, labels.data());
        CHECK(labels[7] == -1);
        CHECK(labels[33] == -1);
        CHECK(labels[0] == 1);
    }
}

NATIVE_TEST(distances_to_a_sample_overwrite_or_keep_smaller) {
    const std::size_t n = 300, m = 2;
    std::vector<double> X(n * m);
    for (std::size_t i = 0; i < n; ++i) {
        X[i] = static_cast<double>(i);
        X[n + i] = 1.0;
    }
    const double point[2] = {10.0, 1.0};
    std::vector<double> distances(n, 50.0);
    // With true the smaller value is kept: sample 3 gets (10 - 3)^2 = 49, below 50, while sample 0
    // would get 100 and stays at 50.
    squared_distances_to_sample(X, n, m, point, true, distances.data());
    CHECK(distances[10] == 0.0 && distances[3] == 49.0 && distances[0] == 50.0);
    CHECK(distances[299] == 50.0);
    // With false the old values are ignored, so sample 0 rises from 50 to 100.
    squared_distances_to_sample(X, n, m, point, false, distances.data());
    CHECK(distances[0] == 100.0 && distances[299] == 289.0 * 289.0);
}

NATIVE_TEST(canonical_uniform_is_the_standard_53_bit_draw) {
    // Equal seeds keep the two engines in step only while both functions consume the same number
    // of outputs, so a difference in consumption would show in later draws.
    std::mt19937 ours(2024), standard(2024);
    for (int draw = 0; draw < 10000; ++draw) {
        const double u = canonical_uniform(ours);
        CHECK(u == (std::generate_canonical<double, 53>(standard)));
        CHECK(u >= 0.0 && u < 1.0);
    }
    std::mt19937 engine(7);
    for (int draw = 0; draw < 1000; ++draw) CHECK(uniform_index(engine, 3) < 3);
    // With a single choice the index can only be 0.
    CHECK(uniform_index(engine, 1) == 0);
}
