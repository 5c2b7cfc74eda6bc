#pragma once

#include <vector>

#include "logistic/softmax_objective.h"

// Minimises the logistic objective by Newton's method with the exact
// Hessian. With an l1 penalty each step minimises the quadratic model plus
// the penalty by coordinate descent (a proximal Newton step); without one it
// solves the Newton system by Cholesky. Every step is damped by a
// backtracking line search on the whole objective.
//
// Stops when the largest entry of the minimum-norm subgradient is at most
// tol (scikit-learn's gradient tolerance), when a step no longer lowers the
// objective by more than rounding (scikit-learn's lbfgs stops there too), or
// after max_iter steps.
struct LogisticSolution {
    std::vector<double> W;
    double objective = 0.0;
    int iterations = 0;
    bool converged = false;
};

LogisticSolution fit_logistic(const LogisticProblem& problem, std::vector<double> W, double tol,
                              int max_iter);

// The largest entry of the minimum-norm subgradient of the objective at W,
// given the gradient of its smooth part there.
double optimality(const LogisticProblem& problem, const std::vector<double>& W,
                  const std::vector<double>& gradient);
