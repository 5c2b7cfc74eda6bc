#include "bindings/registrations.h"

// Not built yet: registers nothing.
void register_kmeans(py::module_& /*module*/) {}
