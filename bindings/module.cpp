#include <memory>

#include <pybind11/pybind11.h>

#include "bindings/native_call.h"
#include "bindings/registrations.h"
#include "core/estimator_base.h"

// The module entry checks the interpreter version (the module only runs
// under the CPython minor version it was compiled for), then registers the
// abstract bases and the estimator classes in a fixed order.
PYBIND11_MODULE(c_tarnbok_core, module) {
    module.doc() = "Tarnbok core module with multiple ML algorithms";
    initialise_native_calls();

    py::class_<EstimatorBase, std::shared_ptr<EstimatorBase>>(module, "EstimatorBase");
    py::class_<RegressionBase, EstimatorBase, std::shared_ptr<RegressionBase>>(module,
                                                                               "RegressionBase");
    py::class_<ClassificationBase, EstimatorBase, std::shared_ptr<ClassificationBase>>(
        module, "ClassificationBase");
    py::class_<UnsupervisedEstimatorBase, EstimatorBase,
               std::shared_ptr<UnsupervisedEstimatorBase>>(module, "UnsupervisedEstimatorBase");

    register_linear_regression(module);
    register_ridge_regression(module);
    register_lasso_regression(module);
    register_elasticnet_regression(module);
    register_logistic_regression(module);
    register_decision_tree_classification(module);
    register_random_forest_classification(module);
    register_svm_classification(module);
    register_pca(module);
    register_kmeans(module);
}
