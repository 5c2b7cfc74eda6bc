#include "core/serial_blas.h"

#include <mutex>

#include <cblas.h>

namespace {

struct BlasThreads {
    std::mutex mutex;
    int open_scopes = 0;
    // The count outside scopes; read from the library when the first scope
    // opens, so a count set by the environment or by another controller
    // of the library is the one put back.
    int configured = 0;
};

BlasThreads& blas_threads() {
    static BlasThreads threads;
    return threads;
}

}  // namespace

SerialBlas::SerialBlas() {
    BlasThreads& threads = blas_threads();
    std::lock_guard<std::mutex> guard(threads.mutex);
    if (threads.open_scopes++ == 0) {
        threads.configured = openblas_get_num_threads();
        if (threads.configured != 1) openblas_set_num_threads(1);
    }
}

SerialBlas::~SerialBlas() {
    BlasThreads& threads = blas_threads();
    std::lock_guard<std::mutex> guard(threads.mutex);
    if (--threads.open_scopes == 0 && threads.configured != 1) {
        openblas_set_num_threads(threads.configured);
    }
}

int set_blas_thread_count(int threads_wanted) {
    BlasThreads& threads = blas_threads();
    std::lock_guard<std::mutex> guard(threads.mutex);
    if (threads.open_scopes > 0) {
        const int previous = threads.configured;
        threads.configured = threads_wanted;
        return previous;
    }
    const int previous = openblas_get_num_threads();
    openblas_set_num_threads(threads_wanted);
    return previous;
}

int blas_thread_count() {
    BlasThreads& threads = blas_threads();
    std::lock_guard<std::mutex> guard(threads.mutex);
    return threads.open_scopes > 0 ? threads.configured : openblas_get_num_threads();
}
