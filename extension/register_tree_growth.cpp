#include "extension/registrations.h"
#include "tree/decision_tree.h"
#include "tree/random_forest.h"

namespace {

template <class Estimator>
void define_set_growth_rules(py::module_& module) {
    module.def(
        "set_growth_rules",
        [](Estimator& estimator, bool pure_nodes_are_leaves, bool weighted_impurity_decrease) {
            TreeGrowthRules& rules = estimator.growth_rules();
            rules.pure_nodes_are_leaves = pure_nodes_are_leaves;
            rules.weighted_impurity_decrease = weighted_impurity_decrease;
        },
        py::arg("estimator"), py::arg("pure_nodes_are_leaves"),
        py::arg("weighted_impurity_decrease"),
        "Sets the growth rules of a core tree or forest for its later fits: pure nodes as "
        "leaves, and min_impurity_decrease weighted by the node's share of the samples (entropy "
        "in bits).");
}

}  // namespace

void register_tree_growth(py::module_& module) {
    define_set_growth_rules<DecisionTreeClassification>(module);
    define_set_growth_rules<RandomForestClassification>(module);
}
