#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tree/histogram_growth.h"

namespace py = pybind11;

using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using WeightArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using SeedArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
using DrawSeedArray = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;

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

// What both growth entry points take besides X, checked once against the
// sample count: classes per output, one seed per tree, the weights (one row,
// or one per tree), the settings, the bootstrap and the node records' layout.
struct GrowthRequest {
    std::size_t n_outputs = 0;
    std::size_t n_trees = 0;
    std::size_t weight_rows = 0;
    GrowthSettings settings;
    std::vector<std::int64_t> classes;
    std::vector<std::uint64_t> seeds;
    std::optional<NodeLayout> layout;
    DrawSeedArray bootstrap_seeds;  // what bootstrap.seeds points into
    BootstrapDraws bootstrap;

    std::size_t max_classes() const;
    const NodeLayout* node_layout() const { return layout ? &*layout : nullptr; }
};

GrowthRequest read_growth_request(std::size_t n_samples, const Int64Array& y,
                                  const Int64Array& n_classes, const WeightArray& sample_weight,
                                  const SeedArray& seeds, const std::string& criterion,
                                  const std::string& splitter, long max_depth,
                                  long min_samples_split, long min_samples_leaf,
                                  double min_weight_fraction_leaf, long max_features,
                                  long max_leaf_nodes, double min_impurity_decrease, int max_bins,
                                  const py::object& bootstrap_seeds, long n_samples_bootstrap,
                                  const py::object& node_dtype);
