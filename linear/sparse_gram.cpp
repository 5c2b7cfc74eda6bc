/*
 * Builds the dense Gram matrix and moments of a least-squares problem straight from compressed
 * storage. sparse_gram takes the weighted means, centres the targets, then lets row_gram or
 * column_gram fill the uncentred upper triangle, according to the layout, before it centres and
 * mirrors the result. Their parallel tasks own separate Gram columns, so they share the output
 * without locks and add in a fixed order. sparse_normal_equations runs the same path without
 * centring and appends the bias itself.
 */
#include "linear/sparse_gram.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/interruption.h"
#include "core/sparse_products.h"
#include "linear/sparse_design.h"

namespace {

// Upper triangle of Xᵀ W X for CSR: column j gathers, from every row holding
// j, the products with that row's entries of index at most j (ordered pairs,
// so duplicate entries sum as (a + b)² does).
void row_gram(const CompressedMatrix& X, const double* weights, std::vector<double>& gram) {
    const std::size_t p = X.minor;
    // About 32 columns per band, with at most 64 bands because every band scans the whole matrix
    // again. p = 100 gives 3 bands of 34 columns, the last cut to 32.
    const std::size_t bands = std::clamp<std::size_t>(p / 32, 1, 64);
    const std::size_t width = (p + bands - 1) / bands;
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        tbb::parallel_for(std::size_t{0}, bands, [&](std::size_t band) {
            // Rounding up can leave a band past the end: p = 2017 makes 63 bands of 33, so the
            // last starts at 2046 and matches no column.
            const std::size_t first = band * width;
            const std::size_t last = std::min(p, first + width);
            for (std::size_t row = 0; row < X.major; ++row) {
                if (row % 4096 == 0) check_interruption();
                const double weight = weights == nullptr ? 1.0 : weights[row];
                for (auto q = offsets[row]; q < offsets[row + 1]; ++q) {
                    const auto j = static_cast<std::size_t>(indices[q]);
                    if (j < first || j >= last) continue;
                    // The weight enters through one factor only, or it would count squared.
                    const double value = weight * static_cast<double>(values[q]);
                    double* column = gram.data() + j * p;
                    for (auto e = offsets[row]; e < offsets[row + 1]; ++e) {
                        const auto i = static_cast<std::size_t>(indices[e]);
                        if (i <= j) column[i] += static_cast<double>(values[e]) * value;
                    }
                }
            }
        });
    });
}

// Upper triangle of Xᵀ W X for CSC: column j scattered into a dense vector
// of samples, then dotted with every column i ≤ j in entry order.
void column_gram(const CompressedMatrix& X, const double* weights, std::vector<double>& gram) {
    const std::size_t p = X.major;
    const std::size_t n = X.minor;
    // Each thread gets one vector of n zeros, reused from column to column. Every task relies on
    // finding it all zero.
    tbb::enumerable_thread_specific<std::vector<double>> scatters(
        [n] { return std::vector<double>(n, 0.0); });
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        tbb::parallel_for(std::size_t{0}, p, [&](std::size_t j) {
            check_interruption();
            std::vector<double>& scatter = scatters.local();
            for (auto e = offsets[j]; e < offsets[j + 1]; ++e) {
                const auto row = static_cast<std::size_t>(indices[e]);
                const double weight = weights == nullptr ? 1.0 : weights[row];
                // Added rather than assigned, so duplicate entries of a row sum before they are
                // multiplied.
                scatter[row] += weight * static_cast<double>(values[e]);
            }
            double* column = gram.data() + j * p;
            for (std::size_t i = 0; i <= j; ++i) {
                double sum = 0.0;
                for (auto e = offsets[i]; e < offsets[i + 1]; ++e) {
                    sum += static_cast<double>(values[e]) *
                           scatter[static_cast<std::size_t>(indices[e])];
                }
                column[i] = sum;
            }
            // Clears only the positions column j touched, which costs its entries rather than n; a
            // value left behind would leak into the thread's next column.
            for (auto e = offsets[j]; e < offsets[j + 1]; ++e) {
                scatter[static_cast<std::size_t>(indices[e])] = 0.0;
            }
        });
    });
}

}  // namespace

SparseGram sparse_gram(const CompressedMatrix& X, bool rows_major, const double* targets,
                       std::size_t k, const double* weights, bool fit_intercept) {
    const std::size_t n = rows_major ? X.major : X.minor;
    const std::size_t p = rows_major ? X.minor : X.major;
    SparseGram result;
    result.X_offset =
        fit_intercept ? sparse_column_means(X, rows_major, weights) : std::vector<double>(p, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += weights == nullptr ? 1.0 : weights[i];

    // W (t − ȳ), row-major n x k.
    result.y_offset.assign(k, 0.0);
    // With a zero weight sum the offsets stay zero, as sparse_column_means does for X, and nothing
    // is divided by zero.
    if (fit_intercept && total > 0.0) {
        for (std::size_t i = 0; i < n; ++i) {
            const double weight = weights == nullptr ? 1.0 : weights[i];
            for (std::size_t c = 0; c < k; ++c) result.y_offset[c] += weight * targets[i * k + c];
        }
        for (double& value : result.y_offset) value /= total;
    }
    std::vector<double> weighted(n * k);
    std::vector<double> weighted_sums(k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double weight = weights == nullptr ? 1.0 : weights[i];
        for (std::size_t c = 0; c < k; ++c) {
            // The weight goes into the targets here, so the product with X below takes X
            // unweighted.
            weighted[i * k + c] = weight * (targets[i * k + c] - result.y_offset[c]);
            weighted_sums[c] += weighted[i * k + c];
        }
    }
    // Xᵀ W (t − ȳ) − x̄ Σ W (t − ȳ): the second term is rounding, kept so
    // that the moments are those of the centred design exactly.
    result.moments =
        rows_major ? minor_product(X, weighted.data(), k) : major_product(X, weighted.data(), k);
    result.moments.resize(p * k, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t c = 0; c < k; ++c) {
            result.moments[j * k + c] -= result.X_offset[j] * weighted_sums[c];
        }
    }

    result.gram.assign(p * p, 0.0);
    if (p > 0 && n > 0) {
        if (rows_major) {
            row_gram(X, weights, result.gram);
        } else {
            column_gram(X, weights, result.gram);
        }
    }
    // Centre and mirror: the upper triangle lies in column j at j * p + i.
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t i = 0; i <= j; ++i) {
            // The mirrored write lands in the lower triangle, which no later step of this loop
            // reads, so centring in place never takes an already centred value as input. A column
            // (1, 3) with unit weights gives 10 − 2 * 2 * 2 = 2.
            const double value =
                result.gram[j * p + i] - total * result.X_offset[i] * result.X_offset[j];
            result.gram[j * p + i] = value;
            result.gram[i * p + j] = value;
        }
        const double shift = total * result.X_offset[j] * result.X_offset[j];
        const double diagonal = result.gram[j * p + j];
        // For that column the ratio is 8 / 2 = 4. A constant column (5, 5) gives 50 − 50 = 0 and
        // reports infinity: nothing of its diagonal is left after centring.
        if (shift > 0.0) {
            result.cancellation = std::max(
                result.cancellation,
                diagonal > 0.0 ? shift / diagonal : std::numeric_limits<double>::infinity());
        }
    }
    return result;
}

double sparse_gram_work(const CompressedMatrix& X, bool rows_major) {
    double work = 0.0;
    visit_compressed(X, [&](const auto* offsets, const auto*, const auto*) {
        if (rows_major) {
            for (std::size_t row = 0; row < X.major; ++row) {
                const auto entries = static_cast<double>(offsets[row + 1] - offsets[row]);
                // A row of 3 entries counts 9 ordered pairs, though row_gram keeps only those with
                // i ≤ j.
                work += entries * entries;
            }
        } else {
            const auto entries = static_cast<double>(offsets[X.major]);
            // Column j is dotted with the columns up to j, so entries times columns bounds the
            // work from above.
            work = entries * static_cast<double>(X.major);
        }
    });
    return work;
}

NormalEquations sparse_normal_equations(const CompressedMatrix& X, bool rows_major,
                                        const double* y) {
    const std::size_t n = rows_major ? X.major : X.minor;
    const std::size_t m = rows_major ? X.minor : X.major;
    // Without intercept the offsets are zero, so gram and moments come back uncentred.
    const SparseGram statistics = sparse_gram(X, rows_major, y, 1, nullptr, false);
    const std::vector<double> ones(n, 1.0);
    std::vector<double> sums =
        rows_major ? minor_product(X, ones.data(), 1) : major_product(X, ones.data(), 1);
    sums.resize(m, 0.0);
    const std::size_t p = m + 1;
    NormalEquations equations;
    equations.p = static_cast<int>(p);
    equations.gram.assign(p * p, 0.0);
    equations.moments.assign(p, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < m; ++i) equations.gram[j * p + i] = statistics.gram[j * m + i];
        // For m = 2 the sums go to positions 2 and 5 and, mirrored, to 6 and 7; the count takes 8.
        equations.gram[j * p + m] = sums[j];
        equations.gram[m * p + j] = sums[j];
        equations.moments[j] = statistics.moments[j];
    }
    equations.gram[m * p + m] = static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) equations.moments[m] += y[i];
    return equations;
}
