/*
 * Rejects fit targets that break a rule by passing a per-value test to one shared scan, which
 * throws std::invalid_argument with the caller's message as soon as a value fails.
 */
#include "core/target_checks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

template <class Accept>
void check_each(const std::vector<double>& y, std::size_t n, const char* message,
                const Accept& accept) {
    // With n = 5 and three targets, three are tested; an empty range passes.
    const auto end = y.begin() + static_cast<std::ptrdiff_t>(std::min(n, y.size()));
    if (!std::all_of(y.begin(), end, accept)) throw std::invalid_argument(message);
}

}  // namespace

void check_finite_targets(const std::vector<double>& y, std::size_t n, const char* message) {
    check_each(y, n, message, [](double value) { return std::isfinite(value); });
}

void check_targets_within(const std::vector<double>& y, std::size_t n, double low, double high,
                          const char* message) {
    // NaN fails both comparisons, so it is rejected without a separate finiteness check.
    check_each(y, n, message, [low, high](double value) { return low <= value && value <= high; });
}

void check_targets_either(const std::vector<double>& y, std::size_t n, double first, double second,
                          const char* message) {
    check_each(y, n, message,
               [first, second](double value) { return value == first || value == second; });
}
