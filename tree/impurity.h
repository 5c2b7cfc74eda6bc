#pragma once

#include <cmath>
#include <stdexcept>

enum Criterion : int { Entropy = 0, Gini = 1, Logloss = 2 };

// Stored for callers; both values train with the histogram split search.
enum SplitAlgorithm : int { Standard = 0, Histogram = 1 };

// The impurity of a set of `total` samples whose count in class c is
// count_at(c), with natural logarithms. Fractions are count * (1 / total), a
// product with the reciprocal; samples outside every class count in the total
// only. Classes with no samples add nothing to Entropy and Logloss (no
// logarithm of 0 is taken); Logloss sums the logarithms unweighted, so two
// equally frequent classes give 2 ln 2. Throws
// std::runtime_error(unknown_message) for any other criterion.
template <class CountAt>
double impurity_of(CountAt count_at, int class_count, int total, Criterion criterion,
                   const char* unknown_message) {
    const double inverse = 1.0 / static_cast<double>(total);
    double sum = 0.0;
    switch (criterion) {
        case Entropy:
            for (int c = 0; c < class_count; ++c) {
                const int n_c = count_at(c);
                if (n_c > 0) {
                    const double p = n_c * inverse;
                    sum += p * std::log(p);
                }
            }
            return -sum;
        case Gini:
            for (int c = 0; c < class_count; ++c) {
                const double p = count_at(c) * inverse;
                sum += p * p;
            }
            return 1.0 - sum;
        case Logloss:
            for (int c = 0; c < class_count; ++c) {
                const int n_c = count_at(c);
                if (n_c > 0) sum += std::log(n_c * inverse);
            }
            return -sum;
    }
    throw std::runtime_error(unknown_message);
}
