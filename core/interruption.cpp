#include "core/interruption.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace interruption_detail {
thread_local ThreadChecks thread_checks = {0, nullptr};
}

namespace {

// Checks between two looks at cancellation on a thread without a scope.
constexpr long unscoped_stride = 8;
// On a thread with a scope the clock is read every check while steps are
// long, and every few checks while they are short. The stride is bounded
// and falls back to 1 at the first long gap, so a loop whose steps suddenly
// grow (a tree returning from small leaves to a large sibling) still reads
// the clock within a few of its long steps.
constexpr auto short_gap = std::chrono::microseconds(250);
constexpr auto long_gap = std::chrono::milliseconds(2);
constexpr long max_stride = 16;

}  // namespace

// The slow path of a check on a thread with a scope.
struct InterruptionPoll {
    static void run(InterruptionScope& scope, interruption_detail::ThreadChecks& checks) {
        if (scope.stopped) {
            checks.countdown = 1;
            throw Interrupted();
        }
        const InterruptionScope::Clock::time_point now = InterruptionScope::Clock::now();
        const InterruptionScope::Clock::duration gap = now - scope.last_clock_read;
        if (gap < short_gap) {
            scope.stride = std::min(scope.stride * 2, max_stride);
        } else if (gap > long_gap) {
            scope.stride = 1;
        }
        checks.countdown = scope.stride;
        scope.last_clock_read = now;
        if (now >= scope.next_poll && scope.stop_requested_now()) {
            checks.countdown = 1;
            throw Interrupted();
        }
    }
};

namespace interruption_detail {

void slow_check(ThreadChecks& checks) {
    if (tbb::is_current_task_group_canceling()) {
        checks.countdown = 1;
        throw Interrupted();
    }
    if (checks.scope == nullptr) {
        checks.countdown = unscoped_stride;
        return;
    }
    InterruptionPoll::run(*checks.scope, checks);
}

}  // namespace interruption_detail

InterruptionScope::InterruptionScope(Hook hook, Clock::duration interval)
    : hook(std::move(hook)),
      interval(interval),
      next_poll(Clock::now() + interval),
      last_clock_read(Clock::now()),
      enclosing(interruption_detail::thread_checks.scope) {
    interruption_detail::thread_checks.scope = this;
    interruption_detail::thread_checks.countdown = 0;
}

InterruptionScope::~InterruptionScope() {
    interruption_detail::thread_checks.scope = enclosing;
    interruption_detail::thread_checks.countdown = 0;
}

bool InterruptionScope::stop_requested_now() {
    if (!stopped && hook && hook()) stopped = true;
    next_poll = Clock::now() + interval;
    return stopped;
}

void run_parallel_steps(std::size_t count, const std::function<void(std::size_t)>& step) {
    InterruptionScope* scope = interruption_detail::thread_checks.scope;
    const int threads = tbb::this_task_arena::max_concurrency();
    if (scope == nullptr || threads < 2 || count < 2) {
        tbb::parallel_for(std::size_t{0}, count, [&](std::size_t index) { step(index); });
        return;
    }
    std::atomic<std::size_t> next{0};
    // Steps taken and not finished; raised before an index is taken, so
    // that once every index is taken, zero means every step has ended.
    std::atomic<std::size_t> running{0};
    std::atomic<bool> failed{false};
    auto take_steps = [&] {
        while (!failed.load()) {
            running.fetch_add(1);
            const std::size_t index = next.fetch_add(1);
            try {
                if (index < count) step(index);
            } catch (...) {
                failed.store(true);
                running.fetch_sub(1);
                throw;
            }
            running.fetch_sub(1);
            if (index >= count) return;
        }
    };
    tbb::task_group helpers;
    const std::size_t helper_count = std::min(count, static_cast<std::size_t>(threads)) - 1;
    for (std::size_t h = 0; h < helper_count; ++h) helpers.run(take_steps);
    try {
        take_steps();
        while (running.load() > 0) {
            check_interruption();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } catch (...) {
        failed.store(true);
        helpers.cancel();
        try {
            helpers.wait();
        } catch (...) {
            // The calling thread's exception is the one reported.
        }
        throw;
    }
    helpers.wait();
}
