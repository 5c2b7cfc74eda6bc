/*
 * Turns floating-point labels into class indices and derives how many classes the per-class
 * buffers must hold, over all samples or a chosen subset.
 */
#include "tree/class_labels.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

int count_from_largest(int largest) {
    // Widened before adding: for 2147483647 the sum 2147483648 would overflow an int, whereas here
    // it reaches the check and throws.
    const std::int64_t count = static_cast<std::int64_t>(largest) + 1;
    // Every per-class buffer is sized by this count.
    if (count > std::numeric_limits<std::int32_t>::max()) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    return static_cast<int>(count);
}

}  // namespace

std::vector<int> class_indices(const std::vector<double>& y, std::size_t n) {
    std::vector<int> classes(n);
    for (std::size_t i = 0; i < n; ++i) classes[i] = class_index(y[i]);
    return classes;
}

int class_count(const std::vector<int>& classes) {
    int largest = 0;
    for (const int c : classes) largest = std::max(largest, c);
    return count_from_largest(largest);
}

int class_count(const std::vector<int>& classes, const std::vector<int>& samples) {
    int largest = 0;
    // Each listed sample must be a valid index into classes; duplicates do not change the maximum.
    for (const int sample : samples) largest = std::max(largest, classes[sample]);
    return count_from_largest(largest);
}
