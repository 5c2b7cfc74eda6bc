#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimator_base.h"

enum LogisticRegressionSolverType : int { LBFGS = 0, NEWTON = 1, CD = 2 };

// The L2-regularised logistic loss of one training problem over theta = (the
// weights, then the intercept), on the design matrix D = [X | 1]: the loss is
// summed over the samples, not averaged, and the intercept is penalised like
// the weights:
//   sum_i -(y_i ln(s_i + 1e-15) + (1 - y_i) ln(1 + 1e-15 - s_i)) + lambda/2 |theta|^2
// with s = sigmoid(D theta). The referenced vectors belong to the caller and
// must outlive the record.
class LogisticObjective {
public:
    LogisticObjective(const std::vector<double>& design, const std::vector<double>& labels,
                      std::size_t n, std::size_t p, double lambda);

    // Returns the objective at theta and leaves its gradient in grad.
    double value_and_gradient(const std::vector<double>& theta, std::vector<double>& grad) const;

    // value_and_gradient in two halves, for minimisers that skip the
    // gradients of rejected line-search trials: value returns the objective
    // at theta, gradient_at_last_value leaves in grad the gradient at the
    // theta of the latest value call (the same numbers value_and_gradient
    // writes).
    double value(const std::vector<double>& theta) const;
    void gradient_at_last_value(std::vector<double>& grad) const;

    // Leaves (D^T diag(s (1 - s)) D + lambda I) v in out, s taken at theta.
    void hessian_product(const std::vector<double>& theta, const std::vector<double>& v,
                         std::vector<double>& out) const;

    const std::vector<double>& design;
    const std::vector<double>& labels;
    double lambda;
    std::uint64_t n;
    std::uint64_t p;

private:
    // z = D w, into a buffer of n values.
    void multiply(const std::vector<double>& w, std::vector<double>& z) const;
    // out = D^T r, out resized to p.
    void multiply_transposed(const std::vector<double>& r, std::vector<double>& out) const;
    // The sigmoid of D theta, reused while theta stays the same: the Newton
    // solver asks for many Hessian products at one point.
    const std::vector<double>& probabilities_at(const std::vector<double>& theta) const;

    mutable std::vector<double> cached_theta;
    mutable std::vector<double> cached_probabilities;
    mutable bool cache_valid = false;
    // s - y and theta of the latest value call, for its gradient.
    mutable std::vector<double> residual;
    mutable std::vector<double> residual_theta;
    mutable std::vector<double> scratch;
};

// Two-class logistic regression on labels 0/1, fitted by L-BFGS (LBFGS, and CD
// which runs the same path) or by a truncated Newton method (NEWTON). Every
// fit starts from theta = 0.
class LogisticRegression : public ClassificationBase {
public:
    explicit LogisticRegression(LogisticRegressionSolverType solver = LBFGS, double lambda = 1.0,
                                double tol = 1e-6, int maxIter = 100, double ls_alpha_init = 1.0,
                                double ls_rho = 0.5, double ls_c = 1e-4, int history_size = 10,
                                int lbfgs_k = 1);

    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
             std::size_t m) override;
    void fit_lbfgs(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
                   std::size_t m);
    void fit_newton(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
                    std::size_t m);

    // Labels 0.0 / 1.0; a score of exactly 0 gives 1.0.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                std::size_t m) override;
    // Row-major (n, 2): P(class 0), P(class 1) for each sample.
    std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n,
                                      std::size_t m) override;

    std::vector<double> get_weights() const { return weights; }
    double get_bias() const { return bias; }
    // Optimiser iterations of the last successful fit (0 before any).
    int iterations_run() const { return last_iterations; }

private:
    friend std::string save_state(const LogisticRegression& estimator);
    friend void load_state(LogisticRegression& estimator, std::string_view state);

    // Rejects X whose feature count differs from the fitted weights.
    void check_prediction_input(const std::vector<double>& X, std::size_t n, std::size_t m,
                                const char* operation) const;
    // Installs theta = (weights, intercept) as the model.
    void store_coefficients(const std::vector<double>& theta, std::size_t m);

    std::vector<double> weights;
    double bias = 0.0;
    LogisticRegressionSolverType solver;
    double lambda;
    double tol;
    int maxIter;
    double ls_alpha_init;
    double ls_rho;
    double ls_c;
    int history_size;
    int lbfgs_k;
    int last_iterations = 0;
};

// The configuration and fitted model as a saved state (layout in
// core/state_io.h), and back. load_state checks the whole state before it
// replaces the estimator's configuration and model in one step; on any defect
// it throws std::invalid_argument and leaves the estimator as it was.
std::string save_state(const LogisticRegression& estimator);
void load_state(LogisticRegression& estimator, std::string_view state);
