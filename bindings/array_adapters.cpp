/*
 * Carries NumPy arrays into the estimators and their results back out. Each adapter pins X first,
 * so a wrong shape is reported before any estimator is locked, then runs the work as a native call
 * without the interpreter lock and builds the returned array once that call has ended. Fits copy
 * the whole of X into one column-major matrix inside the call, while predict, predict_proba and
 * transform feed the estimator row by row block. Answers gathered from blocks are handed to NumPy
 * without a copy; the results of fit_transform and fit_predict are copied.
 */
#include "bindings/array_adapters.h"

#include "core/huge_pages.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

PinnedMatrix pin_feature_matrix(const NumpyArray& X, const char* not_2d_message) {
    PinnedMatrix pinned{X.request(), StridedMatrix{}};
    const py::buffer_info& info = pinned.buffer;
    // Must come before the reads below: a 1-dimensional array has no strides[1] or shape[1].
    if (info.ndim != 2) throw std::runtime_error(not_2d_message);
    pinned.view.data = static_cast<const char*>(info.ptr);
    // Strides count bytes, hence the char pointer. A C-ordered (3, 2) float64 array gives
    // row_stride 16 and column_stride 8; the same shape in Fortran order gives 8 and 24.
    pinned.view.row_stride = info.strides[0];
    pinned.view.column_stride = info.strides[1];
    pinned.view.n = static_cast<std::size_t>(info.shape[0]);
    pinned.view.m = static_cast<std::size_t>(info.shape[1]);
    return pinned;
}

FeatureMatrix gather_feature_matrix(const StridedMatrix& X) {
    FeatureMatrix matrix;
    matrix.n = X.n;
    matrix.m = X.m;
    // Has to precede resize, which writes a zero to every element and would otherwise allocate and
    // touch the memory first.
    reserve_huge_pages(matrix.values, matrix.n * matrix.m);
    matrix.values.resize(matrix.n * matrix.m);
    gather_column_major(X, matrix.values.data());
    return matrix;
}

std::vector<double> read_targets(const NumpyArray& y, std::size_t n) {
    // A C-contiguous view walks y in row-major order whatever its shape.
    const auto flat = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(y);
    if (!flat) throw py::error_already_set();
    // A longer y is accepted, and the check keeps the copy below within bounds. With n = 4, a (2,
    // 3) y yields its first row and the first element of its second.
    if (static_cast<std::size_t>(flat.size()) < n) {
        throw std::invalid_argument("fit: y has " + std::to_string(flat.size()) +
                                    " elements but X has " + std::to_string(n) + " rows");
    }
    // Copied because flat may be a temporary conversion that dies on return, and because the fit
    // reads the targets without the interpreter lock.
    return std::vector<double>(flat.data(), flat.data() + n);
}

NumpyArray to_vector_array(const std::vector<double>& values, std::size_t length) {
    NumpyArray out(static_cast<py::ssize_t>(length));
    // An empty vector may have a null data pointer, which memcpy must not be given. The caller
    // ensures that values holds at least length elements.
    if (length != 0) std::memcpy(out.mutable_data(), values.data(), length * sizeof(double));
    return out;
}

// The width is inferred from the number of values: 6 values over 3 rows give a (3, 2) array, and
// so do 7, the last one being dropped by the integer division.
NumpyArray to_matrix_array(const std::vector<double>& values, std::size_t n) {
    // With no rows the width is undefined: an empty (0, 0) array.
    const std::size_t columns = n == 0 ? 0 : values.size() / n;
    NumpyArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(columns)});
    if (n * columns != 0)
        std::memcpy(out.mutable_data(), values.data(), n * columns * sizeof(double));
    return out;
}

// The product of shape has to match values.size(), since the array reads the vector's storage
// directly; callers resize the vector or derive the shape from it first.
NumpyArray adopt_values(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
    if (values.empty()) return NumpyArray(shape);
    // The array keeps the answer alive through a capsule instead of copying it.
    std::unique_ptr<std::vector<double>> owned(new std::vector<double>(std::move(values)));
    const py::capsule owner(owned.get(),
                            [](void* held) { delete static_cast<std::vector<double>*>(held); });
    // Ownership moves only once the capsule exists. If creating it throws, owned still frees the
    // vector; after release the capsule's deleter alone does, even if building the array throws.
    const std::vector<double>* kept = owned.release();
    // Passing owner as the base makes pybind11 refer to the data in place; without a base it would
    // copy.
    return NumpyArray(shape, kept->data(), owner);
}

NumpyArray leading_values(const std::vector<double>& result, std::size_t n, const char* name) {
    if (result.size() < n) throw std::runtime_error(std::string(name) + ": Invalid output size");
    return to_vector_array(result, n);
}

NumpyArray matrix_result(RowAnswers&& answers, std::size_t n) {
    // With no rows the width is undefined: an empty (0, 0) array. A whole-matrix
    // answer may carry a remainder beyond n * width, which is dropped.
    const std::size_t columns = n == 0 ? 0 : answers.width;
    // Shrinking keeps the storage where it is, so cutting 7 values to 3 * 2 = 6 copies nothing.
    answers.values.resize(n * columns);
    return adopt_values(std::move(answers.values),
                        {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(columns)});
}

NumpyArray leading_answers(RowAnswers&& answers, std::size_t n, const char* name) {
    // Checked before resize, which would pad a short answer with zeros instead of reporting it.
    if (answers.values.size() < n)
        throw std::runtime_error(std::string(name) + ": Invalid output size");
    answers.values.resize(n);
    return adopt_values(std::move(answers.values), {static_cast<py::ssize_t>(n)});
}

void fit_adapter(EstimatorBase& estimator, const NumpyArray& X, const NumpyArray& y,
                 ModelSnapshot& previous) {
    const PinnedMatrix pinned = pin_feature_matrix(X, "fit: X must be a 2-dimensional array");
    // Read ahead of the native call because converting y works on Python objects and needs the
    // interpreter lock.
    const std::vector<double> targets = read_targets(y, pinned.view.n);
    // The constructor takes the snapshot under the exclusive lock, so an exception from the gather
    // or the fit restores the previous model.
    NativeCall(estimator, previous).run([&] {
        const FeatureMatrix matrix = gather_feature_matrix(pinned.view);
        estimator.fit(matrix.values, targets, matrix.n, matrix.m);
    });
}

NumpyArray predict_adapter(EstimatorBase& estimator, const NumpyArray& X, Access access) {
    const PinnedMatrix pinned = pin_feature_matrix(X, "predict: X must be a 2-dimensional array");
    const StridedMatrix& view = pinned.view;
    RowAnswers answers = run_native(estimator, access, [&] {
        return answer_by_row_blocks(
            view,
            [&](const std::vector<double>& block, std::size_t n, std::size_t m) {
                return estimator.predict(block, n, m);
            },
            "predict", estimator.serving_blas_columns(view.m));
    });
    // The length comes from the answers, not from view.n, and is read before the move empties the
    // vector.
    const auto length = static_cast<py::ssize_t>(answers.values.size());
    return adopt_values(std::move(answers.values), {length});
}

NumpyArray predict_proba_adapter(ClassificationBase& estimator, const NumpyArray& X,
                                 Access access) {
    const PinnedMatrix pinned =
        pin_feature_matrix(X, "predict_proba: X must be a 2-dimensional array");
    const StridedMatrix& view = pinned.view;
    RowAnswers answers = run_native(estimator, access, [&] {
        return answer_by_row_blocks(
            view,
            [&](const std::vector<double>& block, std::size_t n, std::size_t m) {
                return estimator.predict_proba(block, n, m);
            },
            "predict_proba", estimator.serving_blas_columns(view.m));
    });
    // matrix_result would fill missing values with zeros, so an answer with less than one value
    // per row is rejected here.
    if (answers.values.size() < view.n)
        throw std::runtime_error("predict_proba: Invalid output size");
    return matrix_result(std::move(answers), view.n);
}

void fit_unsupervised_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                              ModelSnapshot& previous) {
    const PinnedMatrix pinned = pin_feature_matrix(X, "fit: X must be a 2-dimensional array");
    NativeCall(estimator, previous).run([&] {
        const FeatureMatrix matrix = gather_feature_matrix(pinned.view);
        estimator.fit(matrix.values, matrix.n, matrix.m);
    });
}

// Opens no native call itself: a second one on the same estimator and thread would throw in
// NativeCall::enter.
RowAnswers transform_by_row_blocks(UnsupervisedEstimatorBase& estimator, const StridedMatrix& X,
                                   const char* name) {
    return answer_by_row_blocks(
        X,
        [&](const std::vector<double>& block, std::size_t n, std::size_t m) {
            return estimator.transform(block, n, m);
        },
        name, estimator.serving_blas_columns(X.m));
}

NumpyArray transform_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                             Access access) {
    const PinnedMatrix pinned = pin_feature_matrix(X, "transform: X must be a 2-dimensional array");
    const StridedMatrix& view = pinned.view;
    RowAnswers answers = run_native(
        estimator, access, [&] { return transform_by_row_blocks(estimator, view, "transform"); });
    return matrix_result(std::move(answers), view.n);
}

NumpyArray fit_transform_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                                 ModelSnapshot& previous) {
    const PinnedMatrix pinned =
        pin_feature_matrix(X, "fit_transform: X must be a 2-dimensional array");
    // Fitting and transforming share one exclusive call, so no other native call can change the
    // model between them.
    const std::vector<double> result = NativeCall(estimator, previous).run([&] {
        const FeatureMatrix matrix = gather_feature_matrix(pinned.view);
        return estimator.fit_transform(matrix.values, matrix.n, matrix.m);
    });
    // The result is a plain vector without a width, so the column count is worked out from its
    // size.
    return to_matrix_array(result, pinned.view.n);
}

NumpyArray fit_predict_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                               ModelSnapshot& previous) {
    const PinnedMatrix pinned =
        pin_feature_matrix(X, "fit_predict: X must be a 2-dimensional array");
    const std::vector<double> result = NativeCall(estimator, previous).run([&] {
        const FeatureMatrix matrix = gather_feature_matrix(pinned.view);
        return estimator.fit_predict(matrix.values, matrix.n, matrix.m);
    });
    // Here one value per row is expected, so a short result throws and values past n are ignored.
    return leading_values(result, pinned.view.n, "fit_predict");
}
