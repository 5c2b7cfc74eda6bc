#include "cluster/product_screening.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t kRows = 4;

// Rows x Columns products kept in registers over the feature loop, written
// for the compiler to vectorise over the columns.
template <std::size_t Rows, std::size_t Columns, class T>
__attribute__((always_inline)) inline void plain_tile(const T* const* rows, const double* points,
                                                      std::size_t width, std::size_t first,
                                                      std::size_t m, double* out) {
    double sums[Rows][Columns] = {};
    for (std::size_t f = 0; f < m; ++f) {
        const double* coordinates = points + f * width + first;
        for (std::size_t r = 0; r < Rows; ++r) {
            const double value = static_cast<double>(rows[r][f]);
            for (std::size_t c = 0; c < Columns; ++c) sums[r][c] += value * coordinates[c];
        }
    }
    for (std::size_t r = 0; r < Rows; ++r) {
        for (std::size_t c = 0; c < Columns; ++c) out[r * width + first + c] = sums[r][c];
    }
}

template <std::size_t Rows, class T>
__attribute__((always_inline)) inline void plain_rows(const T* const* rows, const double* points,
                                                      std::size_t width, std::size_t m,
                                                      double* out) {
    std::size_t first = 0;
    for (; first + 8 <= width; first += 8) plain_tile<Rows, 8>(rows, points, width, first, m, out);
    if (first < width) plain_tile<Rows, 4>(rows, points, width, first, m, out);
}

template <class T>
void products_plain(const T* const* rows, std::size_t count, const double* points,
                    std::size_t width, std::size_t m, double* out) {
    std::size_t r = 0;
    for (; r + kRows <= count; r += kRows) {
        plain_rows<kRows>(rows + r, points, width, m, out + r * width);
    }
    for (; r < count; ++r) plain_rows<1>(rows + r, points, width, m, out + r * width);
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
// The same products by fused multiply-adds in 256-bit registers, for the
// processors that have them; everything in this region is compiled for them.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace {

template <std::size_t Rows, std::size_t Quads, class T>
__attribute__((always_inline)) inline void fused_tile(const T* const* rows, const double* points,
                                                      std::size_t width, std::size_t first,
                                                      std::size_t m, double* out) {
    __m256d sums[Rows][Quads];
    for (std::size_t r = 0; r < Rows; ++r) {
        for (std::size_t q = 0; q < Quads; ++q) sums[r][q] = _mm256_setzero_pd();
    }
    for (std::size_t f = 0; f < m; ++f) {
        const double* coordinates = points + f * width + first;
        __m256d columns[Quads];
        for (std::size_t q = 0; q < Quads; ++q) columns[q] = _mm256_loadu_pd(coordinates + 4 * q);
        for (std::size_t r = 0; r < Rows; ++r) {
            const __m256d value = _mm256_set1_pd(static_cast<double>(rows[r][f]));
            for (std::size_t q = 0; q < Quads; ++q) {
                sums[r][q] = _mm256_fmadd_pd(value, columns[q], sums[r][q]);
            }
        }
    }
    for (std::size_t r = 0; r < Rows; ++r) {
        for (std::size_t q = 0; q < Quads; ++q) {
            _mm256_storeu_pd(out + r * width + first + 4 * q, sums[r][q]);
        }
    }
}

template <std::size_t Rows, class T>
__attribute__((always_inline)) inline void fused_rows(const T* const* rows, const double* points,
                                                      std::size_t width, std::size_t m,
                                                      double* out) {
    std::size_t first = 0;
    for (; first + 8 <= width; first += 8) fused_tile<Rows, 2>(rows, points, width, first, m, out);
    if (first < width) fused_tile<Rows, 1>(rows, points, width, first, m, out);
}

template <class T>
void products_fused(const T* const* rows, std::size_t count, const double* points,
                    std::size_t width, std::size_t m, double* out) {
    std::size_t r = 0;
    for (; r + kRows <= count; r += kRows) {
        fused_rows<kRows>(rows + r, points, width, m, out + r * width);
    }
    for (; r < count; ++r) fused_rows<1>(rows + r, points, width, m, out + r * width);
}

}  // namespace
#pragma GCC pop_options
#endif

namespace {

template <class T>
void products(const T* const* rows, std::size_t count, const double* points, std::size_t width,
              std::size_t m, double* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (fused) {
        products_fused(rows, count, points, width, m, out);
        return;
    }
#endif
    products_plain(rows, count, points, width, m, out);
}

}  // namespace

void row_products(const double* const* rows, std::size_t count, const double* points,
                  std::size_t width, std::size_t m, double* out) {
    products(rows, count, points, width, m, out);
}

void row_products(const float* const* rows, std::size_t count, const double* points,
                  std::size_t width, std::size_t m, double* out) {
    products(rows, count, points, width, m, out);
}
