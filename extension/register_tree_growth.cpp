/*
 * Lets Python grow classification trees straight from a NumPy matrix, set the growth rules of the
 * core estimators, and reproduce first random draws by seed. For growth, the binding settles X's
 * element type and memory layout, reads the remaining arguments into a request, and picks the
 * float or double instance of the grower. That instance runs through run_released, without the
 * interpreter lock. The grown trees are turned into Python arrays only afterwards, with the lock
 * held again.
 */
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/interruption.h"
#include "core/random_draws.h"
#include "extension/grown_tree_arrays.h"
#include "extension/registrations.h"
#include "extension/released_call.h"
#include "tree/decision_tree.h"
#include "tree/histogram_growth.h"
#include "tree/random_forest.h"

namespace {

// NumPy counts strides in bytes, while the grower steps in elements. A C-ordered float32 matrix
// with 5 columns has strides 20 and 4, giving 5 and 1. A reversed view keeps its negative stride.
// The division is exact only for arrays that have passed through readable.
std::ptrdiff_t element_stride(const py::array& X, int axis) {
    return static_cast<std::ptrdiff_t>(X.strides(axis) / X.itemsize());
}

// X as it can be read in place: aligned elements at whole-element strides.
// NumPy views can break either; those are copied (the only copy of X).
py::array readable(const py::array& X) {
    // Needs a 2-D array with a nonzero item size, which the caller has checked by then. Fortran
    // order and sliced views pass unchanged. A float64 field inside packed 12-byte records does
    // not: its stride leaves 12 % 8 = 4, so the matrix is copied.
    const py::ssize_t size = X.itemsize();
    const bool aligned = reinterpret_cast<std::uintptr_t>(X.data()) % size == 0 &&
                         X.strides(0) % size == 0 && X.strides(1) % size == 0;
    if (aligned) return X;
    return py::module_::import("numpy").attr("array")(X, py::arg("copy") = true);
}

// T must be X's actual element type, since the cast from the untyped data pointer is unchecked.
// GrowthData receives raw pointers into X and y, so both arrays must outlive the call; they do,
// because run_released returns only when the work is over.
template <class T>
std::vector<GrownTree> grow_from(const py::array& X, const Int64Array& y,
                                 const std::vector<std::int64_t>& n_classes, const double* weights,
                                 std::size_t weight_rows, const std::vector<std::uint64_t>& seeds,
                                 const GrowthSettings& settings, const BootstrapDraws& bootstrap,
                                 int n_threads) {
    GrowthData<T> data;
    data.X = static_cast<const T*>(X.data());
    data.n_samples = static_cast<std::size_t>(X.shape(0));
    data.n_features = static_cast<std::size_t>(X.shape(1));
    data.sample_stride = element_stride(X, 0);
    data.feature_stride = element_stride(X, 1);
    data.y = y.data();
    data.n_classes = n_classes;
    // n_threads above zero gives the work an arena of that size; zero or less leaves it in the
    // current one. The lambda may capture by reference because it is finished before this function
    // returns.
    return run_released(
        [&] { return grow_trees(data, weights, weight_rows, seeds, settings, bootstrap); },
        n_threads);
}

py::list grow_trees_binding(const py::object& X_object, Int64Array y, Int64Array n_classes,
                            WeightArray sample_weight, SeedArray seeds,
                            const std::string& criterion, const std::string& splitter,
                            long max_depth, long min_samples_split, long min_samples_leaf,
                            double min_weight_fraction_leaf, long max_features, long max_leaf_nodes,
                            double min_impurity_decrease, int max_bins, int n_threads,
                            const py::object& bootstrap_seeds_object, long n_samples_bootstrap,
                            const py::object& node_dtype) {
    // An existing array is taken as it is, and other objects such as nested lists are converted. A
    // failed conversion gives a null handle instead of an exception, hence the test that follows.
    py::array X = py::array::ensure(X_object);
    if (!X) throw std::invalid_argument("grow_trees: X must be an array");
    if (X.ndim() != 2) throw std::invalid_argument("grow_trees: X must be 2-D");
    const py::dtype dtype = X.dtype();
    // NumPy reports native order as '=', so on a little-endian machine '>' marks swapped bytes,
    // which the grower could not read in place.
    const bool native_order = dtype.byteorder() != '>';
    const bool single = dtype.kind() == 'f' && dtype.itemsize() == 4 && native_order;
    const bool wide = dtype.kind() == 'f' && dtype.itemsize() == 8 && native_order;
    if (!single && !wide) {
        throw std::invalid_argument(
            "grow_trees: X must be float32 or float64 in native byte order");
    }
    // Rebinding X keeps a possible copy alive until the trees are grown. The type check has to
    // come first, as readable divides by the item size.
    X = readable(X);
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const GrowthRequest request = read_growth_request(
        n, y, n_classes, sample_weight, seeds, criterion, splitter, max_depth, min_samples_split,
        min_samples_leaf, min_weight_fraction_leaf, max_features, max_leaf_nodes,
        min_impurity_decrease, max_bins, bootstrap_seeds_object, n_samples_bootstrap, node_dtype);
    std::vector<GrownTree> trees;
    // With no trees requested, growth is skipped and tree_arrays still builds the result from an
    // empty list.
    if (request.n_trees > 0) {
        // Only the type of the argument matters: grow(float()) selects grow_from<float>, and the
        // value itself is never read.
        const auto grow = [&](auto value) {
            return grow_from<decltype(value)>(X, y, request.classes, sample_weight.data(),
                                              request.weight_rows, request.seeds, request.settings,
                                              request.bootstrap, n_threads);
        };
        trees = single ? grow(float()) : grow(double());
    }
    return tree_arrays(trees, request.n_outputs, request.max_classes(), request.node_layout(),
                       n_threads);
}

// Called once per estimator type under the same Python name, which pybind11 treats as overloads
// and resolves by the type of the first argument.
template <class Estimator>
void define_set_growth_rules(py::module_& module) {
    module.def(
        "set_growth_rules",
        [](Estimator& estimator, bool pure_nodes_are_leaves, bool weighted_impurity_decrease) {
            // Must stay a reference, so that the assignments reach the estimator and not a copy.
            TreeGrowthRules& rules = estimator.growth_rules();
            rules.pure_nodes_are_leaves = pure_nodes_are_leaves;
            rules.weighted_impurity_decrease = weighted_impurity_decrease;
        },
        py::arg("estimator"), py::arg("pure_nodes_are_leaves"),
        py::arg("weighted_impurity_decrease"),
        "Sets the growth rules of a core tree or forest for its later fits: pure nodes as "
        "leaves, and min_impurity_decrease weighted by the node's share of the samples (entropy "
        "in bits).");
}

// Handles each seed by itself, so an entry of the result depends only on its own seed and on high.
// An empty seeds array gives an empty result.
py::array_t<std::uint64_t> first_randint_binding(const DrawSeedArray& seeds, long high) {
    if (seeds.ndim() != 1) throw std::invalid_argument("first_randint: seeds must be 1-D");
    // The range check makes the later cast to uint32 lossless. The smallest value, 1, leaves 0 as
    // the only possible draw.
    if (high < 1 || high > static_cast<long>(std::numeric_limits<std::uint32_t>::max())) {
        throw std::invalid_argument("first_randint: high must be in [1, 2**32 - 1]");
    }
    const std::size_t count = static_cast<std::size_t>(seeds.shape(0));
    py::array_t<std::uint64_t> draws(static_cast<py::ssize_t>(count));
    std::uint64_t* out = draws.mutable_data();
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t draw = 0;
        legacy_randint(seeds.data()[k], static_cast<std::uint32_t>(high), 1, &draw);
        out[k] = draw;
    }
    return draws;
}

}  // namespace

// Several neighbouring parameters of grow_trees share the type long, so the compiler would not
// notice two swapped py::arg names; their order must follow grow_trees_binding.
void register_tree_growth(py::module_& module) {
    module.def("first_randint", &first_randint_binding, py::arg("seeds"), py::arg("high"),
               "The first draw of NumPy's legacy RandomState(seed).randint(0, high) for each "
               "seed (a uint32 value), as the seeds of scikit-learn's tree splitters are drawn.");
    define_set_growth_rules<DecisionTreeClassification>(module);
    define_set_growth_rules<RandomForestClassification>(module);
    module.def(
        "grow_trees", &grow_trees_binding, py::arg("X"), py::arg("y"), py::arg("n_classes"),
        py::arg("sample_weight"), py::arg("seeds"), py::arg("criterion"), py::arg("splitter"),
        py::arg("max_depth"), py::arg("min_samples_split"), py::arg("min_samples_leaf"),
        py::arg("min_weight_fraction_leaf"), py::arg("max_features"), py::arg("max_leaf_nodes"),
        py::arg("min_impurity_decrease"), py::arg("max_bins"), py::arg("n_threads"),
        py::arg("bootstrap_seeds") = py::none(), py::arg("n_samples_bootstrap") = 0,
        py::arg("node_dtype") = py::none(),
        "Grows one scikit-learn classification tree per seed on X (float32 or float64, "
        "read in place) and the class codes y, weighted by sample_weight (one row, or one "
        "per tree; with bootstrap_seeds, one row each tree multiplies by how often "
        "RandomState(seed).randint(0, n_samples, n_samples_bootstrap) drew each sample, "
        "as scikit-learn's forest does), and returns each tree's node arrays in "
        "scikit-learn's numbering: one array per node field, or with node_dtype (a structured "
        "dtype with scikit-learn's node fields) one array of node records. "
        "n_threads > 0 runs the trees on that many threads, otherwise on the current "
        "limit; the trees are the same either way.");
}
