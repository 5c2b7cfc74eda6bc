#pragma once

#include <cstddef>

// Platt's sigmoid P(y = +1 | f) = 1 / (1 + exp(A f + B)) fitted to decision
// values by regularised maximum likelihood, with the targets Platt proposed
// against overfitting ((N+ + 1) / (N+ + 2) and 1 / (N- + 2)) and the
// safeguarded Newton method of Lin, Lin and Weng (2007). labels are +1/-1.
struct SigmoidFit {
    double a = 0.0;
    double b = 0.0;
};

SigmoidFit fit_sigmoid(const double* decision_values, const double* labels, std::size_t count);

double sigmoid_probability(double decision_value, const SigmoidFit& sigmoid);

// Class probabilities from pairwise ones, by the second method of Wu, Lin
// and Weng (2004): the p minimising sum_i sum_{j != i} (r_ji p_i - r_ij p_j)^2
// on the simplex. pairwise: classes x classes row-major, r_ij = P(i | i or
// j); the diagonal is ignored.
void couple_pairwise(const double* pairwise, std::size_t classes, double* probabilities);
