#pragma once

#include <cstddef>

// Whether no value is infinite or NaN, by a branch-free integer test that
// vectorises: checked while the values are in cache, it costs little beside
// the pass that reads them.
bool finite_values(const double* values, std::size_t count);

// finite_values over a large array, by fixed blocks in parallel.
bool finite_values_in_parallel(const double* values, std::size_t count);
