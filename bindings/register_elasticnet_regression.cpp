/*
 * Exposes elastic net regression and its solver enum to Python, with fit and predict going through
 * the shared array adapters. The enum comes first because the default mode is converted to a
 * Python object when the constructor is defined.
 */
#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "linear/elasticnet_regression.h"

void register_elasticnet_regression(py::module_& module) {
    // Exported after LassoSolverMode, so the module attributes FISTA and ADMM
    // end up naming these members.
    py::enum_<ElasticNetSolverMode>(module, "ElasticNetSolverMode")
        .value("FISTA", ElasticNetSolverMode::FISTA)
        .value("ADMM", ElasticNetSolverMode::ADMM)
        .export_values();

    py::class_<ElasticnetRegression, RegressionBase, std::shared_ptr<ElasticnetRegression>> cls(
        module, "ElasticnetRegression");
    // The penalties, max_iter and tol must be given by the caller; the solver settings and
    // penalize_bias may be left out.
    cls.def(py::init<double, double, int, double, ElasticNetSolverMode, double, bool>(),
            py::arg("lambda1"), py::arg("lambda2"), py::arg("max_iter"), py::arg("tol"),
            py::arg("mode") = ElasticNetSolverMode::FISTA, py::arg("admm_rho") = 1.0,
            py::arg("penalize_bias") = false);
    def_supervised_fit(cls);
    def_predict(cls);
    cls.def("get_weights", &ElasticnetRegression::get_weights);
    cls.def("get_bias", &ElasticnetRegression::get_bias);
    // Placeholder settings for unpickling, overwritten by load_state.
    def_pickling(cls, [] { return std::make_shared<ElasticnetRegression>(1.0, 1.0, 1, 1.0); });
}
