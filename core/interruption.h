#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>

// Long computations can be abandoned between their steps.
//
// A caller that can be interrupted installs an InterruptionScope on its
// thread for the duration of one call. The loops of the estimators call
// check_interruption() between steps (solver iterations, sweeps, tree nodes,
// Lloyd steps, blocks of samples); when the scope's hook reports that the
// work must stop, the check throws Interrupted, which unwinds the estimator
// like any other failure.
//
// The check costs a decrement in the common case: the hook is asked at most
// once per polling interval of wall time, and the steady clock is read only
// every few checks, fewer when steps are short. Threads without a scope (the
// task scheduler's workers, callers that cannot be interrupted) only look
// whether the parallel loop they work for is being cancelled, which happens
// as soon as any task of it throws: workers then stop at one of their next
// checks instead of finishing work whose result is discarded.
//
// Nothing here knows who asks for the interruption; the hook is whatever the
// caller makes of it.

class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

class InterruptionScope {
public:
    using Clock = std::chrono::steady_clock;
    // Returns true when the work must stop.
    using Hook = std::function<bool()>;

    static constexpr Clock::duration default_interval = std::chrono::milliseconds(25);

    // Installs hook on the calling thread until the scope ends (scopes nest;
    // the innermost one is asked).
    explicit InterruptionScope(Hook hook, Clock::duration interval = default_interval);
    ~InterruptionScope();
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;

    // Asks the hook now, however recently it was asked; true once the hook
    // has asked for a stop.
    bool stop_requested_now();
    bool stop_requested() const { return stopped; }

private:
    friend struct InterruptionPoll;

    Hook hook;
    Clock::duration interval;
    Clock::time_point next_poll;
    Clock::time_point last_clock_read;
    // Checks between two clock reads, adapted to the cost of a step.
    long stride = 1;
    bool stopped = false;
    InterruptionScope* enclosing;
};

namespace interruption_detail {

// Per thread and zero-initialised, so reaching it costs no initialisation
// guard: checks left before the slow path, and the installed scope.
struct ThreadChecks {
    long countdown;
    InterruptionScope* scope;
};
extern thread_local ThreadChecks thread_checks;

void slow_check(ThreadChecks& checks);

}  // namespace interruption_detail

// Throws Interrupted when the calling thread's scope asks for a stop or the
// parallel loop the thread works for is being cancelled.
inline void check_interruption() {
    interruption_detail::ThreadChecks& checks = interruption_detail::thread_checks;
    if (--checks.countdown <= 0) interruption_detail::slow_check(checks);
}

// Runs step(0), ..., step(count - 1), each once, on the task scheduler's
// threads, for loops whose steps are long (a forest's trees). The calling
// thread takes steps too; once none are left, a caller with a scope keeps
// asking it while the other threads finish theirs, so a long last step on a
// worker cannot hold back an interruption. The first exception of any step
// stops the others at their next check and is rethrown here.
void run_parallel_steps(std::size_t count, const std::function<void(std::size_t)>& step);
