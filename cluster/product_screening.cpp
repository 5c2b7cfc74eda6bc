/*
 * Computes inner products of rows, each reached through its own pointer, with points stored
 * feature by feature, and the squared norms of such rows. The public overloads forward to products
 * and norms, which choose at run time between portable loops and AVX2 with FMA. Products are
 * formed in tiles: a few rows by 8 or 4 points are summed over the features, then written to out.
 * The two paths round differently, so results may differ in the last bits between processors, but
 * one process keeps to one path.
 */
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
        // Feature f of point c lies at points[f * width + c]; with width 12 and first 8, feature 2
        // starts at 2 * 12 + 8 = 32, so the tile reads one contiguous run per feature.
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
    // width must be a multiple of 4, because this tile covers exactly 4 columns: 12 splits into a
    // tile of 8 and one of 4, while 10 would make it read and write past the last column.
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

// Four independent sums per row, so that the rows' norms do not wait on
// one chain of additions.
template <class T>
void norms_plain(const T* const* rows, std::size_t count, std::size_t m, double* out) {
    for (std::size_t r = 0; r < count; ++r) {
        double sums[4] = {};
        std::size_t f = 0;
        for (; f + 4 <= m; f += 4) {
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const double value = static_cast<double>(rows[r][f + lane]);
                sums[lane] += value * value;
            }
        }
        // The tail goes to the first lane: for m = 6 that lane sums features 0, 4 and 5, and the
        // others one feature each.
        for (; f < m; ++f) {
            const double value = static_cast<double>(rows[r][f]);
            sums[0] += value * value;
        }
        out[r] = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    }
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
        // Unaligned loads, so points needs no 32-byte alignment. The columns are loaded once per
        // feature and shared by the rows of the tile.
        for (std::size_t q = 0; q < Quads; ++q) columns[q] = _mm256_loadu_pd(coordinates + 4 * q);
        for (std::size_t r = 0; r < Rows; ++r) {
            const __m256d value = _mm256_set1_pd(static_cast<double>(rows[r][f]));
            for (std::size_t q = 0; q < Quads; ++q) {
                // Each sum takes the features in order, one fused step each, so a row's result
                // does not depend on whether it ran in a group or singly.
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

// Tiles of 8 columns in groups of 6 rows and a last tile of 4 columns in
// groups of 8: enough independent sums to cover the latency of the
// multiply-adds, few enough to stay in the 16 vector registers.
template <class T>
void products_fused(const T* const* rows, std::size_t count, const double* points,
                    std::size_t width, std::size_t m, double* out) {
    std::size_t first = 0;
    for (; first + 8 <= width; first += 8) {
        std::size_t r = 0;
        for (; r + 6 <= count; r += 6) {
            // Twelve sums, two column registers and one broadcast value take 15 of the 16
            // registers.
            fused_tile<6, 2>(rows + r, points, width, first, m, out + r * width);
        }
        for (; r < count; ++r) fused_tile<1, 2>(rows + r, points, width, first, m, out + r * width);
    }
    if (first < width) {
        std::size_t r = 0;
        for (; r + 8 <= count; r += 8) {
            fused_tile<8, 1>(rows + r, points, width, first, m, out + r * width);
        }
        for (; r < count; ++r) fused_tile<1, 1>(rows + r, points, width, first, m, out + r * width);
    }
}

__attribute__((always_inline)) inline __m256d load_quad(const double* values) {
    return _mm256_loadu_pd(values);
}

// Reads exactly four floats and widens them, so that squares are taken and summed in double, as
// for double rows.
__attribute__((always_inline)) inline __m256d load_quad(const float* values) {
    return _mm256_cvtps_pd(_mm_loadu_ps(values));
}

template <class T>
void norms_fused(const T* const* rows, std::size_t count, std::size_t m, double* out) {
    for (std::size_t r = 0; r < count; ++r) {
        __m256d sums = _mm256_setzero_pd();
        std::size_t f = 0;
        for (; f + 4 <= m; f += 4) {
            const __m256d values = load_quad(rows[r] + f);
            sums = _mm256_fmadd_pd(values, values, sums);
        }
        double lanes[4];
        _mm256_storeu_pd(lanes, sums);
        double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        // The tail is added one value at a time after the lanes are combined; another vector load
        // would read past the end of the row.
        for (; f < m; ++f) {
            const double value = static_cast<double>(rows[r][f]);
            sum += value * value;
        }
        out[r] = sum;
    }
}

}  // namespace
#pragma GCC pop_options
#endif

namespace {

template <class T>
void products(const T* const* rows, std::size_t count, const double* points, std::size_t width,
              std::size_t m, double* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    // Tested on the first call for each element type and then kept; initialisation of a local
    // static is thread-safe. Both features are required because the fused code uses both, and a
    // processor without them would fault on an illegal instruction.
    static const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (fused) {
        products_fused(rows, count, points, width, m, out);
        return;
    }
#endif
    // Also the sole path for other compilers and architectures, where the block above is compiled
    // out.
    products_plain(rows, count, points, width, m, out);
}

template <class T>
void norms(const T* const* rows, std::size_t count, std::size_t m, double* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (fused) {
        norms_fused(rows, count, m, out);
        return;
    }
#endif
    norms_plain(rows, count, m, out);
}

}  // namespace

void row_squared_norms(const double* const* rows, std::size_t count, std::size_t m, double* out) {
    norms(rows, count, m, out);
}

void row_squared_norms(const float* const* rows, std::size_t count, std::size_t m, double* out) {
    norms(rows, count, m, out);
}

// out receives count x width values, row r starting at r * width; earlier contents are
// overwritten, and with m = 0 they become zeros.
void row_products(const double* const* rows, std::size_t count, const double* points,
                  std::size_t width, std::size_t m, double* out) {
    products(rows, count, points, width, m, out);
}

// Points and results stay in double; only the rows are stored in single precision.
void row_products(const float* const* rows, std::size_t count, const double* points,
                  std::size_t width, std::size_t m, double* out) {
    products(rows, count, points, width, m, out);
}
