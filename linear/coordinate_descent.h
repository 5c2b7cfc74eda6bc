#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Cyclic (or random) coordinate descent on the elastic-net problem
//
//     ½ ||y − Z w||² + l1 ||w||₁ + ½ l2 ||w||²
//
// with the stopping rule of the reference solver this package stands in for:
// after every sweep whose largest coordinate change, relative to the largest
// weight, is below tol (and after the last allowed sweep), the duality gap at
// the residual's rescaled dual point is computed; the descent stops once the
// gap is below tol · ||y||². The iterates are those of the reference solver:
// the same update of each coordinate in the same order, and with random
// selection the same 32-bit xorshift stream from the same seed.
//
// Two forms run the same iterates. The Gram form keeps H = Q w for the Gram
// matrix Q = ZᵀZ and q = Zᵀy, so a coordinate costs O(p) whatever the number
// of samples; the residual form keeps R = y − Z w on a column-major Z and
// costs O(n) per coordinate.

struct CoordinateDescentSettings {
    double l1 = 0.0;
    double l2 = 0.0;
    std::size_t max_iter = 1000;
    double tol = 1e-4;  // relative: on the weights' change and on the gap over ||y||²
    bool positive = false;
    bool random = false;
    std::uint32_t seed = 1;
};

struct CoordinateDescentResult {
    std::vector<double> weights;
    double gap = 0.0;
    double tolerance = 0.0;  // tol · ||y||², the bound the gap was held to
    std::size_t iterations = 0;
    bool converged = false;
};

// What the duality gap needs of the residual R = y − Z w: Zᵀ R, Rᵀ R and
// Rᵀ y, computed from the data rather than from the Gram matrix.
struct ResidualProducts {
    std::vector<double> correlation;  // Zᵀ R
    double residual_norm2 = 0.0;
    double residual_dot_target = 0.0;
};
using ResidualOracle = std::function<ResidualProducts(const std::vector<double>& weights)>;

// The Gram form. gram is p x p, row i of it at gram + i * p (the reference
// solver reads rows, so a given matrix that is not symmetric is read as it
// reads it); gram_target is q; target_norm2 is ||y||². With exact_residual,
// a gap that the Gram matrix's cancellation (||y||² − 2 qᵀw + wᵀQw) could not
// resolve against the tolerance is recomputed from the residual itself.
CoordinateDescentResult gram_coordinate_descent(const double* gram, const double* gram_target,
                                                std::size_t p, double target_norm2,
                                                std::vector<double> weights,
                                                const CoordinateDescentSettings& settings,
                                                const ResidualOracle& exact_residual = nullptr);

// The residual form on a column-major n x p matrix Z (leading dimension n).
CoordinateDescentResult residual_coordinate_descent(const double* Z, std::size_t n, std::size_t p,
                                                    const double* y, std::vector<double> weights,
                                                    const CoordinateDescentSettings& settings);

// The steps both forms share with the sparse solver (sparse_coordinate_descent.h).

// The coordinate's new value from its partial correlation with the residual:
// the soft threshold by l1 over curvature + l2, 0 for a negative correlation
// when the weights are constrained positive.
double updated_coordinate(double correlation, double curvature,
                          const CoordinateDescentSettings& settings);

// The norm of the dual constraint over Zᵀ R − l2 w: the largest value when
// the weights are constrained positive, the largest magnitude otherwise.
double dual_norm(const std::vector<double>& correlation, const std::vector<double>& weights,
                 double l2, bool positive);

// The duality gap at w from the constraint norm, Rᵀ R and Rᵀ y.
double duality_gap(double constraint_norm, double residual_norm2, double residual_dot_target,
                   const std::vector<double>& weights, const CoordinateDescentSettings& settings);

// Whether the sweep just ended calls for the gap: its largest change is small
// against the largest weight, or it was the last one allowed.
bool gap_due(double largest_change, double largest_weight, std::size_t sweep,
             const CoordinateDescentSettings& settings);

// The reference solver's coordinate draw: a 32-bit xorshift step (a zero
// state restarts at 1), reduced to [0, 2³¹) and then modulo end.
std::uint32_t random_coordinate(std::uint32_t end, std::uint32_t& state);
