#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tree/histogram_growth.h"

namespace py = pybind11;

// Where each node field lives in the records of a caller's node dtype
// (scikit-learn's NODE_DTYPE), checked against the field's type.
struct NodeLayout {
    py::dtype dtype;
    std::size_t itemsize = 0;
    std::size_t left, right, feature, threshold, impurity, n_node_samples, weighted, missing;
};

// Throws std::invalid_argument unless dtype_object is a structured dtype with
// scikit-learn's node fields at their types.
NodeLayout node_layout(const py::object& dtype_object);

// The grown trees as the dicts the growth entry points return, each tree
// released once converted: one array per node field, or with a layout one
// array of node records; "value" (node_count x n_outputs x max_classes) and
// "max_depth" either way. n_threads > 0 limits the copying threads.
py::list tree_arrays(std::vector<GrownTree>& trees, std::size_t n_outputs, std::size_t max_classes,
                     const NodeLayout* layout, int n_threads);
