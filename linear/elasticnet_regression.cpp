/*
 * Fits a linear model with L1 and L2 penalties by reducing the data to normal equations and
 * handing them to FISTA or ADMM. The constructor settles the configuration; fit checks the data,
 * runs the solver chosen by the mode and splits the returned coefficients into weights and bias,
 * which predict then reads. The model members change only after a solver has returned.
 */
#include "linear/elasticnet_regression.h"

#include <stdexcept>

#include "core/design_matrix.h"
#include "linear/admm.h"
#include "linear/fista.h"
#include "linear/linear_prediction.h"
#include "linear/lipschitz.h"

// The checks run one after another, so with several bad arguments the first one in this order
// decides the message.
ElasticnetRegression::ElasticnetRegression(double lambda1, double lambda2, int max_iter, double tol,
                                           ElasticNetSolverMode mode, double admm_rho,
                                           bool penalize_bias)
    : lambda1(lambda1),
      lambda2(lambda2),
      max_iter(max_iter),
      tol(tol),
      mode(mode),
      admm_rho(admm_rho),
      penalize_bias(penalize_bias) {
    if (max_iter <= 0) throw std::invalid_argument("max_iter must be > 0");
    if (tol <= 0) throw std::invalid_argument("tol must be > 0");
    // A negative penalty weight turns the objective non-convex or unbounded
    // below, so no solver result would mean anything.
    if (lambda1 < 0) throw std::invalid_argument("lambda1 must be >= 0");
    if (lambda2 < 0) throw std::invalid_argument("lambda2 must be >= 0");
    // ADMM's threshold is lambda1 / rho and its system AᵀA + (rho + λ2)·I: a rho that
    // is not positive (or NaN) gives no meaningful solver, so it is refused
    // up front rather than at some later fit.
    if (!(admm_rho > 0)) throw std::invalid_argument("admm_rho must be > 0");
}

std::vector<double> ElasticnetRegression::augmentWithBias(const double* X, int n, int m) const {
    std::vector<double> design;
    augment_with_bias(X, n, m, design, true);
    return design;
}

// FISTA's smooth part has the gradient (AᵀA + λ2·I)θ − Aᵀy, so its Lipschitz constant is the
// largest eigenvalue of the shifted matrix. Eigenvalues 3 and 10 with lambda2 = 2 give 12. The
// shift is made on a copy, because the solver adds its own l2 term to the unshifted Gram matrix.
double ElasticnetRegression::computeLipschitzConstant(const std::vector<double>& gram,
                                                      int p) const {
    std::vector<double> regularized = gram;
    for (std::size_t k = 0; k < static_cast<std::size_t>(p); ++k) {
        // Diagonal entries lie p + 1 values apart. The bias entry is shifted too, as the L2 term
        // covers it.
        regularized[k + k * static_cast<std::size_t>(p)] += lambda2;
    }
    return largest_eigenvalue(regularized, p);
}

// The constant must include lambda2, since the solver steps by its inverse; too small a constant
// makes the steps too long to be sure of convergence.
std::vector<double> ElasticnetRegression::fitFISTA(const double* X, int n, int m, const double* y,
                                                   int* iterations_run) const {
    L1Problem problem{form_normal_equations(X, y, n, m), lambda1, lambda2, penalize_bias};
    const double lipschitz = computeLipschitzConstant(problem.equations.gram, problem.equations.p);
    return fista(problem, lipschitz, {max_iter, tol}, iterations_run);
}

// Needs no eigenvalue: admm_rho takes the part that the step length plays in FISTA.
std::vector<double> ElasticnetRegression::fitADMM(const double* X, int n, int m, const double* y,
                                                  int* iterations_run) const {
    L1Problem problem{form_normal_equations(X, y, n, m), lambda1, lambda2, penalize_bias};
    return admm(problem, admm_rho, {max_iter, tol}, iterations_run);
}

void ElasticnetRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                               std::size_t n, std::size_t m) {
    check_training_input(X, y, n, m);
    const int rows = static_cast<int>(n);
    const int features = static_cast<int>(m);
    std::vector<double> theta;
    int iterations = 0;
    switch (mode) {
        case ElasticNetSolverMode::FISTA:
            theta = fitFISTA(X.data(), rows, features, y.data(), &iterations);
            break;
        case ElasticNetSolverMode::ADMM:
            theta = fitADMM(X.data(), rows, features, y.data(), &iterations);
            break;
        // The constructor does not look at the mode, so a value outside the enumeration is refused
        // here, before the model is touched.
        default: throw std::runtime_error("Unsupported solver mode");
    }
    // A fit that throws leaves the previous model in place.
    weights.assign(theta.begin(), theta.begin() + features);
    last_iterations = iterations;
    // The column of ones is the last of the design, so entry m, just past the m weights, is the
    // intercept.
    bias = theta[m];
}

std::vector<double> ElasticnetRegression::predict(const std::vector<double>& X, std::size_t n,
                                                  std::size_t m) {
    return predict_fitted(X, n, m, weights, bias);
}
