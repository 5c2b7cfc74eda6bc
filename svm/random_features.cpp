/*
 * Draws a random cosine feature map for the Gaussian kernel and applies it to a matrix, so that a
 * dot product of two mapped samples approximates their kernel value. Mapping needs the same m and
 * component count as drawing, because both lay out the weights of component j from j * m onwards.
 * Samples are mapped in parallel, each writing its own entries of an output sized beforehand.
 */
#include "svm/random_features.h"

#include <cmath>
#include <random>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/interruption.h"

namespace {
constexpr double two_pi = 2.0 * 3.14159265358979323846;
constexpr unsigned map_seed = 42;
}  // namespace

void draw_random_fourier_map(double gamma, std::size_t m, std::size_t components,
                             RandomFourierMap& map) {
    std::mt19937 engine(map_seed);
    std::normal_distribution<double> standard_normal(0.0, 1.0);
    // Multiplying a standard normal by this gives variance 2 gamma; gamma = 0.5 leaves the draws
    // unscaled.
    const double scale = std::sqrt(2.0 * gamma);
    map.projections.resize(components * m);
    for (double& value : map.projections) value = scale * standard_normal(engine);
    std::uniform_real_distribution<double> phase(0.0, two_pi);
    map.offsets.resize(components);
    for (double& value : map.offsets) value = phase(engine);
}

void map_random_fourier_features(const std::vector<double>& X, std::size_t n, std::size_t m,
                                 const std::vector<double>& projections,
                                 const std::vector<double>& offsets, std::size_t components,
                                 std::vector<double>& Z) {
    Z.resize(n * components);
    const double scale = std::sqrt(2.0 / static_cast<double>(components));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          std::vector<double> sample(m);
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              check_interruption();
                              // A sample's features lie n apart in X, so they are gathered once
                              // into a contiguous buffer that the dot products of all components
                              // reuse.
                              for (std::size_t k = 0; k < m; ++k) sample[k] = X[k * n + i];
                              for (std::size_t j = 0; j < components; ++j) {
                                  const double projection =
                                      cblas_ddot(static_cast<int>(m), projections.data() + j * m, 1,
                                                 sample.data(), 1);
                                  Z[j * n + i] = scale * std::cos(projection + offsets[j]);
                              }
                          }
                      });
}
