#include <cstdint>

#include "cluster/kmeans.h"
#include "extension/registrations.h"
#include "tree/decision_tree.h"
#include "tree/random_forest.h"

// The estimators are the core module's own objects: pybind11 shares
// registered types between modules built with the same compiler and pybind11,
// so these functions take them by reference.
void register_random_seeds(py::module_& module) {
    const char* doc =
        "Seeds the random draws of a core estimator: every later fit on the same data gives "
        "the same model, whatever the thread count.";
    module.def(
        "seed_estimator",
        [](KMeans& estimator, std::uint64_t seed) { estimator.random_draws().seed(seed); },
        py::arg("estimator"), py::arg("seed"), doc);
    module.def(
        "seed_estimator",
        [](DecisionTreeClassification& estimator, std::uint64_t seed) {
            estimator.random_draws().seed(seed);
        },
        py::arg("estimator"), py::arg("seed"), doc);
    module.def(
        "seed_estimator",
        [](RandomForestClassification& estimator, std::uint64_t seed) {
            estimator.random_draws().seed(seed);
        },
        py::arg("estimator"), py::arg("seed"), doc);
}
