/*
 * Binds dense and CSR prediction to one shared routine. predict and predict_sparse each wrap their
 * form of X and pass predict_with a callback; predict_with resolves the link name, validates the
 * model, allocates the NumPy answer and runs the callback through run_released. The callback gets
 * two output pointers of which exactly one is set, and chooses between class indices and values by
 * testing the index pointer. A non-finite X raises nothing here: it is reported by the flag
 * returned beside the answer.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <tbb/task_arena.h>

#include "core/interruption.h"
#include "core/serial_blas.h"
#include "extension/block_arrays.h"
#include "extension/compressed_arrays.h"
#include "extension/registrations.h"
#include "extension/released_call.h"
#include "logistic/linear_prediction.h"
#include "logistic/sparse_prediction.h"

// Prediction of the package's linear classifiers: X is read in place
// (float64 or float32, any strides) without the interpreter lock.

namespace {

using ParameterArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// Knows only the base names. predict_with handles 'argmax' and strips a leading 'log_' before
// calling, yet the message lists all the names a Python caller may pass.
PredictionLink parse_link(const std::string& link) {
    if (link == "identity") return PredictionLink::identity;
    if (link == "logistic") return PredictionLink::logistic;
    if (link == "softmax") return PredictionLink::softmax;
    throw std::invalid_argument(
        "link must be 'identity', 'logistic', 'softmax', 'log_logistic', 'log_softmax' or "
        "'argmax'");
}

// Checks the model against X's shape, allocates the answer and runs
// compute(link, logarithm, values, indices) without the interpreter lock:
// indices (class indices) for "argmax", else values.
template <class Compute>
py::tuple predict_with(std::size_t rows, std::size_t features, const ParameterArray& coef,
                       const ParameterArray& intercept, const std::string& link_name,
                       Compute compute) {
    // "argmax" answers class indices, every other link values.
    const bool classes = link_name == "argmax";
    // "log_logistic" and "log_softmax": the logarithms of the probabilities.
    const bool logarithm = link_name.rfind("log_", 0) == 0;
    // 'log_softmax' becomes softmax with logarithm set, while 'logistic' lacks the underscore and
    // is parsed whole. 'argmax' is given identity as a placeholder, since its callback branch
    // ignores the link. 'log_argmax' fails in parse_link, which does not know 'argmax'.
    const PredictionLink link = classes     ? PredictionLink::identity
                                : logarithm ? parse_link(link_name.substr(4))
                                            : parse_link(link_name);
    // Catches 'log_identity', which parses without error although raw scores may be negative and
    // have no logarithm.
    require(!logarithm || link != PredictionLink::identity, "link must be a probability link");
    require(coef.ndim() == 2 && coef.shape(0) >= 1, "coef must be (n_outputs, n_features)");
    // The kernels receive bare pointers and the output count, so a mismatch between coef and X has
    // to be stopped here.
    require(
        static_cast<std::size_t>(coef.shape(1)) == features,
        "X has " + std::to_string(features) + " features, coef " + std::to_string(coef.shape(1)));
    require(intercept.ndim() == 1 && intercept.shape(0) == coef.shape(0),
            "intercept must hold one value per row of coef");
    require(coef.shape(1) <= std::numeric_limits<int>::max() &&
                coef.shape(0) <= std::numeric_limits<int>::max(),
            "coef is too large");
    const auto outputs = static_cast<std::size_t>(coef.shape(0));
    // ParameterArray is contiguous, so one flat index reaches each coefficient. Checking the model
    // here lets the returned flag speak for X alone.
    for (py::ssize_t k = 0; k < coef.size(); ++k) {
        require(std::isfinite(coef.data()[k]), "coef must be finite");
    }
    for (py::ssize_t k = 0; k < intercept.size(); ++k) {
        require(std::isfinite(intercept.data()[k]), "intercept must be finite");
    }
    // Columns of the answer, which can differ from outputs: one output under 'logistic' gives two
    // columns, [1 - p, p]. Not used for 'argmax', whose answer is one-dimensional.
    const std::size_t width = prediction_width(outputs, link);
    py::array answer;
    double* values = nullptr;
    std::int64_t* indices = nullptr;
    if (classes) {
        // Allocated before the lock is released, because creating a NumPy array needs the
        // interpreter. The assignment to answer shares the same array, so the raw pointer outlives
        // this block.
        py::array_t<std::int64_t> answer_indices(static_cast<py::ssize_t>(rows));
        indices = answer_indices.mutable_data();
        answer = answer_indices;
    } else {
        py::array_t<double> answer_values(
            {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
        values = answer_values.mutable_data();
        answer = answer_values;
    }

    // The lambda may touch raw buffers only, never Python objects, as it runs without the lock.
    const bool finite =
        run_released([&] { return compute(outputs, link, logarithm, values, indices); });
    return py::make_tuple(answer, finite);
}

py::tuple predict(const py::object& X_object, const ParameterArray& coef,
                  const ParameterArray& intercept, const std::string& link_name) {
    // Taken as it is: a conversion would copy X, which is read in place.
    require(py::isinstance<py::array>(X_object), "X must be a NumPy array");
    // Takes another reference to the same array without converting it, and holds it until the
    // prediction is done.
    const auto X = py::reinterpret_borrow<py::array>(X_object);
    require(X.ndim() == 2, "X must be a 2-dimensional array");
    // Tests the element type without casting: an integer X is refused below, whereas an integer
    // coef is converted by its ParameterArray argument.
    const bool single = py::isinstance<py::array_t<float>>(X);
    require(single || py::isinstance<py::array_t<double>>(X), "X must hold float64 or float32");
    const PredictionInput input = typed_matrix(X, single);
    // The callback borrows input, coef and intercept by reference, which is enough because
    // predict_with calls it before returning.
    return predict_with(input.rows, input.features, coef, intercept, link_name,
                        [&](std::size_t outputs, PredictionLink link, bool logarithm,
                            double* values, std::int64_t* indices) {
                            return indices ? predict_classes(input, coef.data(), intercept.data(),
                                                             outputs, indices)
                                           : predict_linear(input, coef.data(), intercept.data(),
                                                            outputs, link, values, logarithm);
                        });
}

py::tuple predict_sparse(const py::object& offsets, const py::object& indices_object,
                         const py::object& values_object, std::size_t rows, std::size_t columns,
                         const ParameterArray& coef, const ParameterArray& intercept,
                         const std::string& link_name) {
    // The shape has to come from the caller: trailing empty columns leave no trace in the three
    // CSR arrays. columns then serves as the feature count that coef must match.
    const CompressedMatrix X =
        read_compressed(offsets, indices_object, values_object, rows, columns);
    return predict_with(rows, columns, coef, intercept, link_name,
                        [&](std::size_t outputs, PredictionLink link, bool logarithm,
                            double* values, std::int64_t* indices) {
                            return indices
                                       ? predict_classes_sparse(X, coef.data(), intercept.data(),
                                                                outputs, indices)
                                       : predict_linear_sparse(X, coef.data(), intercept.data(),
                                                               outputs, link, values, logarithm);
                        });
}

}  // namespace

void register_linear_prediction(py::module_& module) {
    module.def("linear_predict", &predict, py::arg("X"), py::arg("coef"), py::arg("intercept"),
               py::arg("link"),
               "(answer, finite): row-major (n, width) predictions of a linear classifier: the "
               "scores X coef^T + intercept ('identity'), their sigmoids ('logistic': [1 - p, p] "
               "for one output, else normalised per row) or their softmax ('softmax': one output "
               "d is [-d, d]), the logarithms of either ('log_logistic', 'log_softmax'), or "
               "('argmax') the int64 index of each row's first largest score "
               "(for one output, 1 where it is positive); and whether X is finite (the answer "
               "means nothing otherwise).");
    // Shares its link names, answer shapes and error messages with linear_predict, since both end
    // in predict_with.
    module.def("linear_predict_sparse", &predict_sparse, py::arg("offsets"), py::arg("indices"),
               py::arg("values"), py::arg("rows"), py::arg("columns"), py::arg("coef"),
               py::arg("intercept"), py::arg("link"),
               "linear_predict on a CSR X given by its arrays (indptr, indices, data), read in "
               "place; whether X's stored values are finite.");
}
