/*
 * Tests register themselves while the program starts: NATIVE_TEST defines a static Registrar whose
 * constructor appends the test's name and body to registry(), so the list is filled before main
 * walks it. A CHECK macro that finds a mismatch hands its file, line and text to record_failure
 * and lets the test body continue. A test returns nothing; the runner judges it by the failures
 * recorded while it ran.
 */
#pragma once

// A minimal test harness for the native internals Python cannot reach.
// NATIVE_TEST(name) registers a test; CHECK* record failures and go on.

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace native_test {

struct TestCase {
    const char* name;
    std::function<void()> body;
};

std::vector<TestCase>& registry();
void record_failure(const char* file, int line, const std::string& what);

struct Registrar {
    Registrar(const char* name, std::function<void()> body) {
        registry().push_back({name, std::move(body)});
    }
};

}  // namespace native_test

#define NATIVE_TEST_CONCAT_(a, b) a##b
#define NATIVE_TEST_CONCAT(a, b) NATIVE_TEST_CONCAT_(a, b)
// The body is declared first so that the registrar can refer to it, and the macro ends in a
// function header that the braces after it complete. Names must differ within one source file.
#define NATIVE_TEST(name)                                                            \
    static void name();                                                              \
    static native_test::Registrar NATIVE_TEST_CONCAT(registrar_, name)(#name, name); \
    static void name()

// Commas inside braces split macro arguments, so a condition with a braced list needs its own
// parentheses.
#define CHECK(condition)                                                               \
    do {                                                                               \
        if (!(condition)) native_test::record_failure(__FILE__, __LINE__, #condition); \
    } while (0)

// Each operand is evaluated once. The negated <= makes a NaN on either side fail; equal infinities
// fail too, since their difference is NaN.
#define CHECK_NEAR(actual, expected, tolerance)                                    \
    do {                                                                           \
        const double check_actual_ = (actual);                                     \
        const double check_expected_ = (expected);                                 \
        if (!(std::fabs(check_actual_ - check_expected_) <= (tolerance))) {        \
            std::ostringstream check_message_;                                     \
            check_message_ << #actual << " = " << check_actual_ << ", expected "   \
                           << check_expected_;                                     \
            native_test::record_failure(__FILE__, __LINE__, check_message_.str()); \
        }                                                                          \
    } while (0)

// Types derived from exception_type pass; any other exception is swallowed and reported as not
// thrown.
#define CHECK_THROWS(statement, exception_type)                                        \
    do {                                                                               \
        bool check_thrown_ = false;                                                    \
        try {                                                                          \
            statement;                                                                 \
        } catch (const exception_type&) {                                              \
            check_thrown_ = true;                                                      \
        } catch (...) {                                                                \
        }                                                                              \
        if (!check_thrown_)                                                            \
            native_test::record_failure(__FILE__, __LINE__,                            \
                                        #statement " did not throw " #exception_type); \
    } while (0)
