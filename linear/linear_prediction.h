#pragma once

#include <cstddef>
#include <vector>

// X·w + bias (w: m values) for a column-major n x m X, without building [X | 1]: the
// output starts at the bias and one matrix-vector product adds X·w.
std::vector<double> linear_prediction(const std::vector<double>& X, std::size_t n, std::size_t m,
                                      const double* weights, double bias);
