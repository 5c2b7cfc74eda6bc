#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <limits>

// Curvature used in place of a non-positive one (indefinite kernels such as
// sigmoid), so that the step stays finite and still decreases the objective.
constexpr double pair_step_tau = 1e-12;

// The exact minimiser of the two-class dual along the direction that moves
// alpha_i and alpha_j alone and keeps y' alpha fixed, clipped to the box
// [0, upper]: libsvm's update, which lands exactly on the bound it hits so
// that bound tests need no tolerance. q_ij = y_i y_j K(x_i, x_j); diagonals
// are K(x_i, x_i) and K(x_j, x_j); g are the gradient entries.
inline void pair_step(double y_i, double y_j, double alpha_i, double alpha_j, double g_i,
                      double g_j, double upper_i, double upper_j, double diagonal_i,
                      double diagonal_j, double q_ij, double& new_i, double& new_j) {
    if (y_i != y_j) {
        // alpha_i - alpha_j stays fixed.
        double curvature = diagonal_i + diagonal_j + 2.0 * q_ij;
        if (curvature <= 0.0) curvature = pair_step_tau;
        const double delta = (-g_i - g_j) / curvature;
        const double difference = alpha_i - alpha_j;
        new_i = alpha_i + delta;
        new_j = alpha_j + delta;
        if (difference > 0.0) {
            if (new_j < 0.0) {
                new_j = 0.0;
                new_i = difference;
            }
        } else if (new_i < 0.0) {
            new_i = 0.0;
            new_j = -difference;
        }
        if (difference > upper_i - upper_j) {
            if (new_i > upper_i) {
                new_i = upper_i;
                new_j = upper_i - difference;
            }
        } else if (new_j > upper_j) {
            new_j = upper_j;
            new_i = upper_j + difference;
        }
        return;
    }
    // alpha_i + alpha_j stays fixed.
    double curvature = diagonal_i + diagonal_j - 2.0 * q_ij;
    if (curvature <= 0.0) curvature = pair_step_tau;
    const double delta = (g_i - g_j) / curvature;
    const double sum = alpha_i + alpha_j;
    new_i = alpha_i - delta;
    new_j = alpha_j + delta;
    if (sum > upper_i) {
        if (new_i > upper_i) {
            new_i = upper_i;
            new_j = sum - upper_i;
        }
    } else if (new_j < 0.0) {
        new_j = 0.0;
        new_i = sum;
    }
    if (sum > upper_j) {
        if (new_j > upper_j) {
            new_j = upper_j;
            new_i = sum - upper_j;
        }
    } else if (new_i < 0.0) {
        new_i = 0.0;
        new_j = sum;
    }
}

// Where a sample's coefficient sits in its box.
enum class BoxSide { free, upper, lower };

// libsvm's intercept rho: a free sample has y G = rho exactly at the
// optimum, so the mean of y G over free samples; without one, rho lies in the
// interval the bounded samples allow, and its midpoint is used. side(k) tells
// where sample k's coefficient sits.
template <class Labels, class Gradient, class Side>
double dual_intercept(std::size_t n, const Labels& y, const Gradient& gradient, Side&& side) {
    double lowest_upper = std::numeric_limits<double>::infinity();
    double highest_lower = -std::numeric_limits<double>::infinity();
    double free_sum = 0.0;
    std::size_t free_count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double value = y[k] * gradient[k];
        const BoxSide where = side(k);
        if (where == BoxSide::free) {
            free_sum += value;
            ++free_count;
        } else if ((where == BoxSide::upper) == (y[k] < 0)) {
            lowest_upper = std::min(lowest_upper, value);
        } else {
            highest_lower = std::max(highest_lower, value);
        }
    }
    if (free_count > 0) return free_sum / static_cast<double>(free_count);
    return (lowest_upper + highest_lower) / 2.0;
}

// The pair steps a solve may take: max_iter when given, else a guard that
// keeps a problem cycling on rounding from running forever.
inline long long pair_step_limit(std::size_t n, long long max_iter) {
    const long long guard = std::max<long long>(
        10000000, n > INT_MAX / 100 ? INT_MAX : 100 * static_cast<long long>(n));
    return max_iter >= 0 ? max_iter : guard;
}
