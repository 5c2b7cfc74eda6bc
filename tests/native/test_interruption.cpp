#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "core/interruption.h"
#include "tests/native/check.h"

namespace {

using Clock = std::chrono::steady_clock;

// A step that keeps checking for about `length` of wall time.
void busy_step(Clock::duration length) {
    const Clock::time_point end = Clock::now() + length;
    while (Clock::now() < end) check_interruption();
}

}  // namespace

NATIVE_TEST(parallel_steps_run_each_step_once) {
    for (std::size_t count : {0, 1, 2, 7, 100}) {
        std::vector<std::atomic<int>> runs(count);
        InterruptionScope scope([] { return false; });
        run_parallel_steps(count, [&](std::size_t step) { runs[step].fetch_add(1); });
        for (std::size_t step = 0; step < count; ++step) CHECK(runs[step].load() == 1);
    }
}

NATIVE_TEST(parallel_steps_rethrow_a_failed_step) {
    InterruptionScope scope([] { return false; });
    bool thrown = false;
    try {
        run_parallel_steps(50, [](std::size_t step) {
            if (step == 3) throw std::runtime_error("step 3");
            busy_step(std::chrono::milliseconds(1));
        });
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    CHECK(thrown);
}

// The calling thread is interrupted promptly while another thread is still
// in a long last step, which then stops at its next check.
NATIVE_TEST(parallel_steps_interrupt_while_another_thread_works) {
    if (tbb::this_task_arena::max_concurrency() < 2) return;
    const Clock::time_point stop_at = Clock::now() + std::chrono::milliseconds(300);
    InterruptionScope scope([&] { return Clock::now() >= stop_at; }, std::chrono::milliseconds(5));
    const std::thread::id caller = std::this_thread::get_id();
    bool interrupted = false;
    try {
        run_parallel_steps(2, [&](std::size_t) {
            // The caller's step gives the other thread time to take the
            // second one, which would run for 20 s.
            if (std::this_thread::get_id() == caller) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else {
                busy_step(std::chrono::seconds(20));
            }
        });
    } catch (const Interrupted&) {
        interrupted = true;
    }
    CHECK(interrupted);
    CHECK(Clock::now() - stop_at < std::chrono::milliseconds(500));
}
