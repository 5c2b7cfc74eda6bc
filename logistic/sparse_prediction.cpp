/*
 * Turns a sparse matrix and linear coefficients into linked predictions or class labels. Both
 * public functions pass a finishing step to one block driver, which scores each block of rows in
 * parallel, adds the intercepts, and lets that step write the block's own slice of the output. The
 * driver also tests the stored values and returns whether they were all finite, after the whole
 * output has been written.
 */
#include "logistic/sparse_prediction.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <tbb/parallel_for.h>

#include "core/interruption.h"
#include "logistic/sparse_design.h"

namespace {

constexpr std::size_t block_rows = 2048;

// coef (outputs x features) feature by feature, as the sparse scores read it.
std::vector<double> by_feature(const double* coef, std::size_t outputs, std::size_t features) {
    // Transposed once and then shared read-only by all blocks: with 2 outputs and 3 features,
    // coef[3] (output 1, feature 0) moves to C[1].
    std::vector<double> C(outputs * features);
    for (std::size_t k = 0; k < outputs; ++k) {
        for (std::size_t j = 0; j < features; ++j) C[j * outputs + k] = coef[k * features + j];
    }
    return C;
}

template <class Value>
bool finite_entries(const Value* values, std::size_t begin, std::size_t end) {
    bool finite = true;
    // Runs to the end without an early exit; an empty range counts as finite.
    for (std::size_t t = begin; t < end; ++t) finite = std::isfinite(values[t]) && finite;
    return finite;
}

bool block_finite(const CompressedMatrix& X, std::size_t first, std::size_t rows) {
    bool finite = true;
    visit_compressed(X, [&](const auto* offsets, const auto*, const auto* values) {
        finite = finite_entries(values, static_cast<std::size_t>(offsets[first]),
                                static_cast<std::size_t>(offsets[first + rows]));
    });
    return finite;
}

// The scores of each row block in parallel, handed to finish(first, rows,
// scores). Returns whether X is finite.
template <class Finish>
bool for_each_sparse_block(const CompressedMatrix& X, const double* coef, const double* intercept,
                           std::size_t outputs, Finish finish) {
    const std::vector<double> C = by_feature(coef, outputs, X.minor);
    const std::size_t blocks = (X.major + block_rows - 1) / block_rows;
    // One char per block rather than vector<bool>, whose packed bits would make neighbouring
    // blocks write to the same byte concurrently.
    std::vector<char> finite_blocks(blocks, 1);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        check_interruption();
        const std::size_t first = block * block_rows;
        // The last block takes what remains: 5000 rows make three blocks of 2048, 2048 and 904.
        const std::size_t rows = std::min(block_rows, X.major - first);
        std::vector<double> scores(rows * outputs);
        sparse_scores(X, C.data(), outputs, first, rows, scores.data());
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t k = 0; k < outputs; ++k) scores[i * outputs + k] += intercept[k];
        }
        // Only recorded, so a block with a NaN or infinite entry is still finished and the others
        // carry on.
        finite_blocks[block] = block_finite(X, first, rows);
        finish(first, rows, scores.data());
    });
    // Read after parallel_for has returned, when every flag is set; a matrix with no rows gives
    // true.
    return std::all_of(finite_blocks.begin(), finite_blocks.end(), [](char f) { return f != 0; });
}

}  // namespace

bool predict_linear_sparse(const CompressedMatrix& X, const double* coef, const double* intercept,
                           std::size_t outputs, PredictionLink link, double* answer,
                           bool logarithm) {
    const std::size_t width = prediction_width(outputs, link);
    return for_each_sparse_block(
        X, coef, intercept, outputs, [&](std::size_t first, std::size_t rows, double* scores) {
            // Each row takes width values of answer, so blocks running at the same time write to
            // separate ranges.
            link_scores(scores, rows, outputs, link, logarithm, answer + first * width);
        });
}

bool predict_classes_sparse(const CompressedMatrix& X, const double* coef, const double* intercept,
                            std::size_t outputs, std::int64_t* classes) {
    return for_each_sparse_block(X, coef, intercept, outputs,
                                 [&](std::size_t first, std::size_t rows, double* scores) {
                                     classes_of_scores(scores, rows, outputs, classes + first);
                                 });
}
