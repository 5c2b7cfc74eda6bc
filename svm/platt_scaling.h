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
