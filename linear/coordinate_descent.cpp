/*
 * Minimises ½‖y − Zw‖² + l1·‖w‖₁ + ½·l2·‖w‖² one coordinate at a time, optionally with w kept
 * non-negative. gram_coordinate_descent works on ZᵀZ and Zᵀy and keeps the product Qw current, at
 * p operations per changed weight; residual_coordinate_descent works on the columns of Z and keeps
 * the residual current, at n operations. Both start from the caller's weights, take steps from
 * updated_coordinate and, when gap_due says so after a sweep, compute the duality gap. They stop
 * once the gap is below tol·‖y‖² or the sweeps run out.
 */
#include "linear/coordinate_descent.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <cblas.h>

#include "core/interruption.h"

namespace {

double sign_of(double value) {
    if (value == 0.0) return 0.0;
    return value > 0.0 ? 1.0 : -1.0;
}

// Below this many rounding units of the Gram form's terms, its residual norm
// ||y||² − 2 qᵀw + wᵀQw no longer tells a gap from the tolerance.
constexpr double kGramResolution = 1e4;

// Evaluates the same gap as the Gram form, but from products of a residual the oracle supplies for
// these weights.
double exact_gap(const ResidualOracle& oracle, const std::vector<double>& weights,
                 const CoordinateDescentSettings& settings) {
    const ResidualProducts products = oracle(weights);
    const double norm = dual_norm(products.correlation, weights, settings.l2, settings.positive);
    return duality_gap(norm, products.residual_norm2, products.residual_dot_target, weights,
                       settings);
}

void check_settings(const CoordinateDescentSettings& settings) {
    // The solvers compute max_iter − 1 on an unsigned value, which would wrap around at 0.
    if (settings.max_iter == 0) throw std::invalid_argument("max_iter must be at least 1");
}

}  // namespace

// The coordinate's new value from its partial correlation with the residual
// (the soft threshold of the reference solver, clipped at 0 when positive).
double updated_coordinate(double correlation, double curvature,
                          const CoordinateDescentSettings& settings) {
    // Under the positivity constraint a negative correlation would pull the weight below 0, so the
    // best allowed value is 0.
    if (settings.positive && correlation < 0.0) return 0.0;
    // With l1 = 2, l2 = 1 and curvature 3, a correlation of 5 gives (5 − 2) / 4 = 0.75, while 1.5
    // lies within the threshold and gives 0. The denominator must not be 0; both solvers skip
    // coordinates of zero curvature.
    return sign_of(correlation) * std::max(std::fabs(correlation) - settings.l1, 0.0) /
           (curvature + settings.l2);
}

// The norm of the dual constraint, over Zᵀ R − l2 w: the largest value when
// the weights are constrained positive, the largest magnitude otherwise.
double dual_norm(const std::vector<double>& correlation, const std::vector<double>& weights,
                 double l2, bool positive) {
    double norm = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double value = correlation[i] - l2 * weights[i];
        const double candidate = positive ? value : std::fabs(value);
        // The first candidate is taken unconditionally, because in the positive case the largest
        // value may itself be negative.
        if (i == 0 || candidate > norm) norm = candidate;
    }
    return norm;
}

// The gap between the primal objective at w and the dual objective at the
// residual scaled into the dual feasible set, in the reference solver's
// arithmetic.
double duality_gap(double constraint_norm, double residual_norm2, double residual_dot_target,
                   const std::vector<double>& weights, const CoordinateDescentSettings& settings) {
    // A scale of 1 means the residual already satisfies the dual constraint. Otherwise it is
    // shrunk to fit: l1 = 2 against a norm of 4 gives scale 0.5, and the residual's share of the
    // gap becomes 0.5 · (1 + 0.25) = 0.625 times its squared norm.
    double scale = 1.0;
    double gap = residual_norm2;
    if (constraint_norm > settings.l1) {
        scale = settings.l1 / constraint_norm;
        gap = 0.5 * (residual_norm2 + residual_norm2 * (scale * scale));
    }
    double l1_norm = 0.0;
    double weights_norm2 = 0.0;
    for (double w : weights) {
        l1_norm += std::fabs(w);
        weights_norm2 += w * w;
    }
    return gap + (settings.l1 * l1_norm - scale * residual_dot_target +
                  0.5 * settings.l2 * (1.0 + scale * scale) * weights_norm2);
}

// Whether the sweep just ended calls for the gap: its largest change is small
// against the largest weight, or it was the last one allowed.
bool gap_due(double largest_change, double largest_weight, std::size_t sweep,
             const CoordinateDescentSettings& settings) {
    // The zero test comes first and guards the division. With tol = 0.001, a largest change of
    // 0.001 against a largest weight of 2 gives 0.0005, so the gap is due.
    return largest_weight == 0.0 || largest_change / largest_weight < settings.tol ||
           sweep + 1 == settings.max_iter;
}

std::uint32_t random_coordinate(std::uint32_t end, std::uint32_t& state) {
    // Zero is a fixed point of the shifts and exclusive ors below, so it would yield the same
    // coordinate forever.
    if (state == 0) state = 1;
    state ^= static_cast<std::uint32_t>(state << 13);
    state ^= static_cast<std::uint32_t>(state >> 17);
    state ^= static_cast<std::uint32_t>(state << 5);
    // The modulus of 2³¹ drops the top bit before reducing to [0, end), so end must not be 0. From
    // state 1 the steps above give 270369, which for end = 10 selects 9.
    return (state % (static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) + 1u)) %
           end;
}

CoordinateDescentResult gram_coordinate_descent(const double* gram, const double* gram_target,
                                                std::size_t p, double target_norm2,
                                                std::vector<double> weights,
                                                const CoordinateDescentSettings& settings,
                                                const ResidualOracle& exact_residual) {
    check_settings(settings);
    if (weights.size() != p) throw std::invalid_argument("initial weights must hold p values");
    CoordinateDescentResult result;
    // Scaled by ‖y‖² so that tol is relative to the size of the targets.
    result.tolerance = settings.tol * target_norm2;
    // A starting value above the tolerance. The last permitted sweep forces a gap computation, so
    // this one is replaced before the return.
    result.gap = result.tolerance + 1.0;
    std::uint32_t state = settings.seed;

    // H = Q w, kept up to date coordinate by coordinate.
    std::vector<double> products(p, 0.0);
    for (std::size_t i = 0; i < p; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < p; ++j) sum += gram[i * p + j] * weights[j];
        products[i] = sum;
    }
    std::vector<double> correlation(p);
    std::size_t sweep = 0;
    for (; sweep < settings.max_iter; ++sweep) {
        check_interruption();
        double largest_weight = 0.0;
        double largest_change = 0.0;
        for (std::size_t step = 0; step < p && p > 0; ++step) {
            // Random draws are made with replacement, so one sweep can visit a coordinate twice
            // and miss another. The state carries over between sweeps.
            const std::size_t i =
                settings.random ? random_coordinate(static_cast<std::uint32_t>(p), state) : step;
            const double* row = gram + i * p;
            const double curvature = row[i];
            // A coordinate with zero curvature keeps its initial weight.
            if (curvature == 0.0) continue;
            const double previous = weights[i];
            // qᵢ − (Q w)ᵢ with the coordinate's own contribution taken out.
            const double partial = gram_target[i] - (products[i] - curvature * previous);
            const double current = updated_coordinate(partial, curvature, settings);
            weights[i] = current;
            const double change = current - previous;
            if (change != 0.0) {
                // Changing weight i moves Qw by that change times column i. Row i is read in its
                // place, which is valid only for a symmetric matrix with both triangles filled.
                for (std::size_t j = 0; j < p; ++j) products[j] += change * row[j];
            }
            largest_change = std::max(largest_change, std::fabs(change));
            largest_weight = std::max(largest_weight, std::fabs(current));
        }
        if (!gap_due(largest_change, largest_weight, sweep, settings)) continue;

        double target_dot_weights = 0.0;
        double weights_dot_products = 0.0;
        for (std::size_t i = 0; i < p; ++i) {
            target_dot_weights += weights[i] * gram_target[i];
            weights_dot_products += weights[i] * products[i];
            correlation[i] = gram_target[i] - products[i];
        }
        // Sums the sizes of the terms that cancel in the residual norm, as a measure of its
        // rounding error. With all three products near 1 it is 4, so the limit is about 9e-12: a
        // tolerance of 1e-12 goes to the oracle, one of 1e-4 does not.
        const double magnitude =
            target_norm2 + std::fabs(weights_dot_products) + 2.0 * std::fabs(target_dot_weights);
        if (exact_residual &&
            !(result.tolerance >
              kGramResolution * std::numeric_limits<double>::epsilon() * magnitude)) {
            result.gap = exact_gap(exact_residual, weights, settings);
        } else {
            const double residual_norm2 =
                target_norm2 + weights_dot_products - 2.0 * target_dot_weights;
            const double norm = dual_norm(correlation, weights, settings.l2, settings.positive);
            // ‖y‖² − qᵀw equals Rᵀy, so no pass over the samples is needed.
            result.gap = duality_gap(norm, residual_norm2, target_norm2 - target_dot_weights,
                                     weights, settings);
        }
        if (result.gap < result.tolerance) {
            result.converged = true;
            break;
        }
    }
    // A break leaves sweep at the index of the last sweep, exhaustion leaves it at max_iter. With
    // max_iter = 100, a break at index 4 reports 5 and a full run reports 100.
    result.iterations = std::min(sweep, settings.max_iter - 1) + 1;
    result.weights = std::move(weights);
    return result;
}

CoordinateDescentResult residual_coordinate_descent(const double* Z, std::size_t n, std::size_t p,
                                                    const double* y, std::vector<double> weights,
                                                    const CoordinateDescentSettings& settings) {
    check_settings(settings);
    if (weights.size() != p) throw std::invalid_argument("initial weights must hold p values");
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument("too many samples for 32-bit BLAS counts");
    }
    const int rows = static_cast<int>(n);
    CoordinateDescentResult result;
    std::uint32_t state = settings.seed;

    std::vector<double> column_norms(p, 0.0);
    std::vector<double> residual(y, y + n);
    for (std::size_t j = 0; j < p; ++j) {
        const double* column = Z + j * n;
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += column[i] * column[i];
        column_norms[j] = sum;
        // Brings the residual to y − Zw for the starting weights; the updates below rely on that
        // equality.
        if (weights[j] != 0.0) cblas_daxpy(rows, -weights[j], column, 1, residual.data(), 1);
    }
    const double target_norm2 = n == 0 ? 0.0 : cblas_ddot(rows, y, 1, y, 1);
    result.tolerance = settings.tol * target_norm2;
    result.gap = result.tolerance + 1.0;

    std::vector<double> correlation(p);
    std::size_t sweep = 0;
    for (; sweep < settings.max_iter; ++sweep) {
        check_interruption();
        double largest_weight = 0.0;
        double largest_change = 0.0;
        for (std::size_t step = 0; step < p; ++step) {
            const std::size_t i =
                settings.random ? random_coordinate(static_cast<std::uint32_t>(p), state) : step;
            // A column of zeros cannot change the residual, so its weight stays as given.
            if (column_norms[i] == 0.0) continue;
            const double* column = Z + i * n;
            const double previous = weights[i];
            // Zᵢᵀ (R + wᵢ Zᵢ): the correlation with the coordinate put back.
            const double partial =
                cblas_ddot(rows, column, 1, residual.data(), 1) + column_norms[i] * previous;
            const double current = updated_coordinate(partial, column_norms[i], settings);
            weights[i] = current;
            const double change = current - previous;
            // Keeps the residual equal to y − Zw for the next coordinate, which reads it straight
            // away.
            if (change != 0.0) cblas_daxpy(rows, -change, column, 1, residual.data(), 1);
            largest_change = std::max(largest_change, std::fabs(change));
            largest_weight = std::max(largest_weight, std::fabs(current));
        }
        if (!gap_due(largest_change, largest_weight, sweep, settings)) continue;

        // The gap of a close fit is a difference of small terms: the residual
        // is taken afresh from y − Z w rather than from its running updates.
        if (n > 0) {
            // The fresh residual replaces the running one, so later sweeps also start without the
            // rounding built up so far.
            std::copy(y, y + n, residual.begin());
            cblas_dgemv(CblasColMajor, CblasNoTrans, rows, static_cast<int>(p), -1.0, Z, rows,
                        weights.data(), 1, 1.0, residual.data(), 1);
        }
        for (std::size_t j = 0; j < p; ++j) {
            correlation[j] = n == 0 ? 0.0 : cblas_ddot(rows, Z + j * n, 1, residual.data(), 1);
        }
        const double norm = dual_norm(correlation, weights, settings.l2, settings.positive);
        const double residual_norm2 =
            n == 0 ? 0.0 : cblas_ddot(rows, residual.data(), 1, residual.data(), 1);
        const double residual_dot_target =
            n == 0 ? 0.0 : cblas_ddot(rows, residual.data(), 1, y, 1);
        result.gap = duality_gap(norm, residual_norm2, residual_dot_target, weights, settings);
        if (result.gap < result.tolerance) {
            result.converged = true;
            break;
        }
    }
    result.iterations = std::min(sweep, settings.max_iter - 1) + 1;
    result.weights = std::move(weights);
    return result;
}
