#include "bindings/array_adapters.h"

#include "core/huge_pages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

FeatureMatrix read_feature_matrix(const NumpyArray& X, const char* not_2d_message) {
    const py::buffer_info info = X.request();
    if (info.ndim != 2) throw std::runtime_error(not_2d_message);
    FeatureMatrix matrix;
    matrix.n = static_cast<std::size_t>(info.shape[0]);
    matrix.m = static_cast<std::size_t>(info.shape[1]);
    reserve_huge_pages(matrix.values, matrix.n * matrix.m);
    matrix.values.resize(matrix.n * matrix.m);
    if (matrix.values.empty()) return matrix;

    const auto row_stride = info.strides[0];
    const auto column_stride = info.strides[1];
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    const auto rows = static_cast<py::ssize_t>(matrix.n);
    const bool fortran_contiguous =
        (row_stride == item || matrix.n == 1) && (column_stride == item * rows || matrix.m == 1);
    if (fortran_contiguous) {
        std::memcpy(matrix.values.data(), info.ptr, matrix.values.size() * sizeof(double));
        return matrix;
    }
    // Any other memory order (C order, slices, negative strides) is gathered
    // element by element through the strides.
    const char* base = static_cast<const char*>(info.ptr);
    for (std::size_t j = 0; j < matrix.m; ++j) {
        const char* column = base + static_cast<py::ssize_t>(j) * column_stride;
        double* destination = matrix.values.data() + j * matrix.n;
        for (std::size_t i = 0; i < matrix.n; ++i) {
            std::memcpy(destination + i, column + static_cast<py::ssize_t>(i) * row_stride,
                        sizeof(double));
        }
    }
    return matrix;
}

std::vector<double> read_targets(const NumpyArray& y, std::size_t n) {
    // A C-contiguous view walks y in row-major order whatever its shape.
    const auto flat = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(y);
    if (!flat) throw py::error_already_set();
    if (static_cast<std::size_t>(flat.size()) < n) {
        throw std::invalid_argument("fit: y has " + std::to_string(flat.size()) +
                                    " elements but X has " + std::to_string(n) + " rows");
    }
    return std::vector<double>(flat.data(), flat.data() + n);
}

NumpyArray to_vector_array(const std::vector<double>& values, std::size_t length) {
    NumpyArray out(static_cast<py::ssize_t>(length));
    if (length != 0) std::memcpy(out.mutable_data(), values.data(), length * sizeof(double));
    return out;
}

NumpyArray to_matrix_array(const std::vector<double>& values, std::size_t n) {
    // With no rows the width is undefined: an empty (0, 0) array.
    const std::size_t columns = n == 0 ? 0 : values.size() / n;
    NumpyArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(columns)});
    if (n * columns != 0)
        std::memcpy(out.mutable_data(), values.data(), n * columns * sizeof(double));
    return out;
}

NumpyArray leading_values(const std::vector<double>& result, std::size_t n, const char* name) {
    if (result.size() < n) throw std::runtime_error(std::string(name) + ": Invalid output size");
    return to_vector_array(result, n);
}

void fit_adapter(EstimatorBase& estimator, const NumpyArray& X, const NumpyArray& y,
                 ModelSnapshot& previous) {
    FeatureMatrix matrix = read_feature_matrix(X, "fit: X must be a 2-dimensional array");
    const std::vector<double> targets = read_targets(y, matrix.n);
    NativeCall(estimator, previous).run([&] {
        estimator.fit(matrix.values, targets, matrix.n, matrix.m);
    });
}

NumpyArray predict_adapter(EstimatorBase& estimator, const NumpyArray& X, Access access) {
    FeatureMatrix matrix = read_feature_matrix(X, "predict: X must be a 2-dimensional array");
    const std::vector<double> result = run_native(
        estimator, access, [&] { return estimator.predict(matrix.values, matrix.n, matrix.m); });
    return to_vector_array(result, result.size());
}

NumpyArray predict_proba_adapter(ClassificationBase& estimator, const NumpyArray& X,
                                 Access access) {
    FeatureMatrix matrix = read_feature_matrix(X, "predict_proba: X must be a 2-dimensional array");
    const std::vector<double> result = run_native(estimator, access, [&] {
        return estimator.predict_proba(matrix.values, matrix.n, matrix.m);
    });
    if (result.size() < matrix.n) throw std::runtime_error("predict_proba: Invalid output size");
    return to_matrix_array(result, matrix.n);
}

void fit_unsupervised_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                              ModelSnapshot& previous) {
    FeatureMatrix matrix = read_feature_matrix(X, "fit: X must be a 2-dimensional array");
    NativeCall(estimator, previous).run([&] { estimator.fit(matrix.values, matrix.n, matrix.m); });
}

NumpyArray transform_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                             Access access) {
    FeatureMatrix matrix = read_feature_matrix(X, "transform: X must be a 2-dimensional array");
    const std::vector<double> result = run_native(
        estimator, access, [&] { return estimator.transform(matrix.values, matrix.n, matrix.m); });
    return to_matrix_array(result, matrix.n);
}

NumpyArray fit_transform_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                                 ModelSnapshot& previous) {
    FeatureMatrix matrix = read_feature_matrix(X, "fit_transform: X must be a 2-dimensional array");
    const std::vector<double> result = NativeCall(estimator, previous).run([&] {
        return estimator.fit_transform(matrix.values, matrix.n, matrix.m);
    });
    return to_matrix_array(result, matrix.n);
}

NumpyArray fit_predict_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                               ModelSnapshot& previous) {
    FeatureMatrix matrix = read_feature_matrix(X, "fit_predict: X must be a 2-dimensional array");
    const std::vector<double> result = NativeCall(estimator, previous).run([&] {
        return estimator.fit_predict(matrix.values, matrix.n, matrix.m);
    });
    return leading_values(result, matrix.n, "fit_predict");
}
