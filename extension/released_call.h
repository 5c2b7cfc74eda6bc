#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>
#include <tbb/task_arena.h>

#include "core/interruption.h"
#include "core/serial_blas.h"

namespace py = pybind11;

// Whether the calling thread is the interpreter's main thread, the only one
// on which Python runs signal handlers. Called with the interpreter lock held.
bool on_interpreter_main_thread();

// Runs work that belongs to no estimator with the interpreter lock released,
// and returns its result.
//
// OpenBLAS runs on one thread, as in every estimator call: its products round
// by its thread count, and the work's own fixed blocks are the parallelism.
// The calling thread helps only with this call's tasks. With threads > 0 the
// work runs in an arena of that many threads. On the main thread, the work's
// blocks look for signals: a handler that raises (Ctrl-C's
// KeyboardInterrupt) stops the work, and its exception is raised from here
// with the interpreter lock held again.
template <class Work>
auto run_released(Work&& work, int threads = 0) -> decltype(work()) {
    using Result = decltype(work());
    std::optional<py::error_already_set> pending;
    const bool interruptible = on_interpreter_main_thread();
    auto isolated = [&]() -> Result {
        const SerialBlas serial_blas;
        std::optional<InterruptionScope> scope;
        if (interruptible) {
            scope.emplace([&pending]() {
                py::gil_scoped_acquire acquire;
                if (PyErr_CheckSignals() == 0) return false;
                pending.emplace();
                return true;
            });
        }
        if (threads > 0) {
            tbb::task_arena arena(threads);
            return arena.execute([&]() -> Result { return tbb::this_task_arena::isolate(work); });
        }
        return tbb::this_task_arena::isolate(work);
    };
    try {
        py::gil_scoped_release released;
        return isolated();
    } catch (const Interrupted&) {
        if (!pending) throw;
    }
    throw std::move(*pending);
}
