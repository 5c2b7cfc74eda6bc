#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>
#include <tbb/task_arena.h>

#include "core/estimator_base.h"
#include "core/interruption.h"
#include "core/serial_blas.h"

namespace py = pybind11;

// One call from Python into an estimator's native work.
//
// While the estimator works the interpreter lock is released, so other
// Python threads run and calls on other estimators proceed at the same
// time. Calls on one estimator are serialised by a lock of that estimator:
// queries that only read the model share it, anything that changes the model
// holds it alone. The interpreter lock is always released before waiting for
// the estimator's lock: a thread holding the estimator may need the
// interpreter lock to look for signals.
//
// On the interpreter's main thread the call can be interrupted: every
// polling interval the estimator's loops take the interpreter lock for a
// moment and let Python run its signal handlers. A handler that raises
// (Ctrl-C's KeyboardInterrupt) stops the work; the estimator is put back as
// it was before the call and the handler's exception is raised from the call.

enum class Access { shared, exclusive };

// Whether an estimator's queries (predict, predict_proba, transform, ...) only
// read it, so that several may run at once. Specialised where a query
// rewrites member buffers.
template <class Estimator>
constexpr Access query_access = Access::shared;

// Why an update did not complete: a signal handler stopped it, or the work
// itself threw.
enum class UpdateFailure { interrupted, error };

// The model of an estimator, kept while an update runs so that a failed or
// interrupted update leaves the estimator as it was. An interrupted update
// puts everything back; after an error, what the estimator's own definition
// says a failed update keeps (a flag its fit sets first) stays as the
// failed update left it.
class ModelSnapshot {
public:
    virtual ~ModelSnapshot() = default;
    virtual void take() = 0;
    virtual void restore(UpdateFailure failure) = 0;
};

// Called once per module at initialisation, with the interpreter lock held.
void initialise_native_calls();

class NativeCall {
public:
    // A query or a read of the model; interruptible unless said otherwise.
    NativeCall(const EstimatorBase& estimator, Access access, bool interruptible = true);
    // An update: exclusive, interruptible, and the previous model is restored
    // when the work fails.
    NativeCall(const EstimatorBase& estimator, ModelSnapshot& previous);
    ~NativeCall();
    NativeCall(const NativeCall&) = delete;
    NativeCall& operator=(const NativeCall&) = delete;

    // Runs work with the interpreter lock released and returns its result.
    // A failure restores the snapshot (if any), then propagates with the
    // interpreter lock held again: the exception a signal handler raised
    // when the call was interrupted, otherwise the work's own exception.
    template <class Work>
    auto run(Work&& work) -> decltype(work()) {
        try {
            // OpenBLAS rounds by its thread count: every call runs it on one
            // thread, and parallel loops of the estimators split its products
            // where the split leaves every value as it is.
            const SerialBlas serial_blas;
            // The calling thread waits inside parallel loops by running their
            // tasks; isolation keeps it to this call's tasks, so its hook
            // never stops work of another call.
            if constexpr (std::is_void_v<decltype(work())>) {
                tbb::this_task_arena::isolate(work);
                succeed();
            } else {
                auto result = tbb::this_task_arena::isolate(work);
                succeed();
                return result;
            }
        } catch (...) {
            fail();
            throw;
        }
    }

private:
    void enter(const EstimatorBase& estimator, Access access, bool interruptible);
    // A signal that arrived after the last poll still counts for this call:
    // the model is then put back as well.
    void succeed();
    [[noreturn]] void raise_pending_error();
    void fail();
    void leave();

    const void* address = nullptr;
    // The estimator's lock while this call holds it.
    struct LockEntry* entry = nullptr;
    Access access = Access::shared;
    bool holds_lock = false;
    ModelSnapshot* previous = nullptr;
    std::optional<py::gil_scoped_release> released;
    std::optional<InterruptionScope> scope;
    std::optional<py::error_already_set> pending;
};

// Work on an estimator's model under its lock, the interpreter lock released.
template <class Work>
auto run_native(const EstimatorBase& estimator, Access access, Work&& work) -> decltype(work()) {
    NativeCall call(estimator, access);
    return call.run(std::forward<Work>(work));
}

// A getter bound as a Python method: reads the model under the estimator's
// shared lock and returns a copy of the value.
template <class Estimator, class Result>
auto read_locked(Result (Estimator::*getter)() const) {
    using Value = std::decay_t<Result>;
    return [getter](const Estimator& self) -> Value {
        NativeCall call(self, Access::shared, false);
        return call.run([&]() -> Value { return (self.*getter)(); });
    };
}
