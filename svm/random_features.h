#pragma once

#include <cstddef>
#include <vector>

// Random Fourier features of the Gaussian kernel exp(-gamma |u - v|^2):
// z_j(x) = sqrt(2 / D) cos(w_j . x + b_j) with w_j ~ N(0, 2 gamma I) and
// b_j ~ U[0, 2 pi), so that z(u) . z(v) approximates the kernel.
struct RandomFourierMap {
    std::vector<double> projections;  // D x m, component j, feature k at j * m + k
    std::vector<double> offsets;      // D phases
};

// Draws the map from a std::mt19937 seeded with 42: first the D * m scaled
// standard normals in index order, then the D phases from the same engine, so
// the map depends only on gamma, m and D.
void draw_random_fourier_map(double gamma, std::size_t m, std::size_t components,
                             RandomFourierMap& map);

// Maps a column-major n x m matrix to its column-major n x D features
// (sample i, component j at Z[j * n + i]); samples run in parallel.
void map_random_fourier_features(const std::vector<double>& X, std::size_t n, std::size_t m,
                                 const std::vector<double>& projections,
                                 const std::vector<double>& offsets, std::size_t components,
                                 std::vector<double>& Z);
