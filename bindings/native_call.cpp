#include "bindings/native_call.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <pythread.h>

struct LockEntry {
    std::shared_mutex lock;
    std::size_t users = 0;
};

namespace {

// The locks of the estimators that are in use, created on first use and
// dropped when the last call on the estimator ends, so estimators need no
// lock member and a dead estimator leaves nothing behind. An estimator is
// known by the address of its complete object.
struct ObjectLocks {
    std::mutex mutex;
    // Node-based: an entry stays where it is while others come and go.
    std::unordered_map<const void*, LockEntry> entries;
    unsigned long main_thread = 0;
};

// Shared through pybind11's cross-module data, so every module of the
// package that calls estimators uses the same locks for the same object.
ObjectLocks* object_locks = nullptr;
constexpr const char* shared_data_name = "tarnbok_object_locks_v1";

// The estimators this thread is inside: a signal handler run by the
// interruption poll that calls the same estimator again would otherwise wait
// for a lock its own thread holds.
thread_local std::vector<const void*> active_objects;

}  // namespace

void initialise_native_calls() {
    if (object_locks != nullptr) return;
    if (void* shared = py::get_shared_data(shared_data_name)) {
        object_locks = static_cast<ObjectLocks*>(shared);
        return;
    }
    // Kept until the process ends: threads may still be leaving calls while
    // the interpreter shuts down.
    auto* locks = new ObjectLocks();
    locks->main_thread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    object_locks = static_cast<ObjectLocks*>(py::set_shared_data(shared_data_name, locks));
}

NativeCall::NativeCall(const EstimatorBase& estimator, Access access, bool interruptible) {
    enter(estimator, access, interruptible);
}

NativeCall::NativeCall(const EstimatorBase& estimator, ModelSnapshot& previous)
    : previous(&previous) {
    enter(estimator, Access::exclusive, true);
}

NativeCall::~NativeCall() {
    leave();
}

void NativeCall::enter(const EstimatorBase& estimator, Access access_, bool interruptible) {
    const void* object = dynamic_cast<const void*>(&estimator);
    if (std::find(active_objects.begin(), active_objects.end(), object) != active_objects.end()) {
        throw std::runtime_error(
            "the estimator is already running a call on this thread (from a signal handler?)");
    }
    const bool on_main_thread = PyThread_get_thread_ident() == object_locks->main_thread;
    access = access_;
    released.emplace();
    try {
        {
            std::lock_guard<std::mutex> guard(object_locks->mutex);
            LockEntry& found = object_locks->entries[object];
            ++found.users;
            entry = &found;
            address = object;
        }
        active_objects.push_back(address);
        if (access == Access::exclusive) {
            entry->lock.lock();
        } else {
            entry->lock.lock_shared();
        }
        holds_lock = true;
        if (previous != nullptr) previous->take();
        // Python runs signal handlers on its main thread only; elsewhere
        // there is nothing to look for.
        if (interruptible && on_main_thread) {
            scope.emplace([this]() {
                py::gil_scoped_acquire acquire;
                if (PyErr_CheckSignals() == 0) return false;
                pending.emplace();
                return true;
            });
        }
    } catch (...) {
        leave();
        throw;
    }
}

void NativeCall::succeed() {
    if (scope && scope->stop_requested_now()) throw Interrupted();
}

void NativeCall::fail() {
    if (previous != nullptr) {
        previous->restore(pending ? UpdateFailure::interrupted : UpdateFailure::error);
    }
    leave();
    if (pending) raise_pending_error();
}

void NativeCall::raise_pending_error() {
    py::error_already_set error = std::move(*pending);
    pending.reset();
    throw error;
}

void NativeCall::leave() {
    scope.reset();
    if (entry != nullptr) {
        if (holds_lock) {
            if (access == Access::exclusive) {
                entry->lock.unlock();
            } else {
                entry->lock.unlock_shared();
            }
            holds_lock = false;
        }
        const auto position = std::find(active_objects.begin(), active_objects.end(), address);
        if (position != active_objects.end()) active_objects.erase(position);
        std::lock_guard<std::mutex> guard(object_locks->mutex);
        if (--entry->users == 0) object_locks->entries.erase(address);
        entry = nullptr;
    }
    released.reset();
}
