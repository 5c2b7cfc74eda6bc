#include "extension/registrations.h"

void register_svc(py::module_& /*module*/) {}
