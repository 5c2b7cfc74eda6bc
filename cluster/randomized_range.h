#pragma once

#include <cstddef>
#include <vector>

#include "core/transpose.h"

// The randomized truncated SVD of Halko, Martinsson and Tropp (2011) of the
// centred data Xc = X - 1 meanᵀ, step for step as scikit-learn's
// randomized_svd takes it, so that the same Gaussian test matrix gives the
// same factors. Products with X run by fixed row blocks (centred_products.h);
// the factorizations of the thin matrices are LAPACK's.
//
// A is Xc, or Xcᵀ when transposed (scikit-learn transposes when X has fewer
// rows than columns). The range of A is found from the test matrix Omega
// (A's column count x r, column-major) after n_iter power iterations, each
// product renormalised by the normalizer; the SVD of Qᵀ A then gives A's
// factors.
enum class PowerNormalizer { none, lu, qr };

struct RandomizedFactors {
    std::vector<double> U;   // column-major rows(A) x k
    std::vector<double> singular_values;  // k, decreasing
    std::vector<double> Vt;  // column-major k x columns(A)
    std::size_t k = 0;
};

// The first n_components factors of A, at most as many as the range found.
// Throws std::invalid_argument when Omega, mean or n_components disagree
// with X, std::runtime_error when LAPACK fails.
RandomizedFactors randomized_factors(const StridedMatrix& X, const std::vector<double>& mean,
                                     bool transposed, const std::vector<double>& omega,
                                     std::size_t r, std::size_t n_components, int n_iter,
                                     PowerNormalizer normalizer);

// Thin factorizations of a column-major rows x columns matrix, in place, as
// SciPy's economic QR and permuted LU give them: Q's, or P L's, first
// min(rows, columns) columns. Exposed for tests.
std::size_t orthonormal_basis(std::vector<double>& matrix, std::size_t rows, std::size_t columns);
std::size_t permuted_lower_factor(std::vector<double>& matrix, std::size_t rows,
                                  std::size_t columns);
