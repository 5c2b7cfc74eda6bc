/*
 * Multiplies by a centred, weighted design Z that is never built, working on the stored entries of
 * X and correcting for the column means afterwards. Sums across slots go through sum_over_blocks,
 * whose block layout follows from the matrix and the result's width, so rounding does not depend
 * on the threads. make_sparse_design prepares what the products read: mean holds one value per
 * feature, and an empty root_weights stands for unit weights.
 */
#include "linear/sparse_design.h"

#include <cmath>

#include <algorithm>

#include <tbb/parallel_for.h>

#include "core/interruption.h"
#include "core/sparse_products.h"

namespace {

// The wanted number of slots per block, not a limit: beyond 64 * 1024 = 65536 slots, or on a tight
// memory share, blocks grow larger instead of more numerous.
constexpr std::size_t slots_per_block = 1024;
// The partial answers of a transposed product held at once take at most this
// share of the matrix's own memory (and at least one answer).
constexpr double partial_share = 0.04;
constexpr std::size_t most_partials = 64;

std::size_t matrix_bytes(const CompressedMatrix& A) {
    const std::size_t index = A.wide_indices ? 8 : 4;
    const std::size_t value = A.single_precision ? 4 : 8;
    std::size_t entries = 0;
    visit_compressed(A, [&](const auto* offsets, const auto*, const auto*) {
        entries = static_cast<std::size_t>(offsets[A.major]);
    });
    return entries * (index + value) + (A.major + 1) * index;
}

// Σ over A's slots of visit(slot, sum), each slot adding into `width`
// values: blocks of slots fixed by the shape (and by the memory share) add
// into their own rows of one buffer, which are then summed block by block in
// order for every value.
template <class Visit>
std::vector<double> sum_over_blocks(const CompressedMatrix& A, std::size_t width, Visit&& visit) {
    std::vector<double> total(width, 0.0);
    // A zero width must leave here, since the budget below divides by it.
    if (width == 0 || A.major == 0) return total;
    // With 12,000,000 bytes and a width of 1000 this is about 0.04 * 12,000,000 / 8000 = 60
    // partial answers. It can truncate to 0 for a wide, very sparse matrix, which the clamp lifts
    // to 1.
    const auto budget = static_cast<std::size_t>(
        partial_share * static_cast<double>(matrix_bytes(A)) / (8.0 * static_cast<double>(width)));
    const std::size_t blocks = std::clamp<std::size_t>(
        std::min(budget, (A.major + slots_per_block - 1) / slots_per_block), 1, most_partials);
    // Rounded up so that the blocks cover all slots: 2500 slots in 3 blocks give a size of 834,
    // and the last block stops at 2500 after 832.
    const std::size_t size = (A.major + blocks - 1) / blocks;
    std::vector<double> partials(blocks * width, 0.0);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        check_interruption();
        double* sum = partials.data() + block * width;
        const std::size_t end = std::min(A.major, (block + 1) * size);
        for (std::size_t slot = block * size; slot < end; ++slot) visit(slot, sum);
    });
    constexpr std::size_t values_per_task = 4096;
    // This pass is split by value rather than by block, so that no two tasks write the same total
    // and each value still adds its blocks in ascending order. A width of 10000 makes 3 tasks, the
    // last with 1808 values.
    tbb::parallel_for(std::size_t{0}, (width + values_per_task - 1) / values_per_task,
                      [&](std::size_t task) {
                          const std::size_t first = task * values_per_task;
                          const std::size_t last = std::min(width, first + values_per_task);
                          for (std::size_t block = 0; block < blocks; ++block) {
                              const double* sum = partials.data() + block * width;
                              for (std::size_t j = first; j < last; ++j) total[j] += sum[j];
                          }
                      });
    return total;
}

// Aᵀ u for one vector u of A.major values.
std::vector<double> transposed_product(const CompressedMatrix& A, const double* u) {
    std::vector<double> product;
    visit_compressed(A, [&](const auto* offsets, const auto* indices, const auto* values) {
        product = sum_over_blocks(A, A.minor, [&](std::size_t slot, double* __restrict sum) {
            const double weight = u[slot];
            for (auto t = offsets[slot]; t < offsets[slot + 1]; ++t) {
                sum[static_cast<std::size_t>(indices[t])] +=
                    static_cast<double>(values[t]) * weight;
            }
        });
    });
    return product;
}

}  // namespace

std::vector<double> sparse_column_means(const CompressedMatrix& X, bool rows_major,
                                        const double* weights) {
    const std::size_t n = rows_major ? X.major : X.minor;
    const std::size_t p = rows_major ? X.minor : X.major;
    std::vector<double> ones;
    if (weights == nullptr) ones.assign(n, 1.0);
    const double* w = weights == nullptr ? ones.data() : weights;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += w[i];
    // Xᵀ w: the minor product of CSR, the major product of CSC.
    std::vector<double> sums = rows_major ? transposed_product(X, w) : major_product(X, w, 1);
    sums.resize(p, 0.0);
    // Absent entries add nothing to the sum, but their weights stay in total: weights 1 and 3 with
    // a 2 stored only in the first row give 2 / 4 = 0.5.
    for (double& value : sums) value = total > 0.0 ? value / total : 0.0;
    return sums;
}

SparseDesign make_sparse_design(const CompressedMatrix& X, bool rows_major, const double* weights,
                                bool fit_intercept) {
    SparseDesign Z;
    // X and rows_major are set first because samples() and features(), called below, read them.
    Z.X = X;
    Z.rows_major = rows_major;
    Z.mean = fit_intercept ? sparse_column_means(X, rows_major, weights)
                           : std::vector<double>(Z.features(), 0.0);
    if (weights != nullptr) {
        Z.root_weights.resize(Z.samples());
        // Weights must not be negative, or the root is NaN and spreads through the products.
        for (std::size_t i = 0; i < Z.samples(); ++i) Z.root_weights[i] = std::sqrt(weights[i]);
    }
    return Z;
}

std::vector<double> design_product(const SparseDesign& Z, const double* v) {
    const std::size_t n = Z.samples();
    const std::size_t p = Z.features();
    std::vector<double> product =
        Z.rows_major ? major_product(Z.X, v, 1) : transposed_product(Z.X, v);
    product.resize(n, 0.0);
    // One scalar centres every row: with row (2, 0), means (1, 3) and v = (1, 1), 2 − 4 = −2
    // equals (2 − 1) + (0 − 3).
    double shift = 0.0;
    for (std::size_t j = 0; j < p; ++j) shift += Z.mean[j] * v[j];
    for (std::size_t i = 0; i < n; ++i) {
        product[i] -= shift;
        if (!Z.root_weights.empty()) product[i] *= Z.root_weights[i];
    }
    return product;
}

std::vector<double> design_transpose_product(const SparseDesign& Z, const double* u) {
    const std::size_t n = Z.samples();
    const std::size_t p = Z.features();
    std::vector<double> scaled;
    const double* weighted = u;
    if (!Z.root_weights.empty()) {
        scaled.resize(n);
        for (std::size_t i = 0; i < n; ++i) scaled[i] = Z.root_weights[i] * u[i];
        weighted = scaled.data();
    }
    // The sum is taken over the weighted values, not over u, since the transpose applies the root
    // weights before the centring.
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += weighted[i];
    std::vector<double> product =
        Z.rows_major ? transposed_product(Z.X, weighted) : major_product(Z.X, weighted, 1);
    product.resize(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) product[j] -= Z.mean[j] * total;
    return product;
}

double ordered_dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

double ordered_norm(const std::vector<double>& a) {
    return std::sqrt(ordered_dot(a, a));
}

std::vector<double> design_normal_product(const SparseDesign& Z, const double* v) {
    // The temporary from design_product lives until the end of the full expression, so its pointer
    // stays valid during the second product.
    if (!Z.rows_major) return design_transpose_product(Z, design_product(Z, v).data());
    const std::size_t p = Z.features();
    double shift = 0.0;
    for (std::size_t j = 0; j < p; ++j) shift += Z.mean[j] * v[j];
    // Row i adds x_i w_i t_i with t_i = x_i·v − x̄·v, and w_i t_i to the last
    // value, from which x̄ Σ w t is taken at the end: Zᵀ Z v in one pass.
    std::vector<double> sums;
    visit_compressed(Z.X, [&](const auto* offsets, const auto* indices, const auto* values) {
        // One extra value per block, at index p, collects the sum of w t that the final centring
        // needs.
        sums = sum_over_blocks(Z.X, p + 1, [&](std::size_t row, double* __restrict sum) {
            // Four separate sums let the row's dot product run in parallel lanes, with an addition
            // order set only by the position in the row.
            double lanes[4] = {0.0, 0.0, 0.0, 0.0};
            auto t = offsets[row];
            const auto end = offsets[row + 1];
            for (; t + 4 <= end; t += 4) {
                for (int lane = 0; lane < 4; ++lane) {
                    lanes[lane] += static_cast<double>(values[t + lane]) *
                                   v[static_cast<std::size_t>(indices[t + lane])];
                }
            }
            for (int lane = 0; t < end; ++t, ++lane) {
                lanes[lane] +=
                    static_cast<double>(values[t]) * v[static_cast<std::size_t>(indices[t])];
            }
            // A row without entries still yields −shift, which must reach sum[p] although the
            // scatter loop adds nothing.
            double scaled = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) - shift;
            if (!Z.root_weights.empty()) scaled *= Z.root_weights[row] * Z.root_weights[row];
            for (auto e = offsets[row]; e < end; ++e) {
                sum[static_cast<std::size_t>(indices[e])] +=
                    static_cast<double>(values[e]) * scaled;
            }
            sum[p] += scaled;
        });
    });
    // Read before the resize drops the extra value.
    const double total = sums[p];
    sums.resize(p);
    for (std::size_t j = 0; j < p; ++j) sums[j] -= Z.mean[j] * total;
    return sums;
}

std::vector<double> design_normal_diagonal(const SparseDesign& Z) {
    const std::size_t n = Z.samples();
    const std::size_t p = Z.features();
    auto weight = [&](std::size_t i) {
        return Z.root_weights.empty() ? 1.0 : Z.root_weights[i] * Z.root_weights[i];
    };
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += weight(i);
    // Per column, its weighted sum and sum of squares side by side.
    std::vector<double> moments(2 * p, 0.0);
    visit_compressed(Z.X, [&](const auto* offsets, const auto* indices, const auto* values) {
        if (Z.rows_major) {
            moments = sum_over_blocks(Z.X, 2 * p, [&](std::size_t row, double* __restrict sum) {
                const double w = weight(row);
                for (auto t = offsets[row]; t < offsets[row + 1]; ++t) {
                    const double x = static_cast<double>(values[t]);
                    const auto j = 2 * static_cast<std::size_t>(indices[t]);
                    sum[j] += w * x;
                    sum[j + 1] += w * x * x;
                }
            });
            // Leaves only the visitor's lambda; the diagonal is still computed below.
            return;
        }
        // A column's entries lie together here, so each task writes only its own two moments and
        // no block buffers are needed.
        tbb::parallel_for(std::size_t{0}, p, [&](std::size_t column) {
            double first = 0.0;
            double second = 0.0;
            for (auto t = offsets[column]; t < offsets[column + 1]; ++t) {
                const double x = static_cast<double>(values[t]);
                const double w = weight(static_cast<std::size_t>(indices[t]));
                first += w * x;
                second += w * x * x;
            }
            moments[2 * column] = first;
            moments[2 * column + 1] = second;
        });
    });
    std::vector<double> diagonal(p);
    for (std::size_t j = 0; j < p; ++j) {
        const double m = Z.mean[j];
        // For unit weights and a column (1, 3), m = 2, the sums are 4 and 10 and the total is 2:
        // 10 − 16 + 8 = 2, which is (−1)² + 1².
        diagonal[j] = std::max(0.0, moments[2 * j + 1] - 2.0 * m * moments[2 * j] + m * m * total);
    }
    return diagonal;
}
