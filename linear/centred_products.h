#pragma once

#include <cstddef>
#include <vector>

#include "core/transpose.h"
#include "linear/coordinate_descent.h"

// The centred, weighted least-squares problem of a dense linear fit, read
// from the caller's X where it lies: row i of the problem is
// √sᵢ (xᵢ − x̄) against √sᵢ (yᵢ − ȳ), with sample weights s (ones without
// them) and weighted means x̄, ȳ (zeros without an intercept).
//
// Every pass reads X by blocks of rows whose size depends only on the number
// of features, grouped into a number of chunks that depends only on the
// shape; chunks run in parallel, each summing its blocks in order into its
// own buffers, and the chunks' sums are added in chunk order. Results are
// therefore identical at every thread count. The chunks' buffers hold at most
// a twentieth of X's size beyond one p x p matrix.

struct CentredProblem {
    StridedMatrix X;                        // n x p
    const double* targets = nullptr;        // n x k, row-major
    std::size_t k = 1;                      // targets per sample
    const double* sample_weight = nullptr;  // n values, or none
    bool fit_intercept = true;
};

struct CentredOffsets {
    std::vector<double> features;  // x̄, p values
    std::vector<double> targets;   // ȳ, k values
};

struct CentredGram {
    std::vector<double> gram;           // p x p, both triangles
    std::vector<double> gram_targets;   // Zᵀy of each target: k rows of p values
    std::vector<double> target_norms2;  // ||y||² of each target
};

// Throws std::invalid_argument when the shapes or weights do not fit.
void check_centred_problem(const CentredProblem& problem);

// Weighted means (zeros without an intercept).
CentredOffsets centred_offsets(const CentredProblem& problem);

CentredGram centred_gram(const CentredProblem& problem, const CentredOffsets& offsets);


// The weighted means and the Gram matrix about them in one read of X: each
// block is centred on its own means, and blocks, then chunks, are merged with
// the exact update of a scatter matrix for a shift of its centre (Chan, Golub
// and LeVeque), which stays accurate where the means are large against the
// spread. Without an intercept it is centred_gram about zeros.
CentredGram centred_gram(const CentredProblem& problem, CentredOffsets& offsets);

// Zᵀ R, Rᵀ R and Rᵀ y of the residual R = y − Z w of one target.
ResidualProducts centred_residual(const CentredProblem& problem, const CentredOffsets& offsets,
                                  std::size_t target, const std::vector<double>& weights);

// Z as a column-major n x p matrix, and every target's y as a column of an
// n x k column-major matrix.
void centred_columns(const CentredProblem& problem, const CentredOffsets& offsets,
                     std::vector<double>& Z, std::vector<double>& y);
