#pragma once

#include <vector>

#include "optim/objective_function.h"

// Truncated Newton method: each iteration solves H d = -g approximately by
// conjugate gradients on Hessian-vector products, falls back to steepest
// descent when d does not descend, and takes a backtracking (Armijo) step of
// at most 50 trials. A line search that uses up its trials writes one warning
// line to standard error and the iteration goes on.
class NewtonOptimizer {
public:
    NewtonOptimizer(int maxIter, double tol, double ls_alpha_init, double ls_rho, double ls_c);

    // x is the starting point on entry and the final iterate on return.
    // Returns the number of Newton iterations run (0 when x already
    // satisfies tol).
    int minimize(std::vector<double>& x, const ObjectiveFunction& f, const HessianProduct& h) const;
    // The same iterations, with the gradient asked for only where it is used:
    // at the start and at the point where each line search stops.
    int minimize(std::vector<double>& x, const DeferredGradientObjective& f,
                 const HessianProduct& h) const;

    int maxIter;
    double tol;
    double ls_alpha_init;
    double ls_rho;
    double ls_c;

    static constexpr int kMaxConjugateGradientIterations = 50;
    static constexpr int kMaxLineSearchTrials = 50;

private:
    std::vector<double> newton_direction(const std::vector<double>& x,
                                         const std::vector<double>& gradient, double gradient_norm,
                                         const HessianProduct& h) const;
};
