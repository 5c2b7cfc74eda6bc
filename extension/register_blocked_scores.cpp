/*
 * Exposes linear prediction to Python as linear_scores. The arguments are validated first, then
 * the result array is allocated, and run_released runs blocked_scores on plain pointers and views.
 * Bad shapes, types or parameters raise std::invalid_argument, whereas non-finite scores are not
 * an error: they are reported through the flag returned beside the array.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <tbb/task_arena.h>

#include "core/interruption.h"
#include "extension/block_arrays.h"
#include "extension/registrations.h"
#include "extension/released_call.h"
#include "linear/blocked_scores.h"

// Prediction of the package's linear regressors: X is read in place
// (float64 or float32, any strides) without the interpreter lock.

namespace {

using ParameterArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// X arrives as a plain object, while coef and intercept may be converted to contiguous float64 on
// the way in; they hold only one value per output and feature, or per output.
py::tuple scores(const py::object& X_object, const ParameterArray& coef,
                 const ParameterArray& intercept) {
    // Taken as it is: a conversion would copy X, which is read in place.
    require(py::isinstance<py::array>(X_object), "X must be a NumPy array");
    const auto X = py::reinterpret_borrow<py::array>(X_object);
    // Must precede the uses of shape(1) below and in typed_matrix, which need a second axis.
    require(X.ndim() == 2, "X must be a 2-dimensional array");
    const bool single = py::isinstance<py::array_t<float>>(X);
    // The test compares whole dtypes, so integers and byte-swapped floats are refused rather than
    // converted.
    require(single || py::isinstance<py::array_t<double>>(X), "X must hold float64 or float32");
    require(coef.ndim() == 2 && coef.shape(0) >= 1, "coef must be (n_outputs, n_features)");
    require(coef.shape(1) == X.shape(1), "X has " + std::to_string(X.shape(1)) +
                                             " features, coef " + std::to_string(coef.shape(1)));
    require(intercept.ndim() == 1 && intercept.shape(0) == coef.shape(0),
            "intercept must hold one value per row of coef");
    // ParameterArray is C-contiguous, so a flat index reaches every element: for shape (2, 3), k
    // runs from 0 to 5.
    for (py::ssize_t k = 0; k < coef.size(); ++k) {
        require(std::isfinite(coef.data()[k]), "coef must be finite");
    }
    for (py::ssize_t k = 0; k < intercept.size(); ++k) {
        require(std::isfinite(intercept.data()[k]), "intercept must be finite");
    }
    const ScoreInput input = typed_matrix(X, single);
    const auto outputs = static_cast<std::size_t>(coef.shape(0));
    // Created, and its pointer taken, before the lock is released, because allocating a NumPy
    // array needs the interpreter. The captured arrays outlive the call, as run_released hands
    // back its result before this function returns.
    py::array_t<double> answer(
        {static_cast<py::ssize_t>(input.rows), static_cast<py::ssize_t>(outputs)});
    double* values = answer.mutable_data();

    const bool finite = run_released(
        [&] { return blocked_scores(input, coef.data(), intercept.data(), outputs, values); });
    return py::make_tuple(answer, finite);
}

}  // namespace

void register_blocked_scores(py::module_& module) {
    module.def("linear_scores", &scores, py::arg("X"), py::arg("coef"), py::arg("intercept"),
               "(scores, finite): row-major (n, n_outputs) X coef^T + intercept of a linear "
               "regressor, each summed in float64 in a fixed order (the same at every thread "
               "count and for every layout of X), and whether every score is finite (False "
               "when X holds a value that is not).");
}
