#pragma once

#include <vector>

#include "logistic/proximal_newton.h"
#include "logistic/softmax_objective.h"

// Limited-memory BFGS for the smooth objective (no l1), its initial inverse
// Hessian the inverse of the Hessian at equal probabilities (the weighted
// Gram matrix of X times 1/4, or 1/K per softmax output, plus the l2
// penalty), factored once; for a wide sparse X, the diagonal of that
// matrix. That matrix costs one pass over X, like a single
// Newton Hessian of one output; every iteration after it costs one pass,
// which evaluates the objective and its gradient together.
//
// Stops when the largest gradient entry is at most tol, when a step no longer
// lowers the objective at all, or after max_iter iterations.
LogisticSolution fit_logistic_quasi_newton(const LogisticProblem& problem, std::vector<double> W,
                                           double tol, int max_iter);
