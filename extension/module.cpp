#include <pybind11/pybind11.h>

#include "bindings/native_call.h"
#include "extension/registrations.h"

// tarnbok._native: the package's private extension. It offers what the
// package needs beyond the core module's fixed Python surface; nothing here is
// public API.
PYBIND11_MODULE(_native, module) {
    module.doc() = "Private native helpers of the tarnbok package";
    // Calls on core estimators from here take the same per-estimator locks
    // as the core module's own methods.
    initialise_native_calls();
    register_thread_control(module);
    register_random_seeds(module);
    register_iteration_counts(module);
    register_class_probabilities(module);
    register_one_vs_one(module);
    register_tree_growth(module);
    register_sparse_trees(module);
    register_svc(module);
    register_partition_statistics(module);
    register_forest_merge(module);
    register_pca_fit(module);
    register_least_squares(module);
    register_coordinate_descent(module);
    register_blocked_scores(module);
    register_forest_prediction(module);
    register_kmeans_fit(module);
    register_sparse_kmeans(module);
    register_logistic_solver(module);
    register_linear_prediction(module);
    register_sparse_linear(module);
}
