#pragma once

#include <cstddef>
#include <vector>

// Checks of the targets a supervised fit receives, made before the model
// changes. Each throws std::invalid_argument with the given message; only the
// first n targets (or all of them, if fewer) are looked at, so a size
// mismatch is still reported by the estimator's own size check.

// No target may be NaN or infinite: no estimator can learn anything from one,
// and the solvers would only carry it into every coefficient.
void check_finite_targets(const std::vector<double>& y, std::size_t n, const char* message);

// Every target must lie in [low, high] (soft labels included).
void check_targets_within(const std::vector<double>& y, std::size_t n, double low, double high,
                          const char* message);

// Every target must be one of the two values.
void check_targets_either(const std::vector<double>& y, std::size_t n, double first, double second,
                          const char* message);
