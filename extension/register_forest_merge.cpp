/*
 * Exposes the merging of fitted forests to Python, filling a forest object the caller supplies, in
 * place, from a list of others and returning nothing.
 */
#include <vector>

#include <pybind11/stl.h>

#include "extension/registrations.h"
#include "tree/forest_merge.h"

void register_forest_merge(py::module_& module) {
    module.def(
        "merge_forests",
        [](RandomForestClassification& merged,
           const std::vector<const RandomForestClassification*>& forests) {
            merge_forests(merged, forests);
        },
        py::arg("merged"), py::arg("forests"),
        "Fills merged (n_trees = the total) with copies of the trees of the fitted forests.");
}
