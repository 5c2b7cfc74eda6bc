/*
 * Exposes RandomForestClassification to Python: the constructor, fitting, prediction, read access
 * to the settings, and pickling.
 */
#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "tree/random_forest.h"

void register_random_forest_classification(py::module_& module) {
    using Forest = RandomForestClassification;
    py::class_<Forest, ClassificationBase, std::shared_ptr<Forest>> cls(
        module, "RandomForestClassification");
    // The twelve names follow the twelve types in order, so Criterion is passed as tree_mode and
    // SplitAlgorithm as tree_split_mode. Neither has a default, so no enumeration value is
    // converted while this line runs. Both types must be registered by the time Python calls the
    // constructor.
    cls.def(
        py::init<int, int, int, int, double, int, int, Criterion, SplitAlgorithm, int, int, int>(),
        py::arg("n_trees"), py::arg("max_depth"), py::arg("min_samples_leaf"),
        py::arg("min_samples_split"), py::arg("min_impurity_decrease"), py::arg("max_leaf_nodes_"),
        py::arg("max_bins"), py::arg("tree_mode"), py::arg("tree_split_mode"),
        py::arg("max_features"), py::arg("n_jobs") = 1, py::arg("random_seed") = -1);
    def_supervised_fit(cls);
    def_predict(cls);
    // X arrives as a flat feature-major sequence of n * m numbers.
    cls.def("predict_proba", &Forest::predict_proba);
    cls.def("feature_importances", &Forest::feature_importances);
    cls.def("get_n_trees", &Forest::get_n_trees);
    cls.def("get_max_depth", &Forest::get_max_depth);
    cls.def("get_min_samples_leaf", &Forest::get_min_samples_leaf);
    cls.def("get_min_samples_split", &Forest::get_min_samples_split);
    cls.def("get_min_impurity_decrease", &Forest::get_min_impurity_decrease);
    cls.def("get_max_bins", &Forest::get_max_bins);
    cls.def("get_max_features", &Forest::get_max_features);
    cls.def("get_tree_mode", &Forest::get_tree_mode);
    cls.def("get_tree_split_mode", &Forest::get_tree_split_mode);
    cls.def("get_n_jobs", &Forest::get_n_jobs);
    cls.def("check_initialize", &Forest::check_initialize);
    def_pickling(cls, [] {
        // Read against the argument names above, this is a forest of 0 trees with max_depth 1,
        // min_samples_split 2 and random_seed 0. The C++ argument order must stay in step with
        // py::init.
        return std::make_shared<Forest>(0, 1, 1, 2, 0.0, 1, 1, Gini, Standard, 1, 1, 0);
    });
}
