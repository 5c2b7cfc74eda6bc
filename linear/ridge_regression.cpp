/*
 * Fits ridge regression directly from the normal equations and predicts with the stored weights
 * and bias. fit checks the data, adds lambda to the diagonal of the Gram matrix, factorises it and
 * solves, with no iteration; predict only hands the stored model to predict_fitted.
 */
#include "linear/ridge_regression.h"

#include <stdexcept>

#include <lapacke.h>

#include "core/design_matrix.h"
#include "core/normal_equations.h"
#include "linear/linear_prediction.h"

RidgeRegression::RidgeRegression(double lambda, bool penalize_bias)
    : lambda(lambda), penalize_bias(penalize_bias) {
    if (lambda <= 0) throw std::invalid_argument("lambda must be > 0");
}

std::vector<double> RidgeRegression::augmentWithBias(const double* X, int n, int m) const {
    std::vector<double> design;
    augment_with_bias(X, n, m, design, true);
    return design;
}

void RidgeRegression::fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
                          std::size_t m) {
    check_training_input(X, y, n, m);
    const int features = static_cast<int>(m);
    NormalEquations equations =
        form_normal_equations(X.data(), y.data(), static_cast<int>(n), features);
    const int p = equations.p;
    // The bias is the last column, so the loop spares its diagonal entry by stopping one short:
    // with m = 2 and p = 3, entries 0 and 4 gain lambda, and entry 8 only under penalize_bias.
    const int penalized = features + (penalize_bias ? 1 : 0);
    for (int k = 0; k < penalized; ++k)
        equations.gram[k + static_cast<std::size_t>(k) * p] += lambda;

    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, equations.gram.data(), p) != 0) {
        throw std::runtime_error("Cholesky factorization failed in ridge regression");
    }
    // dpotrs overwrites its right-hand side with the solution, so beta names the moments before
    // the call and the coefficients after it.
    std::vector<double>& beta = equations.moments;
    if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', p, 1, equations.gram.data(), p, beta.data(), p) !=
        0) {
        throw std::runtime_error("Solving linear system failed in ridge regression");
    }
    // The model changes only once both LAPACK calls have succeeded.
    weights.assign(beta.begin(), beta.begin() + features);
    bias = beta[m];
}

std::vector<double> RidgeRegression::predict(const std::vector<double>& X, std::size_t n,
                                             std::size_t m) {
    return predict_fitted(X, n, m, weights, bias);
}
