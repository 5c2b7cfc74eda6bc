/*
 * Exposes LogisticRegression to Python with its solver enumeration, fitting, label and probability
 * prediction, fitted coefficients and pickling.
 */
#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "logistic/logistic_regression.h"

// The default (unique_ptr) holder and no Python base: a LogisticRegression is
// not a ClassificationBase instance in Python.
void register_logistic_regression(py::module_& module) {
    py::enum_<LogisticRegressionSolverType>(module, "LogisticRegressionSolverType")
        .value("LBFGS", LBFGS)
        .value("NEWTON", NEWTON)
        .value("CD", CD)
        .export_values();

    py::class_<LogisticRegression> cls(module, "LogisticRegression");
    // Keyword names are matched to the constructor's types by position alone. Several neighbours
    // are doubles, such as lambda and tol, so swapping two names would still compile and would
    // silently exchange their values.
    cls.def(py::init<LogisticRegressionSolverType, double, double, int, double, double, double, int,
                     int>(),
            py::arg("solver") = LBFGS, py::arg("lambda") = 1.0, py::arg("tol") = 1e-6,
            py::arg("maxIter") = 100, py::arg("ls_alpha_init") = 1.0, py::arg("ls_rho") = 0.5,
            py::arg("ls_c") = 1e-4, py::arg("history_size") = 10, py::arg("lbfgs_k") = 1);
    def_supervised_fit(cls);
    def_predict(cls);
    def_predict_proba(cls);
    cls.def("get_weights", &LogisticRegression::get_weights);
    cls.def("get_bias", &LogisticRegression::get_bias);
    // The factory returns a unique_ptr to match the class's default holder.
    def_pickling(cls, [] { return std::make_unique<LogisticRegression>(); });
}
