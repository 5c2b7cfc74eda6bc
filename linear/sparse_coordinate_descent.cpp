/*
 * Fits elastic-net weights by cyclic or random coordinate descent on compressed columns, centring
 * them through scalar corrections so that the stored entries are never altered. One parallel pass
 * first derives the constants of each column, which the sweeps then reuse. The sweeps run
 * serially, because each coordinate step reads the residual left by the step before it. That
 * residual is held as the vector S, its running sum and the scalar shift, and the three must move
 * together whenever a weight changes. After sweeps picked by gap_due, the full residual is rebuilt
 * and the duality gap decides whether to stop.
 */
#include "linear/sparse_coordinate_descent.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tbb/parallel_for.h>

#include "core/interruption.h"

namespace {

// What the sweeps need of each column, computed once: its weighted sum
// Σ w x, its weighted sum of squares Σ w x², and its centred weighted norm
// Σ w (x − x̄)² (the coordinate's curvature), in the reference's arithmetic.
struct ColumnStatistics {
    std::vector<double> sums;
    std::vector<double> squares;
    std::vector<double> curvature;
};

// Reads only the stored entries and adds the share of the absent zeros to the curvature in closed
// form. Each parallel iteration writes only slot j of the presized vectors, so the tasks need no
// locking.
template <class Index, class Value>
ColumnStatistics column_statistics(const Index* offsets, const Index* indices, const Value* values,
                                   const SparseDescentProblem& problem, std::size_t n,
                                   double weight_total, bool centred) {
    const std::size_t p = problem.columns.major;
    ColumnStatistics statistics;
    statistics.sums.assign(p, 0.0);
    statistics.squares.assign(p, 0.0);
    statistics.curvature.assign(p, 0.0);
    const double* w = problem.weights;
    tbb::parallel_for(std::size_t{0}, p, [&](std::size_t j) {
        const double mean = problem.mean[j];
        double sum = 0.0;
        double squares = 0.0;
        double normalize = 0.0;
        for (Index t = offsets[j]; t < offsets[j + 1]; ++t) {
            const double x = static_cast<double>(values[t]);
            const double weight = w == nullptr ? 1.0 : w[static_cast<std::size_t>(indices[t])];
            sum += weight * x;
            squares += weight * x * x;
            if (w == nullptr) {
                normalize += (x - mean) * (x - mean);
            } else {
                // Takes w x̄² off for each stored row, so that adding Σ w x̄² over all rows below
                // leaves exactly the share of the absent ones.
                normalize += weight * (x - mean) * (x - mean) - weight * mean * mean;
            }
        }
        statistics.sums[j] = sum;
        statistics.squares[j] = squares;
        if (w == nullptr) {
            const auto entries = static_cast<double>(offsets[j + 1] - offsets[j]);
            // Every absent row is a zero lying x̄ from the mean. With n = 4, stored values 2 and 6
            // and mean 2, the entries give 0 + 16 and the two absent rows 2·4, so the curvature is
            // 24.
            statistics.curvature[j] = normalize + (static_cast<double>(n) - entries) * mean * mean;
        } else {
            statistics.curvature[j] = normalize + (centred ? weight_total * mean * mean : 0.0);
        }
    });
    return statistics;
}

}  // namespace

// Starts from the given beta, so an earlier solution can serve as a warm start. The arrays behind
// target and weights must hold n values, as only the sizes of beta and mean are checked.
CoordinateDescentResult sparse_coordinate_descent(const SparseDescentProblem& problem,
                                                  std::vector<double> beta,
                                                  const CoordinateDescentSettings& settings) {
    const CompressedMatrix& X = problem.columns;
    const std::size_t p = X.major;
    const std::size_t n = X.minor;
    // Also keeps max_iter - 1 from wrapping round where the iterations are counted at the end.
    if (settings.max_iter == 0) throw std::invalid_argument("max_iter must be at least 1");
    if (beta.size() != p || problem.mean.size() != p) {
        throw std::invalid_argument("the weights and the means must hold one value per feature");
    }
    const double* w = problem.weights;
    const double* y = problem.target;
    const bool centred =
        std::any_of(problem.mean.begin(), problem.mean.end(), [](double m) { return m != 0.0; });
    double weight_total = 0.0;
    for (std::size_t i = 0; i < n; ++i) weight_total += w == nullptr ? 1.0 : w[i];
    auto weight_of = [w](std::size_t i) { return w == nullptr ? 1.0 : w[i]; };

    CoordinateDescentResult result;
    std::uint32_t state = settings.seed;
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        const ColumnStatistics columns =
            column_statistics(offsets, indices, values, problem, n, weight_total, centred);
        // S = W (y − X β) and m = x̄ᵀβ: the weighted residual is S + w m.
        std::vector<double> S(n);
        double target_norm2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // S starts as W y and loses the columns with a nonzero starting weight; a cold start
            // from zeros walks no column here.
            S[i] = weight_of(i) * y[i];
            target_norm2 += y[i] * S[i];
        }
        double shift = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            if (beta[j] == 0.0) continue;
            for (auto t = offsets[j]; t < offsets[j + 1]; ++t) {
                const auto i = static_cast<std::size_t>(indices[t]);
                S[i] -= weight_of(i) * static_cast<double>(values[t]) * beta[j];
            }
            shift += problem.mean[j] * beta[j];
        }
        if (!centred) shift = 0.0;
        result.tolerance = settings.tol * target_norm2;
        // Starts above the tolerance, so a run in which no gap is ever computed does not report
        // one that looks converged.
        result.gap = result.tolerance + 1.0;

        std::vector<double> residual(n);
        std::vector<double> correlation(p);
        std::size_t sweep = 0;
        for (; sweep < settings.max_iter; ++sweep) {
            check_interruption();
            double residual_sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) residual_sum += S[i];
            double largest_weight = 0.0;
            double largest_change = 0.0;
            for (std::size_t step = 0; step < p; ++step) {
                const std::size_t j = settings.random
                                          ? random_coordinate(static_cast<std::uint32_t>(p), state)
                                          : step;
                const double curvature = columns.curvature[j];
                // A column with no spread about its mean cannot be fitted; it keeps its starting
                // weight and takes no part in the largest change or weight.
                if (curvature == 0.0) continue;
                const double previous = beta[j];
                const double mean = problem.mean[j];
                double dot = 0.0;
                for (auto t = offsets[j]; t < offsets[j + 1]; ++t) {
                    dot += static_cast<double>(values[t]) * S[static_cast<std::size_t>(indices[t])];
                }
                // The correlation of column j with the residual without its
                // own contribution: S + w x β_j and m − x̄ β_j in place of S, m.
                const double partial_dot = dot + previous * columns.squares[j];
                const double partial_shift = shift - mean * previous;
                double correlation_j = partial_dot + columns.sums[j] * partial_shift;
                if (centred) {
                    // Sum of the weighted residual without column j. Multiplied by the mean, it
                    // turns the product with the raw column into the product with the centred one.
                    const double partial_sum =
                        residual_sum + columns.sums[j] * previous + partial_shift * weight_total;
                    correlation_j -= mean * partial_sum;
                }
                const double current = updated_coordinate(correlation_j, curvature, settings);
                beta[j] = current;
                const double change = current - previous;
                // For unit weights, x = (1, 3), mean 2 and y = (-1, 1), going from 0 to 1 takes S
                // to (-2, -2), its sum from 0 to -4 and shift to 2, so the residual S + shift is
                // (0, 0).
                if (change != 0.0) {
                    for (auto t = offsets[j]; t < offsets[j + 1]; ++t) {
                        const auto i = static_cast<std::size_t>(indices[t]);
                        S[i] -= weight_of(i) * static_cast<double>(values[t]) * change;
                    }
                    residual_sum -= columns.sums[j] * change;
                    if (centred) shift += mean * change;
                }
                largest_change = std::max(largest_change, std::fabs(change));
                largest_weight = std::max(largest_weight, std::fabs(current));
            }
            // The gap costs another pass over every column, so other sweeps go straight on to the
            // next.
            if (!gap_due(largest_change, largest_weight, sweep, settings)) continue;

            // The weighted residual itself, then Zᵀ R by columns.
            double total = 0.0;
            double residual_norm2 = 0.0;
            double residual_dot_target = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                residual[i] = S[i] + weight_of(i) * shift;
                total += residual[i];
                residual_dot_target += residual[i] * y[i];
                if (w == nullptr) {
                    residual_norm2 += residual[i] * residual[i];
                } else if (w[i] != 0.0) {
                    // The residual already carries one factor w, so its square is divided by w to
                    // give w r²: with w = 4 and r = 3, 12²/4 = 36. Rows of zero weight are left
                    // out to avoid 0/0.
                    residual_norm2 += residual[i] * residual[i] / w[i];
                }
            }
            tbb::parallel_for(std::size_t{0}, p, [&](std::size_t j) {
                double sum = 0.0;
                for (auto t = offsets[j]; t < offsets[j + 1]; ++t) {
                    sum += static_cast<double>(values[t]) *
                           residual[static_cast<std::size_t>(indices[t])];
                }
                // Subtracting mean times total gives the product with the centred column, again
                // from stored entries alone.
                correlation[j] = centred ? sum - problem.mean[j] * total : sum;
            });
            const double norm = dual_norm(correlation, beta, settings.l2, settings.positive);
            result.gap = duality_gap(norm, residual_norm2, residual_dot_target, beta, settings);
            if (result.gap < result.tolerance) {
                result.converged = true;
                break;
            }
        }
        // A break leaves sweep at the index of the last sweep, while running out leaves it at
        // max_iter. With max_iter = 10, stopping at index 3 gives 4 and running out gives 10.
        result.iterations = std::min(sweep, settings.max_iter - 1) + 1;
    });
    result.weights = std::move(beta);
    return result;
}
