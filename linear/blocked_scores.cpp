#include "linear/blocked_scores.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <tbb/parallel_for.h>

#include "core/interruption.h"
#include "core/vector_clones.h"

namespace {

// About 64 KiB of X per block, in whole groups of 8 rows: a block gathered
// from its columns stays in a core's cache while its rows are summed.
constexpr std::size_t kBlockValues = 8192;
constexpr std::size_t kRowGroup = 8;
constexpr std::size_t kMaxBlockRows = 4096;
constexpr std::size_t kLanes = 8;

std::size_t rows_per_block(std::size_t features) {
    const std::size_t rows = kBlockValues / std::max<std::size_t>(features, 1);
    return std::clamp<std::size_t>(rows / kRowGroup * kRowGroup, kRowGroup, kMaxBlockRows);
}

// The eight partial sums, added pairwise in a fixed order.
double lane_total(const double* partial) {
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
           ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

// Σ_j x_j w_j over a row of p contiguous values at any alignment: value j
// goes to partial sum j mod 8, so the compiler may run the lanes as vectors
// of any width without changing a bit.
TARNBOK_VECTOR_CLONES double row_dot_double(const char* row, const double* weights, std::size_t p) {
    double partial[kLanes] = {};
    std::size_t j = 0;
    for (; j + kLanes <= p; j += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            double value;
            std::memcpy(&value, row + (j + l) * sizeof(double), sizeof value);
            partial[l] += value * weights[j + l];
        }
    }
    for (std::size_t l = 0; j + l < p; ++l) {
        double value;
        std::memcpy(&value, row + (j + l) * sizeof(double), sizeof value);
        partial[l] += value * weights[j + l];
    }
    return lane_total(partial);
}

TARNBOK_VECTOR_CLONES double row_dot_float(const char* row, const double* weights, std::size_t p) {
    double partial[kLanes] = {};
    std::size_t j = 0;
    for (; j + kLanes <= p; j += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            float value;
            std::memcpy(&value, row + (j + l) * sizeof(float), sizeof value);
            partial[l] += static_cast<double>(value) * weights[j + l];
        }
    }
    for (std::size_t l = 0; j + l < p; ++l) {
        float value;
        std::memcpy(&value, row + (j + l) * sizeof(float), sizeof value);
        partial[l] += static_cast<double>(value) * weights[j + l];
    }
    return lane_total(partial);
}

// Rows [first, first + rows) of X as float64, row-major, read column by
// column so that a column-major X is read along its columns.
void gather_block(const ScoreInput& X, std::size_t first, std::size_t rows, double* block) {
    const std::size_t p = X.features;
    const char* start = X.data + static_cast<std::ptrdiff_t>(first) * X.row_stride;
    for (std::size_t j = 0; j < p; ++j) {
        const char* column = start + static_cast<std::ptrdiff_t>(j) * X.column_stride;
        for (std::size_t i = 0; i < rows; ++i) {
            const char* at = column + static_cast<std::ptrdiff_t>(i) * X.row_stride;
            if (X.single_precision) {
                float value;
                std::memcpy(&value, at, sizeof value);
                block[i * p + j] = static_cast<double>(value);
            } else {
                std::memcpy(block + i * p + j, at, sizeof(double));
            }
        }
    }
}

bool contiguous_rows(const ScoreInput& X) {
    const auto value_size =
        static_cast<std::ptrdiff_t>(X.single_precision ? sizeof(float) : sizeof(double));
    return X.column_stride == value_size || X.features <= 1;
}

// Scores of one block; whether they are all finite.
bool block_scores(const ScoreInput& X, const double* coef, const double* intercept,
                  std::size_t outputs, std::size_t first, std::size_t rows, double* answer) {
    const std::size_t p = X.features;
    std::vector<double> gathered;
    const char* start = X.data + static_cast<std::ptrdiff_t>(first) * X.row_stride;
    std::ptrdiff_t row_step = X.row_stride;
    bool single = X.single_precision;
    if (!contiguous_rows(X)) {
        gathered.resize(rows * p);
        gather_block(X, first, rows, gathered.data());
        start = reinterpret_cast<const char*>(gathered.data());
        row_step = static_cast<std::ptrdiff_t>(p * sizeof(double));
        single = false;
    }
    bool finite = true;
    for (std::size_t i = 0; i < rows; ++i) {
        const char* row = start + static_cast<std::ptrdiff_t>(i) * row_step;
        double* scores = answer + i * outputs;
        for (std::size_t k = 0; k < outputs; ++k) {
            const double* weights = coef + k * p;
            const double dot =
                single ? row_dot_float(row, weights, p) : row_dot_double(row, weights, p);
            // Added after the product, as scikit-learn adds intercept_.
            scores[k] = dot + intercept[k];
            finite = finite && std::isfinite(scores[k]);
        }
    }
    return finite;
}

}  // namespace

bool blocked_scores(const ScoreInput& X, const double* coef, const double* intercept,
                    std::size_t outputs, double* answer) {
    const std::size_t block_rows = rows_per_block(X.features);
    const std::size_t blocks = (X.rows + block_rows - 1) / block_rows;
    std::vector<char> finite_blocks(blocks, 1);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        check_interruption();
        const std::size_t first = block * block_rows;
        const std::size_t rows = std::min(block_rows, X.rows - first);
        finite_blocks[block] =
            block_scores(X, coef, intercept, outputs, first, rows, answer + first * outputs);
    });
    return std::all_of(finite_blocks.begin(), finite_blocks.end(), [](char f) { return f != 0; });
}
