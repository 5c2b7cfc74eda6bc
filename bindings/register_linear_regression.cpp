/*
 * Exposes LinearRegression and the choice of its matrix decomposition to Python, with LU as the
 * default.
 */
#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "linear/linear_regression.h"

void register_linear_regression(py::module_& module) {
    py::enum_<LinearDecompositionMode>(module, "LinearDecompositionMode")
        .value("LU", LU)
        .value("QR", QR)
        .value("SVD", SVD)
        .export_values();

    // pybind11 throws here when RegressionBase is not registered yet, so the base has to be bound
    // before this function runs.
    py::class_<LinearRegression, RegressionBase, std::shared_ptr<LinearRegression>> cls(
        module, "LinearRegression");
    cls.def(py::init<LinearDecompositionMode>(), py::arg("mode") = LU);
    def_supervised_fit(cls);
    def_predict(cls);
    cls.def("get_weights", &LinearRegression::get_weights);
    cls.def("get_bias", &LinearRegression::get_bias);
    def_pickling(cls, [] { return std::make_shared<LinearRegression>(); });
}
