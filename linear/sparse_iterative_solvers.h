#pragma once

#include <cstddef>
#include <vector>

#include "linear/sparse_design.h"

// The reference solver's iterative ridge and least-squares solvers on the
// implicitly centred sparse design (sparse_design.h): the conjugate
// gradients of its "sparse_cg" solver (preconditioned in the primal form,
// with its starting point and iteration limit) and, step for step, the LSQR of
// Paige and Saunders behind its "lsqr" solver and its sparse least squares.

struct IterativeSolution {
    std::vector<double> weights;
    std::size_t iterations = 0;
    bool converged = false;
};

// argmin ||t − Z w||² + alpha ||w||² by conjugate gradients from w = 0,
// stopping at the start of an iteration once the true residual ||r|| is
// below tol ||b||. With kernel (more features than samples) the system
// (Z Zᵀ + alpha I) u = t is solved, iterate for iterate as the reference
// does, and w = Zᵀ u; otherwise (Zᵀ Z + alpha I) w = Zᵀ t, Jacobi
// preconditioned and stopped at a tenth of that residual, so its answer is
// closer to the exact one than the reference's, usually in fewer
// iterations. max_iter 0 means ten times the system's size.
IterativeSolution ridge_conjugate_gradient(const SparseDesign& Z, const double* target,
                                           double alpha, double tol, std::size_t max_iter,
                                           bool kernel);

struct LsqrSettings {
    double damp = 0.0;
    double atol = 1e-6;
    double btol = 1e-6;
    double conlim = 1e8;
    std::size_t iteration_limit = 0;  // 0: twice the number of features
};

// argmin ||t − Z w||² + damp² ||w||² by LSQR from w = 0 (Paige and Saunders,
// 1982), with its tests on the residual, on the normal equations and on the
// condition estimate.
IterativeSolution sparse_lsqr(const SparseDesign& Z, const double* target,
                              const LsqrSettings& settings);
