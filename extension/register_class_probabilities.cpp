#include "bindings/array_adapters.h"
#include "extension/registrations.h"

// The core module binds predict_proba with arrays only for some classifiers
// (the forest takes a flat list, the tree none); the package reaches every
// classifier's probabilities through this one array form.
void register_class_probabilities(py::module_& module) {
    module.def(
        "predict_proba",
        [](ClassificationBase& classifier, NumpyArray X) {
            // Every core classifier only reads its model while predicting.
            return predict_proba_adapter(classifier, X, Access::shared);
        },
        py::arg("classifier"), py::arg("X"),
        "Row-major (n, K) class probabilities of a fitted core classifier.");
}
