#include "cluster/centred_products.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/interruption.h"

namespace {

constexpr std::size_t kScratchValues = std::size_t{1} << 18;  // 2 MiB of doubles
constexpr std::size_t kRowMultiple = 64;

void check_blas_counts(std::size_t rows, std::size_t columns) {
    const std::size_t limit = static_cast<std::size_t>(INT_MAX);
    if (rows > limit || columns > limit) {
        throw std::invalid_argument("X has too many rows or columns for 32-bit BLAS counts");
    }
}

void check_mean(const StridedMatrix& X, const std::vector<double>& mean) {
    check_blas_counts(X.n, X.m);
    if (mean.size() != X.m) {
        throw std::invalid_argument("the mean has " + std::to_string(mean.size()) +
                                    " values for X with " + std::to_string(X.m) + " features");
    }
}

void check_size(const std::vector<double>& values, std::size_t rows, std::size_t columns,
                const char* name) {
    if (values.size() != rows * columns) {
        throw std::invalid_argument(std::string(name) + " must hold " + std::to_string(rows) +
                                    " x " + std::to_string(columns) + " values");
    }
    check_blas_counts(rows, columns);
}

// The fixed partition of the n rows into blocks.
struct RowBlocks {
    std::size_t rows_per_block;
    std::size_t count;
    std::size_t begin(std::size_t block) const { return block * rows_per_block; }
    std::size_t rows(std::size_t block, std::size_t n) const {
        return std::min(rows_per_block, n - begin(block));
    }
};

RowBlocks row_blocks(const StridedMatrix& X) {
    const std::size_t rows = std::min(X.n, centred_block_rows(X.m));
    return {rows, rows == 0 ? 0 : (X.n + rows - 1) / rows};
}

// Rows of the block, centred, column-major with leading dimension ld.
void gather_centred(const StridedMatrix& X, const std::vector<double>& mean, std::size_t begin,
                    std::size_t rows, double* out, std::size_t ld) {
    gather_rows(X, begin, begin + rows, out, ld);
    for (std::size_t j = 0; j < X.m; ++j) {
        double* column = out + j * ld;
        const double centre = mean[j];
        for (std::size_t i = 0; i < rows; ++i) column[i] -= centre;
    }
}

using Scratch = tbb::enumerable_thread_specific<std::vector<double>>;

}  // namespace

std::size_t centred_block_rows(std::size_t m) {
    const std::size_t rows = kScratchValues / std::max<std::size_t>(m, 1);
    return std::max(kRowMultiple, rows / kRowMultiple * kRowMultiple);
}

std::vector<double> centred_product(const StridedMatrix& X, const std::vector<double>& mean,
                                    const std::vector<double>& Y, std::size_t r) {
    check_mean(X, mean);
    check_size(Y, X.m, r, "Y");
    std::vector<double> product(X.n * r, 0.0);
    if (product.empty() || X.m == 0) return product;
    const RowBlocks blocks = row_blocks(X);
    Scratch scratch([&] { return std::vector<double>(blocks.rows_per_block * X.m); });
    tbb::parallel_for(std::size_t(0), blocks.count, [&](std::size_t block) {
        check_interruption();
        std::vector<double>& centred = scratch.local();
        const std::size_t begin = blocks.begin(block);
        const std::size_t rows = blocks.rows(block, X.n);
        gather_centred(X, mean, begin, rows, centred.data(), blocks.rows_per_block);
        // The block's rows of the answer, which keeps leading dimension n.
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows),
                    static_cast<int>(r), static_cast<int>(X.m), 1.0, centred.data(),
                    static_cast<int>(blocks.rows_per_block), Y.data(), static_cast<int>(X.m), 0.0,
                    product.data() + begin, static_cast<int>(X.n));
    });
    return product;
}

std::vector<double> centred_transposed_product(const StridedMatrix& X,
                                               const std::vector<double>& mean,
                                               const std::vector<double>& Z, std::size_t r) {
    check_mean(X, mean);
    check_size(Z, X.n, r, "Z");
    const std::size_t m = X.m;
    if (X.n == 0 || m == 0 || r == 0) return std::vector<double>(m * r, 0.0);
    const RowBlocks blocks = row_blocks(X);
    Scratch scratch([&] { return std::vector<double>(blocks.rows_per_block * m); });
    auto add_blocks = [&](const tbb::blocked_range<std::size_t>& range, std::vector<double> sum) {
        if (sum.empty()) sum.assign(m * r, 0.0);
        std::vector<double>& centred = scratch.local();
        for (std::size_t block = range.begin(); block != range.end(); ++block) {
            check_interruption();
            const std::size_t begin = blocks.begin(block);
            const std::size_t rows = blocks.rows(block, X.n);
            gather_centred(X, mean, begin, rows, centred.data(), blocks.rows_per_block);
            cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(m),
                        static_cast<int>(r), static_cast<int>(rows), 1.0, centred.data(),
                        static_cast<int>(blocks.rows_per_block), Z.data() + begin,
                        static_cast<int>(X.n), 1.0, sum.data(), static_cast<int>(m));
        }
        return sum;
    };
    auto add_sums = [](std::vector<double> left, const std::vector<double>& right) {
        if (left.empty()) return right;
        if (right.empty()) return left;
        for (std::size_t k = 0; k < left.size(); ++k) left[k] += right[k];
        return left;
    };
    std::vector<double> product = tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, blocks.count, 1), std::vector<double>(), add_blocks,
        add_sums, tbb::simple_partitioner());
    if (product.empty()) product.assign(m * r, 0.0);
    return product;
}

double centred_sum_of_squares(const StridedMatrix& X, const std::vector<double>& mean) {
    check_mean(X, mean);
    if (X.n == 0 || X.m == 0) return 0.0;
    const RowBlocks blocks = row_blocks(X);
    Scratch scratch([&] { return std::vector<double>(blocks.rows_per_block * X.m); });
    auto add_blocks = [&](const tbb::blocked_range<std::size_t>& range, double sum) {
        std::vector<double>& centred = scratch.local();
        for (std::size_t block = range.begin(); block != range.end(); ++block) {
            check_interruption();
            const std::size_t rows = blocks.rows(block, X.n);
            gather_centred(X, mean, blocks.begin(block), rows, centred.data(),
                           blocks.rows_per_block);
            double block_sum = 0.0;
            for (std::size_t j = 0; j < X.m; ++j) {
                const double* column = centred.data() + j * blocks.rows_per_block;
                for (std::size_t i = 0; i < rows; ++i) block_sum += column[i] * column[i];
            }
            sum += block_sum;
        }
        return sum;
    };
    return tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, blocks.count, 1), 0.0, add_blocks,
        [](double left, double right) { return left + right; }, tbb::simple_partitioner());
}

std::vector<double> centred_projection(const StridedMatrix& X, const std::vector<double>& mean,
                                       const std::vector<double>& components, std::size_t d,
                                       const std::vector<double>& scale) {
    check_mean(X, mean);
    check_size(components, d, X.m, "components");
    if (!scale.empty() && scale.size() != d) {
        throw std::invalid_argument("scale must hold one value per component");
    }
    const std::size_t m = X.m;
    std::vector<double> scores(X.n * d, 0.0);
    if (scores.empty() || m == 0) return scores;
    const RowBlocks blocks = row_blocks(X);
    Scratch scratch([&] { return std::vector<double>(blocks.rows_per_block * m); });
    tbb::parallel_for(std::size_t(0), blocks.count, [&](std::size_t block) {
        check_interruption();
        std::vector<double>& centred = scratch.local();
        const std::size_t begin = blocks.begin(block);
        const std::size_t rows = blocks.rows(block, X.n);
        gather_centred(X, mean, begin, rows, centred.data(), blocks.rows_per_block);
        // The row-major rows x d scores are the column-major d x rows product
        // W Xcᵀ, W read from its row-major layout as a transposed m x d matrix.
        double* out = scores.data() + begin * d;
        cblas_dgemm(CblasColMajor, CblasTrans, CblasTrans, static_cast<int>(d),
                    static_cast<int>(rows), static_cast<int>(m), 1.0, components.data(),
                    static_cast<int>(m), centred.data(), static_cast<int>(blocks.rows_per_block),
                    0.0, out, static_cast<int>(d));
        if (!scale.empty()) {
            for (std::size_t i = 0; i < rows; ++i) {
                for (std::size_t c = 0; c < d; ++c) out[i * d + c] /= scale[c];
            }
        }
    });
    return scores;
}
