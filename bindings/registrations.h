#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// One registration per estimator class, each registering and exporting its
// enumerations first, then the class, its constructor and its methods.
void register_linear_regression(py::module_& module);
void register_ridge_regression(py::module_& module);
void register_lasso_regression(py::module_& module);
void register_elasticnet_regression(py::module_& module);
void register_logistic_regression(py::module_& module);
void register_decision_tree_classification(py::module_& module);
void register_random_forest_classification(py::module_& module);
void register_svm_classification(py::module_& module);
void register_pca(py::module_& module);
void register_kmeans(py::module_& module);
