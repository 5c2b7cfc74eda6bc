#pragma once

#include <cstddef>
#include <vector>

#include "core/estimator_base.h"

enum LinearDecompositionMode : int { LU = 0, QR = 1, SVD = 2 };

// Ordinary least squares with an intercept, solved on the design matrix
// [X | 1] by the normal equations (Cholesky), Householder QR or a thin SVD.
class LinearRegression : public RegressionBase {
public:
    explicit LinearRegression(LinearDecompositionMode mode = LU);

    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
             std::size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                std::size_t m) override;

    std::vector<double> get_weights() const { return weights; }
    double get_bias() const { return bias; }

    // Fills the member design buffer with [X | 1]; the column copy runs in
    // parallel only for m >= 10, where it pays for the task scheduler.
    const std::vector<double>& augmentWithBias(const double* X, int n, int m);

private:
    std::vector<double> solve_normal_equations(int n, int p, const std::vector<double>& y) const;
    // Both factor the design buffer in place.
    std::vector<double> solve_qr(int n, int p, const std::vector<double>& y);
    std::vector<double> solve_svd(int n, int p, const std::vector<double>& y);

    LinearDecompositionMode mode;
    std::vector<double> weights;
    double bias = 0.0;
    std::vector<double> design;
};
