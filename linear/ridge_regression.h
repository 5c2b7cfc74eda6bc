#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimator_base.h"

// L2-regularised least squares with an intercept, in closed form: the normal
// equations (AᵀA + λ·D)·β = Aᵀy on A = [X | 1] solved by Cholesky, where D is
// the identity on the weights and, with penalize_bias, on the bias too.
// No scaling by n and no centring of the data.
class RidgeRegression : public RegressionBase {
public:
    // Throws std::invalid_argument unless lambda > 0.
    RidgeRegression(double lambda, bool penalize_bias = false);

    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
             std::size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                std::size_t m) override;

    std::vector<double> get_weights() const { return weights; }
    double get_bias() const { return bias; }

    // The design matrix [X | 1], column-major n x (m + 1), in a new vector.
    std::vector<double> augmentWithBias(const double* X, int n, int m) const;

private:
    friend std::string save_state(const RidgeRegression& estimator);
    friend void load_state(RidgeRegression& estimator, std::string_view state);

    double lambda;
    bool penalize_bias;
    std::vector<double> weights;
    double bias = 0.0;
};

// The configuration and fitted model as a saved state (layout in
// core/state_io.h), and back. load_state checks the whole state before it
// replaces the estimator's configuration and model in one step; on any defect
// it throws std::invalid_argument and leaves the estimator as it was.
std::string save_state(const RidgeRegression& estimator);
void load_state(RidgeRegression& estimator, std::string_view state);
