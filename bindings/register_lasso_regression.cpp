#include "bindings/registrations.h"

// Not built yet: registers nothing.
void register_lasso_regression(py::module_& /*module*/) {}
