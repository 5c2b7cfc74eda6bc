/*
 * Multiplies the rows of a compressed matrix by dense coefficients, by residuals or by themselves.
 * Each public function hands visit_compressed a generic lambda, which receives the offsets,
 * indices and values and works on one row's range of entries at a time, through the row kernels
 * above for scores and transposed products. Scores and outer products start no tasks of their own
 * and write straight into the caller's buffer. The transposed product runs in two parallel stages:
 * groups of rows are summed into separate partials, then the partials are added into the answer by
 * column range.
 */
#include "logistic/sparse_design.h"

#include <algorithm>

#include <tbb/parallel_for.h>

#include "core/interruption.h"

namespace {

// The partial sums of a transposed product held at once, in doubles: fewer
// row groups as the answer widens, so their memory stays a small fraction of
// a sparse X that is worth the native path (about 1 MiB, or one partial of
// the answer's size where that is more). The groups' products are cheap
// next to the scores' exponentials and the solver's vector work.
constexpr std::size_t partial_budget = std::size_t{1} << 17;
// The division of partial_budget by the answer's width is clamped to these bounds: a width of 8192
// or less gives 16 groups, 20000 gives 6, and anything above 43690 gives 2.
constexpr std::size_t fewest_groups = 2;
constexpr std::size_t most_groups = 16;
// Columns of the answer per task of the reduction of the groups.
constexpr std::size_t reduction_grain = 8192;

template <class Index, class Value>
void row_scores(const Index* indices, const Value* values, Index begin, Index end, const double* C,
                std::size_t outputs, double* z) {
    if (outputs == 1) {
        // Four running sums, so that the additions do not wait on each other;
        // their order is fixed by the entries' positions alone.
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        Index t = begin;
        for (; t + 4 <= end; t += 4) {
            for (int lane = 0; lane < 4; ++lane) {
                sums[lane] += static_cast<double>(values[t + lane]) *
                              C[static_cast<std::size_t>(indices[t + lane])];
            }
        }
        // The entries left over, at most three, go to the first lanes: with 10 entries the loop
        // above takes 0 to 7, then entry 8 joins sums[0] and entry 9 joins sums[1].
        for (int lane = 0; t < end; ++t, ++lane) {
            sums[lane] += static_cast<double>(values[t]) * C[static_cast<std::size_t>(indices[t])];
        }
        z[0] = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        return;
    }
    // Cleared first because the loop below accumulates into z; a row with no stored entries scores
    // 0 for each output.
    std::fill(z, z + outputs, 0.0);
    for (Index t = begin; t < end; ++t) {
        const double value = static_cast<double>(values[t]);
        const double* row = C + static_cast<std::size_t>(indices[t]) * outputs;
        for (std::size_t k = 0; k < outputs; ++k) z[k] += value * row[k];
    }
}

// row_scores for a count of outputs known at compile time: the sums stay in
// registers, in the same order of additions.
template <std::size_t K, class Index, class Value>
void row_scores_of(const Index* indices, const Value* values, Index begin, Index end,
                   const double* __restrict C, double* __restrict z) {
    double sums[K] = {};
    for (Index t = begin; t < end; ++t) {
        const double value = static_cast<double>(values[t]);
        const double* row = C + static_cast<std::size_t>(indices[t]) * K;
        for (std::size_t k = 0; k < K; ++k) sums[k] += value * row[k];
    }
    for (std::size_t k = 0; k < K; ++k) z[k] = sums[k];
}

// Adds one row's share of a transposed product: each entry scales the row's K weights into the K
// sums of its feature. It accumulates, so sum must be zeroed before the first row.
template <std::size_t K, class Index, class Value>
void add_row_products(const Index* indices, const Value* values, Index begin, Index end,
                      const double* weights, bool squared, double* __restrict sum) {
    // With a local copy, the stores into sum cannot force the weights to be reloaded for each
    // entry.
    double own[K];
    for (std::size_t k = 0; k < K; ++k) own[k] = weights[k];
    for (Index t = begin; t < end; ++t) {
        double value = static_cast<double>(values[t]);
        // Squared entry by entry, before any summing: duplicates 2 and 3 in one column count as 4
        // + 9 = 13, not 25.
        if (squared) value *= value;
        double* __restrict out = sum + static_cast<std::size_t>(indices[t]) * K;
        for (std::size_t k = 0; k < K; ++k) out[k] += value * own[k];
    }
}

template <class Index, class Value>
void add_row_products(const Index* indices, const Value* values, Index begin, Index end,
                      const double* weights, std::size_t outputs, bool squared, double* sum) {
    // Turns the runtime count into a template argument, giving the inner loop a fixed length up to
    // 8. Larger counts fall through to the general loop, which makes the same additions in the
    // same order.
    switch (outputs) {
        case 1: return add_row_products<1>(indices, values, begin, end, weights, squared, sum);
        case 2: return add_row_products<2>(indices, values, begin, end, weights, squared, sum);
        case 3: return add_row_products<3>(indices, values, begin, end, weights, squared, sum);
        case 4: return add_row_products<4>(indices, values, begin, end, weights, squared, sum);
        case 5: return add_row_products<5>(indices, values, begin, end, weights, squared, sum);
        case 6: return add_row_products<6>(indices, values, begin, end, weights, squared, sum);
        case 7: return add_row_products<7>(indices, values, begin, end, weights, squared, sum);
        case 8: return add_row_products<8>(indices, values, begin, end, weights, squared, sum);
        default: break;
    }
    for (Index t = begin; t < end; ++t) {
        double value = static_cast<double>(values[t]);
        if (squared) value *= value;
        double* out = sum + static_cast<std::size_t>(indices[t]) * outputs;
        for (std::size_t k = 0; k < outputs; ++k) out[k] += value * weights[k];
    }
}

}  // namespace

void sparse_scores(const CompressedMatrix& X, const double* C, std::size_t outputs,
                   std::size_t first, std::size_t rows, double* Z) {
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        for (std::size_t i = 0; i < rows; ++i) {
            const auto begin = offsets[first + i];
            const auto end = offsets[first + i + 1];
            // Z is indexed from the block's own start: row first + i of X is written to row i, so
            // the buffer needs only rows x outputs values.
            double* z = Z + i * outputs;
            // A single output has no case here and takes the default, where row_scores has its
            // four-sum path.
            switch (outputs) {
                case 2: row_scores_of<2>(indices, values, begin, end, C, z); break;
                case 3: row_scores_of<3>(indices, values, begin, end, C, z); break;
                case 4: row_scores_of<4>(indices, values, begin, end, C, z); break;
                case 5: row_scores_of<5>(indices, values, begin, end, C, z); break;
                case 6: row_scores_of<6>(indices, values, begin, end, C, z); break;
                case 7: row_scores_of<7>(indices, values, begin, end, C, z); break;
                case 8: row_scores_of<8>(indices, values, begin, end, C, z); break;
                default: row_scores(indices, values, begin, end, C, outputs, z);
            }
        }
    });
}

std::vector<double> sparse_transposed_product(const CompressedMatrix& X, const double* R,
                                              std::size_t outputs, bool squared) {
    const std::size_t width = X.minor * outputs;
    std::vector<double> total(width, 0.0);
    // Returning here keeps the division by width below away from zero, and keeps groups from being
    // 0, which would make groups - 1 wrap around.
    if (width == 0 || X.major == 0) return total;
    const std::size_t groups = std::min(
        std::clamp<std::size_t>(partial_budget / width, fewest_groups, most_groups), X.major);
    // Rounded up, so the last groups may be short or empty: 17 rows in 16 groups gives 2 rows
    // each, group 8 takes row 16 alone, and later groups start past last and do nothing.
    const std::size_t group_rows = (X.major + groups - 1) / groups;
    // The first group sums into the answer itself, the others into their own
    // partials.
    std::vector<double> partials((groups - 1) * width, 0.0);
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        tbb::parallel_for(std::size_t{0}, groups, [&](std::size_t group) {
            double* sum = group == 0 ? total.data() : partials.data() + (group - 1) * width;
            const std::size_t first = group * group_rows;
            const std::size_t last = std::min(X.major, first + group_rows);
            for (std::size_t i = first; i < last; ++i) {
                if ((i - first) % 4096 == 0) check_interruption();
                add_row_products(indices, values, offsets[i], offsets[i + 1], R + i * outputs,
                                 outputs, squared, sum);
            }
        });
    });
    if (groups > 1) {
        const std::size_t tasks = (width + reduction_grain - 1) / reduction_grain;
        // Tasks own disjoint column ranges, so they never write the same element. Within a column
        // the partials are added in group order whichever thread runs the task, which keeps the
        // rounding identical between runs.
        tbb::parallel_for(std::size_t{0}, tasks, [&](std::size_t task) {
            const std::size_t begin = task * reduction_grain;
            const std::size_t end = std::min(width, begin + reduction_grain);
            for (std::size_t group = 1; group < groups; ++group) {
                const double* partial = partials.data() + (group - 1) * width;
                for (std::size_t j = begin; j < end; ++j) total[j] += partial[j];
            }
        });
    }
    return total;
}

void add_sparse_outer_product(const CompressedMatrix& X, std::size_t i, double c,
                              bool with_intercept, double intercept_value, double* H,
                              std::size_t size, std::size_t row_offset, std::size_t column_offset) {
    // A zero factor skips the row altogether, so an infinite or NaN entry in it leaves H untouched
    // instead of adding 0 times infinity.
    if (c == 0.0) return;
    const std::size_t features = X.minor;
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        const auto begin = offsets[i];
        const auto end = offsets[i + 1];
        for (auto q = begin; q < end; ++q) {
            const auto a = static_cast<std::size_t>(indices[q]);
            const double scaled = c * static_cast<double>(values[q]);
            double* row = H + (row_offset + a) * size + column_offset;
            for (auto t = begin; t < end; ++t) {
                const auto b = static_cast<std::size_t>(indices[t]);
                // The test compares column indices, not positions, since entries may come in any
                // order. Duplicates 2 and 3 in one column meet as four pairs, 4 + 6 + 6 + 9 = 25,
                // the square of their total.
                if (a <= b) row[b] += scaled * static_cast<double>(values[t]);
            }
            // The intercept's index is larger than that of every feature, so this element is
            // always in the upper triangle and its mirror is not written.
            if (with_intercept) row[features] += scaled * intercept_value;
        }
        if (with_intercept) {
            H[(row_offset + features) * size + column_offset + features] +=
                c * intercept_value * intercept_value;
        }
    });
}

std::size_t sparse_entries(const CompressedMatrix& X, std::size_t first, std::size_t rows) {
    std::size_t entries = 0;
    visit_compressed(X, [&](const auto* offsets, const auto*, const auto*) {
        // Offsets are cumulative, so one subtraction counts the whole range without visiting its
        // rows; zero rows give 0.
        entries = static_cast<std::size_t>(offsets[first + rows] - offsets[first]);
    });
    return entries;
}
