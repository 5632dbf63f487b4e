// A thread's parked scopes and glibc's list of cleanups registered the old
// way: every scope registers the thread's handler in front of whatever was
// registered before it and takes it off as it closes, each written in place
// as glibc's own calls would write it (checked against them over many
// random nestings of scopes and of glibc's own registrations, past the
// first block of buffers, on several threads at once); and a thread ended
// inside a scope is parked before any frame unwinds, one-time
// initialisations under way before the scope opened, or after it, or run
// before the thread's first scope included.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "pyface/interpreter.hpp"
#include "tests/cpp/check.hpp"

namespace {

using Buffer = struct _pthread_cleanup_buffer;

void nothing(void *) {}

// The start of the thread's list as glibc sees it: the link it gives a
// buffer registered through it.
Buffer *glibcStart() {
    Buffer probe{};
    _pthread_cleanup_push(&probe, &nothing, nullptr);
    Buffer *start = probe.__prev;
    _pthread_cleanup_pop(&probe, 0);
    return start;
}

// One random nesting: `expected` is the list from its start, as each step
// should leave it.
struct Nesting {
    std::mt19937 random;
    std::vector<Buffer *> expected;
    int mismatches = 0;
    int scopesOpened = 0;
    int deepest = 0;

    explicit Nesting(unsigned seed) : random(seed) {}

    void check() {
        Buffer *b = glibcStart();
        // The last registered first, then each link, as far as this
        // nesting registered.
        for (auto it = expected.rbegin(); it != expected.rend(); ++it, b = b ? b->__prev : nullptr)
            if (b != *it)
                ++mismatches;
    }

    void step(int depth) {
        deepest = depth > deepest ? depth : deepest;
        const int steps = static_cast<int>(random() % 4);
        for (int i = 0; i < steps && depth < 48; ++i) {
            switch (random() % 4) {
            case 0:
            case 1: {
                // A scope: the thread's handler goes in front.
                Buffer *const before = glibcStart();
                cpy::Parked scope;
                ++scopesOpened;
                Buffer *const mine = glibcStart();
                if (mine == before || mine->__prev != before || mine->__routine != &cpy::detail::endedHere)
                    ++mismatches;
                expected.push_back(mine);
                check();
                step(depth + 1);
                expected.pop_back();
                break;
            }
            case 2: {
                // glibc's own registration, as a one-time initialisation
                // makes it, in front of the scopes open.
                Buffer own{};
                _pthread_cleanup_push(&own, &nothing, nullptr);
                expected.push_back(&own);
                check();
                step(depth + 1);
                _pthread_cleanup_pop(&own, 0);
                expected.pop_back();
                break;
            }
            default: {
                // A scope inside which something registers a buffer and
                // leaves it: the scope's end leaves the list as it found it.
                Buffer left{};
                {
                    cpy::Parked scope;
                    ++scopesOpened;
                    _pthread_cleanup_push(&left, &nothing, nullptr);
                }
                break;
            }
            }
            check();
        }
    }
};

struct NestingResult {
    int mismatches = 0;
    int scopes = 0;
    int deepest = 0;
};

NestingResult nestings(unsigned seed, int count) {
    NestingResult r;
    Buffer *const before = glibcStart();
    for (int i = 0; i < count; ++i) {
        Nesting n(seed + static_cast<unsigned>(i));
        n.step(0);
        r.mismatches += n.mismatches + (glibcStart() != before);
        r.scopes += n.scopesOpened;
        r.deepest = n.deepest > r.deepest ? n.deepest : r.deepest;
    }
    return r;
}

void checkRegistration() {
    NestingResult main = nestings(1, 3000);
    CHECK(main.mismatches == 0);
    CHECK(main.scopes > 10000);
    // Past two blocks of buffers.
    CHECK(main.deepest >= 40);

    std::vector<NestingResult> results(4);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < results.size(); ++t)
        threads.emplace_back([&results, t] { results[t] = nestings(1000 * (t + 1), 1500); });
    for (auto &t : threads)
        t.join();
    for (const auto &r : results)
        CHECK(r.mismatches == 0 && r.scopes > 5000);
}

// --- threads ended ----------------------------------------------------------

// Whether a frame's cleanup ran: set by the destructor of a frame's local.
struct Marks {
    std::atomic<bool> inside{false};   // the innermost frame, where the thread ends
    std::atomic<bool> outside{false};  // a frame around a one-time initialisation
    std::atomic<bool> ending{false};   // set just before the thread ends
};
struct Mark {
    std::atomic<bool> &flag;
    ~Mark() { flag = true; }
};

struct Ending {
    Marks *marks;
    int scopes;
};

[[noreturn]] void endHere(Ending &e) {
    Mark m{e.marks->inside};
    e.marks->ending = true;
    pthread_exit(nullptr);
}

// Opens `left` scopes, one inside the other, and ends the thread inside
// the innermost.
[[noreturn]] void nestScopes(Ending &e, int left) {
    if (left == 0)
        endHere(e);
    cpy::Parked scope;
    nestScopes(e, left - 1);
}

thread_local Ending *onceEnding = nullptr;
void onceNesting() { nestScopes(*onceEnding, onceEnding->scopes); }
void onceEndingHere() { endHere(*onceEnding); }
void onceScopeOnly() { cpy::Parked scope; }

enum class Shape {
    Scopes,              // scopes, then the end
    InsideOnce,          // a one-time initialisation, scopes inside it, the end
    OnceBetween,         // scopes, a one-time initialisation, scopes, the end
    FirstScopeInOnce,    // the thread's first scope inside a one-time initialisation, then scopes, the end
    NoScope,             // a scope before, none at the end: the thread unwinds
    EndInsideOnceOnly,   // a scope, a one-time initialisation that ends the thread with no scope of its own
};

struct Case {
    Case(Shape s, int n) : shape(s), ending{&marks, n} {}
    Shape shape;
    Marks marks;
    Ending ending;
    pthread_once_t once = PTHREAD_ONCE_INIT;
};

void *run(void *arg) {
    auto *c = static_cast<Case *>(arg);
    Ending &e = c->ending;
    onceEnding = &e;
    switch (c->shape) {
    case Shape::Scopes:
        nestScopes(e, e.scopes);
    case Shape::InsideOnce:
        pthread_once(&c->once, &onceNesting);
        break;
    case Shape::OnceBetween: {
        Mark m{c->marks.outside};
        cpy::Parked outer;
        pthread_once(&c->once, &onceNesting);
        break;
    }
    case Shape::FirstScopeInOnce:
        pthread_once(&c->once, &onceScopeOnly);
        nestScopes(e, e.scopes);
    case Shape::NoScope: {
        { cpy::Parked before; }
        endHere(e);
    }
    case Shape::EndInsideOnceOnly: {
        Mark m{c->marks.outside};
        cpy::Parked outer;
        pthread_once(&c->once, &onceEndingHere);
        break;
    }
    }
    return nullptr;
}

// Runs a case on a thread of its own: whether the thread still runs (is
// parked) once it has ended itself and a while has passed.
bool parked(Case &c) {
    pthread_t t;
    if (pthread_create(&t, nullptr, &run, &c) != 0)
        return false;
    while (!c.marks.ending)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (pthread_tryjoin_np(t, nullptr) == 0)
        return false;
    pthread_detach(t);
    return true;
}

void checkEnded() {
    // Parked where it ended: not a frame unwound, the innermost included,
    // in the thread's first block of buffers and past it.
    for (Shape shape : {Shape::Scopes, Shape::InsideOnce, Shape::OnceBetween, Shape::FirstScopeInOnce})
        for (int scopes : {1, 2, 15, 16, 17, 40}) {
            auto *c = new Case{shape, scopes};
            const bool isParked = parked(*c);
            CHECK(isParked && !c->marks.inside && !c->marks.outside);
            if (!(isParked && !c->marks.inside && !c->marks.outside))
                std::fprintf(stderr, "shape %d, %d scopes\n", static_cast<int>(shape), scopes);
            // A parked thread keeps what it was given: never freed.
        }
    // Outside any scope the thread unwinds as it would otherwise.
    Case unwound{Shape::NoScope, 0};
    CHECK(!parked(unwound) && unwound.marks.inside);
    // A one-time initialisation begun inside a scope that ends the thread
    // without a scope of its own: the frames inside it unwind, and the
    // thread is parked where it began.
    auto *c = new Case{Shape::EndInsideOnceOnly, 0};
    CHECK(parked(*c) && c->marks.inside && !c->marks.outside);
}

} // namespace

int main() {
    return orvane_tests::run("parking", [] {
        checkRegistration();
        checkEnded();
    });
}
