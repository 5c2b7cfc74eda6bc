#pragma once

#include <cstddef>
#include <vector>

#include "core/transpose.h"

// The thin SVD Xc = U diag(s) Vt of the centred data Xc = X - 1 meanᵀ, by
// LAPACK's divide and conquer (dgesdd) on one centred copy of X, as SciPy's
// svd gives it to scikit-learn's "full" solver. With k = min(n, m):
struct CentredSVD {
    std::vector<double> singular_values;  // k, decreasing
    std::vector<double> Vt;               // column-major k x m
    std::vector<double> U;                // column-major n x k; empty unless asked for
    std::size_t k = 0;
};

// Throws std::invalid_argument when mean disagrees with X or X is too large
// for 32-bit LAPACK counts, std::runtime_error when the SVD does not converge.
CentredSVD centred_svd(const StridedMatrix& X, const std::vector<double>& mean, bool with_u);
