#include "linear/sparse_design.h"

#include <cmath>

#include "core/sparse_products.h"

std::vector<double> sparse_column_means(const CompressedMatrix& X, bool rows_major,
                                        const double* weights) {
    const std::size_t n = rows_major ? X.major : X.minor;
    const std::size_t p = rows_major ? X.minor : X.major;
    std::vector<double> ones;
    if (weights == nullptr) ones.assign(n, 1.0);
    const double* w = weights == nullptr ? ones.data() : weights;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += w[i];
    // Xᵀ w: the minor product of CSR, the major product of CSC.
    std::vector<double> sums = rows_major ? minor_product(X, w, 1) : major_product(X, w, 1);
    sums.resize(p, 0.0);
    for (double& value : sums) value = total > 0.0 ? value / total : 0.0;
    return sums;
}

SparseDesign make_sparse_design(const CompressedMatrix& X, bool rows_major, const double* weights,
                                bool fit_intercept) {
    SparseDesign Z;
    Z.X = X;
    Z.rows_major = rows_major;
    Z.mean = fit_intercept ? sparse_column_means(X, rows_major, weights)
                           : std::vector<double>(Z.features(), 0.0);
    if (weights != nullptr) {
        Z.root_weights.resize(Z.samples());
        for (std::size_t i = 0; i < Z.samples(); ++i) Z.root_weights[i] = std::sqrt(weights[i]);
    }
    return Z;
}

std::vector<double> design_product(const SparseDesign& Z, const double* v) {
    const std::size_t n = Z.samples();
    const std::size_t p = Z.features();
    std::vector<double> product =
        Z.rows_major ? major_product(Z.X, v, 1) : minor_product(Z.X, v, 1);
    product.resize(n, 0.0);
    double shift = 0.0;
    for (std::size_t j = 0; j < p; ++j) shift += Z.mean[j] * v[j];
    for (std::size_t i = 0; i < n; ++i) {
        product[i] -= shift;
        if (!Z.root_weights.empty()) product[i] *= Z.root_weights[i];
    }
    return product;
}

std::vector<double> design_transpose_product(const SparseDesign& Z, const double* u) {
    const std::size_t n = Z.samples();
    const std::size_t p = Z.features();
    std::vector<double> scaled;
    const double* weighted = u;
    if (!Z.root_weights.empty()) {
        scaled.resize(n);
        for (std::size_t i = 0; i < n; ++i) scaled[i] = Z.root_weights[i] * u[i];
        weighted = scaled.data();
    }
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += weighted[i];
    std::vector<double> product =
        Z.rows_major ? minor_product(Z.X, weighted, 1) : major_product(Z.X, weighted, 1);
    product.resize(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) product[j] -= Z.mean[j] * total;
    return product;
}

double ordered_dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

double ordered_norm(const std::vector<double>& a) {
    return std::sqrt(ordered_dot(a, a));
}
