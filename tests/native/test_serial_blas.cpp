#include <cblas.h>

#include "core/serial_blas.h"
#include "tests/native/check.h"

NATIVE_TEST(serial_blas_scopes_nest_and_restore_the_count) {
    const int before = set_blas_thread_count(3);
    CHECK(openblas_get_num_threads() == 3);
    {
        const SerialBlas outer;
        CHECK(openblas_get_num_threads() == 1);
        {
            const SerialBlas inner;
            CHECK(openblas_get_num_threads() == 1);
        }
        CHECK(openblas_get_num_threads() == 1);
        // A count set while a scope is open applies when the last one closes.
        CHECK(set_blas_thread_count(2) == 3);
        CHECK(blas_thread_count() == 2);
        CHECK(openblas_get_num_threads() == 1);
    }
    CHECK(openblas_get_num_threads() == 2);
    set_blas_thread_count(before);
}
