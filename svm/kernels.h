#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The three kernels the classifier knows, by their exact (case-sensitive)
// names; any other name is Unsupported and only fails once a kernel value
// between training samples is needed.
enum class KernelKind { Linear, Poly, Rbf, Unsupported };

KernelKind kernel_kind(const std::string& name);

// Plain sequential dot product. Every linear kernel value of a training pair
// goes through this one routine, so the same pair always gets the same bits
// (and K(u, v) == K(v, u)).
inline double dot_product(const double* u, const double* v, std::size_t length) {
    double sum = 0.0;
    for (std::size_t j = 0; j < length; ++j) sum += u[j] * v[j];
    return sum;
}

// exp(-gamma * |u - v|^2) from the squared differences, for a new sample
// against a training sample.
double rbf_from_differences(const double* u, const double* v, std::size_t length, double gamma);

// (u.v + coef0)^degree; the polynomial kernel has no gamma.
double poly_kernel(const double* u, const double* v, std::size_t length, double coef0, int degree);

// Row-major (sample-major) copy of a column-major n x m matrix, so that one
// sample's features are contiguous.
std::vector<double> sample_rows(const std::vector<double>& X, std::size_t n, std::size_t m);
