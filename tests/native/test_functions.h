#pragma once

// Smooth test objectives with known minimisers, shared by the optimiser tests.

#include <cmath>
#include <cstddef>
#include <vector>

namespace test_functions {

// f(x) = 1/2 x^T A x - b^T x with A positive definite; b = A (1, -2, 3), so
// the minimiser is (1, -2, 3).
inline const double kA[3][3] = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}};
inline const std::vector<double> kB = {2, -2, 4};

inline double quadratic(const std::vector<double>& x, std::vector<double>& g) {
    g.assign(3, 0.0);
    double value = 0.0;
    for (int i = 0; i < 3; ++i) {
        double ax = 0.0;
        for (int j = 0; j < 3; ++j) ax += kA[i][j] * x[j];
        g[i] = ax - kB[i];
        value += 0.5 * x[i] * ax - kB[i] * x[i];
    }
    return value;
}

inline void quadratic_hessian(const std::vector<double>&, const std::vector<double>& v,
                              std::vector<double>& out) {
    out.assign(3, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i] += kA[i][j] * v[j];
}

// Strictly convex, not quadratic: sum exp(x_i) - c_i x_i, minimised at ln c_i.
inline const std::vector<double> kC = {1.0, 2.0, 3.0, 0.5, 7.0, 0.25};

inline double exponential(const std::vector<double>& x, std::vector<double>& g) {
    g.assign(x.size(), 0.0);
    double value = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        value += std::exp(x[i]) - kC[i] * x[i];
        g[i] = std::exp(x[i]) - kC[i];
    }
    return value;
}

inline void exponential_hessian(const std::vector<double>& x, const std::vector<double>& v,
                                std::vector<double>& out) {
    out.assign(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = std::exp(x[i]) * v[i];
}

}  // namespace test_functions
