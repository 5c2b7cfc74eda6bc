/*
 * Runs the selected tests one after another in one process and prints PASS or FAIL for each. The
 * failure counter is reset before each body and raised by record_failure, for a failed check as
 * well as for an escaped std::exception. The exit code is 1 when a test failed.
 */
#include <cstdio>
#include <cstring>
#include <exception>

#include "tests/native/check.h"

namespace native_test {

namespace {
int failures_in_current_test = 0;
}

std::vector<TestCase>& registry() {
    // Built on the first call, so registrars in other source files can append whatever the order
    // of static initialisation.
    static std::vector<TestCase> tests;
    return tests;
}

void record_failure(const char* file, int line, const std::string& what) {
    ++failures_in_current_test;
    std::fprintf(stderr, "  %s:%d: %s\n", file, line, what.c_str());
}

}  // namespace native_test

// Runs every registered test, or those whose name contains argv[1].
int main(int argc, char** argv) {
    int failed = 0;
    int ran = 0;
    for (const auto& test : native_test::registry()) {
        if (argc > 1 && std::strstr(test.name, argv[1]) == nullptr) continue;
        ++ran;
        native_test::failures_in_current_test = 0;
        try {
            test.body();
        } catch (const std::exception& error) {
            native_test::record_failure(__FILE__, __LINE__,
                                        std::string("unexpected exception: ") + error.what());
        }
        const bool ok = native_test::failures_in_current_test == 0;
        std::printf("%s %s\n", ok ? "PASS" : "FAIL", test.name);
        failed += ok ? 0 : 1;
    }
    std::printf("%d native tests, %d failed\n", ran, failed);
    return failed == 0 ? 0 : 1;
}
