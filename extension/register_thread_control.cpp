#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <pybind11/stl.h>
#include <tbb/global_control.h>
#include <tbb/task_scheduler_observer.h>
#include <tbb/version.h>

#include "core/serial_blas.h"
#include "extension/registrations.h"

// Thread limits of the native work, process-wide. oneTBB is limited by a
// global_control of max_allowed_parallelism held here: both modules of the
// package link the same libtbb, so the limit covers the core's loops too.
// OpenBLAS is limited through its own setting, equally shared, which the
// core holds at one thread while work that must not depend on the count runs.

namespace {

struct TbbLimit {
    std::mutex mutex;
    std::optional<int> requested;
    std::unique_ptr<tbb::global_control> control;
};

TbbLimit& tbb_limit() {
    static TbbLimit limit;
    return limit;
}

// Returns the previous setting (none when no limit was set here).
std::optional<int> set_tbb_thread_limit(std::optional<int> threads) {
    if (threads && *threads < 1) throw py::value_error("a thread limit must be at least 1");
    TbbLimit& limit = tbb_limit();
    std::lock_guard<std::mutex> guard(limit.mutex);
    const std::optional<int> previous = limit.requested;
    // The new control exists before the old one goes, so no call starting in
    // between runs unlimited.
    std::unique_ptr<tbb::global_control> control;
    if (threads) {
        control = std::make_unique<tbb::global_control>(
            tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(*threads));
    }
    limit.control.swap(control);
    limit.requested = threads;
    return previous;
}

int tbb_thread_limit() {
    return static_cast<int>(
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

int set_blas_thread_limit(int threads) {
    if (threads < 1) throw py::value_error("a thread limit must be at least 1");
    return set_blas_thread_count(threads);
}

// The file of the libtbb this module runs on, so a controller can tell it
// from another copy of the library loaded in the same process.
std::string tbb_library_path() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&TBB_runtime_version), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::string();
    }
    return info.dli_fname;
}

// The worker threads of oneTBB that join the observing thread's task arena
// (the default one, where every native call runs its loops) while the
// observer lives: the threads that come to run the calls' tasks, however
// long the machine's other load keeps them waiting for a core.
class JoiningWorkers final : public tbb::task_scheduler_observer {
public:
    JoiningWorkers() { observe(true); }
    // Waits for entries still being recorded.
    ~JoiningWorkers() override { observe(false); }
    JoiningWorkers(const JoiningWorkers&) = delete;
    JoiningWorkers& operator=(const JoiningWorkers&) = delete;

    void on_scheduler_entry(bool is_worker) override {
        if (!is_worker) return;
        std::lock_guard<std::mutex> guard(mutex);
        workers.insert(std::this_thread::get_id());
    }

    std::size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return workers.size();
    }

private:
    std::mutex mutex;
    std::set<std::thread::id> workers;
};

std::size_t tbb_workers_joining(const py::function& work) {
    JoiningWorkers workers;
    work();
    return workers.count();
}

}  // namespace

void register_thread_control(py::module_& module) {
    module.def("set_tbb_thread_limit", &set_tbb_thread_limit, py::arg("threads"),
               "Limits oneTBB work to `threads` threads (None: no limit set here); returns the "
               "previous setting.");
    module.def("tbb_thread_limit", &tbb_thread_limit,
               "The number of threads oneTBB work may use now.");
    module.def("set_blas_thread_limit", &set_blas_thread_limit, py::arg("threads"),
               "Sets OpenBLAS's thread count; returns the previous one.");
    module.def("blas_thread_limit", &blas_thread_count, "OpenBLAS's thread count.");
    module.def("tbb_workers_joining", &tbb_workers_joining, py::arg("work"),
               "Calls work() and returns how many distinct oneTBB worker threads joined the "
               "calling thread's task arena, to run its tasks, meanwhile.");
    module.def("tbb_library_path", &tbb_library_path);
    module.def("tbb_version", []() { return std::string(TBB_runtime_version()); });
}
