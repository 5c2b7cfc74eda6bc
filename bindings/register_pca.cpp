#include "bindings/registrations.h"

// Not built yet: registers nothing.
void register_pca(py::module_& /*module*/) {}
