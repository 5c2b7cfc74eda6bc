#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The rows of a feature's values that are not NaN, in ascending order of
// value, ties in row order, by a least-significant-digit radix sort on the
// values' bits mapped to unsigned integers of the same order. -0.0 and 0.0
// are one value, as comparisons see them.
template <class T>
void ascending_rows(const T* values, std::size_t count, std::vector<std::uint32_t>& rows);
