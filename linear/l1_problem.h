#pragma once

#include "core/normal_equations.h"

// minimise ½‖Aθ − y‖² + (l2 / 2)·‖θ‖² + l1·Σ|θj| over the p coefficients θ on
// the design matrix A = [X | 1] (bias last), known through its normal
// equations. The L2 term covers every coefficient, the bias included; the L1
// term covers the weights, and the bias only when penalize_bias is set.
// The lasso is the case l2 = 0.
struct L1Problem {
    NormalEquations equations;
    double l1 = 0.0;
    double l2 = 0.0;
    bool penalize_bias = false;
};

// Non-convergence is not an error: a solver stops after max_iter iterations
// with its last iterate.
struct IterationLimits {
    int max_iter = 1;
    double tol = 0.0;
};
