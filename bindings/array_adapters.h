#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/kept_model.h"
#include "bindings/native_call.h"
#include "core/estimator_base.h"
#include "core/row_blocks.h"
#include "core/transpose.h"

namespace py = pybind11;

// Arrays arrive by value with force-cast conversion: float64 arrays pass
// through, anything else NumPy can read becomes a new float64 array.
using NumpyArray = py::array_t<double>;

// A feature matrix copied out of a NumPy array into the column-major layout
// the estimators read.
struct FeatureMatrix {
    std::vector<double> values;
    std::size_t n = 0;
    std::size_t m = 0;
};

// X's memory as it lies, with its shape and strides, held for native code
// that reads it with the interpreter lock released. The buffer request keeps
// a reference to the array (which is the caller's float64 array, or the
// adapter's own converted copy of anything else), so the array cannot be
// freed, and NumPy refuses to resize it, while the view is read. Releasing
// the buffer needs the interpreter lock: a PinnedMatrix must outlive the
// native call that reads it.
struct PinnedMatrix {
    py::buffer_info buffer;
    StridedMatrix view;
};

// Throws std::runtime_error(not_2d_message) unless X has two dimensions.
PinnedMatrix pin_feature_matrix(const NumpyArray& X, const char* not_2d_message);

// The pinned matrix copied into the column-major layout; needs no
// interpreter lock.
FeatureMatrix gather_feature_matrix(const StridedMatrix& X);

// The first n elements of y in row-major order of y's own shape.
std::vector<double> read_targets(const NumpyArray& y, std::size_t n);

NumpyArray to_vector_array(const std::vector<double>& values, std::size_t length);
NumpyArray to_matrix_array(const std::vector<double>& values, std::size_t n);

// The adapters behind the Python methods: check X, pin it, call the
// estimator's virtual operation as a native call (see native_call.h), copy
// the result out. Fits gather X into the column-major layout inside the
// native call, so a large copy never holds the interpreter lock. Updates
// restore `previous` when they fail; queries take the estimator's lock as
// `access` says.
void fit_adapter(EstimatorBase& estimator, const NumpyArray& X, const NumpyArray& y,
                 ModelSnapshot& previous);
NumpyArray predict_adapter(EstimatorBase& estimator, const NumpyArray& X, Access access);
NumpyArray predict_proba_adapter(ClassificationBase& estimator, const NumpyArray& X, Access access);
void fit_unsupervised_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                              ModelSnapshot& previous);
NumpyArray transform_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                             Access access);
// The estimator's transform of every row of X by row blocks (core/row_blocks.h),
// named `name` in its errors; the caller holds the estimator.
RowAnswers transform_by_row_blocks(UnsupervisedEstimatorBase& estimator, const StridedMatrix& X,
                                   const char* name);
NumpyArray fit_transform_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                                 ModelSnapshot& previous);
NumpyArray fit_predict_adapter(UnsupervisedEstimatorBase& estimator, const NumpyArray& X,
                               ModelSnapshot& previous);

// One value per sample from a result that may hold more; a result shorter
// than n is rejected with "<name>: Invalid output size".
NumpyArray leading_values(const std::vector<double>& result, std::size_t n, const char* name);
NumpyArray leading_answers(RowAnswers&& answers, std::size_t n, const char* name);

// An (n, width) array of answers gathered by row blocks.
NumpyArray matrix_result(RowAnswers&& answers, std::size_t n);

// A new array over values, which it takes over without a copy.
NumpyArray adopt_values(std::vector<double>&& values, std::vector<py::ssize_t> shape);

// Method registrations shared by the estimator classes; the Python arguments
// are positional only.
template <class Class, class... Options>
void def_supervised_fit(py::class_<Class, Options...>& cls) {
    cls.def("fit", [](Class& self, NumpyArray X, NumpyArray y) {
        KeptModel<Class> previous(self);
        fit_adapter(self, X, y, previous);
    });
}

template <class Class, class... Options>
void def_predict(py::class_<Class, Options...>& cls) {
    cls.def("predict", [](Class& self, NumpyArray X) {
        return predict_adapter(self, X, query_access<Class>);
    });
}

template <class Class, class... Options>
void def_predict_proba(py::class_<Class, Options...>& cls) {
    cls.def("predict_proba", [](Class& self, NumpyArray X) {
        return predict_proba_adapter(self, X, query_access<Class>);
    });
}

template <class Class, class... Options>
void def_unsupervised_fit(py::class_<Class, Options...>& cls) {
    cls.def("fit", [](Class& self, NumpyArray X) {
        KeptModel<Class> previous(self);
        fit_unsupervised_adapter(self, X, previous);
    });
}

template <class Class, class... Options>
void def_transform(py::class_<Class, Options...>& cls) {
    cls.def("transform", [](Class& self, NumpyArray X) {
        return transform_adapter(self, X, query_access<Class>);
    });
}

template <class Class, class... Options>
void def_fit_transform(py::class_<Class, Options...>& cls) {
    cls.def("fit_transform", [](Class& self, NumpyArray X) {
        KeptModel<Class> previous(self);
        return fit_transform_adapter(self, X, previous);
    });
}

template <class Class, class... Options>
void def_fit_predict(py::class_<Class, Options...>& cls, const char* python_name = "fit_predict") {
    cls.def(python_name, [](Class& self, NumpyArray X) {
        KeptModel<Class> previous(self);
        return fit_predict_adapter(self, X, previous);
    });
}
