#include "cluster/kmeans.h"
#include "extension/registrations.h"
#include "linear/elasticnet_regression.h"
#include "linear/lasso_regression.h"
#include "logistic/logistic_regression.h"

// The estimators are the core module's own objects: pybind11 shares the
// registered types between the two modules, so they are taken by reference.
void register_iteration_counts(py::module_& module) {
    const char* doc = "Iterations the solver of a core estimator ran in its last fit.";
    module.def(
        "iterations_run",
        [](const LassoRegression& estimator) { return estimator.iterations_run(); },
        py::arg("estimator"), doc);
    module.def(
        "iterations_run",
        [](const ElasticnetRegression& estimator) { return estimator.iterations_run(); },
        py::arg("estimator"), doc);
    module.def(
        "iterations_run",
        [](const LogisticRegression& estimator) { return estimator.iterations_run(); },
        py::arg("estimator"), doc);
    module.def(
        "iterations_run", [](const KMeans& estimator) { return estimator.iterations_run(); },
        py::arg("estimator"), doc);
}
