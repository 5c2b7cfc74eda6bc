#pragma once

#include <cstddef>
#include <vector>

#include "core/compressed_matrix.h"
#include "linear/coordinate_descent.h"

// Elastic-net coordinate descent on a CSC X read in place, implicitly centred
// on the means x̄ (never subtracted from X), with optional sample weights w:
//
//     ½ Σ w_i (y_i − (x_i − x̄)ᵀ β)² + l1 ||β||₁ + ½ l2 ||β||²
//
// The iterates, duality gap and stopping rule are those of the reference
// solver's sparse coordinate descent (coordinate_descent.h describes the
// rule), but the residual's centring is carried as one scalar, m = x̄ᵀβ,
// beside the uncentred weighted residual S = W (y − X β): the weighted
// residual is S + w m, so a coordinate costs the entries of its column, not
// a pass over every sample. Σ S is carried too, and summed afresh every
// sweep so that its rounding does not build up.
struct SparseDescentProblem {
    CompressedMatrix columns;         // CSC: one slot per feature
    std::vector<double> mean;         // x̄, one per feature (zeros: no centring)
    const double* weights = nullptr;  // n values, or null for unit weights
    const double* target = nullptr;   // y, centred as the caller fits it, n values
};

CoordinateDescentResult sparse_coordinate_descent(const SparseDescentProblem& problem,
                                                  std::vector<double> weights,
                                                  const CoordinateDescentSettings& settings);
