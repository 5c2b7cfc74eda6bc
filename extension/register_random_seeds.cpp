#include "extension/registrations.h"

void register_random_seeds(py::module_& /*module*/) {}
