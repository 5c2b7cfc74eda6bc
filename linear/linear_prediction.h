#pragma once

#include <cstddef>
#include <vector>

// Input checks and prediction shared by the penalised regressors (ridge,
// lasso, elastic net), whose messages are the same for all three.

// Throws std::invalid_argument unless n, m > 0, X holds n·m values, y holds n
// finite values and the design matrix [X | 1] fits 32-bit indexing.
void check_training_input(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
                          std::size_t m);

// X·w + bias for a column-major n x m X, after checking the query against the
// fitted weights (an unfitted model has none, so every query fails there).
std::vector<double> predict_fitted(const std::vector<double>& X, std::size_t n, std::size_t m,
                                   const std::vector<double>& weights, double bias);

// X·w + bias (w: m values) without building [X | 1]: the output starts at the
// bias and one matrix-vector product adds X·w.
std::vector<double> linear_prediction(const std::vector<double>& X, std::size_t n, std::size_t m,
                                      const double* weights, double bias);
