#pragma once

#include <vector>

#include "core/matrix_view.h"

// X·w + bias for one block of samples read in place (any strides), the
// prediction of a linear model whose coefficients were solved elsewhere.
// Throws std::invalid_argument when X does not have as many features as w.
std::vector<double> predict_block(const MatrixView& X, const std::vector<double>& weights,
                                  double bias);
