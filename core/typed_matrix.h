#pragma once

#include <cstddef>

// An outside matrix of float64 or float32 values at any byte strides, read in
// place: serving passes take X as the caller holds it and convert a block at
// a time, so no float64 copy of the whole of X is ever made.
struct TypedMatrix {
    const char* data = nullptr;
    bool single_precision = false;
    std::size_t rows = 0;
    std::size_t features = 0;
    std::ptrdiff_t row_stride = 0;     // bytes
    std::ptrdiff_t column_stride = 0;  // bytes
};

// Row i of X as float64 into target (features values), by copies of each
// value, so a misaligned view is read safely.
void gather_typed_row(const TypedMatrix& X, std::size_t i, double* target);
