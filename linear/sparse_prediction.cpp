/*
 * Turns the weights into feature-major order, runs the product matching the storage order, then
 * adds the intercepts.
 */
#include "linear/sparse_prediction.h"

#include "core/sparse_products.h"

std::vector<double> sparse_linear_scores(const CompressedMatrix& X, bool rows_major,
                                         const double* coef, std::size_t k,
                                         const double* intercept) {
    const std::size_t n = rows_major ? X.major : X.minor;
    const std::size_t p = rows_major ? X.minor : X.major;
    // Wᵀ, p x k row-major: one row of weights per feature.
    std::vector<double> transposed(p * k);
    // With p = 3 and k = 2, coef[3] (model 1, feature 0) lands in transposed[1].
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t j = 0; j < p; ++j) transposed[j * k + c] = coef[c * p + j];
    }
    std::vector<double> scores = rows_major ? major_product(X, transposed.data(), k)
                                            : minor_product(X, transposed.data(), k);
    // The loop below touches n * k entries; any added here start at 0 and end as the bare
    // intercept.
    scores.resize(n * k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < k; ++c) scores[i * k + c] += intercept[c];
    }
    return scores;
}
