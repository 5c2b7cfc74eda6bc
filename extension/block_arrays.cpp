/*
 * Moves matrices between NumPy and the native code. Inputs become views over an array's own buffer
 * where its strides allow, while results held in a std::vector are copied into new arrays.
 * read_block counts strides in doubles and typed_matrix in bytes, so the two kinds of view cannot
 * be walked alike.
 */
#include "extension/block_arrays.h"

#include <algorithm>
#include <stdexcept>

BlockArray read_block(DoubleArray X) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2-dimensional array");
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    // A float64 field inside packed 12-byte records has stride 12, and 12 % 8 = 4 is no whole
    // step, so X is copied. A reversed axis stays in place: -8 % 8 is 0 and the step becomes -1.
    if (X.strides(0) % item != 0 || X.strides(1) % item != 0) {
        X = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(X);
    }
    BlockArray block{X, MatrixView{}};
    block.view.data = X.data();
    block.view.rows = static_cast<std::size_t>(X.shape(0));
    block.view.columns = static_cast<std::size_t>(X.shape(1));
    block.view.row_stride = X.strides(0) / item;
    block.view.column_stride = X.strides(1) / item;
    return block;
}

std::vector<double> to_vector(const DoubleArray& values) {
    const DoubleArray flat =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    return std::vector<double>(flat.data(), flat.data() + flat.size());
}

DoubleArray vector_array(const std::vector<double>& values) {
    DoubleArray out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

DoubleArray matrix_array(const std::vector<double>& values, std::size_t rows, std::size_t columns) {
    DoubleArray out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rows * columns),
              out.mutable_data());
    return out;
}

// Converts and checks nothing: the caller must already have established two dimensions and the
// element type that single_precision states.
TypedMatrix typed_matrix(const py::array& X, bool single_precision) {
    TypedMatrix view;
    view.data = static_cast<const char*>(X.data());
    view.single_precision = single_precision;
    view.rows = static_cast<std::size_t>(X.shape(0));
    view.features = static_cast<std::size_t>(X.shape(1));
    view.row_stride = X.strides(0);
    view.column_stride = X.strides(1);
    return view;
}
