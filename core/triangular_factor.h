#pragma once

#include <vector>

#include "core/matrix_view.h"

// The least-squares sufficient statistics of a QR factorisation (TSQR): for a
// block with design matrix A (= [X | 1], or X alone) and targets y, the upper
// triangular factor R of A = QR (p x p, column-major, zero rows below the
// block's row count) and c = the first p entries of Qᵀy. Stacking two blocks'
// (R, c) and factoring again gives the (R, c) of the stacked rows, so a tree
// of merges yields the triangular factor of the whole design matrix without
// ever forming AᵀA: the solve keeps the conditioning of a QR or SVD of A.
struct TriangularFactor {
    int p = 0;
    std::vector<double> upper;
    std::vector<double> projected_targets;
};

// Throws std::invalid_argument when X holds a non-finite value or its design
// matrix does not fit 32-bit counts.
TriangularFactor block_triangular_factor(const MatrixView& X, const double* y, bool with_bias);

TriangularFactor merge_triangular_factors(const TriangularFactor& first,
                                          const TriangularFactor& second);

// beta solving R beta = c by back substitution; throws std::runtime_error
// when R has an exactly zero diagonal entry (rank deficient design).
std::vector<double> solve_by_triangular_factor(const TriangularFactor& factor);

// The minimum-norm beta through the SVD R = U S Vᵀ, singular values at or
// below 1e-12 dropped, as the single-machine SVD solve drops them (R and A
// have the same singular values and right singular vectors).
std::vector<double> solve_by_singular_values(const TriangularFactor& factor);
