#pragma once

#include <cstddef>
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
    double lambda;
    bool penalize_bias;
    std::vector<double> weights;
    double bias = 0.0;
};
