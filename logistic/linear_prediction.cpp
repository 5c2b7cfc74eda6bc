#include "logistic/linear_prediction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <cblas.h>
#include <tbb/parallel_for.h>

#include "core/finite_values.h"
#include "core/interruption.h"
#include "core/small_products.h"
#include "core/typed_matrix.h"
#include "core/vector_log.h"
#include "svm/vector_exp.h"

namespace {

// About 128 KiB of X per block, so that it is still in cache for the finite
// check, in whole groups of 8 rows.
constexpr std::size_t block_values = 16384;
// The range of arguments of the vectorised exponential.
constexpr double smallest_exponent = -708.0;
constexpr double largest_exponent = 709.0;
// BLAS takes leading dimensions as int.
constexpr std::ptrdiff_t largest_stride = std::numeric_limits<int>::max();

std::size_t rows_per_block(std::size_t features) {
    const std::size_t rows = block_values / std::max<std::size_t>(features, 1);
    return std::clamp<std::size_t>(rows / 8 * 8, 8, 8192);
}

// C (M x N, row-major) = op(A) coef^T. With a single output the matrix-vector
// product, which OpenBLAS computes far faster than a one-column gemm.
void product(CBLAS_TRANSPOSE transpose, int M, int N, int K, const double* A, int lda,
             const double* coef, double* C) {
    if (N == 1) {
        // op(A) is M x K; stored row-major it is M x K, transposed K x M.
        if (transpose == CblasNoTrans) {
            cblas_dgemv(CblasRowMajor, CblasNoTrans, M, K, 1.0, A, lda, coef, 1, 0.0, C, 1);
        } else {
            cblas_dgemv(CblasRowMajor, CblasTrans, K, M, 1.0, A, lda, coef, 1, 0.0, C, 1);
        }
        return;
    }
    cblas_dgemm(CblasRowMajor, transpose, CblasTrans, M, N, K, 1.0, A, lda, coef, K, 0.0, C, N);
}

// scores (rows x outputs) = X[first : first + rows] coef^T, by one product on
// X in place where its strides allow, else on a float64 copy of the block.
// Returns whether the block of X is finite.
bool block_products(const PredictionInput& X, const double* coef, std::size_t outputs,
                    std::size_t first, std::size_t rows, std::vector<double>& copy,
                    double* scores) {
    const std::size_t p = X.features;
    if (p == 0) {
        std::fill(scores, scores + rows * outputs, 0.0);
        return true;
    }
    const auto step = static_cast<std::ptrdiff_t>(sizeof(double));
    const char* start = X.data + static_cast<std::ptrdiff_t>(first) * X.row_stride;
    // Misaligned data (a view into a byte buffer) is only ever copied.
    const bool aligned = reinterpret_cast<std::uintptr_t>(X.data) % alignof(double) == 0;
    const int M = static_cast<int>(rows);
    const int N = static_cast<int>(outputs);
    const int K = static_cast<int>(p);
    if (aligned && !X.single_precision && X.column_stride == step && X.row_stride % step == 0 &&
        X.row_stride / step >= static_cast<std::ptrdiff_t>(p) &&
        X.row_stride / step <= largest_stride) {
        const auto* block = reinterpret_cast<const double*>(start);
        const auto lda = static_cast<std::size_t>(X.row_stride / step);
        if (outputs > 1 && outputs <= most_small_outputs) {
            small_scores(block, lda, rows, p, coef, p, outputs, scores);
        } else {
            product(CblasNoTrans, M, N, K, block, static_cast<int>(lda), coef, scores);
        }
        if (lda == p) return finite_values(block, rows * p);
        bool finite = true;
        for (std::size_t i = 0; i < rows; ++i) finite = finite_values(block + i * lda, p) && finite;
        return finite;
    }
    if (aligned && !X.single_precision && X.row_stride == step && X.column_stride % step == 0 &&
        X.column_stride / step >= static_cast<std::ptrdiff_t>(rows) &&
        X.column_stride / step <= largest_stride) {
        const auto* block = reinterpret_cast<const double*>(start);
        const auto lda = static_cast<std::size_t>(X.column_stride / step);
        product(CblasTrans, M, N, K, block, static_cast<int>(lda), coef, scores);
        bool finite = true;
        for (std::size_t j = 0; j < p; ++j) finite = finite_values(block + j * lda, rows) && finite;
        return finite;
    }
    copy.resize(rows * p);
    for (std::size_t i = 0; i < rows; ++i) {
        gather_typed_row(X, first + i, copy.data() + i * p);
    }
    if (outputs > 1 && outputs <= most_small_outputs) {
        small_scores(copy.data(), p, rows, p, coef, p, outputs, scores);
    } else {
        product(CblasNoTrans, M, N, K, copy.data(), K, coef, scores);
    }
    return finite_values(copy.data(), rows * p);
}

// The vectorised exponential, and the library's where the argument is
// outside its range: NumPy's subnormal results (whose logarithms
// predict_log_proba shows), infinities and NaNs.
void exponentials(double* values, std::size_t count) {
    std::vector<std::pair<std::size_t, double>> outside;
    for (std::size_t t = 0; t < count; ++t) {
        if (!(values[t] >= smallest_exponent && values[t] <= largest_exponent)) {
            outside.emplace_back(t, values[t]);
        }
    }
    exp_in_place(values, count);
    for (const auto& [t, value] : outside) values[t] = std::exp(value);
}

// The vectorised logarithm, and the library's where the value is not
// positive, normal and finite (probabilities that underflowed to 0 or below
// the normal range, as NumPy's log of them).
void logarithms(double* values, std::size_t count) {
    std::vector<std::pair<std::size_t, double>> outside;
    for (std::size_t t = 0; t < count; ++t) {
        if (!(values[t] >= std::numeric_limits<double>::min() &&
              values[t] <= std::numeric_limits<double>::max())) {
            outside.emplace_back(t, values[t]);
            values[t] = 1.0;
        }
    }
    log_in_place(values, count);
    for (const auto& [t, value] : outside) values[t] = std::log(value);
}

// scikit-learn's expit, and for several outputs its one-vs-rest
// normalisation by the row sum.
void logistic_link(const double* scores, std::size_t rows, std::size_t outputs, double* answer) {
    const std::size_t width = prediction_width(outputs, PredictionLink::logistic);
    std::vector<double> negated(rows * outputs);
    for (std::size_t t = 0; t < rows * outputs; ++t) negated[t] = -scores[t];
    exponentials(negated.data(), negated.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const double* e = negated.data() + i * outputs;
        double* row = answer + i * width;
        if (outputs == 1) {
            const double p = 1.0 / (1.0 + e[0]);
            row[0] = 1.0 - p;
            row[1] = p;
            continue;
        }
        double sum = 0.0;
        for (std::size_t k = 0; k < outputs; ++k) {
            row[k] = 1.0 / (1.0 + e[k]);
            sum += row[k];
        }
        for (std::size_t k = 0; k < outputs; ++k) row[k] /= sum;
    }
}

// Max-subtracted softmax, so that no exponential overflows.
void softmax_link(const double* scores, std::size_t rows, std::size_t outputs, double* answer) {
    const std::size_t width = prediction_width(outputs, PredictionLink::softmax);
    for (std::size_t i = 0; i < rows; ++i) {
        double* row = answer + i * width;
        if (outputs == 1) {
            row[0] = -scores[i];
            row[1] = scores[i];
        } else if (row != scores + i * outputs) {
            std::copy(scores + i * outputs, scores + (i + 1) * outputs, row);
        }
        const double largest = *std::max_element(row, row + width);
        for (std::size_t k = 0; k < width; ++k) row[k] -= largest;
    }
    exponentials(answer, rows * width);
    for (std::size_t i = 0; i < rows; ++i) {
        double* row = answer + i * width;
        double sum = 0.0;
        for (std::size_t k = 0; k < width; ++k) sum += row[k];
        for (std::size_t k = 0; k < width; ++k) row[k] /= sum;
    }
}

// The scores (rows x outputs, the intercept added after the product, as
// scikit-learn adds intercept_) of each row block in parallel, written where
// target(first, rows, buffer) says (the answer's own rows, or the block's
// buffer resized to rows x outputs), then
// handed to finish(first, rows, scores). Returns whether X is finite.
template <typename Target, typename Finish>
bool for_each_block(const PredictionInput& X, const double* coef, const double* intercept,
                    std::size_t outputs, Target target, Finish finish) {
    const std::size_t block_rows = rows_per_block(X.features);
    const std::size_t blocks = (X.rows + block_rows - 1) / block_rows;
    std::vector<char> finite_blocks(blocks, 1);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        check_interruption();
        const std::size_t first = block * block_rows;
        const std::size_t rows = std::min(block_rows, X.rows - first);
        std::vector<double> copy;
        std::vector<double> buffer;
        double* scores = target(first, rows, buffer);
        finite_blocks[block] = block_products(X, coef, outputs, first, rows, copy, scores);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t k = 0; k < outputs; ++k) scores[i * outputs + k] += intercept[k];
        }
        finish(first, rows, static_cast<const double*>(scores));
    });
    return std::all_of(finite_blocks.begin(), finite_blocks.end(), [](char f) { return f != 0; });
}

}  // namespace

void link_scores(const double* scores, std::size_t rows, std::size_t outputs, PredictionLink link,
                 bool logarithm, double* answer) {
    const std::size_t width = prediction_width(outputs, link);
    if (link == PredictionLink::logistic) {
        logistic_link(scores, rows, outputs, answer);
    } else if (link == PredictionLink::softmax) {
        softmax_link(scores, rows, outputs, answer);
    } else if (scores != answer) {
        std::copy(scores, scores + rows * outputs, answer);
    }
    if (logarithm) logarithms(answer, rows * width);
}

void classes_of_scores(const double* scores, std::size_t rows, std::size_t outputs,
                       std::int64_t* classes) {
    if (outputs == 1) {
        for (std::size_t i = 0; i < rows; ++i) classes[i] = scores[i] > 0.0 ? 1 : 0;
        return;
    }
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = scores + i * outputs;
        std::size_t best = 0;
        // NumPy's argmax: the first largest, and a NaN beats everything.
        for (std::size_t k = 1; k < outputs && !std::isnan(row[best]); ++k) {
            if (row[k] > row[best] || std::isnan(row[k])) best = k;
        }
        classes[i] = static_cast<std::int64_t>(best);
    }
}

std::size_t prediction_width(std::size_t outputs, PredictionLink link) {
    return link != PredictionLink::identity && outputs == 1 ? 2 : outputs;
}

bool predict_linear(const PredictionInput& X, const double* coef, const double* intercept,
                    std::size_t outputs, PredictionLink link, double* answer, bool logarithm) {
    const std::size_t width = prediction_width(outputs, link);
    // Scores go straight to the answer where it has one value per output.
    const bool separate = width != outputs || link == PredictionLink::logistic;
    return for_each_block(
        X, coef, intercept, outputs,
        [&](std::size_t first, std::size_t rows, std::vector<double>& buffer) {
            if (!separate) return answer + first * width;
            buffer.resize(rows * outputs);
            return buffer.data();
        },
        [&](std::size_t first, std::size_t rows, const double* scores) {
            link_scores(scores, rows, outputs, link, logarithm, answer + first * width);
        });
}

bool predict_classes(const PredictionInput& X, const double* coef, const double* intercept,
                     std::size_t outputs, std::int64_t* classes) {
    return for_each_block(
        X, coef, intercept, outputs,
        [&](std::size_t, std::size_t rows, std::vector<double>& buffer) {
            buffer.resize(rows * outputs);
            return buffer.data();
        },
        [&](std::size_t first, std::size_t rows, const double* scores) {
            classes_of_scores(scores, rows, outputs, classes + first);
        });
}
