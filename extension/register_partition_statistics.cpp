#include "extension/registrations.h"

void register_partition_statistics(py::module_& /*module*/) {}
