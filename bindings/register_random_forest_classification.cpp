#include "bindings/registrations.h"

// Not built yet: registers nothing.
void register_random_forest_classification(py::module_& /*module*/) {}
