/*
 * Gives scalar kernel values for single pairs of samples, looks kernels up by name, and reorders a
 * matrix so that each sample is contiguous, the layout the pairwise routines read.
 */
#include "svm/kernels.h"

#include <algorithm>
#include <cmath>

KernelKind kernel_kind(const std::string& name) {
    if (name == "linear") return KernelKind::Linear;
    if (name == "poly") return KernelKind::Poly;
    if (name == "rbf") return KernelKind::Rbf;
    return KernelKind::Unsupported;
}

double rbf_from_differences(const double* u, const double* v, std::size_t length, double gamma) {
    double squared_distance = 0.0;
    for (std::size_t j = 0; j < length; ++j) {
        const double difference = u[j] - v[j];
        squared_distance += difference * difference;
    }
    // A sum of squares cannot be negative, so with gamma >= 0 the value never exceeds 1.
    return std::exp(-gamma * squared_distance);
}

double poly_kernel(const double* u, const double* v, std::size_t length, double coef0, int degree) {
    return std::pow(dot_product(u, v, length) + coef0, static_cast<double>(degree));
}

std::vector<double> sample_rows(const std::vector<double>& X, std::size_t n, std::size_t m) {
    std::vector<double> rows(n * m);
    for (std::size_t j = 0; j < m; ++j) {
        const double* column = X.data() + j * n;
        // With n = 3 and m = 2, sample 1 of feature 1 moves from X[4] to rows[3].
        for (std::size_t i = 0; i < n; ++i) rows[i * m + j] = column[i];
    }
    return rows;
}
