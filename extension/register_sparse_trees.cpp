#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <tbb/task_arena.h>

#include "core/interruption.h"
#include "extension/compressed_arrays.h"
#include "extension/grown_tree_arrays.h"
#include "extension/registrations.h"
#include "extension/released_call.h"
#include "tree/sparse_growth.h"

namespace {

using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using WeightArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using SeedArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
using DrawSeedArray = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;

std::vector<GrownTree> grow_released(const SparseGrowthData& data, const double* weights,
                                     std::size_t weight_rows,
                                     const std::vector<std::uint64_t>& seeds,
                                     const GrowthSettings& settings,
                                     const BootstrapDraws& bootstrap, int n_threads) {
    return run_released(
        [&] { return grow_sparse_trees(data, weights, weight_rows, seeds, settings, bootstrap); },
        n_threads);
}

py::list grow_sparse_trees_binding(const py::object& offsets, const py::object& indices,
                                   const py::object& values, std::size_t major, std::size_t minor,
                                   bool rows_major, Int64Array y, Int64Array n_classes,
                                   WeightArray sample_weight, SeedArray seeds,
                                   const std::string& criterion, const std::string& splitter,
                                   long max_depth, long min_samples_split, long min_samples_leaf,
                                   double min_weight_fraction_leaf, long max_features,
                                   long max_leaf_nodes, double min_impurity_decrease, int max_bins,
                                   int n_threads, bool single_precision,
                                   const py::object& bootstrap_seeds_object,
                                   long n_samples_bootstrap, const py::object& node_dtype) {
    SparseGrowthData data;
    data.X = read_compressed(offsets, indices, values, major, minor);
    data.rows_major = rows_major;
    data.single_precision = single_precision;
    const std::size_t n = rows_major ? major : minor;
    if (n_classes.ndim() != 1) throw std::invalid_argument("grow_trees: n_classes must be 1-D");
    const std::size_t n_outputs = static_cast<std::size_t>(n_classes.shape(0));
    const bool y_shape_ok =
        (y.ndim() == 2 && static_cast<std::size_t>(y.shape(0)) == n &&
         static_cast<std::size_t>(y.shape(1)) == n_outputs) ||
        (y.ndim() == 1 && n_outputs == 1 && static_cast<std::size_t>(y.shape(0)) == n);
    if (!y_shape_ok) throw std::invalid_argument("grow_trees: y must be (n_samples, n_outputs)");
    if (seeds.ndim() != 1) throw std::invalid_argument("grow_trees: seeds must be 1-D");
    const std::size_t n_trees = static_cast<std::size_t>(seeds.shape(0));
    std::size_t weight_rows = 0;
    if (sample_weight.ndim() == 1 && static_cast<std::size_t>(sample_weight.shape(0)) == n) {
        weight_rows = 1;
    } else if (sample_weight.ndim() == 2 &&
               static_cast<std::size_t>(sample_weight.shape(0)) == n_trees &&
               static_cast<std::size_t>(sample_weight.shape(1)) == n) {
        weight_rows = n_trees;
    } else {
        throw std::invalid_argument(
            "grow_trees: sample_weight must be (n_samples,) or (n_trees, n_samples)");
    }
    if (criterion != "gini" && criterion != "entropy" && criterion != "log_loss") {
        throw std::invalid_argument("grow_trees: criterion must be gini, entropy or log_loss");
    }
    if (splitter != "best" && splitter != "random") {
        throw std::invalid_argument("grow_trees: splitter must be best or random");
    }
    GrowthSettings settings;
    settings.entropy = criterion != "gini";
    settings.random_splitter = splitter == "random";
    settings.max_depth = max_depth;
    settings.min_samples_split = min_samples_split;
    settings.min_samples_leaf = min_samples_leaf;
    settings.min_weight_fraction_leaf = min_weight_fraction_leaf;
    settings.max_features = max_features;
    settings.max_leaf_nodes = max_leaf_nodes;
    settings.min_impurity_decrease = min_impurity_decrease;
    settings.max_bins = max_bins;
    data.n_classes.assign(n_classes.data(), n_classes.data() + n_outputs);
    data.y = y.data();
    const std::vector<std::uint64_t> seed_values(seeds.data(), seeds.data() + n_trees);
    std::optional<NodeLayout> layout;
    if (!node_dtype.is_none()) layout = node_layout(node_dtype);
    BootstrapDraws bootstrap;
    DrawSeedArray bootstrap_seeds;
    if (!bootstrap_seeds_object.is_none()) {
        bootstrap_seeds = bootstrap_seeds_object.cast<DrawSeedArray>();
        if (bootstrap_seeds.ndim() != 1 ||
            static_cast<std::size_t>(bootstrap_seeds.shape(0)) != n_trees) {
            throw std::invalid_argument("grow_trees: bootstrap_seeds must hold one seed per tree");
        }
        if (weight_rows != 1 || n_samples_bootstrap < 1) {
            throw std::invalid_argument(
                "grow_trees: bootstrap_seeds need one sample_weight row and n_samples_bootstrap >= "
                "1");
        }
        bootstrap.seeds = bootstrap_seeds.data();
        bootstrap.n_draws = static_cast<std::size_t>(n_samples_bootstrap);
    }
    std::vector<GrownTree> trees;
    if (n_trees > 0) {
        trees = grow_released(data, sample_weight.data(), weight_rows, seed_values, settings,
                              bootstrap, n_threads);
    }
    std::size_t max_classes = 1;
    for (std::int64_t count : data.n_classes)
        max_classes = std::max(max_classes, static_cast<std::size_t>(count));
    return tree_arrays(trees, n_outputs, max_classes, layout ? &*layout : nullptr, n_threads);
}

}  // namespace

void register_sparse_trees(py::module_& module) {
    module.def("grow_sparse_trees", &grow_sparse_trees_binding, py::arg("offsets"),
               py::arg("indices"), py::arg("values"), py::arg("major"), py::arg("minor"),
               py::arg("rows_major"), py::arg("y"), py::arg("n_classes"), py::arg("sample_weight"),
               py::arg("seeds"), py::arg("criterion"), py::arg("splitter"), py::arg("max_depth"),
               py::arg("min_samples_split"), py::arg("min_samples_leaf"),
               py::arg("min_weight_fraction_leaf"), py::arg("max_features"),
               py::arg("max_leaf_nodes"), py::arg("min_impurity_decrease"), py::arg("max_bins"),
               py::arg("n_threads"), py::arg("single_precision") = true,
               py::arg("bootstrap_seeds") = py::none(), py::arg("n_samples_bootstrap") = 0,
               py::arg("node_dtype") = py::none(),
               "grow_trees on a CSR or CSC matrix given by its arrays (as "
               "tarnbok._sparse.compressed_arrays returns them), never densified: the trees are "
               "those grow_trees grows on X densified (with single_precision, on X as float32). "
               "NaN or infinity in X raises ValueError.");
}
