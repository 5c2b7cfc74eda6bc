/*
 * Fits a linear model with an L1 penalty by reducing the data to normal equations and handing them
 * to FISTA or ADMM. The constructor settles the configuration; fit checks the data, runs the
 * solver chosen by the mode, and splits the coefficients into the weights and bias that predict
 * reads. The model members change only after a solver has returned.
 */
#include "linear/lasso_regression.h"

#include <stdexcept>

#include "core/design_matrix.h"
#include "linear/admm.h"
#include "linear/fista.h"
#include "linear/linear_prediction.h"
#include "linear/lipschitz.h"

// The first failing check decides the message. Loading a saved state runs these same checks by
// constructing a temporary, so a new rule here also limits which states can be loaded.
LassoRegression::LassoRegression(double lambda, int max_iter, double tol, LassoSolverMode mode,
                                 double admm_rho, bool penalize_bias)
    : lambda(lambda),
      max_iter(max_iter),
      tol(tol),
      mode(mode),
      admm_rho(admm_rho),
      penalize_bias(penalize_bias) {
    if (lambda < 0) throw std::invalid_argument("lambda must be >= 0");
    if (max_iter <= 0) throw std::invalid_argument("max_iter must be > 0");
    if (tol <= 0) throw std::invalid_argument("tol must be > 0");
    // ADMM's threshold is lambda / rho and its system AᵀA + rho·I: a rho that
    // is not positive (or NaN) gives no meaningful solver, so it is refused
    // up front rather than at some later fit.
    if (!(admm_rho > 0)) throw std::invalid_argument("admm_rho must be > 0");
}

std::vector<double> LassoRegression::augmentWithBias(const double* X, int n, int m) const {
    std::vector<double> design;
    augment_with_bias(X, n, m, design, true);
    return design;
}

// The L1 term is handled by the proximal step and is not part of the smooth gradient, so the Gram
// matrix is used without any shift of its diagonal.
double LassoRegression::computeLipschitzConstant(const std::vector<double>& gram, int p) const {
    return largest_eigenvalue(gram, p);
}

std::vector<double> LassoRegression::fitFISTA(const double* X, int n, int m, const double* y,
                                              int* iterations_run) const {
    // The 0.0 is the L2 weight: with it the shared elastic-net problem reduces to the lasso.
    L1Problem problem{form_normal_equations(X, y, n, m), lambda, 0.0, penalize_bias};
    const double lipschitz = computeLipschitzConstant(problem.equations.gram, problem.equations.p);
    return fista(problem, lipschitz, {max_iter, tol}, iterations_run);
}

std::vector<double> LassoRegression::fitADMM(const double* X, int n, int m, const double* y,
                                             int* iterations_run) const {
    // The same problem as for FISTA, but admm_rho is passed in the place of an eigenvalue, which
    // this path does not compute.
    L1Problem problem{form_normal_equations(X, y, n, m), lambda, 0.0, penalize_bias};
    return admm(problem, admm_rho, {max_iter, tol}, iterations_run);
}

void LassoRegression::fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
                          std::size_t m) {
    check_training_input(X, y, n, m);
    const int rows = static_cast<int>(n);
    const int features = static_cast<int>(m);
    std::vector<double> theta;
    int iterations = 0;
    switch (mode) {
        case LassoSolverMode::FISTA:
            theta = fitFISTA(X.data(), rows, features, y.data(), &iterations);
            break;
        case LassoSolverMode::ADMM:
            theta = fitADMM(X.data(), rows, features, y.data(), &iterations);
            break;
        // Reached by a mode outside the enumeration, which both the constructor and load_state let
        // through.
        default: throw std::runtime_error("Unsupported solver mode");
    }
    // A fit that throws leaves the previous model in place.
    weights.assign(theta.begin(), theta.begin() + features);
    last_iterations = iterations;
    // Entry m follows the m weights and belongs to the column of ones.
    bias = theta[m];
}

std::vector<double> LassoRegression::predict(const std::vector<double>& X, std::size_t n,
                                             std::size_t m) {
    return predict_fitted(X, n, m, weights, bias);
}
