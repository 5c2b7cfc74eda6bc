/*
 * Projects dense and sparse samples onto given components and subtracts the projected mean. Both
 * entry points check the shapes before computing, since later code indexes the vectors without
 * further tests. The dense path cuts X into blocks; each task runs block_product, then shifts and
 * scales its own slice of the scores, and the per-block finite flags are joined after the loop.
 * The sparse path transposes the components, takes one sparse product, then shifts and scales row
 * by row. Both use projected_mean, computed once and read by the tasks.
 */
#include "cluster/pca_projection.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <tbb/parallel_for.h>

#include "core/finite_values.h"
#include "core/interruption.h"

namespace {

// About 128 KiB of X per block, so that it is still in cache for the finite
// check, in whole groups of 8 rows.
constexpr std::size_t block_values = 16384;
constexpr std::ptrdiff_t largest_count = std::numeric_limits<int>::max();

// 100 features give 16384 / 100 = 163, rounded down to 160 rows; 5000 features give 3, which
// rounds to 0 and is lifted to 8, so a block is never empty. The max with 1 avoids a division by
// zero.
std::size_t rows_per_block(std::size_t features) {
    const std::size_t rows = block_values / std::max<std::size_t>(features, 1);
    return std::clamp<std::size_t>(rows / 8 * 8, 8, 8192);
}

// out (rows x d, row-major) = op(A) Wᵀ, op(A) being rows x m. One component
// is a matrix-vector product, which OpenBLAS computes far faster than a
// one-column gemm.
void product(CBLAS_TRANSPOSE transpose, int rows, int d, int m, const double* A, int lda,
             const double* W, double* out) {
    if (d == 1) {
        if (transpose == CblasNoTrans) {
            cblas_dgemv(CblasRowMajor, CblasNoTrans, rows, m, 1.0, A, lda, W, 1, 0.0, out, 1);
        } else {
            // gemv takes the dimensions of A as stored, m x rows here, while gemm below takes
            // those of op(A), so m and rows change places.
            cblas_dgemv(CblasRowMajor, CblasTrans, m, rows, 1.0, A, lda, W, 1, 0.0, out, 1);
        }
        return;
    }
    // The zero beta, here and in gemv, makes BLAS overwrite out without reading it, which matters
    // because the dense scores start uninitialised.
    cblas_dgemm(CblasRowMajor, transpose, CblasTrans, rows, d, m, 1.0, A, lda, W, m, 0.0, out, d);
}

// The block's products, from X itself where it holds aligned float64 values
// with one unit stride, else from a float64 copy. Returns whether the block
// is finite.
bool block_product(const TypedMatrix& X, const std::vector<double>& components, std::size_t d,
                   std::size_t first, std::size_t rows, std::vector<double>& copy, double* out) {
    const std::size_t m = X.features;
    const auto step = static_cast<std::ptrdiff_t>(sizeof(double));
    const char* start = X.data + static_cast<std::ptrdiff_t>(first) * X.row_stride;
    // Testing the base pointer is enough: the in-place branches also require strides in whole
    // multiples of sizeof(double), so the values they reach are aligned too.
    const bool aligned = reinterpret_cast<std::uintptr_t>(X.data) % alignof(double) == 0;
    const int M = static_cast<int>(rows);
    const int N = static_cast<int>(d);
    const int K = static_cast<int>(m);
    const double* W = components.data();
    // Samples are contiguous, possibly with gaps between them. BLAS needs a leading dimension of
    // at least m that fits an int, so negative or overlapping row strides do not qualify.
    if (aligned && !X.single_precision && X.column_stride == step && X.row_stride % step == 0 &&
        X.row_stride / step >= static_cast<std::ptrdiff_t>(m) &&
        X.row_stride / step <= largest_count) {
        const auto* block = reinterpret_cast<const double*>(start);
        const auto lda = static_cast<std::size_t>(X.row_stride / step);
        product(CblasNoTrans, M, N, K, block, static_cast<int>(lda), W, out);
        if (lda == m) return finite_values(block, rows * m);
        bool finite = true;
        for (std::size_t i = 0; i < rows; ++i) finite = finite_values(block + i * lda, m) && finite;
        return finite;
    }
    // Features are contiguous, so read row-major the block is the m x rows transpose. Its leading
    // dimension is the distance between features: 1000 x 3 values without gaps have a
    // column_stride of 8000 bytes and lda 1000, even for a shorter block.
    if (aligned && !X.single_precision && X.row_stride == step && X.column_stride % step == 0 &&
        X.column_stride / step >= static_cast<std::ptrdiff_t>(rows) &&
        X.column_stride / step <= largest_count) {
        const auto* block = reinterpret_cast<const double*>(start);
        const auto lda = static_cast<std::size_t>(X.column_stride / step);
        product(CblasTrans, M, N, K, block, static_cast<int>(lda), W, out);
        bool finite = true;
        for (std::size_t j = 0; j < m; ++j) finite = finite_values(block + j * lda, rows) && finite;
        return finite;
    }
    copy.resize(rows * m);
    for (std::size_t i = 0; i < rows; ++i) gather_typed_row(X, first + i, copy.data() + i * m);
    product(CblasNoTrans, M, N, K, copy.data(), K, W, out);
    return finite_values(copy.data(), rows * m);
}

void check_counts(std::size_t rows, std::size_t columns) {
    if (rows > static_cast<std::size_t>(largest_count) ||
        columns > static_cast<std::size_t>(largest_count)) {
        throw std::invalid_argument("X has too many rows or columns for 32-bit BLAS counts");
    }
}

// mean Wᵀ, each sum in feature order.
std::vector<double> projected_mean(const std::vector<double>& mean, const double* components,
                                   std::size_t d) {
    const std::size_t m = mean.size();
    std::vector<double> offset(d, 0.0);
    for (std::size_t c = 0; c < d; ++c) {
        for (std::size_t j = 0; j < m; ++j) offset[c] += mean[j] * components[c * m + j];
    }
    return offset;
}

// Takes the components' length and not a vector because the sparse path has only a pointer. The
// counts come first: with d and m both within int range, d * m cannot wrap a 64-bit size_t and
// match by accident.
void check_model(std::size_t m, const std::vector<double>& mean, std::size_t components_size,
                 std::size_t d, const std::vector<double>& scale) {
    check_counts(d, m);
    if (mean.size() != m) {
        throw std::invalid_argument("the mean has " + std::to_string(mean.size()) +
                                    " values for X with " + std::to_string(m) + " features");
    }
    if (components_size != d * m) {
        throw std::invalid_argument("components must hold " + std::to_string(d) + " x " +
                                    std::to_string(m) + " values");
    }
    if (!scale.empty() && scale.size() != d) {
        throw std::invalid_argument("scale must hold one value per component");
    }
}

}  // namespace

Projection pca_projection(const TypedMatrix& X, const std::vector<double>& mean,
                          const std::vector<double>& components, std::size_t d,
                          const std::vector<double>& scale) {
    const std::size_t m = X.features;
    check_counts(X.rows, m);
    check_model(m, mean, components.size(), d, scale);
    Projection projection;
    if (X.rows == 0 || d == 0) return projection;
    projection.scores.reset(new double[X.rows * d]);
    const std::vector<double> offset = projected_mean(mean, components.data(), d);
    const std::size_t block_rows = rows_per_block(m);
    // Rounded up to count a short last block: 1000 rows of 100 features in blocks of 160 give 1159
    // / 160 = 7, the last holding rows 960 to 999.
    const std::size_t blocks = (X.rows + block_rows - 1) / block_rows;
    // char and not bool: vector<bool> packs its flags into shared words, so tasks setting
    // neighbouring flags would race.
    std::vector<char> finite_blocks(blocks, 1);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        check_interruption();
        const std::size_t first = block * block_rows;
        const std::size_t rows = std::min(block_rows, X.rows - first);
        double* out = projection.scores.get() + first * d;
        std::vector<double> copy;
        if (m != 0) {
            finite_blocks[block] = block_product(X, components, d, first, rows, copy, out);
        } else {
            // BLAS rejects a zero leading dimension, so the empty sums are written here; without
            // the fill the scores would stay uninitialised.
            std::fill(out, out + rows * d, 0.0);
        }
        // Must follow the product, which overwrites out, and precede the division, which applies
        // to centred scores.
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t c = 0; c < d; ++c) out[i * d + c] -= offset[c];
        }
        if (!scale.empty()) {
            for (std::size_t i = 0; i < rows; ++i) {
                for (std::size_t c = 0; c < d; ++c) out[i * d + c] /= scale[c];
            }
        }
    });
    projection.finite =
        std::all_of(finite_blocks.begin(), finite_blocks.end(), [](char f) { return f != 0; });
    return projection;
}

std::vector<double> sparse_pca_projection(const CompressedMatrix& A, bool rows_major,
                                          const std::vector<double>& mean, const double* components,
                                          std::size_t components_size, std::size_t d,
                                          const std::vector<double>& scale) {
    const std::size_t rows = rows_major ? A.major : A.minor;
    const std::size_t m = rows_major ? A.minor : A.major;
    check_model(m, mean, components_size, d, scale);
    // Wᵀ, one row of d values per feature, as both products read it.
    std::vector<double> transposed(m * d);
    // Tasks own separate ranges of features and so write separate rows: 600 features make (600 +
    // 255) / 256 = 3 tasks, the last covering 512 to 599.
    tbb::parallel_for(std::size_t{0}, (m + 255) / 256, [&](std::size_t block) {
        const std::size_t end = std::min(m, (block + 1) * 256);
        for (std::size_t c = 0; c < d; ++c) {
            for (std::size_t j = block * 256; j < end; ++j) {
                transposed[j * d + c] = components[c * m + j];
            }
        }
    });
    std::vector<double> scores = rows_major ? major_product(A, transposed.data(), d)
                                            : minor_product(A, transposed.data(), d);
    const std::vector<double> offset = projected_mean(mean, components, d);
    tbb::parallel_for(std::size_t{0}, rows, [&](std::size_t i) {
        double* out = scores.data() + i * d;
        for (std::size_t c = 0; c < d; ++c) out[c] -= offset[c];
        if (!scale.empty()) {
            for (std::size_t c = 0; c < d; ++c) out[c] /= scale[c];
        }
    });
    return scores;
}
