#pragma once

#include <cstddef>
#include <vector>

// Labels are class indices obtained by truncating the label toward zero. A
// label that is not a finite number inside the 32-bit range gets -1, like any
// negative label: such samples are never counted in a class but still count
// in the size of every node they reach.
inline int class_index(double label) {
    if (label > -2147483649.0 && label < 2147483648.0) return static_cast<int>(label);
    return -1;
}

// The class index of each of the first n labels.
std::vector<int> class_indices(const std::vector<double>& y, std::size_t n);

// 1 + the largest class index, taken together with 0 (negative labels never
// lower it), over all classes or over the listed samples only; 1 when there
// are none. Throws std::length_error when the count does not fit a 32-bit
// signed integer.
int class_count(const std::vector<int>& classes);
int class_count(const std::vector<int>& classes, const std::vector<int>& samples);
