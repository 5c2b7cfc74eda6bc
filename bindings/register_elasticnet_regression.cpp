#include "bindings/registrations.h"

// Not built yet: registers nothing.
void register_elasticnet_regression(py::module_& /*module*/) {}
