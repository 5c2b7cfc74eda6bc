#pragma once

#include <vector>

#include "linear/l1_problem.h"

// ADMM on the split θ = x (quadratic part) = z (L1 part) with penalty rho,
// from x = z = u = 0. The x-update solves (AᵀA + (rho + l2)·I)·x =
// Aᵀy + rho·(z − u) with one Cholesky factor computed before the loop.
// Stops once both the primal residual ‖x − z‖ and the dual residual
// rho·‖z − z_previous‖ are below tol. Returns z, the thresholded iterate, so
// pruned weights are exactly 0.0. The number of iterations run goes to
// *iterations_run when given.
// Throws std::runtime_error when the factorization or a solve fails.
std::vector<double> admm(const L1Problem& problem, double rho, const IterationLimits& limits,
                         int* iterations_run = nullptr);
