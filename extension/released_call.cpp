#include "extension/released_call.h"

bool on_interpreter_main_thread() {
    // The main thread never changes; asking the threading module once is
    // enough.
    static const unsigned long main_thread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == main_thread;
}
