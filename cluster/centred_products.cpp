/*
 * Works with X minus its column means without building that centred matrix whole. The rows are cut
 * into fixed blocks; each block is copied into a scratch buffer of the running thread, centred
 * there and handed to BLAS or a plain loop. The product with Y writes each block's own rows of the
 * result, while the other three computations reduce per-block parts over a split that depends only
 * on the block count, so thread scheduling does not change the order of additions. Three functions
 * take the mean from the caller; centred_scatter finds block means itself and merges them along
 * with the scatter.
 */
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

// 1 MiB of doubles: a thread's block stays in cache between being centred and
// being multiplied, and is deep enough for BLAS to run near its peak.
constexpr std::size_t kScratchValues = std::size_t{1} << 17;
constexpr std::size_t kRowMultiple = 64;

// BLAS takes its dimensions as int, so this must pass before the static_cast<int> calls below; a
// larger size would be narrowed to a wrong value.
void check_blas_counts(std::size_t rows, std::size_t columns) {
    const std::size_t limit = static_cast<std::size_t>(INT_MAX);
    if (rows > limit || columns > limit) {
        throw std::invalid_argument("X has too many rows or columns for 32-bit BLAS counts");
    }
}

// Runs before the early returns for empty input, so a mean of the wrong length is rejected even
// when X has no rows.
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
    // Checked here as well because r, the column count of Y or Z, reaches BLAS as an int and is
    // not covered by the check on X.
    check_blas_counts(rows, columns);
}

// The fixed partition of the n rows into blocks.
struct RowBlocks {
    std::size_t rows_per_block;
    std::size_t count;
    std::size_t begin(std::size_t block) const { return block * rows_per_block; }
    // Needs block < count: the subtraction is unsigned and would wrap past the end. Only the last
    // block can be shorter than rows_per_block.
    std::size_t rows(std::size_t block, std::size_t n) const {
        return std::min(rows_per_block, n - begin(block));
    }
};

// The block height is capped at n so that a small X gets a small scratch. With n = 3000 and m =
// 100 the height is 1280 and the count (3000 + 1279) / 1280 = 3, the last block holding 440 rows.
// An X without rows gives height 0, and the test avoids dividing by it.
RowBlocks row_blocks(const StridedMatrix& X) {
    const std::size_t rows = std::min(X.n, centred_block_rows(X.m));
    return {rows, rows == 0 ? 0 : (X.n + rows - 1) / rows};
}

// A block of rows of Xc in a thread's scratch. Rows whose features lie
// contiguous (C order) are copied as they lie: sample-major, the m x rows
// column-major matrix Xcᵀ with leading dimension m. Any other layout is
// gathered feature-major: the rows x m matrix Xc, leading dimension
// rows_per_block. Both give every product the same values up to rounding.
struct CentredBlock {
    // Points into the thread's scratch, so it is valid only until the same thread centres its next
    // block.
    const double* data;
    bool sample_major;
    // Stays rows_per_block for a short last block in the feature-major layout, which leaves unused
    // slots at the end of each column.
    int ld;
};

CentredBlock centre_block(const StridedMatrix& X, const std::vector<double>& centre,
                          std::size_t begin, std::size_t rows, std::size_t rows_per_block,
                          double* out) {
    const std::size_t m = X.m;
    // Copying and centring happen in one pass over each row here; the other layout is gathered
    // first and centred in place afterwards.
    if (rows_are_contiguous(X)) {
        for (std::size_t i = 0; i < rows; ++i) {
            const double* row = reinterpret_cast<const double*>(
                X.data + static_cast<std::ptrdiff_t>(begin + i) * X.row_stride);
            double* sample = out + i * m;
            for (std::size_t j = 0; j < m; ++j) sample[j] = row[j] - centre[j];
        }
        return {out, true, static_cast<int>(m)};
    }
    gather_rows(X, begin, begin + rows, out, rows_per_block);
    for (std::size_t j = 0; j < m; ++j) {
        double* column = out + j * rows_per_block;
        for (std::size_t i = 0; i < rows; ++i) column[i] -= centre[j];
    }
    return {out, false, static_cast<int>(rows_per_block)};
}

using Scratch = tbb::enumerable_thread_specific<std::vector<double>>;

}  // namespace

// Rounds the rows that fit the scratch budget down to a multiple of 64, but never below 64. For m
// = 100, 131072 / 100 = 1310 becomes 1280. For m = 5000 only 26 rows would fit, so the floor of 64
// applies and the scratch grows past the budget to 320000 values. m = 0 is treated as 1 to avoid a
// division by zero.
std::size_t centred_block_rows(std::size_t m) {
    const std::size_t rows = kScratchValues / std::max<std::size_t>(m, 1);
    return std::max(kRowMultiple, rows / kRowMultiple * kRowMultiple);
}

std::vector<double> centred_product(const StridedMatrix& X, const std::vector<double>& mean,
                                    const std::vector<double>& Y, std::size_t r) {
    check_mean(X, mean);
    check_size(Y, X.m, r, "Y");
    std::vector<double> product(X.n * r, 0.0);
    // With no features the sum over them is empty, so the n x r zeros are already the answer.
    if (product.empty() || X.m == 0) return product;
    const RowBlocks blocks = row_blocks(X);
    // The buffer is built the first time a thread calls local() and reused for its later blocks.
    // It is sized for a full block, so a shorter last block fits too.
    Scratch scratch([&] { return std::vector<double>(blocks.rows_per_block * X.m); });
    // Blocks write disjoint row ranges of product, so the tasks need neither a lock nor a merge
    // step.
    tbb::parallel_for(std::size_t(0), blocks.count, [&](std::size_t block) {
        check_interruption();
        std::vector<double>& centred = scratch.local();
        const std::size_t begin = blocks.begin(block);
        const std::size_t rows = blocks.rows(block, X.n);
        const CentredBlock block_values =
            centre_block(X, mean, begin, rows, blocks.rows_per_block, centred.data());
        // The block's rows of the answer, which keeps leading dimension n.
        cblas_dgemm(CblasColMajor, block_values.sample_major ? CblasTrans : CblasNoTrans,
                    CblasNoTrans, static_cast<int>(rows), static_cast<int>(r),
                    static_cast<int>(X.m), 1.0, block_values.data, block_values.ld, Y.data(),
                    static_cast<int>(X.m), 0.0, product.data() + begin, static_cast<int>(X.n));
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
        // The reduction starts from an empty vector, and the m x r zeros are allocated only once a
        // range has work to add.
        if (sum.empty()) sum.assign(m * r, 0.0);
        std::vector<double>& centred = scratch.local();
        for (std::size_t block = range.begin(); block != range.end(); ++block) {
            check_interruption();
            const std::size_t begin = blocks.begin(block);
            const std::size_t rows = blocks.rows(block, X.n);
            const CentredBlock block_values =
                centre_block(X, mean, begin, rows, blocks.rows_per_block, centred.data());
            // The final factor 1.0 adds this block's m x r product to sum instead of overwriting
            // it. Z + begin with leading dimension n selects the rows of Z that match the block.
            cblas_dgemm(CblasColMajor, block_values.sample_major ? CblasNoTrans : CblasTrans,
                        CblasNoTrans, static_cast<int>(m), static_cast<int>(r),
                        static_cast<int>(rows), 1.0, block_values.data, block_values.ld,
                        Z.data() + begin, static_cast<int>(X.n), 1.0, sum.data(),
                        static_cast<int>(m));
        }
        return sum;
    };
    // An empty vector stands for zero, so either side may be returned as it is; the element loop
    // then runs only on two sums of equal size.
    auto add_sums = [](std::vector<double> left, const std::vector<double>& right) {
        if (left.empty()) return right;
        if (right.empty()) return left;
        for (std::size_t k = 0; k < left.size(); ++k) left[k] += right[k];
        return left;
    };
    // Grain size 1 with simple_partitioner splits down to single blocks, and the deterministic
    // reduce joins them in the same tree each time. Another partitioner could let scheduling
    // decide the grouping and so change the rounding.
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
            const CentredBlock block_values = centre_block(X, mean, blocks.begin(block), rows,
                                                           blocks.rows_per_block, centred.data());
            // Each sample (or feature) is one run of values in the scratch.
            const std::size_t runs = block_values.sample_major ? rows : X.m;
            // Only the filled part of a run is read. In a short feature-major block, the slots
            // between rows and ld may still hold values of an earlier block.
            const std::size_t length = block_values.sample_major ? X.m : rows;
            double block_sum = 0.0;
            for (std::size_t run = 0; run < runs; ++run) {
                const double* values =
                    block_values.data + run * static_cast<std::size_t>(block_values.ld);
                for (std::size_t i = 0; i < length; ++i) block_sum += values[i] * values[i];
            }
            sum += block_sum;
        }
        return sum;
    };
    return tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, blocks.count, 1), 0.0, add_blocks,
        [](double left, double right) { return left + right; }, tbb::simple_partitioner());
}

namespace {

// The union of two sets of samples; only the upper triangles are kept.
CentredScatter merge_upper(CentredScatter left, const CentredScatter& right) {
    // A count of zero marks the reduction's starting value, whose vectors have not been sized;
    // returning early keeps the loops below from indexing them.
    if (right.count == 0.0) return left;
    if (left.count == 0.0) return right;
    const std::size_t m = left.mean.size();
    const double count = left.count + right.count;
    const double weight = right.count / count;
    const double cross = left.count * weight;  // n1 n2 / n
    std::vector<double> delta(m);
    for (std::size_t j = 0; j < m; ++j) {
        // delta keeps the difference of the old means, which the scatter loop still needs after
        // left.mean has been moved.
        delta[j] = right.mean[j] - left.mean[j];
        left.mean[j] += delta[j] * weight;
    }
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i <= j; ++i) {
            const std::size_t at = i + j * m;
            left.scatter[at] += right.scatter[at] + cross * delta[i] * delta[j];
        }
    }
    left.count = count;
    return left;
}

}  // namespace

CentredScatter centred_scatter(const StridedMatrix& X) {
    check_blas_counts(X.n, X.m);
    const std::size_t m = X.m;
    // The result still has its full shape, m zero means and m x m zero scatter, so a caller can
    // index it without a special case.
    if (X.n == 0 || m == 0) {
        CentredScatter empty;
        empty.mean.assign(m, 0.0);
        empty.scatter.assign(m * m, 0.0);
        return empty;
    }
    const RowBlocks blocks = row_blocks(X);
    Scratch scratch([&] { return std::vector<double>(blocks.rows_per_block * m); });
    auto add_blocks = [&](const tbb::blocked_range<std::size_t>& range, CentredScatter sum) {
        std::vector<double>& centred = scratch.local();
        for (std::size_t block = range.begin(); block != range.end(); ++block) {
            check_interruption();
            const std::size_t begin = blocks.begin(block);
            const std::size_t rows = blocks.rows(block, X.n);
            // The block's means, summed in sample order.
            CentredScatter part;
            part.count = static_cast<double>(rows);
            part.mean.assign(m, 0.0);
            // part.mean is all zeros at this point, so this call copies the rows unchanged. The
            // same vector then collects the sums, which is sound because the copy has finished.
            const CentredBlock raw =
                centre_block(X, part.mean, begin, rows, blocks.rows_per_block, centred.data());
            for (std::size_t i = 0; i < rows; ++i) {
                for (std::size_t j = 0; j < m; ++j) {
                    part.mean[j] += raw.sample_major ? raw.data[i * m + j]
                                                     : raw.data[i + j * blocks.rows_per_block];
                }
            }
            for (double& value : part.mean) value /= part.count;
            for (std::size_t i = 0; i < rows; ++i) {
                for (std::size_t j = 0; j < m; ++j) {
                    // Writes through centred, the buffer raw.data points into, so the dsyrk call
                    // below sees the centred values.
                    double& value = raw.sample_major ? centred[i * m + j]
                                                     : centred[i + j * blocks.rows_per_block];
                    value -= part.mean[j];
                }
            }
            part.scatter.assign(m * m, 0.0);
            // Both branches form the m x m sum of outer products over the block's samples: A times
            // its transpose when samples are columns, the transpose times A when they are rows.
            // Only the upper triangle is written; the lower one keeps its zeros.
            cblas_dsyrk(CblasColMajor, CblasUpper, raw.sample_major ? CblasNoTrans : CblasTrans,
                        static_cast<int>(m), static_cast<int>(rows), 1.0, raw.data, raw.ld, 0.0,
                        part.scatter.data(), static_cast<int>(m));
            sum = merge_upper(std::move(sum), part);
        }
        return sum;
    };
    // The scatter returned is the plain sum, not divided by the count, and a caller must read its
    // upper triangle only.
    return tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, blocks.count, 1), CentredScatter(), add_blocks,
        [](CentredScatter left, const CentredScatter& right) {
            return merge_upper(std::move(left), right);
        },
        tbb::simple_partitioner());
}
