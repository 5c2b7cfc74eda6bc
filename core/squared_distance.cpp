/*
 * Adds up the distances one feature column at a time, with out holding the running sums, so out
 * must not overlap X.
 */
#include "core/squared_distance.h"

void squared_distances_to_point(const double* X, std::size_t n, std::size_t m, std::size_t begin,
                                std::size_t end, const double* point, double* out) {
    const std::size_t count = end - begin;
    double* __restrict sums = out;
    for (std::size_t i = 0; i < count; ++i) sums[i] = 0.0;
    for (std::size_t f = 0; f < m; ++f) {
        // With n = 100, f = 2 and begin = 10, the run starts at X[210].
        const double* __restrict column = X + f * n + begin;
        const double coordinate = point[f];
        for (std::size_t i = 0; i < count; ++i) {
            const double difference = column[i] - coordinate;
            sums[i] += difference * difference;
        }
    }
}
