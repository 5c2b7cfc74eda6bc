#pragma once

#include <vector>

#include "optim/objective_function.h"

// Limited-memory BFGS: two-loop recursion over the newest curvature pairs, a
// scaled identity as initial inverse Hessian, and a backtracking (Armijo) line
// search. Reaching maxIter or a line search that gives up ends silently with
// the last iterate.
class LbfgsOptimizer {
public:
    // history_size must be at least 1 (std::invalid_argument otherwise).
    LbfgsOptimizer(int maxIter, double tol, int history_size, double ls_alpha_init, double ls_rho,
                   double ls_c);

    // x is the starting point on entry and the final iterate on return. The
    // histories are cleared on entry and hold the newest pairs afterwards.
    // Returns the number of iterations run (0 when x already satisfies tol).
    int minimize(std::vector<double>& x, const ObjectiveFunction& f);
    // The same iterations, with the gradient asked for only where it is used:
    // at the start and at the point where each line search stops.
    int minimize(std::vector<double>& x, const DeferredGradientObjective& f);

    int maxIter;
    double tol;
    int history_size;
    double ls_alpha_init;
    double ls_rho;
    double ls_c;
    // Curvature pairs, oldest first; entry i of each belongs to the same pair.
    std::vector<std::vector<double>> s_history;
    std::vector<std::vector<double>> y_history;
    std::vector<double> rho_history;

private:
    std::vector<double> search_direction(const std::vector<double>& gradient) const;
    void remember_pair(std::vector<double> s, std::vector<double> y, double sy);
};
