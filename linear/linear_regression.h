#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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
    friend std::string save_state(const LinearRegression& estimator);
    friend void load_state(LinearRegression& estimator, std::string_view state);

    std::vector<double> solve_normal_equations(int n, int p, const std::vector<double>& y) const;
    // Both factor the design buffer in place.
    std::vector<double> solve_qr(int n, int p, const std::vector<double>& y);
    std::vector<double> solve_svd(int n, int p, const std::vector<double>& y);

    LinearDecompositionMode mode;
    std::vector<double> weights;
    double bias = 0.0;
    std::vector<double> design;
};

// The configuration and fitted model as a saved state (layout in
// core/state_io.h), and back. load_state checks the whole state before it
// replaces the estimator's configuration and model in one step; on any defect
// it throws std::invalid_argument and leaves the estimator as it was.
std::string save_state(const LinearRegression& estimator);
void load_state(LinearRegression& estimator, std::string_view state);
