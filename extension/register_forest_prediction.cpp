/*
 * Feeds Python's tree arrays and sample matrices to a PackedForest and returns its answers as
 * NumPy arrays. Adding a tree checks and, where needed, converts its node arrays, describes them
 * by pointers and strides, and packs them with the interpreter lock released. A query turns X into
 * a typed strided view or into compressed rows, then passes it to the forest in a released call.
 * Fixed-size results are allocated beforehand and filled through raw pointers, while decision
 * paths are collected in vectors and copied out afterwards. Throughout, the Python arrays must be
 * held by a local variable or an argument for as long as the forest reads their pointers.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pythread.h>
#include <tbb/task_arena.h>

#include "core/interruption.h"
#include "extension/compressed_arrays.h"
#include "extension/registrations.h"
#include "extension/released_call.h"
#include "tree/packed_forest.h"

// The prediction engine of the package's trees and forests. Trees come in as
// scikit-learn's node arrays (those of a fitted tree_, or of the native
// growth), are packed once, and answer samples read in place, float32 or
// float64, in either order, without the interpreter lock.

namespace {

using Indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Flags = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// A sample matrix of X's own type when it is float32 or float64 with whole-
// element strides (read in place), otherwise a float64 copy.
struct Samples {
    // Keeps the buffer alive that rows() points into, so a Samples must outlive every view taken
    // from it.
    py::array array;
    // True when array holds float32 and false when it holds float64; it decides which Value rows()
    // may be called with.
    bool single = false;

    // Value must agree with single, since the data pointer is cast without a check. NumPy counts
    // strides in bytes and the view counts them in elements: a C-ordered float64 matrix of 5
    // columns has strides (40, 8) and gives 5 and 1, while a Fortran-ordered one of 100 rows has
    // (8, 800) and gives 1 and 100.
    template <class Value>
    SampleRows<Value> rows() const {
        // Signed, because a reversed view such as X[::-1] has a negative stride, and dividing that
        // by an unsigned size would give a huge step.
        const auto item = static_cast<py::ssize_t>(sizeof(Value));
        SampleRows<Value> view;
        view.data = static_cast<const Value*>(array.data());
        view.rows = static_cast<std::size_t>(array.shape(0));
        view.columns = static_cast<std::size_t>(array.shape(1));
        view.row_stride = array.strides(0) / item;
        view.column_stride = array.strides(1) / item;
        return view;
    }
};

// A C-ordered copy of X in a fresh, aligned buffer.
py::array aligned_copy(const py::array& X, const py::dtype& dtype) {
    // astype copies by default even when the dtype already matches, and that copy is what moves
    // the values to an aligned address.
    return py::array(X.attr("astype")(dtype, py::arg("order") = "C"));
}

// Chooses between three routes: float32 and float64 are kept in place or copied in their own type,
// and any other dtype is converted to float64. Needs the interpreter lock, as it makes Python
// objects.
Samples read_samples(const py::object& values) {
    const py::array X = py::array::ensure(values);
    if (!X) throw std::invalid_argument("X must be an array of numbers");
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2-dimensional array");
    Samples samples;
    // Compares dtype objects by identity. NumPy has one object for its native float32, so a
    // byte-swapped float32 array does not match and goes to the converting branch.
    samples.single = X.dtype().is(py::dtype::of<float>());
    // Other dtypes get 8 here as well, which does no harm because their branch never looks at
    // whole_strides.
    const py::ssize_t item = samples.single ? 4 : 8;
    // A buffer at an odd address (a view into bytes) cannot be read as its
    // values in place; NumPy's conversions pass such an array through
    // unchanged, so it is copied explicitly.
    const bool aligned = reinterpret_cast<std::uintptr_t>(X.data()) % item == 0;
    // Strides need not be multiples of the element size: a float64 column viewed in 12-byte
    // records has stride 12, and 12 % 8 = 4, so it is copied.
    const bool whole_strides = aligned && X.strides(0) % item == 0 && X.strides(1) % item == 0;
    if (samples.single) {
        samples.array = whole_strides ? X : aligned_copy(X, py::dtype::of<float>());
    } else if (X.dtype().is(py::dtype::of<double>())) {
        samples.array = whole_strides ? X : aligned_copy(X, py::dtype::of<double>());
    } else {
        samples.array = py::array(Doubles::ensure(X));
        if (!samples.array) throw py::error_already_set();
    }
    return samples;
}

// work must accept both SampleRows<float> and SampleRows<double>, which is why callers pass
// generic lambdas. The view is built before the lock is released, and work itself may use only raw
// pointers and C++ data.
template <class Work>
void run_on_samples(const Samples& samples, Work&& work) {
    if (samples.single) {
        const SampleRows<float> rows = samples.rows<float>();
        run_released([&]() { work(rows); });
    } else {
        const SampleRows<double> rows = samples.rows<double>();
        run_released([&]() { work(rows); });
    }
}

// ensure returns the same array when type and layout already fit and a converted one otherwise, so
// the result may share memory with the caller's array and should only be read. On failure it
// clears Python's error, and name tells the user which argument was meant.
template <class Array>
Array checked(const py::handle& values, const char* name) {
    Array array = Array::ensure(values);
    if (!array) throw std::invalid_argument(std::string(name) + " is not a numeric array");
    return array;
}

using IndexField = py::array_t<std::int64_t, py::array::forcecast>;
using DoubleField = py::array_t<double, py::array::forcecast>;
using FlagField = py::array_t<std::uint8_t, py::array::forcecast>;

// A node array of the right type, read in place when its elements sit at
// whole, aligned steps (scikit-learn's fields of its node records do),
// otherwise a contiguous copy.
template <class Value>
py::array_t<Value, py::array::forcecast> node_field(const py::handle& values, const char* name) {
    using Field = py::array_t<Value, py::array::forcecast>;
    // Field asks for no memory order, so a strided view of the right type comes through without a
    // copy; only another dtype is converted here.
    Field array = checked<Field>(values, name);
    if (array.ndim() != 1) {
        throw std::invalid_argument("the node arrays must be 1-dimensional and of one length");
    }
    const auto item = static_cast<py::ssize_t>(sizeof(Value));
    // For the one-byte flags both tests hold for any address and stride, so they are never copied
    // at this point.
    const bool in_place = reinterpret_cast<std::uintptr_t>(array.data()) % sizeof(Value) == 0 &&
                          array.strides(0) % item == 0;
    if (in_place) return array;
    // A C-ordered copy of one dimension has a stride of exactly one element, so field_view's
    // division is exact for it too.
    return py::array_t<Value, py::array::forcecast>(array.attr("copy")(py::arg("order") = "C"));
}

// Pairs the data pointer with the step in elements. An int64 field inside 64-byte records has
// stride 64 and gives a step of 8. The division is exact only because node_field has checked the
// stride, and the view holds no reference to the array.
template <class Value>
NodeField<Value> field_view(const py::array_t<Value, py::array::forcecast>& array) {
    return {array.data(), array.strides(0) / static_cast<py::ssize_t>(sizeof(Value))};
}

// A tree's node arrays, converted where needed and held while the forest
// reads them.
struct TreeArrays {
    IndexField left, right, features;
    DoubleField thresholds;
    FlagField missing;
    Doubles values;
    // Points into the buffers of the arrays above. Moving or copying a TreeArrays passes on
    // references to the same Python arrays, so the pointers stay valid when the vector in
    // add_trees grows.
    TreeNodeArrays view;
};

// Converts the six arrays, checks that their shapes agree with each other and with the forest's
// outputs, and only then fills the view. It leaves the forest unchanged, so a throw here has no
// effect on it.
TreeArrays read_tree(const PackedForest& forest, const py::handle& children_left,
                     const py::handle& children_right, const py::handle& feature,
                     const py::handle& threshold, const py::handle& missing_go_to_left,
                     const py::handle& value) {
    TreeArrays tree{node_field<std::int64_t>(children_left, "children_left"),
                    node_field<std::int64_t>(children_right, "children_right"),
                    node_field<std::int64_t>(feature, "feature"),
                    node_field<double>(threshold, "threshold"),
                    node_field<std::uint8_t>(missing_go_to_left, "missing_go_to_left"),
                    checked<Doubles>(value, "value"),
                    {}};
    // The view carries a single node_count for all arrays, so the length of children_left is the
    // one the others must match.
    const py::ssize_t count = tree.left.size();
    if (tree.right.size() != count || tree.features.size() != count ||
        tree.thresholds.size() != count || tree.missing.size() != count) {
        throw std::invalid_argument("the node arrays must be 1-dimensional and of one length");
    }
    // class_counts has one entry per output. A forest of 2 outputs therefore needs value of shape
    // (count, 2, c), where c is taken from the array and passed on as max_classes.
    const auto outputs = static_cast<py::ssize_t>(forest.class_counts().size());
    if (tree.values.ndim() != 3 || tree.values.shape(0) != count ||
        tree.values.shape(1) != outputs) {
        throw std::invalid_argument("value must have shape (node_count, n_outputs, max_classes)");
    }
    tree.view.children_left = field_view(tree.left);
    tree.view.children_right = field_view(tree.right);
    tree.view.feature = field_view(tree.features);
    tree.view.threshold = field_view(tree.thresholds);
    tree.view.missing_go_to_left = field_view(tree.missing);
    // value is contiguous in C order, so it needs no strides: with 2 outputs and 3 classes, output
    // 1 of node 4 starts at element (4 * 2 + 1) * 3 = 27.
    tree.view.value = tree.values.data();
    tree.view.node_count = static_cast<std::size_t>(count);
    tree.view.max_classes = static_cast<std::size_t>(tree.values.shape(2));
    return tree;
}

// tree is a local that lives past the released call, which keeps any converted arrays alive while
// the forest packs them.
void add_tree(PackedForest& forest, const py::handle& children_left,
              const py::handle& children_right, const py::handle& feature,
              const py::handle& threshold, const py::handle& missing_go_to_left,
              const py::handle& value) {
    const TreeArrays tree = read_tree(forest, children_left, children_right, feature, threshold,
                                      missing_go_to_left, value);
    run_released([&]() { forest.add_tree(tree.view); });
}

// Works in two passes: every tuple is read and checked under the lock, then all trees are packed
// in one released call. A malformed tree anywhere in the iterable therefore throws before the
// forest has been given any of them.
void add_trees(PackedForest& forest, const py::iterable& trees) {
    std::vector<TreeArrays> arrays;
    for (const py::handle item : trees) {
        const py::tuple fields = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
        if (fields.size() != 6) {
            throw std::invalid_argument(
                "every tree must be (children_left, children_right, feature, threshold, "
                "missing_go_to_left, value)");
        }
        arrays.push_back(
            read_tree(forest, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]));
    }
    // The forest takes bare views, while arrays goes on holding the buffers behind them until the
    // call has returned.
    std::vector<TreeNodeArrays> views;
    views.reserve(arrays.size());
    for (const TreeArrays& tree : arrays) views.push_back(tree.view);
    run_released([&]() { forest.add_trees(views); });
}

// The pattern for the dense queries: read the samples, allocate the result, take its pointer, and
// only then release the lock, since creating a NumPy array needs it.
py::array_t<double> predict_proba(const PackedForest& forest, const py::object& X) {
    const Samples samples = read_samples(X);
    const auto rows = samples.array.shape(0);
    // The new array's memory is not initialised, so the forest has to write every entry: 100
    // samples and a width of 3 make 300 values.
    py::array_t<double> out({rows, static_cast<py::ssize_t>(forest.width())});
    double* answer = out.mutable_data();
    run_on_samples(samples, [&](const auto& view) { forest.predict_proba(view, answer); });
    return out;
}

// Takes the same route as predict_proba, with one int64 column per tree in place of the class
// columns.
py::array_t<std::int64_t> apply(const PackedForest& forest, const py::object& X) {
    const Samples samples = read_samples(X);
    const auto rows = samples.array.shape(0);
    py::array_t<std::int64_t> out({rows, static_cast<py::ssize_t>(forest.tree_count())});
    std::int64_t* answer = out.mutable_data();
    run_on_samples(samples, [&](const auto& view) { forest.apply(view, answer); });
    return out;
}

// Returns sums and counts separately and leaves the division to the caller. A sample that every
// tree drew has a count of 0, so the counts must be looked at before dividing.
py::tuple out_of_bag_sums(const PackedForest& forest, const py::object& X,
                          const py::handle& in_bag) {
    const Samples samples = read_samples(X);
    // Entries are converted to uint8, so they should be flags or draw counts up to 255.
    const Flags drawn = checked<Flags>(in_bag, "in_bag");
    const auto rows = samples.array.shape(0);
    // The forest receives drawn as a bare pointer, so its shape has to be settled here. The trees
    // are the rows: 10 trees and 100 samples need (10, 100), whereas sums has the samples as its
    // rows.
    if (drawn.ndim() != 2 || drawn.shape(0) != static_cast<py::ssize_t>(forest.tree_count()) ||
        drawn.shape(1) != rows) {
        throw std::invalid_argument("in_bag must have shape (n_trees, n_samples)");
    }
    py::array_t<double> sums({rows, static_cast<py::ssize_t>(forest.width())});
    py::array_t<std::int64_t> counts(rows);
    double* sum_values = sums.mutable_data();
    std::int64_t* count_values = counts.mutable_data();
    run_on_samples(samples, [&](const auto& view) {
        forest.out_of_bag_sums(view, drawn.data(), sum_values, count_values);
    });
    return py::make_tuple(sums, counts);
}

// Copies the values, because the vectors passed in are locals of paths_of and are gone once it
// returns.
py::array_t<std::int64_t> to_indices(const std::vector<std::int64_t>& values) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// Turns the arrays of a CSR matrix into the forest's sparse sample type. In CSR the major axis is
// the rows, so major counts samples and minor counts features; a column-major matrix would have
// the two swapped and is refused.
CompressedRows read_rows(const PackedForest& forest, const py::object& offsets,
                         const py::object& indices, const py::object& values, std::size_t major,
                         std::size_t minor, bool rows_major) {
    if (!rows_major) throw std::invalid_argument("sparse samples must be CSR");
    // The trees name features by column index, so the column count has to match the fitted one
    // exactly.
    if (minor != forest.feature_count()) {
        throw std::invalid_argument("X has " + std::to_string(minor) +
                                    " features, but the forest is fitted on " +
                                    std::to_string(forest.feature_count()));
    }
    CompressedRows rows;
    rows.matrix = read_compressed(offsets, indices, values, major, minor);
    rows.rows = major;
    rows.columns = minor;
    return rows;
}

// Sparse input has a single row type, so this needs no dispatch on precision and makes the
// released call directly.
py::array_t<double> predict_proba_sparse(const PackedForest& forest, const py::object& offsets,
                                         const py::object& indices, const py::object& values,
                                         std::size_t major, std::size_t minor, bool rows_major) {
    const CompressedRows X = read_rows(forest, offsets, indices, values, major, minor, rows_major);
    py::array_t<double> out(
        {static_cast<py::ssize_t>(X.rows), static_cast<py::ssize_t>(forest.width())});
    double* answer = out.mutable_data();
    run_released([&]() { forest.predict_proba(X, answer); });
    return out;
}

// Follows predict_proba_sparse, with the leaf indices written as one column per tree.
py::array_t<std::int64_t> apply_sparse(const PackedForest& forest, const py::object& offsets,
                                       const py::object& indices, const py::object& values,
                                       std::size_t major, std::size_t minor, bool rows_major) {
    const CompressedRows X = read_rows(forest, offsets, indices, values, major, minor, rows_major);
    py::array_t<std::int64_t> out(
        {static_cast<py::ssize_t>(X.rows), static_cast<py::ssize_t>(forest.tree_count())});
    std::int64_t* answer = out.mutable_data();
    run_released([&]() { forest.apply(X, answer); });
    return out;
}

// Same contract as out_of_bag_sums, including in_bag with the trees as its rows; only the source
// of the sample count differs.
py::tuple out_of_bag_sums_sparse(const PackedForest& forest, const py::object& offsets,
                                 const py::object& indices, const py::object& values,
                                 std::size_t major, std::size_t minor, bool rows_major,
                                 const py::handle& in_bag) {
    const CompressedRows X = read_rows(forest, offsets, indices, values, major, minor, rows_major);
    const Flags drawn = checked<Flags>(in_bag, "in_bag");
    // The number of samples comes from the major argument, as there is no dense array whose shape
    // could give it.
    const auto rows = static_cast<py::ssize_t>(X.rows);
    if (drawn.ndim() != 2 || drawn.shape(0) != static_cast<py::ssize_t>(forest.tree_count()) ||
        drawn.shape(1) != rows) {
        throw std::invalid_argument("in_bag must have shape (n_trees, n_samples)");
    }
    py::array_t<double> sums({rows, static_cast<py::ssize_t>(forest.width())});
    py::array_t<std::int64_t> counts(rows);
    double* sum_values = sums.mutable_data();
    std::int64_t* count_values = counts.mutable_data();
    run_released([&]() { forest.out_of_bag_sums(X, drawn.data(), sum_values, count_values); });
    return py::make_tuple(sums, counts);
}

// Each offset is added to the node indices of its tree. For trees of 5 and 7 nodes the offsets 0
// and 5 turn node 2 of the second tree into index 7. Only the number of offsets is checked; their
// values are up to the caller.
Indices tree_node_offsets(const PackedForest& forest, const py::handle& node_offsets) {
    Indices offsets = checked<Indices>(node_offsets, "node_offsets");
    if (offsets.ndim() != 1 || offsets.shape(0) != static_cast<py::ssize_t>(forest.tree_count())) {
        throw std::invalid_argument("node_offsets must hold one offset per tree");
    }
    return offsets;
}

// The copy narrows each value without a range check, so the caller must have tested them first, as
// paths_of does.
template <class Index>
py::array_t<Index> narrowed(const std::vector<std::int64_t>& values) {
    py::array_t<Index> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// The paths as int32 arrays when every value fits, as scipy would index them.
template <class Rows>
py::tuple paths_of(const PackedForest& forest, const Rows& rows, const Indices& offsets) {
    // Filled by the forest inside the released call. Their length is not known beforehand, so they
    // cannot be NumPy arrays from the start.
    std::vector<std::int64_t> paths_offsets, paths;
    run_released([&]() { forest.decision_paths(rows, offsets.data(), paths_offsets, paths); });
    constexpr std::int64_t narrow_limit = std::numeric_limits<std::int32_t>::max();
    // The last offset is the total number of path entries and so the largest offset. The indices
    // are tested one by one, since a large node offset can push an index past 2147483647 even when
    // there are few entries. Both arrays get the same type: one value that is too large makes both
    // int64.
    const bool narrow =
        paths_offsets.back() <= narrow_limit &&
        std::all_of(paths.begin(), paths.end(), [](std::int64_t v) { return v <= narrow_limit; });
    if (narrow) {
        return py::make_tuple(narrowed<std::int32_t>(paths_offsets), narrowed<std::int32_t>(paths));
    }
    return py::make_tuple(to_indices(paths_offsets), to_indices(paths));
}

// Branches on the precision itself instead of using run_on_samples, because paths_of has to hold
// the lock again after its released part to build the arrays.
py::tuple decision_paths(const PackedForest& forest, const py::object& X,
                         const py::handle& node_offsets) {
    const Samples samples = read_samples(X);
    const Indices offsets = tree_node_offsets(forest, node_offsets);
    if (samples.single) return paths_of(forest, samples.rows<float>(), offsets);
    return paths_of(forest, samples.rows<double>(), offsets);
}

py::tuple decision_paths_sparse(const PackedForest& forest, const py::object& offsets,
                                const py::object& indices, const py::object& values,
                                std::size_t major, std::size_t minor, bool rows_major,
                                const py::handle& node_offsets) {
    const CompressedRows X = read_rows(forest, offsets, indices, values, major, minor, rows_major);
    // The temporary offsets array lives until paths_of has returned, so its pointer remains valid
    // during the released call.
    return paths_of(forest, X, tree_node_offsets(forest, node_offsets));
}

}  // namespace

// Methods that take arrays are bound through the functions above and not directly to the class,
// since conversion, shape checks and the release of the lock happen there.
void register_forest_prediction(py::module_& module) {
    py::class_<PackedForest>(module, "PackedForest",
                             "Fitted trees packed for prediction (scikit-learn's comparisons).")
        .def(py::init<std::size_t, std::vector<std::size_t>>(), py::arg("n_features"),
             py::arg("n_classes"))
        .def("add_tree", &add_tree, py::arg("children_left"), py::arg("children_right"),
             py::arg("feature"), py::arg("threshold"), py::arg("missing_go_to_left"),
             py::arg("value"),
             "Appends a tree given by scikit-learn's node arrays (value: node_count x n_outputs "
             "x max_classes).")
        .def("add_trees", &add_trees, py::arg("trees"),
             "Appends trees, each a tuple of add_tree's arrays in its order, packed in "
             "parallel; the forest is the one add_tree builds tree by tree.")
        .def("predict_proba", &predict_proba, py::arg("X"),
             "(n, sum of n_classes) mean class fractions of the trees, outputs side by side.")
        .def("apply", &apply, py::arg("X"), "(n, n_trees) leaf indices in the trees' arrays.")
        .def("out_of_bag_sums", &out_of_bag_sums, py::arg("X"), py::arg("in_bag"),
             "Sums of the class fractions of the trees that did not draw each sample (in_bag: "
             "(n_trees, n) nonzero where drawn), and their counts.")
        .def("predict_proba_sparse", &predict_proba_sparse, py::arg("offsets"), py::arg("indices"),
             py::arg("values"), py::arg("major"), py::arg("minor"), py::arg("rows_major"),
             "predict_proba on a CSR matrix given by its arrays (as "
             "tarnbok._sparse.compressed_arrays returns them; duplicates summed beforehand), "
             "read in place.")
        .def("apply_sparse", &apply_sparse, py::arg("offsets"), py::arg("indices"),
             py::arg("values"), py::arg("major"), py::arg("minor"), py::arg("rows_major"),
             "apply on a CSR matrix given by its arrays, read in place.")
        .def("decision_paths", &decision_paths, py::arg("X"), py::arg("node_offsets"),
             "Every sample's root-to-leaf path through every tree in turn, as the (indptr, "
             "indices) of scikit-learn's decision_path indicator: node indices plus each "
             "tree's node_offsets entry.")
        .def("decision_paths_sparse", &decision_paths_sparse, py::arg("offsets"),
             py::arg("indices"), py::arg("values"), py::arg("major"), py::arg("minor"),
             py::arg("rows_major"), py::arg("node_offsets"),
             "decision_paths on a CSR matrix given by its arrays, read in place.")
        .def("out_of_bag_sums_sparse", &out_of_bag_sums_sparse, py::arg("offsets"),
             py::arg("indices"), py::arg("values"), py::arg("major"), py::arg("minor"),
             py::arg("rows_major"), py::arg("in_bag"),
             "out_of_bag_sums on a CSR matrix given by its arrays, read in place.");
}
