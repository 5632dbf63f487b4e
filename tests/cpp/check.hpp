// The failure count and CHECK macro shared by the C++ kernel tests: a failed
// check is reported with its line and counted, and the run goes on.
#pragma once

#include <exception>
#include <iostream>

namespace orvane_tests {
inline int failures = 0;

// The exit status of the run: 0 when every check passed, 1 otherwise.
inline int finish(const char *what) {
    if (failures) {
        std::cerr << failures << " check(s) failed\n";
        return 1;
    }
    std::cout << "all " << what << " checks passed\n";
    return 0;
}

// Runs the checks and gives the run's exit status: 2 when an exception
// escapes them (the library's own exceptions included), else as finish().
template <class F>
int run(const char *what, F &&checks) {
    try {
        checks();
    } catch (const std::exception &e) {
        std::cerr << "unexpected exception: " << e.what() << "\n";
        return 2;
    } catch (...) {
        std::cerr << "unexpected exception of the library\n";
        return 2;
    }
    return finish(what);
}

// True when f() throws an E (or an exception derived from E).
template <class E, class F>
bool throws(F &&f) {
    try {
        f();
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}
} // namespace orvane_tests

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ++orvane_tests::failures;                                                              \
            std::cerr << __FILE__ << ":" << __LINE__ << ": check failed: " #cond << "\n";         \
        }                                                                                          \
    } while (0)
