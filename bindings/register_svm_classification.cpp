#include "bindings/registrations.h"

// Not built yet: registers nothing.
void register_svm_classification(py::module_& /*module*/) {}
