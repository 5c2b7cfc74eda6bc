#pragma once

#include <cstddef>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/compressed_matrix.h"

namespace py = pybind11;

// A scipy CSR or CSC matrix's arrays (indptr, indices, data), read in place:
// offsets and indices of one integer type (int32 or int64), values float64 or
// float32, each contiguous. The structure is checked once here, so native
// loops may trust it. The view borrows the arrays: the caller's references
// keep them alive for the call.
CompressedMatrix read_compressed(const py::object& offsets, const py::object& indices,
                                 const py::object& values, std::size_t major, std::size_t minor);
