#include "core/matrix_view.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

void check_all_finite(const MatrixView& X) {
    // Zero times a value is NaN exactly when the value is not finite, so one
    // accumulated product answers for the whole view without a branch per
    // value. The inner loop walks the smaller stride.
    const bool down_columns = std::labs(X.row_stride) <= std::labs(X.column_stride);
    double probe = 0.0;
    if (down_columns) {
        for (std::size_t j = 0; j < X.columns; ++j) {
            for (std::size_t i = 0; i < X.rows; ++i) probe += 0.0 * X.at(i, j);
        }
    } else {
        for (std::size_t i = 0; i < X.rows; ++i) {
            for (std::size_t j = 0; j < X.columns; ++j) probe += 0.0 * X.at(i, j);
        }
    }
    if (std::isnan(probe)) throw std::invalid_argument("Input X contains NaN or infinity.");
}
