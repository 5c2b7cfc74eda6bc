/*
 * Exposes decision-tree growth on compressed X to Python. The binding wraps the matrix arrays, has
 * read_growth_request turn the remaining arguments into one request, grows the trees inside
 * run_released, and converts them to arrays afterwards. The growth data borrows the buffer of y,
 * so that array must stay alive until growth has finished.
 */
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

// Keeps the growth call apart from the Python-facing code: it receives only C++ objects and a raw
// weight pointer. The lambda captures by reference, which works because the grown trees are
// returned before these arguments go out of scope. The thread count goes to run_released, not to
// the growth function.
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
    // The sample count is the row count, which is the major axis for CSR and the minor one for
    // CSC. A 100 x 8 CSC matrix arrives with major 8 and minor 100, so n is 100.
    const std::size_t n = rows_major ? major : minor;
    const GrowthRequest request = read_growth_request(
        n, y, n_classes, sample_weight, seeds, criterion, splitter, max_depth, min_samples_split,
        min_samples_leaf, min_weight_fraction_leaf, max_features, max_leaf_nodes,
        min_impurity_decrease, max_bins, bootstrap_seeds_object, n_samples_bootstrap, node_dtype);
    data.n_classes = request.classes;
    // A borrowed pointer: y is a by-value handle parameter, so its buffer lasts until this
    // function returns, which covers the growth below.
    data.y = y.data();
    std::vector<GrownTree> trees;
    // With no trees requested, growth is skipped and tree_arrays still runs on the empty vector,
    // so its shape arguments come from the request and not from a first tree.
    if (request.n_trees > 0) {
        trees = grow_released(data, sample_weight.data(), request.weight_rows, request.seeds,
                              request.settings, request.bootstrap, n_threads);
    }
    return tree_arrays(trees, request.n_outputs, request.max_classes(), request.node_layout(),
                       n_threads);
}

}  // namespace

// The keyword list follows the parameter order of the binding. The last four arguments have
// defaults, so a call that omits them uses single precision, passes None for the bootstrap seeds
// and the node dtype, and 0 for the bootstrap sample count.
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
