#pragma once

#include <vector>

#include "core/matrix_view.h"
#include "core/normal_equations.h"

// The least-squares sufficient statistics of one block of rows: the normal
// equations G = AᵀA and b = Aᵀy of the block's design matrix A = [X | 1], in
// the layout of NormalEquations (bias last, both triangles filled). The
// normal equations of a row-wise split of X are the sums of those of its
// blocks, so blocks held in different places reduce to one small system.
//
// Row-major and column-major blocks are read in place; any other strides are
// copied to column-major first. Throws std::invalid_argument when X holds a
// non-finite value, or has more rows or columns than BLAS's 32-bit counts.
NormalEquations block_normal_equations(const MatrixView& X, const double* y);

// total += addend, element by element (both of the same order p).
void add_normal_equations(NormalEquations& total, const NormalEquations& addend);

// Solves (G + penalty * D) beta = b by Cholesky, D being the identity on the
// first penalized coefficients and zero elsewhere. Throws std::runtime_error
// when G + penalty * D is not positive definite.
std::vector<double> solve_normal_equations(NormalEquations equations, double penalty,
                                           int penalized);
