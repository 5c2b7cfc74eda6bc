#pragma once

#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/matrix_view.h"
#include "core/typed_matrix.h"

namespace py = pybind11;

// Float64 arrays pass through unchanged (whatever their strides); anything
// else NumPy can read becomes a new float64 array.
using DoubleArray = py::array_t<double>;

// A two-dimensional array read in place. The view borrows from array, which
// must outlive it; element strides that are not whole doubles are rejected by
// copying to C order first (held in array too).
struct BlockArray {
    DoubleArray array;
    MatrixView view;
};

// Throws std::invalid_argument unless X has two dimensions.
BlockArray read_block(DoubleArray X);

std::vector<double> to_vector(const DoubleArray& values);
DoubleArray vector_array(const std::vector<double>& values);
DoubleArray matrix_array(const std::vector<double>& values, std::size_t rows, std::size_t columns);

// X (two-dimensional, float64 or float32 as single_precision says) as the
// typed view serving passes read in place; X must outlive the view.
TypedMatrix typed_matrix(const py::array& X, bool single_precision);
