#include "extension/registrations.h"

void register_thread_control(py::module_& /*module*/) {}
