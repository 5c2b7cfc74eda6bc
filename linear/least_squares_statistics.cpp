/*
 * Reduces a least-squares problem to small summaries of the matrix [X | Y]: its Gram matrix, or
 * the triangular factor R of its QR decomposition. Rows are cut into blocks whose size depends on
 * the column count alone, each block is summarised on its own, and the partial results are
 * combined in a fixed binary tree run on TBB. centring_offsets runs first, because its column
 * means are an input to both augmented_gram and augmented_factor, which copy centred and weighted
 * rows into a buffer per block. in_place_gram needs no such call: it hands X to BLAS uncopied,
 * gathers products and column sums in one pass, and centres at the end. Non-finite input or
 * overflow ends in std::invalid_argument.
 */
#include "linear/least_squares_statistics.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/parallel_invoke.h>

#include "core/interruption.h"

namespace {

// Full blocks hold a multiple of this many rows and never fewer; only the last block may be
// shorter.
constexpr std::size_t kRowMultiple = 8;
// About 256 KiB of buffer per block: it stays in a core's cache while BLAS
// reads it, and a few hundred rows keep the rank-k update at full speed.
constexpr std::size_t kBufferValues = std::size_t{1} << 15;

// The sum is formed before the division, so value + multiple - 1 must not overflow. With multiple
// 8, 200 stays 200 and 201 becomes 208.
std::size_t round_up(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Rounds down to a multiple of 8 but never below 8. Width 100 gives 32768 / 100 = 327, so 320
// rows; width 10000 gives 3, which rounds to 0 and is raised to 8, so very wide problems exceed
// the buffer target.
std::size_t gram_block_rows(std::size_t width) {
    const std::size_t rows = kBufferValues / std::max<std::size_t>(width, 1);
    return std::max(kRowMultiple, rows / kRowMultiple * kRowMultiple);
}

// A leaf of the QR tree must at least halve its rows, or merging factors
// would cost more than factoring the rows.
std::size_t factor_block_rows(std::size_t width) {
    // The cache-sized count wins for narrow problems and 2 * width for wide ones: width 100 takes
    // max(320, 200) = 320 rows, width 200 takes max(160, 400) = 400.
    return std::max(gram_block_rows(width), round_up(2 * width, kRowMultiple));
}

// Half-open range of rows, [begin, end).
struct BlockRange {
    std::size_t begin;
    std::size_t end;
};

// Clipping at n shortens the last block: with n = 700 and 320 rows per block, block 2 is [640,
// 700).
BlockRange block_range(std::size_t block, std::size_t rows_per_block, std::size_t n) {
    const std::size_t begin = block * rows_per_block;
    return {begin, std::min(n, begin + rows_per_block)};
}

// Rounds up so that a partial last block counts. It is 0 for n = 0, a case the callers must handle
// before they reach reduce_blocks.
std::size_t block_count(std::size_t n, std::size_t rows_per_block) {
    return (n + rows_per_block - 1) / rows_per_block;
}

// leaf(b) for every block b, combined by merge(left, right) in the binary
// tree that halves [first, last) at its midpoint: the tree depends on the
// number of blocks alone, never on which thread ran which part.
template <class Result, class Leaf, class Merge>
Result reduce_blocks(std::size_t first, std::size_t last, const Leaf& leaf, const Merge& merge) {
    // The recursion ends only at exactly one block. An empty range would split into empty ranges
    // for ever, hence the early returns for n == 0 in the callers.
    if (last - first == 1) {
        check_interruption();
        return leaf(first);
    }
    // Five blocks split into [0, 2) and [2, 5), then [2, 5) into [2, 3) and [3, 5). Floating-point
    // addition is not associative, so this fixed grouping is what keeps the rounding of the merges
    // independent of scheduling.
    const std::size_t middle = first + (last - first) / 2;
    // Each task writes its own variable, so no lock is needed. Result must be default
    // constructible, and parallel_invoke returns only once both halves are done.
    Result left;
    Result right;
    tbb::parallel_invoke([&] { left = reduce_blocks<Result>(first, middle, leaf, merge); },
                         [&] { right = reduce_blocks<Result>(middle, last, leaf, merge); });
    return merge(std::move(left), std::move(right));
}

// The length of total drives the loop, so addend must be at least as long; the leaves of one
// reduction all return vectors of the same size.
void add_into(std::vector<double>& total, const std::vector<double>& addend) {
    for (std::size_t i = 0; i < total.size(); ++i) total[i] += addend[i];
}

// Must run before the casts to int further down. The column limit is half the row limit because
// merge_factors stacks two factors of up to width rows each, and those 2 * width rows must still
// fit an int.
void check_counts(const LeastSquaresProblem& problem) {
    const std::size_t limit = static_cast<std::size_t>(INT_MAX) - 1;
    if (problem.X.rows > limit || problem.X.columns + problem.target_count > limit / 2) {
        throw std::invalid_argument("X has too many rows or columns for 32-bit BLAS counts");
    }
}

// A row scaled by the square root of its weight contributes the full weight to a product of two
// columns: weight 4 scales the row by 2 and its products by 4. Weights must be non-negative, or
// the root is NaN.
double row_scale(const LeastSquaresProblem& problem, std::size_t i) {
    return problem.sample_weight == nullptr ? 1.0 : std::sqrt(problem.sample_weight[i]);
}

// Copies rows [range) of the centred, scaled [X | Y] into buffer at
// buffer[i * row_step + j * column_step]; returns 0 * the sum of the values,
// which is NaN exactly when one of them is not finite.
double centred_rows(const LeastSquaresProblem& problem, const CentringOffsets& offsets,
                    BlockRange range, double* buffer, std::size_t row_step,
                    std::size_t column_step) {
    const std::size_t m = problem.X.columns;
    const std::size_t t = problem.target_count;
    double probe = 0.0;
    for (std::size_t i = range.begin; i < range.end; ++i) {
        const double scale = row_scale(problem, i);
        double* row = buffer + (i - range.begin) * row_step;
        // The test is on both layouts: this branch writes row[j] without column_step, so it is
        // valid only when the buffer's columns are adjacent too.
        if (column_step == 1 && problem.X.column_stride == 1) {
            // Rows contiguous in X and in the buffer: a loop the compiler
            // vectorises.
            const double* features =
                problem.X.data + static_cast<std::ptrdiff_t>(i) * problem.X.row_stride;
            const double* centre = offsets.features.data();
            for (std::size_t j = 0; j < m; ++j) row[j] = (features[j] - centre[j]) * scale;
            // 0.0 * v is 0 for finite v and NaN for an infinity or NaN, and a NaN persists through
            // later additions. This relies on IEEE arithmetic: building with finite-math-only
            // options would let the compiler remove the check.
            for (std::size_t j = 0; j < m; ++j) probe += 0.0 * row[j];
        } else {
            for (std::size_t j = 0; j < m; ++j) {
                const double value = (problem.X.at(i, j) - offsets.features[j]) * scale;
                row[j * column_step] = value;
                probe += 0.0 * value;
            }
        }
        // Targets are row-major with t values per row and no padding; they land in the columns
        // after the m features.
        const double* targets = problem.targets + i * t;
        for (std::size_t k = 0; k < t; ++k) {
            const double value = (targets[k] - offsets.targets[k]) * scale;
            row[(m + k) * column_step] = value;
            probe += 0.0 * value;
        }
    }
    return probe;
}

void check_finite(double probe) {
    if (std::isnan(probe)) {
        throw std::invalid_argument("Input contains NaN or infinity, or values too large.");
    }
}

// The k = min(rows, columns) first rows of the upper triangle of a
// column-major rows x columns factor with leading dimension rows.
AugmentedFactor upper_rows(const std::vector<double>& factored, std::size_t rows,
                           std::size_t columns) {
    AugmentedFactor factor;
    factor.rows = std::min(rows, columns);
    factor.columns = columns;
    factor.upper.assign(factor.rows * columns, 0.0);
    for (std::size_t j = 0; j < columns; ++j) {
        // Below the diagonal dgeqrf stores its reflector vectors, which are not part of R, so
        // those entries keep the 0 from assign. A 2 x 3 input yields a 2 x 3 trapezoid rather than
        // a square triangle.
        for (std::size_t i = 0; i < factor.rows && i <= j; ++i) {
            factor.upper[i + j * factor.rows] = factored[i + j * rows];
        }
    }
    return factor;
}

// Overwrites matrix, which is scratch space for the callers. Q is dropped along with the reflector
// scalars, since RᵀR = AᵀA holds without it; diagonal entries of R may be negative.
AugmentedFactor factor_in_place(std::vector<double>& matrix, std::size_t rows,
                                std::size_t columns) {
    if (rows > 0 && columns > 0) {
        std::vector<double> reflectors(std::min(rows, columns));
        const int info =
            LAPACKE_dgeqrf(LAPACK_COL_MAJOR, static_cast<int>(rows), static_cast<int>(columns),
                           matrix.data(), static_cast<int>(rows), reflectors.data());
        if (info != 0) throw std::runtime_error("QR factorisation of a block failed");
    }
    return upper_rows(matrix, rows, columns);
}

// With the two triangles stacked as S, the new R satisfies RᵀR = SᵀS = R1ᵀR1 + R2ᵀR2, so it is a
// factor of all the rows beneath both children. Both inputs must have the same column count, while
// their row counts may differ when the last block is short.
AugmentedFactor merge_factors(const AugmentedFactor& first, const AugmentedFactor& second) {
    const std::size_t rows = first.rows + second.rows;
    const std::size_t columns = first.columns;
    std::vector<double> stacked(rows * columns);
    for (std::size_t j = 0; j < columns; ++j) {
        // The leading dimension changes from first.rows to rows, so each column is copied
        // separately, with the second factor's part directly under the first's.
        std::copy_n(first.upper.begin() + static_cast<std::ptrdiff_t>(j * first.rows), first.rows,
                    stacked.begin() + static_cast<std::ptrdiff_t>(j * rows));
        std::copy_n(second.upper.begin() + static_cast<std::ptrdiff_t>(j * second.rows),
                    second.rows,
                    stacked.begin() + static_cast<std::ptrdiff_t>(j * rows + first.rows));
    }
    return factor_in_place(stacked, rows, columns);
}

}  // namespace

CentringOffsets centring_offsets(const LeastSquaresProblem& problem) {
    const std::size_t n = problem.X.rows;
    const std::size_t m = problem.X.columns;
    const std::size_t t = problem.target_count;
    // Weights are checked even when no intercept is fitted, before the early return below.
    if (problem.sample_weight != nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
            const double weight = problem.sample_weight[i];
            // Written as a negated comparison so that NaN, for which every ordered comparison is
            // false, is rejected as well.
            if (!(weight >= 0.0) || !std::isfinite(weight)) {
                throw std::invalid_argument("sample_weight must be finite and non-negative");
            }
        }
    }
    CentringOffsets offsets;
    offsets.features.assign(m, 0.0);
    offsets.targets.assign(t, 0.0);
    // Zero offsets make the later subtraction a no-op, so the same code serves problems without an
    // intercept.
    if (!problem.fit_intercept || n == 0) return offsets;

    // Weighted sums of the features, of the targets, and of the weights.
    const std::size_t rows_per_block = gram_block_rows(m + t);
    const auto leaf = [&](std::size_t block) {
        const BlockRange range = block_range(block, rows_per_block, n);
        // Layout: m feature sums, then t target sums, then the total weight in the last slot.
        std::vector<double> sums(m + t + 1, 0.0);
        for (std::size_t i = range.begin; i < range.end; ++i) {
            const double weight = problem.sample_weight == nullptr ? 1.0 : problem.sample_weight[i];
            if (problem.X.column_stride == 1) {
                const double* features =
                    problem.X.data + static_cast<std::ptrdiff_t>(i) * problem.X.row_stride;
                for (std::size_t j = 0; j < m; ++j) sums[j] += weight * features[j];
            } else {
                for (std::size_t j = 0; j < m; ++j) sums[j] += weight * problem.X.at(i, j);
            }
            for (std::size_t k = 0; k < t; ++k) sums[m + k] += weight * problem.targets[i * t + k];
            sums[m + t] += weight;
        }
        return sums;
    };
    // left is taken by value and moved in by reduce_blocks, so its storage is reused for the sum.
    const auto merge = [](std::vector<double> left, const std::vector<double>& right) {
        add_into(left, right);
        return left;
    };
    const std::vector<double> sums =
        reduce_blocks<std::vector<double>>(0, block_count(n, rows_per_block), leaf, merge);
    const double total_weight = sums[m + t];
    // Weights that are all zero leave no mean to compute. The negated test also stops a NaN total.
    if (!(total_weight > 0.0)) {
        throw std::invalid_argument("the sample weights sum to zero");
    }
    for (std::size_t j = 0; j < m; ++j) offsets.features[j] = sums[j] / total_weight;
    for (std::size_t k = 0; k < t; ++k) offsets.targets[k] = sums[m + k] / total_weight;
    return offsets;
}

AugmentedGram augmented_gram(const LeastSquaresProblem& problem, const CentringOffsets& offsets) {
    check_counts(problem);
    const std::size_t n = problem.X.rows;
    const std::size_t width = problem.X.columns + problem.target_count;
    AugmentedGram gram;
    gram.order = width;
    gram.values.assign(width * width, 0.0);
    // The Gram matrix of no rows is zero, and returning here keeps reduce_blocks from getting an
    // empty range.
    if (n == 0 || width == 0) return gram;

    const std::size_t rows_per_block = gram_block_rows(width);
    const auto leaf = [&](std::size_t block) {
        const BlockRange range = block_range(block, rows_per_block, n);
        const std::size_t rows = range.end - range.begin;
        // Row-major rows x width is the column-major width x rows matrix Aᵀ,
        // whose product with its transpose is the block's AᵀA.
        std::vector<double> buffer(rows * width);
        // The check comes before the product so that bad input is reported without spending the
        // rank-k update on it.
        check_finite(centred_rows(problem, offsets, range, buffer.data(), width, 1));
        std::vector<double> lower(width * width, 0.0);
        // Only the lower triangle is written; the upper one stays zero through all merges and is
        // filled in once at the end.
        cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(width),
                    static_cast<int>(rows), 1.0, buffer.data(), static_cast<int>(width), 0.0,
                    lower.data(), static_cast<int>(width));
        return lower;
    };
    const auto merge = [](std::vector<double> left, const std::vector<double>& right) {
        add_into(left, right);
        return left;
    };
    gram.values =
        reduce_blocks<std::vector<double>>(0, block_count(n, rows_per_block), leaf, merge);
    // Finite rows can still overflow when multiplied, for example 1e200 squared, so the result is
    // probed again while the lower triangle is mirrored into the upper.
    double probe = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
        for (std::size_t i = j; i < width; ++i) {
            probe += 0.0 * gram.values[i + j * width];
            gram.values[j + i * width] = gram.values[i + j * width];
        }
    }
    check_finite(probe);
    return gram;
}

// R has min(n, width) rows and RᵀR equals the centred Gram matrix up to rounding. Working on the
// rows themselves avoids forming squares, which would square the condition number.
AugmentedFactor augmented_factor(const LeastSquaresProblem& problem,
                                 const CentringOffsets& offsets) {
    check_counts(problem);
    const std::size_t n = problem.X.rows;
    const std::size_t width = problem.X.columns + problem.target_count;
    if (n == 0 || width == 0) {
        AugmentedFactor empty;
        empty.columns = width;
        return empty;
    }
    const std::size_t rows_per_block = factor_block_rows(width);
    const auto leaf = [&](std::size_t block) {
        const BlockRange range = block_range(block, rows_per_block, n);
        const std::size_t rows = range.end - range.begin;
        std::vector<double> buffer(rows * width);
        // Steps of 1 and rows make the buffer column-major, as the LAPACK call expects. Checking
        // here reports NaN as an invalid argument and not as a failed factorisation.
        check_finite(centred_rows(problem, offsets, range, buffer.data(), 1, rows));
        return factor_in_place(buffer, rows, width);
    };
    const auto merge = [](const AugmentedFactor& left, const AugmentedFactor& right) {
        return merge_factors(left, right);
    };
    AugmentedFactor factor =
        reduce_blocks<AugmentedFactor>(0, block_count(n, rows_per_block), leaf, merge);
    double probe = 0.0;
    for (const double value : factor.upper) probe += 0.0 * value;
    check_finite(probe);
    return factor;
}

// Weights rule out in-place reading because each row would need scaling. Otherwise one stride must
// be 1 and the other at least the length it steps over; padding is allowed, so 5 columns with a
// row stride of 8 pass, while taking every second column of a row-major matrix does not.
bool readable_in_place(const LeastSquaresProblem& problem) {
    const MatrixView& X = problem.X;
    if (problem.sample_weight != nullptr) return false;
    if (X.rows == 0) return true;
    const auto rows_count = static_cast<std::ptrdiff_t>(X.rows);
    const auto columns_count = static_cast<std::ptrdiff_t>(X.columns);
    const bool rows = X.column_stride == 1 && X.row_stride >= columns_count;
    const bool columns = X.row_stride == 1 && X.column_stride >= rows_count;
    return rows || columns;
}

InPlaceGram in_place_gram(const LeastSquaresProblem& problem) {
    if (!readable_in_place(problem)) {
        throw std::invalid_argument(
            "in_place_gram: X must be contiguous by rows or columns, "
            "without sample weights");
    }
    check_counts(problem);
    const MatrixView& X = problem.X;
    const std::size_t n = X.rows;
    const std::size_t m = X.columns;
    const std::size_t t = problem.target_count;
    const std::size_t width = m + t;
    InPlaceGram result;
    result.gram.order = width;
    result.gram.values.assign(width * width, 0.0);
    result.offsets.features.assign(m, 0.0);
    result.offsets.targets.assign(t, 0.0);
    if (n == 0 || width == 0) return result;

    const bool by_rows =
        X.column_stride == 1 && (n <= 1 || X.row_stride >= static_cast<std::ptrdiff_t>(m));
    // A row-major block is the column-major m x rows matrix Xᵀ; a
    // column-major one is rows x m. Leading dimensions of at least 1.
    const int leading =
        static_cast<int>(std::max<std::ptrdiff_t>(by_rows ? X.row_stride : X.column_stride, 1));
    const int wide = static_cast<int>(width);
    const std::size_t rows_per_block = gram_block_rows(width);
    const auto leaf = [&](std::size_t block) {
        const BlockRange range = block_range(block, rows_per_block, n);
        const int rows = static_cast<int>(range.end - range.begin);
        // Row range.begin starts begin * row_stride values in for row-major data, but only begin
        // values in for column-major data, where neighbouring rows are adjacent.
        const double* Xb =
            X.data + static_cast<std::ptrdiff_t>(range.begin) * (by_rows ? X.row_stride : 1);
        const double* Yb = problem.targets + range.begin * t;
        // The lower triangle of [X | Y]ᵀ[X | Y], then the column sums.
        std::vector<double> values(width * width + width, 0.0);
        double* gram = values.data();
        if (m > 0) {
            cblas_dsyrk(CblasColMajor, CblasLower, by_rows ? CblasNoTrans : CblasTrans,
                        static_cast<int>(m), rows, 1.0, Xb, leading, 0.0, gram, wide);
        }
        if (t > 0) {
            if (m > 0) {
                // gram + m is row m, column 0, so YᵀX fills the t x m block beneath XᵀX. Yb,
                // row-major rows x t, is read as the column-major t x rows matrix Yᵀ.
                cblas_dgemm(CblasColMajor, CblasNoTrans, by_rows ? CblasTrans : CblasNoTrans,
                            static_cast<int>(t), static_cast<int>(m), rows, 1.0, Yb,
                            static_cast<int>(t), Xb, leading, 0.0, gram + m, wide);
            }
            // The offset m + m * width is the diagonal entry (m, m), where the YᵀY block begins.
            cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(t), rows, 1.0, Yb,
                        static_cast<int>(t), 0.0, gram + m + m * width, wide);
        }
        // The sums sit behind the width * width products in one vector, so a single add_into
        // merges both.
        double* sums = gram + width * width;
        for (std::size_t i = range.begin; i < range.end; ++i) {
            for (std::size_t j = 0; j < m; ++j) sums[j] += X.at(i, j);
            for (std::size_t k = 0; k < t; ++k) sums[m + k] += problem.targets[i * t + k];
        }
        return values;
    };
    const auto merge = [](std::vector<double> left, const std::vector<double>& right) {
        add_into(left, right);
        return left;
    };
    const std::vector<double> values =
        reduce_blocks<std::vector<double>>(0, block_count(n, rows_per_block), leaf, merge);

    std::vector<double> means(width, 0.0);
    // Without an intercept the means stay 0, and the centring step below then leaves the products
    // unchanged. n is at least 1 here, so the division is defined.
    if (problem.fit_intercept) {
        for (std::size_t j = 0; j < width; ++j) {
            means[j] = values[width * width + j] / static_cast<double>(n);
        }
    }
    std::copy(means.begin(), means.begin() + static_cast<std::ptrdiff_t>(m),
              result.offsets.features.begin());
    std::copy(means.begin() + static_cast<std::ptrdiff_t>(m), means.end(),
              result.offsets.targets.begin());
    double* gram = result.gram.values.data();
    double probe = 0.0;
    const double count = static_cast<double>(n);
    for (std::size_t j = 0; j < width; ++j) {
        for (std::size_t i = j; i < width; ++i) {
            // Uses Σ(a - ā)(b - b̄) = Σab - n·ā·b̄. For a column holding 1 and 3, the raw product
            // is 10 and the mean 2, so 10 - 2 * 2 * 2 = 2, which matches (-1)² + 1². Only i >= j
            // is read, because the leaves filled the lower triangle alone.
            const double centred = values[i + j * width] - count * means[i] * means[j];
            gram[i + j * width] = centred;
            gram[j + i * width] = centred;
            probe += 0.0 * centred;
        }
    }
    // Comes before the cancellation loop, where a NaN diagonal would fail kept > 0 and pass for
    // infinite cancellation.
    check_finite(probe);
    // Records the worst ratio of what centring subtracted to what remained on the diagonal. The
    // column 1, 3 gives 8 / 2 = 4; a ratio near 1e6 means about six decimal digits were lost.
    // Columns with nothing removed are skipped.
    for (std::size_t j = 0; j < width; ++j) {
        const double removed = count * means[j] * means[j];
        if (removed == 0.0) continue;
        const double kept = gram[j + j * width];
        result.cancellation =
            std::max(result.cancellation,
                     kept > 0.0 ? removed / kept : std::numeric_limits<double>::infinity());
    }
    return result;
}
