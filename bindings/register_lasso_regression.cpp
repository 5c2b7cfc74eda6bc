/*
 * Exposes LassoRegression and its solver enumeration to Python, as a RegressionBase subclass held
 * by shared_ptr.
 */
#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "linear/lasso_regression.h"

void register_lasso_regression(py::module_& module) {
    // The enumeration has to be registered before the constructor below: pybind11 converts the
    // default of mode to a Python object while cls.def runs, and that call throws if the type is
    // still unknown.
    py::enum_<LassoSolverMode>(module, "LassoSolverMode")
        .value("FISTA", LassoSolverMode::FISTA)
        .value("ADMM", LassoSolverMode::ADMM)
        .export_values();

    py::class_<LassoRegression, RegressionBase, std::shared_ptr<LassoRegression>> cls(
        module, "LassoRegression");
    cls.def(py::init<double, int, double, LassoSolverMode, double, bool>(), py::arg("lambda"),
            py::arg("max_iter"), py::arg("tol"), py::arg("mode") = LassoSolverMode::FISTA,
            py::arg("admm_rho") = 1.0, py::arg("penalize_bias") = false);
    def_supervised_fit(cls);
    def_predict(cls);
    cls.def("get_weights", &LassoRegression::get_weights);
    cls.def("get_bias", &LassoRegression::get_bias);
    def_pickling(cls, [] { return std::make_shared<LassoRegression>(1.0, 1, 1.0); });
}
