#pragma once

#include <cstddef>
#include <vector>

#include "core/compressed_matrix.h"
#include "core/normal_equations.h"

// The normal equations of a least-squares problem whose X is compressed (CSR
// or CSC, read in place, never densified), as the dense fit prepares them:
// the Gram matrix ZᵀZ = Xᵀ W X − (Σw) x̄ x̄ᵀ of the centred, weighted design
// and its products ZᵀW^½ t with the centred targets, with the weighted means
// x̄ of X and of the targets (zeros without intercept).
struct SparseGram {
    std::vector<double> gram;      // p x p, symmetric, row-major
    std::vector<double> moments;   // p x k, row-major
    std::vector<double> X_offset;  // p
    std::vector<double> y_offset;  // k
    // The largest (Σw) x̄_j² over the centred diagonal entry: how many digits
    // the centring took from the Gram matrix formed on X as it lies.
    double cancellation = 0.0;
};

// targets is n x k row-major; weights (n values) may be null. Work on CSR runs
// in bands of Gram columns, each band over every row in order; on CSC in
// Gram columns, each against every earlier column: the same values at every
// thread count.
SparseGram sparse_gram(const CompressedMatrix& X, bool rows_major, const double* targets,
                       std::size_t k, const double* weights, bool fit_intercept);

// Σ over rows of the entries' pairwise products that sparse_gram forms: a
// bound on its work, to weigh it against an iterative solver's.
double sparse_gram_work(const CompressedMatrix& X, bool rows_major);

// The uncentred normal equations of the design [X | 1] (bias last), as the
// distributed fits sum them over row blocks: XᵀX, the column sums and the
// count, with Xᵀy and Σy.
NormalEquations sparse_normal_equations(const CompressedMatrix& X, bool rows_major,
                                        const double* y);
