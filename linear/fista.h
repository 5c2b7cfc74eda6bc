#pragma once

#include <vector>

#include "linear/l1_problem.h"

// Accelerated proximal gradient (FISTA) from θ = 0 with the fixed step
// 1 / lipschitz, stopping once an iteration moves θ by less than tol
// (Euclidean norm). Returns the last iterate; the number of iterations
// run goes to *iterations_run when given.
std::vector<double> fista(const L1Problem& problem, double lipschitz, const IterationLimits& limits,
                          int* iterations_run = nullptr);
