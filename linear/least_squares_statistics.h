#pragma once

#include <cstddef>
#include <vector>

#include "core/matrix_view.h"

// The sufficient statistics of a weighted least-squares problem with its
// intercept taken out by centring, as scikit-learn's linear models prepare
// it: Xc = X - offsets, each row scaled by the square root of its weight,
// and the targets likewise. X is read where it lies, one fixed block of rows
// at a time, each block centred and scaled into a small buffer; nothing of
// the size of X is allocated.
//
// Blocks have a size that depends on the shape alone and are reduced in a
// fixed binary tree over their indices, so every statistic is the same
// whatever the number of threads that computed it.

struct LeastSquaresProblem {
    MatrixView X;                         // n x m
    const double* targets = nullptr;      // n x t, row-major
    std::size_t target_count = 0;         // t
    const double* sample_weight = nullptr;  // n non-negative weights, or none
    bool fit_intercept = true;
};

// Weighted means of the features and the targets (zeros without intercept).
struct CentringOffsets {
    std::vector<double> features;  // m
    std::vector<double> targets;   // t
};

// The Gram matrix of the augmented centred problem A = [Xc | Yc]
// ((m + t) x (m + t), column-major, both triangles filled): XcᵀXc, XcᵀYc and
// YcᵀYc in one symmetric matrix.
struct AugmentedGram {
    std::size_t order = 0;
    std::vector<double> values;
};

// The upper trapezoidal factor R of the QR factorisation of A = [Xc | Yc]:
// rows x (m + t), column-major, rows = min(n, m + t). Its first m columns have
// the singular values and right singular vectors of Xc, and its last t
// columns are Qᵀ Yc, so the least-squares problems of Xc and of R have the
// same solutions.
struct AugmentedFactor {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<double> upper;
};

// The Gram matrix of [X | Y] centred on the plain means, from one pass over
// X read in place with no copy: the uncentred products by BLAS on each block
// of X as it lies, less n μ μᵀ at the end. Without sample weights only, and
// for X whose rows or columns are contiguous. What the subtraction costs is
// returned as the cancellation, max over columns of n μ_j² / (centred
// Gram)_jj: the entries carry about (1 + cancellation) times the rounding
// of augmented_gram's, and without intercept nothing is subtracted (0).
struct InPlaceGram {
    AugmentedGram gram;
    CentringOffsets offsets;
    double cancellation = 0.0;
};

// Whether in_place_gram can read the problem's X.
bool readable_in_place(const LeastSquaresProblem& problem);

// Throws std::invalid_argument unless readable_in_place, and as
// augmented_gram does.
InPlaceGram in_place_gram(const LeastSquaresProblem& problem);

// Throws std::invalid_argument for weights that are negative or not finite,
// or for a problem whose Σ w is zero when an intercept is fitted.
CentringOffsets centring_offsets(const LeastSquaresProblem& problem);

// Both throw std::invalid_argument when the data hold a value that is not
// finite (or are too large to square), or have more rows or columns than
// BLAS's 32-bit counts.
AugmentedGram augmented_gram(const LeastSquaresProblem& problem, const CentringOffsets& offsets);
AugmentedFactor augmented_factor(const LeastSquaresProblem& problem,
                                 const CentringOffsets& offsets);
