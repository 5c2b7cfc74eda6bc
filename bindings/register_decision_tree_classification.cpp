#include "bindings/registrations.h"

// Not built yet: registers nothing.
void register_decision_tree_classification(py::module_& /*module*/) {}
