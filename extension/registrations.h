/*
 * Declares the functions through which the extension's sources add their bindings to one Python
 * module, each receiving the module object to fill. It also supplies pybind11 and the py alias,
 * which the including sources use without declaring them. A new group of bindings needs a
 * declaration here, a definition, and a call during module initialisation.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// One registration per concern of the package's private extension.
void register_thread_control(py::module_& module);
void register_random_seeds(py::module_& module);
void register_iteration_counts(py::module_& module);
void register_class_probabilities(py::module_& module);
void register_one_vs_one(py::module_& module);
void register_tree_growth(py::module_& module);
void register_sparse_trees(py::module_& module);
void register_svc(py::module_& module);
void register_partition_statistics(py::module_& module);
void register_forest_merge(py::module_& module);
void register_pca_fit(py::module_& module);
void register_least_squares(py::module_& module);
void register_coordinate_descent(py::module_& module);
void register_blocked_scores(py::module_& module);
void register_forest_prediction(py::module_& module);
void register_kmeans_fit(py::module_& module);
void register_sparse_kmeans(py::module_& module);
void register_logistic_solver(py::module_& module);
void register_linear_prediction(py::module_& module);
void register_sparse_linear(py::module_& module);
