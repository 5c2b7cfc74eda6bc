#pragma once

#include <cstddef>

// Squared Euclidean distances, summed in coordinate order. Every comparison of
// nearness (seeding, assignment, prediction, the k-d tree) uses these sums
// without a square root, and every path sums the same terms in the same order,
// so a blocked or vectorised pass gives the very same values as a per-point one.

// Sum over f < dim of (a[f] - b[f])^2 for two contiguous points.
inline double squared_distance(const double* a, const double* b, std::size_t dim) {
    double sum = 0.0;
    for (std::size_t f = 0; f < dim; ++f) {
        const double difference = a[f] - b[f];
        sum += difference * difference;
    }
    return sum;
}

// For the samples begin ... end - 1 of a column-major n x m matrix X, the
// squared distance to one contiguous point of m coordinates, written to
// out[i - begin]. The samples are visited feature by feature so each feature
// is read as a contiguous run.
void squared_distances_to_point(const double* X, std::size_t n, std::size_t m, std::size_t begin,
                                std::size_t end, const double* point, double* out);
