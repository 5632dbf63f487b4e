// The expression lock: one process-wide lock held around the evaluation of
// one expression slot, so that only one slot evaluation runs at a time.
#pragma once

#include "interpreter.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvane3d {

namespace detail {

// The lock word: 0 free, 1 taken, 2 taken while other threads may be
// waiting for it. Constant-initialised and not recursive. A plain word
// rather than a std::mutex, so that the child of a fork can set it to what
// the one thread it keeps needs (see expressionLockAfterFork).
inline std::atomic<std::uint32_t> expressionLockWord{0};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the lock word is waited on as a futex");

// How many slot evaluations this thread has entered, with the lock taken,
// and not left. Nonzero exactly while this thread holds the lock.
inline thread_local std::size_t expressionDepth = 0;

inline void futexWait(std::atomic<std::uint32_t> &word, std::uint32_t expected) {
    // Returns at a wake, at a signal or at once when the word has changed
    // already; every caller looks at the word again.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
            0);
}
inline void futexWakeOne(std::atomic<std::uint32_t> &word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline bool tryLockExpressions() {
    std::uint32_t expected = 0;
    return expressionLockWord.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed);
}

// Takes the lock, waiting as long as it takes. Touches no Python state.
inline void lockExpressionsWaiting() {
    std::uint32_t c = expressionLockWord.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        futexWait(expressionLockWord, 2);
        c = expressionLockWord.exchange(2, std::memory_order_acquire);
    }
}

// Touches no Python state and cannot fail: fit for any destructor.
inline void unlockExpressions() {
    if (expressionLockWord.fetch_sub(1, std::memory_order_release) != 1) {
        expressionLockWord.store(0, std::memory_order_release);
        futexWakeOne(expressionLockWord);
    }
}

// In the child of a fork only the forking thread lives on. The lock is
// taken there if that thread held it (os.fork called from an expression,
// which goes on in the child and lets the lock go when it ends), and free
// otherwise, whichever thread of the parent held it or waited for it.
inline void expressionLockAfterFork() {
    expressionLockWord.store(expressionDepth > 0 ? 1 : 0, std::memory_order_relaxed);
}
// Registered when the library is loaded (a library that Python never
// unloads), before any thread can fork while holding the lock.
inline const int expressionLockForkHandler = pthread_atfork(nullptr, nullptr, &expressionLockAfterFork);

} // namespace detail

// Held for one slot evaluation; released on every exit, an unwinding of
// the thread's stack included.
//
// The expressions run Python code with the lock held, and that code may
// itself evaluate a slot: a thread that already holds the lock does not
// take it again (it would wait for itself). A thread that finds the lock
// taken waits with the interpreter lock released: the holder needs the
// interpreter lock to finish its expressions and let the lock go.
class ExpressionLock {
public:
    ExpressionLock() : depth_(depthSlot()) {
        (void)&detail::expressionLockForkHandler; // named, so that the registration is kept
        if (*depth_ == 0 && !detail::tryLockExpressions() && !waitForLock()) {
            depth_ = nullptr;
            return;
        }
        ++*depth_;
    }
    ~ExpressionLock() {
        if (depth_ && --*depth_ == 0)
            detail::unlockExpressions();
    }
    ExpressionLock(const ExpressionLock &) = delete;
    ExpressionLock &operator=(const ExpressionLock &) = delete;

private:
    // Called with the interpreter lock held; returns with it held again,
    // and with the expression lock taken (true) or, at finalization, not
    // taken (false).
    //
    // Once the interpreter is finalizing, every other thread is ended or
    // parked as soon as it asks for the interpreter lock, so none can run
    // an expression again, and the lock may be held by one that never
    // lets it go: the finalizing thread evaluates without it. A thread
    // that takes the lock and is then refused the interpreter lock is
    // parked (cpy::runPython) with the lock given back.
    [[gnu::noinline, gnu::cold]] static bool waitForLock() {
        if (cpy::finalizing())
            return false;
        PyThreadState *state = PyEval_SaveThread();
        detail::lockExpressionsWaiting();
        cpy::runPython([state] { PyEval_RestoreThread(state); }, [] { detail::unlockExpressions(); });
        return true;
    }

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

    // Null when the lock was not taken (at finalization).
    std::size_t *depth_;
};

} // namespace orvane3d
