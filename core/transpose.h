#pragma once

#include <cstddef>

// Gathering an outside two-dimensional array of doubles into the column-major
// (feature-major) layout the estimators read.
//
// The source is addressed through byte strides, so C order, Fortran order,
// slices, negative strides and misaligned views are all one kind of input;
// the common layouts take fast paths and every path copies the same values.

struct StridedMatrix {
    const char* data = nullptr;
    std::ptrdiff_t row_stride = 0;     // bytes from sample i to sample i + 1
    std::ptrdiff_t column_stride = 0;  // bytes from feature j to feature j + 1
    std::size_t n = 0;                 // samples (rows)
    std::size_t m = 0;                 // features (columns)
};

// Whether each sample's features lie contiguous and aligned (C order, or a
// row slice of it), so a row can be read as an array of doubles.
bool rows_are_contiguous(const StridedMatrix& X);

// Copies rows [begin, end) into the column-major block `out` with leading
// dimension ld >= end - begin: sample begin + r, feature j goes to
// out[r + j * ld].
void gather_rows(const StridedMatrix& X, std::size_t begin, std::size_t end, double* out,
                 std::size_t ld);

// The whole matrix into out (n * m values, leading dimension n). Row tiles run
// in parallel; each task writes only its own rows of every column.
void gather_column_major(const StridedMatrix& X, double* out);
