// The expression lock: one process-wide mutex held around the evaluation of
// one expression slot, so that only one slot evaluation runs at a time.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <mutex>

namespace orvane3d {

namespace detail {
// Not recursive, and constant-initialised.
inline std::mutex expressionMutex;
// How many slot evaluations this thread has entered and not left.
inline thread_local std::size_t expressionDepth = 0;
} // namespace detail

// Held for one slot evaluation; released on every exit.
//
// The expressions run Python code with the mutex held, and that code may
// itself evaluate a slot: a thread that already holds the mutex does not
// lock it again (it would wait for itself). A thread that finds the mutex
// taken waits with the interpreter lock released: the holder needs the
// interpreter lock to finish its expressions and let the mutex go.
class ExpressionLock {
public:
    ExpressionLock() : depth_(depthSlot()) {
        if (*depth_ == 0 && !detail::expressionMutex.try_lock()) {
            pybind11::gil_scoped_release unlocked;
            detail::expressionMutex.lock();
        }
        ++*depth_;
    }
    ~ExpressionLock() {
        if (--*depth_ == 0)
            detail::expressionMutex.unlock();
    }
    ExpressionLock(const ExpressionLock &) = delete;
    ExpressionLock &operator=(const ExpressionLock &) = delete;

private:
    // The thread's depth, found once: each lookup of a thread-local
    // variable of a shared library is a call, and the compiler would
    // otherwise look it up again at every use rather than keep the address.
    static std::size_t *depthSlot() {
        std::size_t *p = &detail::expressionDepth;
#if defined(__GNUC__)
        asm("" : "+r"(p));
#endif
        return p;
    }

    std::size_t *depth_;
};

} // namespace orvane3d
