/*
 * Exposes the decision tree classifier and its option enums to Python. The enums are registered
 * before the class because pybind11 converts the default arguments Gini and Standard to Python
 * objects while the constructor is being defined, which fails for an unregistered type.
 */
#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "tree/decision_tree.h"

void register_decision_tree_classification(py::module_& module) {
    py::enum_<Criterion>(module, "Criterion")
        .value("Entropy", Entropy)
        .value("Gini", Gini)
        .value("Logloss", Logloss)
        .export_values();
    py::enum_<SplitAlgorithm>(module, "SplitAlgorithm")
        .value("Standard", Standard)
        .value("Histogram", Histogram)
        .export_values();

    // ClassificationBase must already be registered with the same shared_ptr holder, or the import
    // fails.
    py::class_<DecisionTreeClassification, ClassificationBase,
               std::shared_ptr<DecisionTreeClassification>>
        cls(module, "DecisionTreeClassification");
    cls.def(py::init<int, int, int, Criterion, SplitAlgorithm, int, int, double, int>(),
            py::arg("max_depth"), py::arg("min_samples_split"), py::arg("max_bins"),
            py::arg("criterion") = Gini, py::arg("split_algorithm") = Standard,
            py::arg("min_samples_leaf") = 1, py::arg("max_leaf_nodes") = 10,
            py::arg("min_impurity_decrease") = 0.0, py::arg("max_features") = 5);
    def_supervised_fit(cls);
    def_predict(cls);
    cls.def("feature_importances", &DecisionTreeClassification::feature_importances);
    // The arguments only need to make a constructible object; load_state then replaces them with
    // the saved configuration.
    def_pickling(cls, [] { return std::make_shared<DecisionTreeClassification>(1, 2, 1); });
}
