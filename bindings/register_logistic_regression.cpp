#include "bindings/registrations.h"

// Not built yet: registers nothing.
void register_logistic_regression(py::module_& /*module*/) {}
