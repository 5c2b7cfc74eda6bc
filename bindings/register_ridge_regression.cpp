#include "bindings/registrations.h"

// Not built yet: registers nothing.
void register_ridge_regression(py::module_& /*module*/) {}
