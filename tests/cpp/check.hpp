// The failure count and CHECK macro shared by the C++ kernel tests: a failed
// check is reported with its line and counted, and the run goes on.
#pragma once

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
