/*
 * Minimises a quadratic given by its normal equations plus L1 and L2 penalties, by alternating a
 * linear solve for x, a thresholding step for z and a running sum u of their disagreement. The
 * matrix does not change between iterations, so an iteration costs two triangular solves and
 * vector work.
 */
#include "linear/admm.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include <lapacke.h>

#include "linear/soft_threshold.h"

std::vector<double> admm(const L1Problem& problem, double rho, const IterationLimits& limits,
                         int* iterations_run) {
    const int p = problem.equations.p;
    const std::size_t size = static_cast<std::size_t>(p);
    std::vector<double> factor = problem.equations.gram;
    // Index k + k * size walks the diagonal: 0, 4 and 8 for three weights. A positive shift makes
    // a merely semidefinite Gram matrix positive definite, which the factorization needs.
    for (std::size_t k = 0; k < size; ++k) factor[k + k * size] += rho + problem.l2;
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, factor.data(), p) != 0) {
        throw std::runtime_error("Cholesky factorization failed in ADMM");
    }

    const std::vector<double>& moments = problem.equations.moments;
    const double kappa = problem.l1 / rho;
    std::vector<double> x(size, 0.0);
    std::vector<double> z(size, 0.0);
    std::vector<double> u(size, 0.0);
    std::vector<double> z_previous(size, 0.0);
    std::vector<double> v(size, 0.0);
    int it = 0;
    while (it < limits.max_iter) {
        ++it;
        // The right-hand side is built in x because dpotrs overwrites it with the solution.
        for (std::size_t j = 0; j < size; ++j) x[j] = moments[j] + rho * (z[j] - u[j]);
        if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', p, 1, factor.data(), p, x.data(), p) != 0) {
            throw std::runtime_error("Solving linear system failed in ADMM");
        }
        for (std::size_t j = 0; j < size; ++j) v[j] = x[j] + u[j];
        // After the swap z holds stale values from two iterations back, so proximal_step has to
        // write all of its entries.
        z.swap(z_previous);
        proximal_step(v, kappa, problem.penalize_bias, z);

        // The primal residual alone can vanish long before the optimum (with
        // l1 = 0 it is 0 after the first iteration), so z must also have
        // stopped moving.
        double primal = 0.0;
        double dual = 0.0;
        for (std::size_t j = 0; j < size; ++j) {
            u[j] += x[j] - z[j];
            primal += (x[j] - z[j]) * (x[j] - z[j]);
            dual += (z[j] - z_previous[j]) * (z[j] - z_previous[j]);
        }
        if (std::sqrt(primal) < limits.tol && rho * std::sqrt(dual) < limits.tol) break;
    }
    if (iterations_run != nullptr) *iterations_run = it;
    return z;
}
