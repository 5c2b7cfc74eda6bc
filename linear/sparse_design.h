#pragma once

#include <cstddef>
#include <vector>

#include "core/compressed_matrix.h"

// The design of a least-squares problem whose X is held compressed (CSR or
// CSC, read in place): Z = diag(√w) (X − 1 x̄ᵀ), centred on the weighted
// means x̄ when an intercept is fitted, never formed. Its products subtract
// the means through one scalar per product, X v − 1 (x̄·v) and
// Xᵀ u − x̄ Σu, which is how the reference solver's operator centres too.
struct SparseDesign {
    CompressedMatrix X;
    bool rows_major = true;            // X is CSR (else CSC: its slots are the columns)
    std::vector<double> mean;          // x̄, zeros without intercept
    std::vector<double> root_weights;  // √w, empty for unit weights
    std::size_t samples() const { return rows_major ? X.major : X.minor; }
    std::size_t features() const { return rows_major ? X.minor : X.major; }
};

// The weighted mean of every column of X (absent entries are zeros): Σ w x / Σ w,
// or the plain mean without weights. Zeros for an empty X or a zero weight sum.
std::vector<double> sparse_column_means(const CompressedMatrix& X, bool rows_major,
                                        const double* weights);

// The design of X: its weighted means when fit_intercept, √w when weights
// are given (weights may be null).
SparseDesign make_sparse_design(const CompressedMatrix& X, bool rows_major, const double* weights,
                                bool fit_intercept);

// Z v for v of features() values, and Zᵀ u for u of samples() values. Both are
// summed by blocks fixed by the shape, so every value is the same at every
// thread count.
std::vector<double> design_product(const SparseDesign& Z, const double* v);
std::vector<double> design_transpose_product(const SparseDesign& Z, const double* u);

// Zᵀ Z v, in one pass over a CSR X (each row's product with v, then its
// entries scaled by it); two products for CSC.
std::vector<double> design_normal_product(const SparseDesign& Z, const double* v);

// The diagonal of Zᵀ Z, Σ_i w_i (x_ij − x̄_j)² for every column j, from the
// moments Σ w x² − 2 x̄ Σ w x + x̄² Σ w (clamped at zero against their
// cancellation). It only scales the conjugate gradients' steps, so its
// rounding never reaches the answer's accuracy.
std::vector<double> design_normal_diagonal(const SparseDesign& Z);

// Σ a_i b_i in index order: the iterative solvers' scalars, fixed whatever
// the thread count.
double ordered_dot(const std::vector<double>& a, const std::vector<double>& b);
double ordered_norm(const std::vector<double>& a);
