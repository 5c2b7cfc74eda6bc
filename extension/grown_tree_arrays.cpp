/*
 * Converts between Python and the tree growth code at both ends of a call. read_growth_request
 * checks the arguments against each other and gathers them in one GrowthRequest, including the
 * optional node layout. After growth, tree_arrays turns the trees into dicts, batch by batch:
 * Python objects are created while the interpreter lock is held, then worker threads fill them
 * through raw pointers with the lock released. The layout decides whether nodes leave as records
 * or as one array per field.
 */
#include "extension/grown_tree_arrays.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace {

template <class Values>
py::array_t<Values> to_array(const std::vector<Values>& values) {
    py::array_t<Values> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// Returns the byte offset of one field. NumPy describes a field as a tuple whose first item is its
// dtype and whose second is its offset. Kind, width and byte order are all checked because put
// later copies raw bytes into the field without converting them.
std::size_t field_offset(const py::dict& fields, const char* name, char kind, py::ssize_t size) {
    if (!fields.contains(name)) {
        throw std::invalid_argument(std::string("grow_trees: node_dtype has no field ") + name);
    }
    const py::tuple field = fields[name].cast<py::tuple>();
    const py::dtype type = field[0].cast<py::dtype>();
    if (type.kind() != kind || type.itemsize() != size || type.byteorder() == '>') {
        throw std::invalid_argument(std::string("grow_trees: node_dtype field ") + name +
                                    " has an unexpected type");
    }
    return field[1].cast<std::size_t>();
}

}  // namespace

NodeLayout node_layout(const py::object& dtype_object) {
    NodeLayout layout;
    // from_args accepts whatever NumPy can read as a dtype. A plain one such as float64 has None
    // as its fields, which is how unstructured types are told apart below.
    layout.dtype = py::dtype::from_args(dtype_object);
    const py::object fields_object = layout.dtype.attr("fields");
    if (fields_object.is_none()) {
        throw std::invalid_argument("grow_trees: node_dtype must be a structured dtype");
    }
    const py::dict fields = fields_object.cast<py::dict>();
    layout.itemsize = static_cast<std::size_t>(layout.dtype.itemsize());
    layout.left = field_offset(fields, "left_child", 'i', 8);
    layout.right = field_offset(fields, "right_child", 'i', 8);
    layout.feature = field_offset(fields, "feature", 'i', 8);
    layout.threshold = field_offset(fields, "threshold", 'f', 8);
    layout.impurity = field_offset(fields, "impurity", 'f', 8);
    layout.n_node_samples = field_offset(fields, "n_node_samples", 'i', 8);
    layout.weighted = field_offset(fields, "weighted_n_node_samples", 'f', 8);
    // One unsigned byte is demanded here, so a NumPy bool field, whose kind is 'b', is refused.
    layout.missing = field_offset(fields, "missing_go_to_left", 'u', 1);
    return layout;
}

namespace {

// Goes through memcpy because a packed dtype may place a field at an offset that is not aligned
// for Value.
template <class Value>
void put(unsigned char* record, std::size_t offset, Value value) {
    std::memcpy(record + offset, &value, sizeof(Value));
}

// The tree's nodes as the caller's node records, written at base, in place
// of one array per field, so a scikit-learn Tree takes them in one copy.
void write_node_records(const GrownTree& tree, const NodeLayout& layout, unsigned char* base) {
    const std::size_t count = tree.feature.size();
    // A new NumPy array's memory is not initialised. The eight fields take 7 * 8 + 1 = 57 bytes,
    // so in a 64-byte record 7 bytes of padding, or any further field of the dtype, would
    // otherwise hold leftovers.
    std::memset(base, 0, count * layout.itemsize);
    for (std::size_t node = 0; node < count; ++node) {
        unsigned char* record = base + node * layout.itemsize;
        put(record, layout.left, tree.children_left[node]);
        put(record, layout.right, tree.children_right[node]);
        put(record, layout.feature, tree.feature[node]);
        put(record, layout.threshold, tree.threshold[node]);
        put(record, layout.impurity, tree.impurity[node]);
        put(record, layout.n_node_samples, tree.n_node_samples[node]);
        put(record, layout.weighted, tree.weighted_n_node_samples[node]);
        put(record, layout.missing, tree.missing_go_to_left[node]);
    }
}

// Trees converted at a time: enough to keep every thread busy, few enough
// that the native trees and their arrays never coexist whole.
constexpr std::size_t trees_per_batch = 32;

}  // namespace

// Empties the trees as it goes: the vector keeps its length, but each element is a default
// GrownTree afterwards, so callers must take whatever else they need from them first. The
// interpreter lock must be held on entry.
py::list tree_arrays(std::vector<GrownTree>& trees, std::size_t n_outputs, std::size_t max_classes,
                     const NodeLayout* layout, int n_threads) {
    py::list result;
    for (std::size_t first = 0; first < trees.size(); first += trees_per_batch) {
        // The last batch may be short: 70 trees are converted as 32, 32 and 6.
        const std::size_t count = std::min(trees_per_batch, trees.size() - first);
        // Buffer addresses are collected here, while the lock is held, so that the tasks below
        // need no Python calls. They stay valid because result holds a reference to every dict,
        // and through it to the arrays.
        std::vector<unsigned char*> record_data(count, nullptr);
        std::vector<double*> value_data(count, nullptr);
        for (std::size_t t = 0; t < count; ++t) {
            const GrownTree& tree = trees[first + t];
            const auto n_nodes = static_cast<py::ssize_t>(tree.feature.size());
            py::dict arrays;
            if (layout != nullptr) {
                py::array records(layout->dtype, std::vector<py::ssize_t>{n_nodes});
                record_data[t] = static_cast<unsigned char*>(records.mutable_data());
                arrays["nodes"] = records;
            } else {
                arrays["children_left"] = to_array(tree.children_left);
                arrays["children_right"] = to_array(tree.children_right);
                arrays["feature"] = to_array(tree.feature);
                arrays["threshold"] = to_array(tree.threshold);
                arrays["missing_go_to_left"] = to_array(tree.missing_go_to_left);
                arrays["impurity"] = to_array(tree.impurity);
                arrays["n_node_samples"] = to_array(tree.n_node_samples);
                arrays["weighted_n_node_samples"] = to_array(tree.weighted_n_node_samples);
            }
            // Sized by the largest class count so that all outputs share one shape. tree.value is
            // copied in whole further down, so its length has to equal n_nodes * n_outputs *
            // max_classes.
            py::array_t<double> values(
                std::vector<py::ssize_t>{n_nodes, static_cast<py::ssize_t>(n_outputs),
                                         static_cast<py::ssize_t>(max_classes)});
            value_data[t] = values.mutable_data();
            arrays["value"] = values;
            arrays["max_depth"] = tree.max_depth;
            result.append(arrays);
        }
        // The arrays are filled without the interpreter's lock, one tree per
        // task, each task then releasing its grown tree: copying or freeing a
        // forest's many nodes one tree after another would leave every other
        // thread idle once the trees are grown.
        py::gil_scoped_release unlocked;
        // The release ends with this pass of the loop, so the lock is held again before the next
        // batch creates its arrays.
        auto copy = [&] {
            // Tasks share no mutable data: each touches only tree first + t and the buffers at
            // index t.
            tbb::parallel_for(std::size_t{0}, count, [&](std::size_t t) {
                GrownTree& tree = trees[first + t];
                if (layout != nullptr) write_node_records(tree, *layout, record_data[t]);
                std::copy(tree.value.begin(), tree.value.end(), value_data[t]);
                // Has to come after both copies, since it frees the vectors they read.
                tree = GrownTree();
            });
        };
        // The calling thread counts towards the arena's n_threads. Zero or a negative number sets
        // no limit of its own and uses the arena the caller is already in. Either way the call
        // returns only when the batch is finished, which keeps the captured references valid.
        if (n_threads > 0) {
            tbb::task_arena arena(n_threads);
            arena.execute(copy);
        } else {
            copy();
        }
    }
    return result;
}

std::size_t GrowthRequest::max_classes() const {
    // Starting from 1 keeps the class axis non-empty even without outputs; class counts 3 and 2
    // give 3.
    std::size_t most = 1;
    for (std::int64_t count : classes) most = std::max(most, static_cast<std::size_t>(count));
    return most;
}

// Neither y nor sample_weight is stored in the result: only their shapes are checked here, and the
// caller goes on using the arrays themselves.
GrowthRequest read_growth_request(std::size_t n, const Int64Array& y, const Int64Array& n_classes,
                                  const WeightArray& sample_weight, const SeedArray& seeds,
                                  const std::string& criterion, const std::string& splitter,
                                  long max_depth, long min_samples_split, long min_samples_leaf,
                                  double min_weight_fraction_leaf, long max_features,
                                  long max_leaf_nodes, double min_impurity_decrease, int max_bins,
                                  const py::object& bootstrap_seeds_object,
                                  long n_samples_bootstrap, const py::object& node_dtype) {
    GrowthRequest request;
    if (n_classes.ndim() != 1) throw std::invalid_argument("grow_trees: n_classes must be 1-D");
    const std::size_t n_outputs = static_cast<std::size_t>(n_classes.shape(0));
    request.n_outputs = n_outputs;
    // A flat y is accepted only for a single output. With 100 samples and 2 outputs, y must be
    // (100, 2); with 1 output, both (100, 1) and (100,) pass.
    const bool y_shape_ok =
        (y.ndim() == 2 && static_cast<std::size_t>(y.shape(0)) == n &&
         static_cast<std::size_t>(y.shape(1)) == n_outputs) ||
        (y.ndim() == 1 && n_outputs == 1 && static_cast<std::size_t>(y.shape(0)) == n);
    if (!y_shape_ok) throw std::invalid_argument("grow_trees: y must be (n_samples, n_outputs)");
    if (seeds.ndim() != 1) throw std::invalid_argument("grow_trees: seeds must be 1-D");
    const std::size_t n_trees = static_cast<std::size_t>(seeds.shape(0));
    request.n_trees = n_trees;
    std::size_t& weight_rows = request.weight_rows;
    // One row serves all trees, while a 2-D array must bring a row per tree. For 10 trees and 100
    // samples, (100,) gives 1 row and (10, 100) gives 10.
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
    GrowthSettings& settings = request.settings;
    // entropy and log_loss name the same criterion, so both set this flag.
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
    // Classes and seeds are copied, so the request does not depend on the caller's arrays for
    // them. The 1-D checks above make these pointer ranges match the arrays' lengths.
    request.classes.assign(n_classes.data(), n_classes.data() + n_outputs);
    request.seeds.assign(seeds.data(), seeds.data() + n_trees);
    // Without a dtype the layout stays empty and the request's node_layout() returns null, which
    // in tree_arrays selects one array per field.
    if (!node_dtype.is_none()) request.layout = node_layout(node_dtype);
    if (!bootstrap_seeds_object.is_none()) {
        DrawSeedArray& bootstrap_seeds = request.bootstrap_seeds;
        // The cast may produce a new uint32 array, so it is kept in the request itself; a local
        // would be destroyed on return and leave bootstrap.seeds dangling.
        bootstrap_seeds = bootstrap_seeds_object.cast<DrawSeedArray>();
        if (bootstrap_seeds.ndim() != 1 ||
            static_cast<std::size_t>(bootstrap_seeds.shape(0)) != n_trees) {
            throw std::invalid_argument("grow_trees: bootstrap_seeds must hold one seed per tree");
        }
        // Requiring at least one draw also keeps the cast to std::size_t below from wrapping a
        // negative count. n_samples_bootstrap is ignored when no bootstrap seeds are given.
        if (weight_rows != 1 || n_samples_bootstrap < 1) {
            throw std::invalid_argument(
                "grow_trees: bootstrap_seeds need one sample_weight row and n_samples_bootstrap >= "
                "1");
        }
        request.bootstrap.seeds = bootstrap_seeds.data();
        request.bootstrap.n_draws = static_cast<std::size_t>(n_samples_bootstrap);
    }
    return request;
}
