#include "svm/smo_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interruption.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr double unit_roundoff = std::numeric_limits<double>::epsilon() / 2.0;
// Covers the absolute error of subnormal results, where relative bounds fail.
constexpr double underflow_guard = std::numeric_limits<double>::min();
// Steps smaller than this on the partner coefficient, and boxes narrower than
// it, count as no progress.
constexpr double step_threshold = 1e-5;
// Support entries fetched ahead while gathering a decision value.
constexpr std::size_t prefetch_distance = 8;

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// The first index c whose gap |error - candidates[c]| is largest, when that
// gap is above 0; n when there is none. NaN gaps never count. This is the
// result of one scan that replaces the best only on a strictly larger gap,
// found as the largest gap first, then its first occurrence.
std::size_t first_largest_gap(double error, const double* candidates, std::size_t n) {
    std::size_t c = 0;
    double largest = 0.0;
#ifdef __SSE2__
    // max(gap, acc) keeps acc when gap is NaN, exactly like "gap > acc".
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d centre = _mm_set1_pd(error);
    __m128d acc = _mm_setzero_pd();
    for (; c + 2 <= n; c += 2) {
        const __m128d gap = _mm_andnot_pd(sign, _mm_sub_pd(centre, _mm_loadu_pd(candidates + c)));
        acc = _mm_max_pd(gap, acc);
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, acc);
    largest = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
#endif
    for (; c < n; ++c) {
        const double gap = std::fabs(error - candidates[c]);
        if (gap > largest) largest = gap;
    }
    if (!(largest > 0.0)) return n;
    for (c = 0; c < n; ++c) {
        if (std::fabs(error - candidates[c]) == largest) return c;
    }
    return n;
}

}  // namespace

SmoSolver::SmoSolver(const TrainingKernel& kernel_, const std::vector<double>& labels,
                     const SmoSettings& settings_)
    : kernel(kernel_), y(labels), n(kernel_.size()), settings(settings_) {
    // 0 * y * K is an exact zero only when y and K are finite; otherwise every
    // term must be formed, as the definition of f says.
    skip_zero_terms = kernel.finite() && all_finite(y);

    alphas.assign(n, 0.0);
    errors.resize(n);
    for (std::size_t k = 0; k < n; ++k) errors[k] = -y[k];
    active.assign(n, 1.0);
    partner_errors = errors;

    coefficients.resize(n);
    for (std::size_t l = 0; l < n; ++l) {
        coefficients[l] = alphas[l] * y[l];
        if (coefficients[l] != 0.0) support.push_back(l);
    }
    exact_values.assign(n, 0.0);
    exact_version.assign(n, 0);
    // With every coefficient zero and b = 0 each decision value is exactly 0.
    approximation.assign(n, 0.0);
    approximation_error.assign(n, 0.0);
}

void SmoSolver::run() {
    if (n == 0) return;
    while (passes < settings.pass_limit && sweeps < settings.sweep_cap) {
        ++sweeps;
        const SweepSummary summary = sweep();
        // Passes are only counted by the bookkeeping step. A sweep that never
        // ran it found no active sample, or only violators whose step was
        // skipped or stayed below the threshold (one sample, one class, a
        // partner at its bound, ...); repeated, such sweeps would never end.
        // Give every sample another look; if even a sweep over all of them
        // runs no bookkeeping step, no step can make progress and training is
        // over.
        if (summary.bookkeeping_steps == 0) {
            if (summary.visited == n) break;
            reactivate_all();
        }
    }
}

SmoSolver::SweepSummary SmoSolver::sweep() {
    SweepSummary summary;
    changes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (active[i] == 0.0) continue;
        check_interruption();
        ++summary.visited;
        visit(i, summary);
    }
    return summary;
}

void SmoSolver::visit(std::size_t i, SweepSummary& summary) {
    double error_i = 0.0;
    if (!violates_kkt(i, error_i)) {
        bookkeeping();
        ++summary.bookkeeping_steps;
        return;
    }

    // Largest |E_i - errors_j| over the active partners; only a strictly larger
    // gap replaces the best, so ties keep the lowest index and an all-zero gap
    // selects nobody.
    const double own_entry = partner_errors[i];
    partner_errors[i] = std::numeric_limits<double>::quiet_NaN();
    std::size_t j = first_largest_gap(error_i, partner_errors.data(), n);
    partner_errors[i] = own_entry;
    if (j == n) j = (i + 1) % n;

    const double error_j = decision(j) - y[j];
    const double C = settings.C;
    const double alpha_i_old = alphas[i];
    const double alpha_j_old = alphas[j];
    double low, high;
    if (y[i] != y[j]) {
        low = std::max(0.0, alpha_j_old - alpha_i_old);
        high = std::min(C, C + alpha_j_old - alpha_i_old);
    } else {
        low = std::max(0.0, alpha_i_old + alpha_j_old - C);
        high = std::min(C, alpha_i_old + alpha_j_old);
    }
    if (std::fabs(low - high) < step_threshold) return;

    const double k_ij = kernel(i, j);
    const double k_ii = kernel(i, i);
    const double k_jj = kernel(j, j);
    const double eta = 2.0 * k_ij - k_ii - k_jj;
    if (eta >= 0) return;

    const double alpha_j =
        std::min(std::max(alpha_j_old + y[j] * (error_j - error_i) / eta, low), high);
    const double old_coefficient_j = set_alpha(j, alpha_j);
    if (std::fabs(alpha_j - alpha_j_old) < step_threshold) {
        // The small change stays in place, without bookkeeping.
        if (!(alpha_j == alpha_j_old)) {
            follow_change(i, 0.0, j, coefficients[j] - old_coefficient_j, 0.0);
        }
        return;
    }

    const double alpha_i = alpha_i_old + y[i] * y[j] * (alpha_j_old - alpha_j);
    const double old_coefficient_i = set_alpha(i, alpha_i);
    const double delta_i = alpha_i - alpha_i_old;
    const double delta_j = alpha_j - alpha_j_old;
    const double b1 = bias - error_i - y[i] * delta_i * k_ii - y[j] * delta_j * k_ij;
    const double b2 = bias - error_j - y[i] * delta_i * k_ij - y[j] * delta_j * k_jj;
    double new_bias;
    if (0 < alpha_i && alpha_i < C) {
        new_bias = b1;
    } else if (0 < alpha_j && alpha_j < C) {
        new_bias = b2;
    } else {
        new_bias = (b1 + b2) / 2;
    }
    const double old_bias = bias;
    set_bias(new_bias);
    follow_change(i, coefficients[i] - old_coefficient_i, j, coefficients[j] - old_coefficient_j,
                  bias - old_bias);

    store_error(i, decision(i) - y[i]);
    store_error(j, decision(j) - y[j]);
    ++changes;
    bookkeeping();
    ++summary.bookkeeping_steps;
}

void SmoSolver::bookkeeping() {
    if (shrink_pending) shrink();
    if (changes == 0) {
        ++passes;
        if (passes % 10 == 0) reactivate_all();
    } else {
        passes = 0;
    }
}

void SmoSolver::shrink() {
    for (std::size_t k = 0; k < n; ++k) {
        if (active[k] != 0.0 && should_shrink(k)) {
            active[k] = 0.0;
            partner_errors[k] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    // Until the model or the active set changes, a second pass would find
    // the same decision values and shrink nothing more.
    shrink_pending = false;
}

void SmoSolver::reactivate_all() {
    std::fill(active.begin(), active.end(), 1.0);
    partner_errors = errors;
    shrink_pending = true;
}

void SmoSolver::store_error(std::size_t k, double value) {
    errors[k] = value;
    if (active[k] != 0.0) partner_errors[k] = value;
}

bool SmoSolver::violates_kkt(std::size_t i, double& error) {
    const double tol = settings.tol;
    if (skip_zero_terms && exact_version[i] != version) {
        // r = y_i * (f_i - y_i) lies within slack of its estimate; when neither
        // violation condition can hold, the exact sum is not needed.
        const double g = approximation[i];
        const double label = y[i];
        const double estimate = label * (g - label);
        const double slack =
            2.0 * (std::fabs(label) * (approximation_radius(i) +
                                       4.0 * unit_roundoff * (std::fabs(g) + std::fabs(label))) +
                   4.0 * unit_roundoff * std::fabs(estimate)) +
            underflow_guard;
        const bool below_impossible = estimate - slack >= -tol;
        const bool above_impossible = estimate + slack <= tol;
        if ((below_impossible || !(alphas[i] < settings.C)) &&
            (above_impossible || !(alphas[i] > 0))) {
            return false;
        }
    }
    error = decision(i) - y[i];
    const double r = y[i] * error;
    return (r < -tol && alphas[i] < settings.C) || (r > tol && alphas[i] > 0);
}

bool SmoSolver::should_shrink(std::size_t k) {
    const double tol = settings.tol;
    const double upper = 1 - tol;
    const double lower = tol - 1;
    if (skip_zero_terms && exact_version[k] != version) {
        const double estimate = y[k] * approximation[k];
        const double slack = 2.0 * (std::fabs(y[k]) * approximation_radius(k) +
                                    4.0 * unit_roundoff * std::fabs(estimate)) +
                             underflow_guard;
        if (estimate - slack >= upper || estimate + slack <= lower) return true;
        if (estimate + slack < upper && estimate - slack > lower) return false;
    }
    const double v = y[k] * decision(k);
    return v >= upper || v <= lower;
}

double SmoSolver::decision(std::size_t k) {
    if (exact_version[k] == version) return exact_values[k];
    double sum = 0.0;
    if (skip_zero_terms) {
        if (kernel.stored() && kernel.column_ready(k)) {
            const double* column = kernel.stored_column(k);
            for (const std::size_t l : support) sum += coefficients[l] * column[l];
        } else if (kernel.stored()) {
            // By symmetry K(x_l, x_k) also sits in column l, which was filled
            // when coefficient l first moved away from zero. The entries lie a
            // column apart, so they are fetched ahead of use.
            const double* values = kernel.stored_values();
            const std::size_t count = support.size();
            const std::size_t* index = support.data();
            for (std::size_t s = 0; s < count; ++s) {
                if (s + prefetch_distance < count) {
                    __builtin_prefetch(values + index[s + prefetch_distance] * n + k);
                }
                const std::size_t l = index[s];
                sum += coefficients[l] * values[l * n + k];
            }
        } else {
            for (const std::size_t l : support) sum += coefficients[l] * kernel(l, k);
        }
    } else {
        if (kernel.stored()) {
            const double* column = kernel.stored_column(k);
            for (std::size_t l = 0; l < n; ++l) sum += coefficients[l] * column[l];
        } else {
            for (std::size_t l = 0; l < n; ++l) sum += coefficients[l] * kernel(l, k);
        }
    }
    const double value = sum + bias;
    exact_values[k] = value;
    exact_version[k] = version;
    if (skip_zero_terms) {
        approximation[k] = value;
        approximation_error[k] = exact_sum_error();
    }
    return value;
}

double SmoSolver::approximation_radius(std::size_t k) {
    return approximation_error[k] + exact_sum_error();
}

double SmoSolver::exact_sum_error() {
    // |computed sum - true sum| <= (terms + 2) u (sum_l |c_l K_lk| + |b|), and
    // sum_l |c_l K_lk| <= sum_l |c_l| * max |K|; doubled for the rounding of
    // this bound itself.
    if (error_bound_version == version) return error_bound;
    double total = 0.0;
    for (const std::size_t l : support) total += std::fabs(coefficients[l]);
    const double count = static_cast<double>(n);
    total *= 1.0 + 2.0 * (count + 1.0) * unit_roundoff;
    error_bound = 2.0 * (count + 3.0) * unit_roundoff * (total * kernel.bound() + std::fabs(bias)) +
                  (count + 3.0) * underflow_guard;
    error_bound_version = version;
    return error_bound;
}

double SmoSolver::set_alpha(std::size_t l, double value) {
    const double previous_alpha = alphas[l];
    const double previous = coefficients[l];
    alphas[l] = value;
    coefficients[l] = value * y[l];
    if (value == previous_alpha) return previous;
    const bool was_support = previous != 0.0;
    const bool is_support = coefficients[l] != 0.0;
    if (was_support != is_support) {
        const auto position = std::lower_bound(support.begin(), support.end(), l);
        if (is_support) {
            support.insert(position, l);
        } else {
            support.erase(position);
        }
    }
    ++version;
    shrink_pending = true;
    return previous;
}

void SmoSolver::set_bias(double value) {
    const bool changed = !(value == bias);
    bias = value;
    if (changed) {
        ++version;
        shrink_pending = true;
    }
}

const double* SmoSolver::kernel_column(std::size_t l, std::vector<double>& scratch) const {
    if (kernel.stored()) return kernel.stored_column(l);
    kernel.column(l, scratch);
    return scratch.data();
}

void SmoSolver::follow_change(std::size_t i, double coefficient_change_i, std::size_t j,
                              double coefficient_change_j, double bias_change) {
    if (!skip_zero_terms) return;
    // A zero change of a coefficient moves no decision value at all.
    const bool use_i = coefficient_change_i != 0.0;
    const bool use_j = coefficient_change_j != 0.0;
    const double* values_i = use_i ? kernel_column(i, column_i) : nullptr;
    const double* values_j = use_j ? kernel_column(j, column_j) : nullptr;
    const double ci = use_i ? coefficient_change_i : 0.0;
    const double cj = use_j ? coefficient_change_j : 0.0;
    const double column_slack = 2.0 * (std::fabs(ci) + std::fabs(cj)) * kernel.column_error();
    const double u5 = 5.0 * unit_roundoff;
    const double u2 = 2.0 * unit_roundoff;
    const double bias_term = std::fabs(bias_change);
    for (std::size_t k = 0; k < n; ++k) {
        const double term_i = use_i ? ci * values_i[k] : 0.0;
        const double term_j = use_j ? cj * values_j[k] : 0.0;
        const double moved = approximation[k] + (term_i + term_j + bias_change);
        approximation[k] = moved;
        approximation_error[k] += u5 * (std::fabs(term_i) + std::fabs(term_j) + bias_term) +
                                  u2 * std::fabs(moved) + column_slack + underflow_guard;
    }
}
