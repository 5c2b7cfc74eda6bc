#include "svm/kernels.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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
    return std::exp(-gamma * squared_distance);
}

double poly_kernel(const double* u, const double* v, std::size_t length, double coef0,
                   int degree) {
    return std::pow(dot_product(u, v, length) + coef0, static_cast<double>(degree));
}

std::vector<double> sample_rows(const std::vector<double>& X, std::size_t n, std::size_t m) {
    std::vector<double> rows(n * m);
    for (std::size_t j = 0; j < m; ++j) {
        const double* column = X.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) rows[i * m + j] = column[i];
    }
    return rows;
}

namespace {

// Upper triangle (k <= l) of X * X^T into matrix; 8 n^2 bytes that must be
// refused cleanly when they cannot exist.
void gram_upper(const std::vector<double>& X, std::size_t n, std::size_t m,
                std::vector<double>& matrix) {
    matrix.clear();
    matrix.shrink_to_fit();
    if (n != 0 && n > matrix.max_size() / n) throw std::bad_alloc();
    matrix.resize(n * n);
    if (n == 0 || m == 0) return;
    const int rows = static_cast<int>(n);
    cblas_dsyrk(CblasColMajor, CblasUpper, CblasNoTrans, rows, static_cast<int>(m), 1.0,
                X.data(), rows, 0.0, matrix.data(), rows);
}

// Applies value(k, l, inner_product) to the upper triangle column by column in
// parallel, then mirrors it so both triangles hold identical values.
template <class Value>
KernelRange transform_upper_and_mirror(std::vector<double>& matrix, std::size_t n, Value value) {
    std::vector<char> column_finite(n, 1);
    std::vector<double> column_max(n, 0.0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t l = range.begin(); l != range.end(); ++l) {
                              double* column = matrix.data() + l * n;
                              bool finite = true;
                              double largest = 0.0;
                              for (std::size_t k = 0; k <= l; ++k) {
                                  const double v = value(k, l, column[k]);
                                  column[k] = v;
                                  finite = finite && std::isfinite(v);
                                  largest = std::max(largest, std::fabs(v));
                              }
                              column_finite[l] = finite;
                              column_max[l] = largest;
                          }
                      });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t k = range.begin(); k != range.end(); ++k) {
                              double* column = matrix.data() + k * n;
                              for (std::size_t l = k + 1; l < n; ++l) column[l] = matrix[k + l * n];
                          }
                      });
    KernelRange result;
    for (std::size_t l = 0; l < n; ++l) {
        result.finite = result.finite && column_finite[l];
        result.max_abs = std::max(result.max_abs, column_max[l]);
    }
    return result;
}

}  // namespace

KernelRange rbf_kernel_matrix(const std::vector<double>& X, std::size_t n, std::size_t m,
                              double gamma, std::vector<double>& sq_norms,
                              std::vector<double>& matrix) {
    gram_upper(X, n, m, matrix);
    sq_norms.resize(n);
    for (std::size_t k = 0; k < n; ++k) sq_norms[k] = matrix[k + k * n];
    const double* norms = sq_norms.data();
    return transform_upper_and_mirror(matrix, n, [gamma, norms](std::size_t k, std::size_t l,
                                                                double inner) {
        return std::exp(gamma * (2.0 * inner - norms[k] - norms[l]));
    });
}

KernelRange poly_kernel_matrix(const std::vector<double>& X, std::size_t n, std::size_t m,
                               double coef0, int degree, std::vector<double>& matrix) {
    gram_upper(X, n, m, matrix);
    const double exponent = static_cast<double>(degree);
    return transform_upper_and_mirror(matrix, n, [coef0, exponent](std::size_t, std::size_t,
                                                                   double inner) {
        return std::pow(inner + coef0, exponent);
    });
}
