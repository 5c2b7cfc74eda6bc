/*
 * Exposes RidgeRegression to Python as a RegressionBase subclass.
 */
#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "linear/ridge_regression.h"

void register_ridge_regression(py::module_& module) {
    // The holder has to agree with the base's: pybind11 refuses a class with a custom holder when
    // its base was registered with the default one.
    py::class_<RidgeRegression, RegressionBase, std::shared_ptr<RidgeRegression>> cls(
        module, "RidgeRegression");
    // "lambda" is a reserved word in Python, so callers pass it positionally.
    cls.def(py::init<double, bool>(), py::arg("lambda"), py::arg("penalize_bias") = false);
    def_supervised_fit(cls);
    def_predict(cls);
    cls.def("get_weights", &RidgeRegression::get_weights);
    cls.def("get_bias", &RidgeRegression::get_bias);
    def_pickling(cls, [] { return std::make_shared<RidgeRegression>(1.0); });
}
