#include "extension/grown_tree_arrays.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

template <class Values>
py::array_t<Values> to_array(const std::vector<Values>& values) {
    py::array_t<Values> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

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
    layout.missing = field_offset(fields, "missing_go_to_left", 'u', 1);
    return layout;
}

namespace {

template <class Value>
void put(unsigned char* record, std::size_t offset, Value value) {
    std::memcpy(record + offset, &value, sizeof(Value));
}

// The tree's nodes as one array of the caller's node records, in place of
// one array per field, so a scikit-learn Tree takes them in one copy.
py::array node_records(const GrownTree& tree, const NodeLayout& layout) {
    const std::size_t count = tree.feature.size();
    py::array records(layout.dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(count)});
    unsigned char* base = static_cast<unsigned char*>(records.mutable_data());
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
    return records;
}

}  // namespace

py::dict tree_arrays(const GrownTree& tree, std::size_t n_outputs, std::size_t max_classes,
                     const NodeLayout* layout) {
    py::dict arrays;
    if (layout != nullptr) {
        arrays["nodes"] = node_records(tree, *layout);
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
    py::array_t<double> value(std::vector<py::ssize_t>{
        static_cast<py::ssize_t>(tree.feature.size()), static_cast<py::ssize_t>(n_outputs),
        static_cast<py::ssize_t>(max_classes)});
    std::copy(tree.value.begin(), tree.value.end(), value.mutable_data());
    arrays["value"] = value;
    arrays["max_depth"] = tree.max_depth;
    return arrays;
}
