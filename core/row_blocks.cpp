/*
 * Answers a query matrix by gathering a few rows at a time into column-major scratch and calling
 * the estimator's operation on each piece. The block size comes from the feature count and the
 * BLAS operand width. The first block runs alone and fixes the number of values per row, which
 * sizes the shared answer. The remaining blocks then run in parallel and copy their results to
 * their own row offsets.
 */
#include "core/row_blocks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/huge_pages.h"

namespace {

constexpr std::size_t kRowMultiple = 8;
constexpr std::size_t kLargeMultiple = 64;
constexpr std::size_t kScratchValues = std::size_t{1} << 18;  // 2 MiB of doubles
// OpenBLAS computes dgemv on one thread below 2304 * 4 matrix elements.
constexpr std::size_t kSingleThreadElements = 9215;

// Fallback that gathers the full matrix and calls operation once. Room is reserved before the
// resize, so the resize fills the storage already set up.
RowAnswers answer_whole(const StridedMatrix& X, const RowOperation& operation) {
    std::vector<double> matrix;
    reserve_huge_pages(matrix, X.n * X.m);
    matrix.resize(X.n * X.m);
    gather_column_major(X, matrix.data());
    RowAnswers answers;
    answers.values = operation(matrix, X.n, X.m);
    answers.width = X.n == 0 ? 0 : answers.values.size() / X.n;
    return answers;
}

}  // namespace

// With m = blas_columns = 10 the limits are 921 and 26214 rows, and 921 rounds down to 896, a
// multiple of 64. With 2000 of each, 4 rows round down to 0 and the minimum of 8 applies. A zero
// argument counts as 1, which avoids a division by zero.
std::size_t block_rows(std::size_t m, std::size_t blas_columns) {
    const std::size_t rows =
        std::min(kSingleThreadElements / std::max<std::size_t>(blas_columns, 1),
                 kScratchValues / std::max<std::size_t>(m, 1));
    const std::size_t multiple = rows >= kLargeMultiple ? kLargeMultiple : kRowMultiple;
    return std::max(kRowMultiple, rows / multiple * multiple);
}

RowAnswers answer_by_row_blocks(const StridedMatrix& X, const RowOperation& operation,
                                const char* name, std::size_t blas_columns) {
    const std::size_t rows_per_block = block_rows(X.m, blas_columns);
    // One row beyond a block also goes whole, so the adjustment below never has to touch the first
    // block.
    if (X.n <= rows_per_block + 1) return answer_whole(X, operation);
    std::size_t blocks = (X.n + rows_per_block - 1) / rows_per_block;
    std::size_t last_begin = (blocks - 1) * rows_per_block;
    // A last block of one row would take the single-row paths of BLAS (unit
    // strides) that a whole-matrix call never takes: the block before it
    // hands over its last 8 rows, or, with blocks of 8 rows (very wide data),
    // takes the row in.
    if (X.n - last_begin == 1) {
        // With blocks of 896 and 1793 rows, the last block starts at 1784 instead of 1792 and
        // holds 9 rows.
        if (rows_per_block > kRowMultiple) {
            last_begin -= kRowMultiple;
        } else {
            // With blocks of 8 and 17 rows, three blocks become two, and the last covers rows 8 to
            // 16.
            --blocks;
            last_begin -= rows_per_block;
        }
    }
    auto block_begin = [&](std::size_t b) {
        return b + 1 == blocks ? last_begin : b * rows_per_block;
    };
    // Ending where the next block begins keeps the blocks adjacent even after last_begin has
    // moved.
    auto block_end = [&](std::size_t b) { return b + 1 == blocks ? X.n : block_begin(b + 1); };

    std::vector<double> scratch(rows_per_block * X.m);
    gather_rows(X, 0, rows_per_block, scratch.data(), rows_per_block);
    std::vector<double> first = operation(scratch, rows_per_block, X.m);
    if (first.size() % rows_per_block != 0) return answer_whole(X, operation);

    RowAnswers answers;
    answers.width = first.size() / rows_per_block;
    reserve_huge_pages(answers.values, X.n * answers.width);
    answers.values.resize(X.n * answers.width);
    std::copy(first.begin(), first.end(), answers.values.begin());
    // Frees the first block's buffers before the workers allocate theirs.
    scratch = std::vector<double>();
    first = std::vector<double>();

    // Starts at 1 because block 0 is already answered. Blocks write disjoint ranges of values, so
    // no lock is needed.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(1, blocks, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            std::vector<double> block;
            for (std::size_t b = range.begin(); b != range.end(); ++b) {
                const std::size_t begin = block_begin(b);
                const std::size_t rows = block_end(b) - begin;
                block.resize(rows * X.m);
                gather_rows(X, begin, begin + rows, block.data(), rows);
                const std::vector<double> answer = operation(block, rows, X.m);
                // Checked before the copy, since a wider answer would spill into another block's
                // rows.
                if (answer.size() != rows * answers.width) {
                    throw std::runtime_error(std::string(name) + ": Invalid output size");
                }
                std::copy(
                    answer.begin(), answer.end(),
                    answers.values.begin() + static_cast<std::ptrdiff_t>(begin * answers.width));
            }
        });
    return answers;
}
