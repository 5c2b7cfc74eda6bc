/*
 * Runs accelerated proximal gradient descent on the p x p normal equations, without going back to
 * the samples. Each iteration steps down the gradient at an extrapolated point, applies
 * proximal_step for the L1 term, and extrapolates again for the next one. The result is the
 * iterate x, not the extrapolated point.
 */
#include "linear/fista.h"

#include <cmath>
#include <cstddef>

#include <cblas.h>

#include "linear/soft_threshold.h"

std::vector<double> fista(const L1Problem& problem, double lipschitz, const IterationLimits& limits,
                          int* iterations_run) {
    const int p = problem.equations.p;
    const std::size_t size = static_cast<std::size_t>(p);
    const std::vector<double>& gram = problem.equations.gram;
    const std::vector<double>& moments = problem.equations.moments;
    const double step = 1.0 / lipschitz;
    // The L1 threshold shrinks with the step, as the proximal map of step · l1 requires.
    const double kappa = step * problem.l1;

    std::vector<double> x(size, 0.0);
    std::vector<double> extrapolated(size, 0.0);
    std::vector<double> gradient(size, 0.0);
    std::vector<double> gradient_step(size, 0.0);
    std::vector<double> x_new(size, 0.0);
    double t = 1.0;
    int it = 0;
    while (it < limits.max_iter) {
        ++it;
        // Aᵀ(A·yk − y) = G·yk − Aᵀy: the same gradient at p² instead of 2·n·p
        // operations per iteration.
        gradient = moments;
        cblas_dgemv(CblasColMajor, CblasNoTrans, p, p, 1.0, gram.data(), p, extrapolated.data(), 1,
                    -1.0, gradient.data(), 1);
        for (std::size_t j = 0; j < size; ++j) {
            gradient[j] += problem.l2 * extrapolated[j];
            gradient_step[j] = extrapolated[j] - step * gradient[j];
        }
        proximal_step(gradient_step, kappa, problem.penalize_bias, x_new);

        const double t_new = (std::sqrt(1.0 + 4.0 * t * t) + 1.0) * 0.5;
        // The first iteration has t = 1 and so no momentum; the second has 0.618 / 2.194, about
        // 0.28.
        const double momentum = (t - 1.0) / t_new;
        double squared_change = 0.0;
        for (std::size_t j = 0; j < size; ++j) {
            const double change = x_new[j] - x[j];
            extrapolated[j] = x_new[j] + momentum * change;
            squared_change += change * change;
        }
        t = t_new;
        // The old iterate's storage becomes scratch space for the next proximal step.
        x.swap(x_new);
        if (std::sqrt(squared_change) < limits.tol) break;
    }
    if (iterations_run != nullptr) *iterations_run = it;
    return x;
}
