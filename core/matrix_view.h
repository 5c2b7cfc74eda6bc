#pragma once

#include <cstddef>

// A read-only view of a two-dimensional float64 array with arbitrary element
// strides, so that row-major and column-major blocks are read where they lie
// instead of being copied into the column-major layout first. Sample i,
// feature j is at data[i * row_stride + j * column_stride].
struct MatrixView {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t column_stride = 0;

    double at(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride +
                    static_cast<std::ptrdiff_t>(j) * column_stride];
    }
    // Contiguous in one of the two orders BLAS reads; a single row or column
    // is both.
    bool row_major() const {
        return column_stride == 1 &&
               (rows <= 1 || row_stride == static_cast<std::ptrdiff_t>(columns));
    }
    bool column_major() const {
        return row_stride == 1 &&
               (columns <= 1 || column_stride == static_cast<std::ptrdiff_t>(rows));
    }
};

// Throws std::invalid_argument("Input X contains NaN or infinity.") when a
// value of the view is not finite.
void check_all_finite(const MatrixView& X);
