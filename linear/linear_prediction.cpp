/*
 * Shape checks run before any arithmetic: predict_fitted validates a query and then hands it to
 * linear_prediction, which checks nothing itself and relies on its caller for matching sizes.
 */
#include "linear/linear_prediction.h"

#include <stdexcept>

#include <cblas.h>

#include "core/design_matrix.h"
#include "core/target_checks.h"

namespace {

const char* const kBadDimensions = "Invalid dimensions for X";
const char* const kSizeMismatch = "Input size does not match dimensions";
const char* const kFeatureMismatch = "Feature dimension does not match the trained model";
const char* const kNonFiniteTargets = "fit: y must not contain NaN or infinite values";

}  // namespace

void check_training_input(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
                          std::size_t m) {
    if (n == 0 || m == 0) throw std::invalid_argument(kBadDimensions);
    if (X.size() != n * m || y.size() != n) throw std::invalid_argument(kSizeMismatch);
    check_design_matrix_size(n, m);
    // Comes last, once y is known to hold n values.
    check_finite_targets(y, n, kNonFiniteTargets);
}

std::vector<double> predict_fitted(const std::vector<double>& X, std::size_t n, std::size_t m,
                                   const std::vector<double>& weights, double bias) {
    if (n == 0 || m == 0) throw std::invalid_argument(kBadDimensions);
    if (m != weights.size()) throw std::invalid_argument(kFeatureMismatch);
    if (X.size() != n * m) throw std::invalid_argument(kSizeMismatch);
    // Must pass before linear_prediction narrows n and m to int.
    check_design_matrix_size(n, m);
    return linear_prediction(X, n, m, weights.data(), bias);
}

std::vector<double> linear_prediction(const std::vector<double>& X, std::size_t n, std::size_t m,
                                      const double* weights, double bias) {
    std::vector<double> out(n, bias);
    const int rows = static_cast<int>(n);
    // The second 1.0 keeps the bias already in out; 0.0 would overwrite it. With X = {1, 2, 3, 4},
    // n = m = 2, weights {10, 1} and bias 0.5, row 0 gives 10 + 3 + 0.5 = 13.5.
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows, static_cast<int>(m), 1.0, X.data(), rows,
                weights, 1, 1.0, out.data(), 1);
    return out;
}
