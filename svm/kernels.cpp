#include "svm/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include <sys/mman.h>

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

constexpr std::size_t tile = 64;

// Room for an n x n matrix, backed by huge pages where the system offers them
// on request: with 4 KiB pages, faulting in 8 n^2 bytes costs more than the
// kernel values themselves. Refused cleanly when it cannot exist.
void allocate_square(std::vector<double>& matrix, std::size_t n) {
    matrix.clear();
    matrix.shrink_to_fit();
    if (n != 0 && n > matrix.max_size() / n) throw std::bad_alloc();
    matrix.reserve(n * n);
#ifdef MADV_HUGEPAGE
    const std::size_t bytes = n * n * sizeof(double);
    const std::size_t huge = std::size_t(2) << 20;
    if (bytes >= 2 * huge) {
        const auto begin = reinterpret_cast<std::uintptr_t>(matrix.data());
        const std::uintptr_t aligned = (begin + huge - 1) & ~(std::uintptr_t(huge) - 1);
        const std::size_t length = (begin + bytes - aligned) & ~(huge - 1);
        madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    }
#endif
    matrix.resize(n * n);
}

// Upper triangle (k <= l) of X * X^T.
void gram_upper(const std::vector<double>& X, std::size_t n, std::size_t m,
                std::vector<double>& matrix) {
    allocate_square(matrix, n);
    if (n == 0 || m == 0) return;
    const int rows = static_cast<int>(n);
    cblas_dsyrk(CblasColMajor, CblasUpper, CblasNoTrans, rows, static_cast<int>(m), 1.0,
                X.data(), rows, 0.0, matrix.data(), rows);
}

// Replaces each upper-triangle inner product (k <= l) by value(k, l, inner)
// and writes the same value at the mirror position (l, k). Work goes tile by
// tile, each tile mirrored while it is still in cache; a task owns one
// column of tiles and so writes disjoint entries.
template <class Value>
KernelRange transform_upper_and_mirror(std::vector<double>& matrix, std::size_t n, Value value) {
    const std::size_t tiles = (n + tile - 1) / tile;
    std::vector<char> tile_finite(tiles, 1);
    std::vector<double> tile_max(tiles, 0.0);
    double* K = matrix.data();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tiles, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t lt = range.begin(); lt != range.end(); ++lt) {
                              const std::size_t l_begin = lt * tile;
                              const std::size_t l_end = std::min(n, l_begin + tile);
                              bool finite = true;
                              double largest = 0.0;
                              for (std::size_t k_begin = 0; k_begin <= l_begin; k_begin += tile) {
                                  const std::size_t k_end = std::min(n, k_begin + tile);
                                  for (std::size_t l = l_begin; l < l_end; ++l) {
                                      double* column = K + l * n;
                                      const std::size_t last = std::min(k_end, l + 1);
                                      for (std::size_t k = k_begin; k < last; ++k) {
                                          const double v = value(k, l, column[k]);
                                          column[k] = v;
                                          finite = finite && std::isfinite(v);
                                          largest = std::max(largest, std::fabs(v));
                                      }
                                  }
                                  for (std::size_t k = k_begin; k < k_end; ++k) {
                                      double* column = K + k * n;
                                      for (std::size_t l = std::max(l_begin, k + 1); l < l_end; ++l) {
                                          column[l] = K[k + l * n];
                                      }
                                  }
                              }
                              tile_finite[lt] = finite;
                              tile_max[lt] = largest;
                          }
                      });
    KernelRange result;
    for (std::size_t t = 0; t < tiles; ++t) {
        result.finite = result.finite && tile_finite[t];
        result.max_abs = std::max(result.max_abs, tile_max[t]);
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
