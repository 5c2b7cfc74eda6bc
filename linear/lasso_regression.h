#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimator_base.h"

enum class LassoSolverMode : int { FISTA = 0, ADMM = 1 };

// Least squares with an L1 penalty on the weights and an intercept:
// minimise ½‖A·θ − y‖² + λ·Σ|θj| on A = [X | 1], the bias (last entry of θ)
// penalised only with penalize_bias. The loss is the plain half sum of
// squared residuals, not averaged over the samples.
class LassoRegression : public RegressionBase {
public:
    // Validates in this order, throwing std::invalid_argument: lambda >= 0,
    // max_iter > 0, tol > 0, admm_rho > 0.
    LassoRegression(double lambda, int max_iter, double tol,
                    LassoSolverMode mode = LassoSolverMode::FISTA, double admm_rho = 1.0,
                    bool penalize_bias = false);

    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
             std::size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                std::size_t m) override;

    std::vector<double> get_weights() const { return weights; }
    double get_bias() const { return bias; }
    // Solver iterations of the last successful fit (0 before any).
    int iterations_run() const { return last_iterations; }

    // The design matrix [X | 1], column-major n x (m + 1), in a new vector.
    std::vector<double> augmentWithBias(const double* X, int n, int m) const;

    // Each returns the p = m + 1 coefficients (weights, then bias) from zero;
    // the number of solver iterations goes to *iterations_run when given.
    std::vector<double> fitFISTA(const double* X, int n, int m, const double* y,
                                 int* iterations_run = nullptr) const;
    std::vector<double> fitADMM(const double* X, int n, int m, const double* y,
                                int* iterations_run = nullptr) const;
    // Largest eigenvalue of the p x p Gram matrix AᵀA.
    double computeLipschitzConstant(const std::vector<double>& gram, int p) const;

private:
    friend std::string save_state(const LassoRegression& estimator);
    friend void load_state(LassoRegression& estimator, std::string_view state);

    double lambda;
    int max_iter;
    double tol;
    LassoSolverMode mode;
    double admm_rho;
    bool penalize_bias;
    std::vector<double> weights;
    double bias = 0.0;
    int last_iterations = 0;
};

// The configuration and fitted model as a saved state (layout in
// core/state_io.h), and back. load_state checks the whole state before it
// replaces the estimator's configuration and model in one step; on any defect
// it throws std::invalid_argument and leaves the estimator as it was.
std::string save_state(const LassoRegression& estimator);
void load_state(LassoRegression& estimator, std::string_view state);
