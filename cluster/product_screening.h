#pragma once

#include <cstddef>
#include <limits>

// Screening of squared distances by dot products. |x|^2 - 2 x.c + |c|^2
// costs one multiply-add per feature and pair where the exact form
// sum (x - c)^2 costs three operations, but it rounds differently (and
// differently again with fused multiply-adds). The passes therefore use a
// screened value only through the rounding bounds below, to prove how the
// exact-form value compares with another; a pair the bounds leave undecided
// is measured in the exact form. Every label and every distance the passes
// return is thus the exact form's, on every processor.

// out[r * width + c] = sum over f of rows[r][f] * points[f * width + c], for
// `count` rows and feature-major points whose width is a multiple of 4.
void row_products(const double* const* rows, std::size_t count, const double* points,
                  std::size_t width, std::size_t m, double* out);
void row_products(const float* const* rows, std::size_t count, const double* points,
                  std::size_t width, std::size_t m, double* out);

// out[r] = sum over f of rows[r][f]^2, for `count` rows, summed in an order
// of the processor's choosing (for screening only).
void row_squared_norms(const double* const* rows, std::size_t count, std::size_t m, double* out);
void row_squared_norms(const float* const* rows, std::size_t count, std::size_t m, double* out);

// sum over f of row[f]^2, in feature order.
template <class T>
inline double squared_norm(const T* row, std::size_t m) {
    double sum = 0.0;
    for (std::size_t f = 0; f < m; ++f) {
        const double value = static_cast<double>(row[f]);
        sum += value * value;
    }
    return sum;
}

// Twice the unit roundoff: every bound below carries a factor of two over
// the textbook one, which covers the rounding of the bounds themselves.
constexpr double kRoundoff = std::numeric_limits<double>::epsilon();

// Bound on |screened - true squared distance| for a row of squared norm
// row_norm and points of squared norm at most point_norm, both computed, in
// m features: the dot product errs by at most (m u) |x| |c| and each norm by
// (m u) of itself, and 2 |x| |c| <= |x|^2 + |c|^2. The last term keeps the
// bound positive where the values underflow.
inline double screening_bound(double row_norm, double point_norm, std::size_t m) {
    return 2.0 * static_cast<double>(m + 4) * kRoundoff * (row_norm + point_norm) +
           std::numeric_limits<double>::min() * static_cast<double>(m + 4);
}

// Relative bound on |exact-form value - true squared distance|: each
// difference and square rounds once, the feature-order sum m - 1 times.
inline double exact_form_error(std::size_t m) {
    return static_cast<double>(m + 3) * kRoundoff;
}

// How far above the smallest screened value `best` another may lie and still
// have an exact-form value no larger than the one of `best`'s point: past
// the window, true distances differ by more than both roundings.
inline double screening_window(double best, double bound, std::size_t m) {
    return 2.0 * bound + 3.0 * exact_form_error(m) * ((best < 0.0 ? -best : best) + bound);
}

// Whether a screened value proves that the exact-form value is at least
// `value` (a computed exact-form distance): then a strict comparison with it
// cannot prefer the screened pair. False for NaN.
inline bool proven_not_below(double screened, double bound, double value, std::size_t m) {
    return (screened - 2.0 * bound) * (1.0 - 2.0 * exact_form_error(m)) >= value;
}
