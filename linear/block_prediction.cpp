/*
 * Computes the predictions of a linear model, through one BLAS product where the memory layout and
 * sizes allow it and through a plain loop over the elements otherwise. Both paths add onto an
 * output already filled with the bias.
 */
#include "linear/block_prediction.h"

#include <climits>
#include <stdexcept>
#include <string>

#include <cblas.h>

std::vector<double> predict_block(const MatrixView& X, const std::vector<double>& weights,
                                  double bias) {
    if (X.columns != weights.size()) {
        throw std::invalid_argument("X has " + std::to_string(X.columns) +
                                    " features but the model was fitted with " +
                                    std::to_string(weights.size()));
    }
    std::vector<double> out(X.rows, bias);
    const std::size_t limit = static_cast<std::size_t>(INT_MAX);
    const bool contiguous = X.row_major() || X.column_major();
    // BLAS takes 32-bit counts and a positive leading dimension, so larger or empty shapes go to
    // the loop. With no columns, the loop leaves each prediction at the bias.
    if (contiguous && X.rows > 0 && X.columns > 0 && X.rows <= limit && X.columns <= limit) {
        const int n = static_cast<int>(X.rows);
        const int m = static_cast<int>(X.columns);
        if (X.row_major()) {
            cblas_dgemv(CblasRowMajor, CblasNoTrans, n, m, 1.0, X.data, m, weights.data(), 1, 1.0,
                        out.data(), 1);
        } else {
            cblas_dgemv(CblasColMajor, CblasNoTrans, n, m, 1.0, X.data, n, weights.data(), 1, 1.0,
                        out.data(), 1);
        }
        return out;
    }
    for (std::size_t i = 0; i < X.rows; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < X.columns; ++j) sum += X.at(i, j) * weights[j];
        out[i] += sum;
    }
    return out;
}
