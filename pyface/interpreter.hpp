// Everything the module relies on in CPython beyond its stable interface,
// and nowhere else: how the interpreter ends a thread at its exit (and how
// glibc's pthread_exit calls the cleanup handler registered last the old
// way before any frame unwinds), whether it is finalizing, the digits of a
// small int, the room of a list's items, reference counts written in
// batches, the sole reference, how pickling
// with protocols 0 and 1 calls a base class, objects of a class made
// larger once the class exists, the setters of `object.__class__` and
// `type.__bases__`, the functions a slot's wrappers call, the method
// definition a builtin function is called through, and a class closed to
// attribute assignment once it exists. The rest of the module reaches them
// through the names below.
//
// Each fact is written against CPython 3.10 to 3.14 with the interpreter
// lock. What can be checked while compiling is asserted here, and a build
// for an interpreter outside that range, or a free-threaded one, stops
// here; what shows only at run time has a test of its own, named for the
// fact, in tests/test_interpreter_internals.py. Moving to another release
// means reading this file against its headers and running those tests.
#pragma once

#include <Python.h>

#include <pthread.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x030F0000
#error "orvanepy_bin relies on CPython internals as they stand in 3.10 to 3.14 (pyface/interpreter.hpp): read them against this release's headers before widening the range"
#endif

// Without the interpreter lock, a list's items and an object's reference
// count are laid out and written otherwise, and the module's own counts
// (the left-dart lists and weak references of its contexts and handles, the
// depth of the expression lock) are plain integers written by whichever
// thread holds the lock.
#ifdef Py_GIL_DISABLED
#error "orvanepy_bin needs the interpreter lock: it writes list items, reference counts and its own counts as only the thread holding that lock may, so it cannot be built for a free-threaded CPython"
#endif

#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>
#endif

#if defined(__GLIBC__)
// glibc's registration of a cleanup handler the old way, which its
// pthread_exit calls from its stop function (see cpy::Parked); exported by
// every glibc since 2.2.5, declared by none of its headers.
extern "C" {
void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer, void (*routine)(void *), void *arg);
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);
}
#endif

namespace cpy {

// ---------------------------------------------------------------------------
// A thread the interpreter ends at its exit.
//
// Once the interpreter is finalizing, a thread other than the finalizing one
// that asks for the interpreter lock back (after sleeping, after I/O, after
// the evaluation loop handed the lock to another thread, or in the
// module's own wait for the expression lock) never gets it. CPython 3.10 to
// 3.13 end such a thread with pthread_exit, which unwinds its stack as a
// forced unwind (abi::__forced_unwind), running the cleanup of every C++
// frame on the way: frames that would release Python objects and write
// reference counts without the interpreter lock while the finalizing thread
// collects, or that may not unwind at all (a `noexcept` frame, a
// destructor: the process terminates). 3.14 parks such a thread for good
// instead.
//
// While a thread runs inside the module (a Parked scope is open on it:
// every C function the module gives CPython or pybind11 opens one), it is
// parked for good, as 3.14 does, at the very point it is ended, before a
// single frame unwinds: not one of the module's, pybind11's or any other
// library's frames on its stack runs its cleanup, so nothing they hold is
// released and no count they share is written; the process, which is
// exiting, leaves them as they are. This holds for the Python code the
// module runs directly and for what it reaches indirectly (the function a
// replaced slot hands over to, audit hooks, `mro()`, a key's `__hash__` and
// `__eq__`, finalizers run by dropping an object or clearing an error,
// pybind11's conversions of arguments and results, a collection run by an
// allocation, numpy's import). A thread ended outside the module unwinds
// as it would without it.
//
// How, with glibc: pthread_exit unwinds through glibc's stop function,
// which, for every frame it is about to unwind, first calls the cleanup
// handlers registered the old way (_pthread_cleanup_push, the form before
// the unwinding one) whose buffer lies in that frame or below: it tells
// by comparing the buffer's address with the frame's, the top of the
// thread's stack counting as the highest address. It walks them from the
// last registered and stops at the first whose frame is still to unwind.
// A buffer outside the thread's stack (on the heap) is thus called at the
// first frame, before any frame's cleanup runs, as long as it is the last
// registered. Every Parked scope registers one such buffer as it opens and
// takes it off as it closes, so that it stands in front of every buffer
// registered before: glibc's own, which a one-time initialisation under
// way on the thread (pthread_once, std::call_once) keeps on its stack, and
// whatever a one-time initialisation took off with its own when it ended.
// The handler parks the thread. A buffer registered after the scope opened
// stands in front of it: nothing the module runs itself (nor the pybind11
// code it is built with) opens a one-time initialisation that runs Python
// code, so that happens only when another library's does, inside a call
// into the module; the frames inside that initialisation then unwind, and
// the thread is parked where the initialisation began.
//
// Elsewhere (or where the buffer cannot be made), runPython catches the
// forced unwind coming out of the code it runs, and parks the thread there:
// only the frames inside that call unwind. No C++ exception comes out of
// the interpreter's C interface but that forced unwind, and pybind11's
// exceptions derive from std::exception: a region's std::exception is
// passed on, anything else parks the thread. (The forced unwind is caught
// as `...`: it has no exception object, which a handler naming its type
// would bind a reference to.)

// Never returns: the thread sleeps until the process ends.
[[noreturn, gnu::cold, gnu::noinline]] inline void parkEndedThread() noexcept {
    for (;;)
        pause();
}

// Under AddressSanitizer, the frames a forced unwind left keep the marks
// their locals put on the stack below the one that caught it: it is not
// the unwinding the instrumented code clears them for. The sanitizer's
// own step before a call that never returns (parkEndedThread) then writes
// into them and reports an error it cannot even describe. They are
// cleared first, from the bottom of the thread's stack up to here.
[[gnu::cold, gnu::noinline]] inline void forgetUnwoundFrames() noexcept {
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *low = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    char *here = static_cast<char *>(__builtin_frame_address(0));
    if (known && low && here > static_cast<char *>(low))
        __asan_unpoison_memory_region(low, static_cast<std::size_t>(here - static_cast<char *>(low)));
#endif
}

namespace detail {

#if defined(__GLIBC__)
using Buffer = struct _pthread_cleanup_buffer;

// A buffer the thread's handler is registered with, one for each Parked
// scope open on the thread, on the heap (outside the thread's stack), in
// blocks of kSlots made as scopes first nest that deep and freed when the
// thread ends.
struct Slot {
    Buffer buffer;
    // The slot of a scope opened inside this one's: the next one in the
    // block, the first of the next block, or null while that is not made.
    Slot *deeper;
};
struct Block {
    static constexpr std::size_t kSlots = 16;
    Slot at[kSlots];
};
#else
struct Slot {};
#endif

// What a thread knows of its own parking: the slot of the next scope to
// open on it (null before its first scope, and when its blocks are used
// up), what to do before it is parked (set by runPython's second form for
// the time it runs), the last slot of its last block, and where its list
// of cleanups registered the old way begins (see CleanupList).
struct ThreadParking {
    Slot *next;
    void (*beforeParking)();
    Slot *tail;
    std::ptrdiff_t list;
};
inline thread_local ThreadParking threadParking{};

// The thread's own record, found once per scope: each lookup of a
// thread-local variable of a shared library is a call, which the compiler
// would otherwise make again at every use.
inline ThreadParking *thisThread() noexcept {
    ThreadParking *p = &threadParking;
#if defined(__GNUC__)
    asm("" : "+r"(p));
#endif
    return p;
}

// Called when the thread is ended inside a Parked scope: what the region
// asks, then parked.
[[noreturn, gnu::cold]] inline void parkNow(ThreadParking &p) noexcept {
    if (p.beforeParking)
        p.beforeParking();
    forgetUnwoundFrames();
    parkEndedThread();
}

#if defined(__GLIBC__)
// A thread's list of cleanups registered the old way.
//
// glibc keeps its start, the one registered last, in the thread's own
// descriptor: _pthread_cleanup_push sets the buffer's link to it and puts
// the buffer there, _pthread_cleanup_pop puts the buffer's link back. On
// x86-64 the descriptor begins at the thread pointer (%fs:0), and the start
// of the list lies at the same place in every thread's: the module finds
// it once, by registering a buffer through glibc and looking for it in the
// descriptor's first words, and checks that glibc's calls and the module's
// writes then agree; it registers and takes off a scope's buffer in place,
// at a third of the calls' cost (where that place is not found for
// certain, no buffer is registered, and runPython's catch parks the
// thread). Elsewhere it calls glibc.
struct CleanupList {
#if defined(__x86_64__)
    // The words searched: the descriptor is larger (its first block of
    // thread-specific values alone takes 512 bytes).
    static constexpr std::ptrdiff_t kSearched = 1024;

    static char *threadPointer() noexcept {
        char *tp;
        asm("movq %%fs:0, %0" : "=r"(tp));
        return tp;
    }
    static Buffer *start(std::ptrdiff_t at) noexcept {
        Buffer *b;
        std::memcpy(&b, threadPointer() + at, sizeof b);
        return b;
    }
    static void setStart(std::ptrdiff_t at, Buffer *b) noexcept { std::memcpy(threadPointer() + at, &b, sizeof b); }

    // Where the start of the list lies, or 0.
    [[gnu::cold, gnu::noinline]] static std::ptrdiff_t find() noexcept {
        Buffer probe{}, second{};
        _pthread_cleanup_push(&probe, &unused, nullptr);
        Buffer *const before = probe.__prev;
        std::ptrdiff_t at = 0;
        int seen = 0;
        for (std::ptrdiff_t i = sizeof(void *); i < kSearched; i += sizeof(void *))
            if (start(i) == &probe) {
                at = i;
                ++seen;
            }
        _pthread_cleanup_pop(&probe, 0);
        if (seen != 1 || start(at) != before)
            return 0;
        // The module's own registration, as glibc sees it.
        second.__prev = start(at);
        setStart(at, &second);
        _pthread_cleanup_push(&probe, &unused, nullptr);
        const bool agree = probe.__prev == &second;
        _pthread_cleanup_pop(&probe, 0);
        const bool back = start(at) == &second;
        setStart(at, second.__prev);
        return agree && back && start(at) == before ? at : 0;
    }
    static void unused(void *) {}

    static void push(const ThreadParking &p, Buffer *b) noexcept {
        b->__prev = start(p.list);
        setStart(p.list, b);
    }
    static void pop(const ThreadParking &p, Buffer *b) noexcept { setStart(p.list, b->__prev); }
#else
    // Any place but 0: glibc's calls serve.
    static std::ptrdiff_t find() noexcept { return 1; }
    static void push(const ThreadParking &, Buffer *b) noexcept { _pthread_cleanup_push(b, b->__routine, b->__arg); }
    static void pop(const ThreadParking &, Buffer *b) noexcept { _pthread_cleanup_pop(b, 0); }
#endif
};

// The handler: registered only while a scope is open.
inline void endedHere(void *) { parkNow(threadParking); }

// At the thread's end (a key's destructor runs on the ending thread, after
// its function has returned or its stack has unwound, when no scope is
// open): its blocks are freed.
inline void freeBlocks(void *first) {
    for (auto *b = static_cast<Block *>(first); b;) {
        auto *next = reinterpret_cast<Block *>(b->at[Block::kSlots - 1].deeper);
        delete b;
        b = next;
    }
    threadParking.next = threadParking.tail = nullptr;
}

// The slot of the scope now opening, when the thread's blocks are used up
// or none is made yet: null when the memory or the key cannot be had.
[[gnu::cold, gnu::noinline]] inline Slot *moreSlots(ThreadParking &p) noexcept {
    static pthread_key_t key;
    static const bool keyed = pthread_key_create(&key, &freeBlocks) == 0;
    static const std::ptrdiff_t list = CleanupList::find();
    if (!keyed || !list)
        return nullptr;
    auto *made = new (std::nothrow) Block{};
    if (!made)
        return nullptr;
    if (!p.tail && pthread_setspecific(key, made) != 0) {
        delete made;
        return nullptr;
    }
    for (std::size_t i = 0; i < Block::kSlots; ++i) {
        made->at[i].buffer.__routine = &endedHere;
        made->at[i].deeper = i + 1 < Block::kSlots ? &made->at[i + 1] : nullptr;
    }
    if (p.tail)
        p.tail->deeper = &made->at[0];
    p.tail = &made->at[Block::kSlots - 1];
    p.list = list;
    return &made->at[0];
}

// Registers the handler for the scope now opening, in front of every
// cleanup registered before (another library's one-time initialisation
// under way included); returns the slot to take off when it closes.
[[gnu::always_inline]] inline Slot *open(ThreadParking &p) noexcept {
    Slot *s = p.next;
    if (__builtin_expect(s == nullptr, 0) && !(s = moreSlots(p)))
        return nullptr;
    CleanupList::push(p, &s->buffer);
    p.next = s->deeper;
    return s;
}

// Takes the scope's buffer off: the list is left as the scope found it.
[[gnu::always_inline]] inline void close(ThreadParking &p, Slot *s) noexcept {
    if (s) {
        p.next = s;
        CleanupList::pop(p, &s->buffer);
    }
}
#else
inline Slot *open(ThreadParking &) noexcept { return nullptr; }
inline void close(ThreadParking &, Slot *) noexcept {}
#endif

} // namespace detail

// While one is open on a thread, a thread the interpreter ends is parked
// where it is ended (see above). Scopes nest; each registers the thread's
// handler afresh, so that the handler stands in front of whatever other
// code on the thread registered before the scope opened.
class Parked {
public:
    [[gnu::always_inline]] Parked() noexcept : p_(detail::thisThread()), slot_(detail::open(*p_)) {}
    [[gnu::always_inline]] ~Parked() { detail::close(*p_, slot_); }
    Parked(const Parked &) = delete;
    Parked &operator=(const Parked &) = delete;

protected:
    detail::ThreadParking *p_;

private:
    detail::Slot *slot_;
};

// f(), which runs Python code. Every C function of the module opens a
// Parked scope, in which a thread ended in f is parked where it is ended;
// a forced unwind coming out of f (where it could not be: no glibc, or no
// room for the thread's handler) parks the thread here, once the frames
// inside f have unwound.
template <class F>
decltype(auto) runPython(F &&f) {
    try {
        return std::forward<F>(f)();
    } catch (const std::exception &) {
        throw;
    } catch (...) {
        detail::parkNow(*detail::thisThread());
    }
}

// The same, where a thread parked anywhere in f first runs
// beforeParking(), which touches no Python state.
template <class F>
decltype(auto) runPython(F &&f, void (*beforeParking)()) {
    struct Region : Parked {
        void (*outer)();
        explicit Region(void (*before)()) : outer(p_->beforeParking) { p_->beforeParking = before; }
        ~Region() { p_->beforeParking = outer; }
    } region(beforeParking);
    return runPython(std::forward<F>(f));
}

// Drops a reference whose object may go, and with it run a finalizer (any
// Python code). Null is nothing to drop.
inline void release(PyObject *o) {
    if (o)
        runPython([o] { Py_DECREF(o); });
}

// An owned reference that is dropped through release: for the objects the
// rule application makes and lets go of while it runs (slot dicts, computed
// values, contexts), whose last reference may go on any path out, an error
// one included.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (null for none).
    explicit Ref(PyObject *owned) noexcept : p_(owned) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) {
            PyObject *old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            release(old);
        }
        return *this;
    }
    ~Ref() { release(p_); }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference on to the caller.
    PyObject *take() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject *p_ = nullptr;
};

// An owned reference that copies as one more reference to the same object
// and is dropped through release: for the references the module's own
// values hold (the callable of an expression, the objects a context keeps
// alive), which their destructors drop, running any finalizer there.
class Shared {
public:
    Shared() = default;
    // Takes over a new reference (null for none).
    static Shared steal(PyObject *owned) noexcept {
        Shared s;
        s.p_ = owned;
        return s;
    }
    // Adds a reference to o (null for none).
    static Shared borrow(PyObject *o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }
    Shared(const Shared &o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Shared(Shared &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // The reference held before goes with `o`, through release.
    Shared &operator=(Shared o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Shared() { release(p_); }

    PyObject *get() const noexcept { return p_; }

private:
    PyObject *p_ = nullptr;
};

// New containers, each made through the park: making an object the
// collector tracks may run a collection (3.10 and 3.11 collect at
// allocations), and with it any finalizer. Null, with the error set, when
// one cannot be made.
inline PyObject *newList(Py_ssize_t n) { return runPython([n] { return PyList_New(n); }); }
inline PyObject *newTuple(Py_ssize_t n) { return runPython([n] { return PyTuple_New(n); }); }
inline PyObject *newSet() { return runPython([] { return PySet_New(nullptr); }); }
inline PyObject *newDict() { return runPython([] { return PyDict_New(); }); }

// ---------------------------------------------------------------------------
// Whether the interpreter is finalizing: then no thread but the finalizing
// one runs Python code again (see above). Private before 3.13.
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// ---------------------------------------------------------------------------
// The value of an exact int that fits in one machine word, read without a
// call: -1 (and false) for any other int. Up to 3.11 an int is its digits
// after the header, the signed size counting them; from 3.12 the unstable
// interface tells a compact int and gives its value.
#if PY_VERSION_HEX >= 0x030C0000
inline bool compactInt(PyObject *exactInt, Py_ssize_t &value) {
    auto *l = reinterpret_cast<PyLongObject *>(exactInt);
    if (!PyUnstable_Long_IsCompact(l))
        return false;
    value = PyUnstable_Long_CompactValue(l);
    return true;
}
#else
static_assert(std::is_same<std::remove_extent_t<decltype(PyLongObject::ob_digit)>, digit>::value &&
                  PyLong_SHIFT <= 31,
              "an int holds its digits after its header, each less than 2**31");
inline bool compactInt(PyObject *exactInt, Py_ssize_t &value) {
    const Py_ssize_t size = Py_SIZE(exactInt);
    if (size == 0) {
        value = 0;
        return true;
    }
    if (size != 1 && size != -1)
        return false;
    const Py_ssize_t d = static_cast<Py_ssize_t>(reinterpret_cast<PyLongObject *>(exactInt)->ob_digit[0]);
    value = size < 0 ? -d : d;
    return true;
}
#endif

// ---------------------------------------------------------------------------
// A new list of m positions whose item array is the module's to fill, made
// without the zeroing PyList_New gives it (null for m = 0). A list owns its
// item array, allocated and freed with PyMem_*, and `allocated` says its
// room. The caller fills every position, and on any way out before that
// sets the ones not filled to null, so that the list releases only what it
// holds.
static_assert(std::is_same<decltype(PyListObject::ob_item), PyObject **>::value &&
                  std::is_same<decltype(PyListObject::allocated), Py_ssize_t>::value,
              "a list holds its items in an array of its own, with the room of that array");

inline PyObject **giveListItems(PyObject *emptyList, std::size_t m) {
    if (m == 0)
        return nullptr;
    if (m > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject *))
        throw std::bad_alloc();
    PyObject **items = PyMem_New(PyObject *, m);
    if (!items)
        throw std::bad_alloc();
    auto *lo = reinterpret_cast<PyListObject *>(emptyList);
    lo->ob_item = items;
    lo->allocated = static_cast<Py_ssize_t>(m);
    Py_SET_SIZE(lo, static_cast<Py_ssize_t>(m));
    return items;
}

// Adds n references to o at once, one write in place of n. An immortal
// object (3.12 on) is left as it is, as Py_INCREF leaves it.
inline void addRefs(PyObject *o, Py_ssize_t n) {
    if (n > 0)
        Py_SET_REFCNT(o, Py_REFCNT(o) + n);
}

// Whether the caller's reference is the only one to o: nothing else can
// then tell o from a new object.
inline bool soleReference(PyObject *o) { return Py_REFCNT(o) == 1; }

// ---------------------------------------------------------------------------
// Pickling with protocols 0 and 1.
//
// object.__reduce_ex__ hands protocols 0 and 1 (and __reduce__) to
// copyreg._reduce_ex, written in Python. For an object of a class bound by
// pybind11 it finds pybind11's shared base class as the nearest base whose
// __new__ is its own builtin one, and calls it with the object as the only
// argument, `base(self)`, right from its own frame: the running Python
// frame while the base's tp_new runs is that of copyreg._reduce_ex.

// Whether the Python code running is copyreg._reduce_ex. Leaves no error.
inline bool runningCopyregReduce() {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame)
        return false;
    PyCodeObject *code = PyFrame_GetCode(frame);
    bool running = false;
    PyObject *own = nullptr;
    if (PyObject *copyreg = PyImport_ImportModule("copyreg")) {
        if (PyObject *reduce = PyObject_GetAttrString(copyreg, "_reduce_ex")) {
            own = PyObject_GetAttrString(reduce, "__code__");
            Py_DECREF(reduce);
        }
        Py_DECREF(copyreg);
    }
    if (own) {
        running = own == reinterpret_cast<PyObject *>(code);
        Py_DECREF(own);
    } else {
        // No such function, or no way to look: taken for not running it.
        PyErr_Clear();
    }
    Py_DECREF(code);
    return running;
}

// ---------------------------------------------------------------------------
// Objects of a class made larger once the class exists: an object's room is
// the class's basic size when it is allocated, so a class that no object
// or subclass exists of yet may grow it. The class must keep nothing of its
// own after that room (no dict or weak-reference list placed by offset, no
// items, no dict or values the interpreter manages beside the object).
inline void growObjects(PyTypeObject *type, Py_ssize_t from, Py_ssize_t to) {
    unsigned long managed = 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
    managed |= Py_TPFLAGS_MANAGED_DICT;
#endif
#ifdef Py_TPFLAGS_MANAGED_WEAKREF
    managed |= Py_TPFLAGS_MANAGED_WEAKREF;
#endif
#ifdef Py_TPFLAGS_INLINE_VALUES
    managed |= Py_TPFLAGS_INLINE_VALUES;
#endif
    if (type->tp_basicsize != from || type->tp_itemsize != 0 || type->tp_dictoffset != 0 ||
        type->tp_weaklistoffset >= from || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || (type->tp_flags & managed))
        throw std::logic_error("the class has no room to grow its objects");
    type->tp_basicsize = to;
    PyType_Modified(type);
}

// ---------------------------------------------------------------------------
// The setters of the attributes CPython defines in C on its own classes.
//
// `object.__class__` and `type.__bases__` are getset descriptors in the
// dicts of `object` and `type`: each names the definition it was made from
// (name, getter, setter) and reads its setter from it at every assignment,
// whatever way the assignment comes (`o.__class__ = C`, setattr,
// `object.__setattr__`, `super().__setattr__`, the descriptor's own
// `__set__`); CPython's specializing interpreter does not specialize an
// assignment through either. replaceSetter points the descriptor `name` of
// `owner` at `def`, a copy of its definition with `replacement` as its
// setter (the copy must live as long as the process), and returns the
// setter replaced (`replacement` itself when it is in place already); the
// getter is untouched. Null, with an error set, when `owner` has no such
// descriptor.
static_assert(std::is_same<decltype(PyGetSetDescrObject::d_getset), PyGetSetDef *>::value,
              "a getset descriptor names its definition");

inline setter replaceSetter(PyTypeObject *owner, const char *name, PyGetSetDef &def, setter replacement) {
    PyObject *dict = PyObject_GetAttrString(reinterpret_cast<PyObject *>(owner), "__dict__");
    PyObject *descr = dict ? PyMapping_GetItemString(dict, name) : nullptr;
    Py_XDECREF(dict);
    if (!descr)
        return nullptr;
    setter replaced = nullptr;
    if (Py_IS_TYPE(descr, &PyGetSetDescr_Type)) {
        auto *getset = reinterpret_cast<PyGetSetDescrObject *>(descr);
        replaced = getset->d_getset->set;
        if (replaced && replaced != replacement) {
            def = *getset->d_getset;
            def.set = replacement;
            getset->d_getset = &def;
        }
    }
    Py_DECREF(descr);
    if (!replaced)
        PyErr_Format(PyExc_RuntimeError, "replaceSetter: %s.%s is not a getset descriptor with a setter",
                     owner->tp_name, name);
    return replaced;
}

// ---------------------------------------------------------------------------
// The wrappers of a slot in a class's dict (`__setattr__` and `__delattr__`,
// both of tp_setattro, in a class with a tp_setattro of its own) call the C
// function they were made for, kept in the wrapper, not the slot as it
// stands; CPython's check against calling one for an object whose class's
// slot is another (the "can't apply this __setattr__" check) compares that
// function with the slots. When a class is made, CPython gives it the
// function of the wrappers it finds for a slot in its line of bases only
// when all of them call the same one; otherwise it gives it the slot that
// looks the wrappers up, and the check then refuses every one of them that
// calls another function than the class's bases. replaceWrapped makes every
// wrapper in the dict of `owner` of the slot at `offset` (in the class's
// object, as offsetof(PyTypeObject, tp_setattro)) that calls `from` call
// `to`, for a slot replaced once the class exists; it returns how many of
// that slot's wrappers call `to` afterwards, or -1 if one of them calls yet
// another function.
static_assert(std::is_same<decltype(PyWrapperDescrObject::d_wrapped), void *>::value &&
                  std::is_same<decltype(PyWrapperDescrObject::d_base), struct wrapperbase *>::value &&
                  std::is_same<decltype(wrapperbase::offset), int>::value,
              "a slot's wrapper keeps the function it calls, and names its slot by offset");

inline int replaceWrapped(PyTypeObject *owner, std::size_t offset, void *from, void *to) {
    PyObject *key = nullptr, *descr = nullptr;
    int calling = 0;
    // No Python code runs: the dict's items are borrowed, and stay.
    for (Py_ssize_t pos = 0; PyDict_Next(owner->tp_dict, &pos, &key, &descr);) {
        if (!Py_IS_TYPE(descr, &PyWrapperDescr_Type))
            continue;
        auto *wrapper = reinterpret_cast<PyWrapperDescrObject *>(descr);
        if (static_cast<std::size_t>(wrapper->d_base->offset) != offset)
            continue;
        if (wrapper->d_wrapped == from)
            wrapper->d_wrapped = to;
        if (wrapper->d_wrapped != to)
            return -1;
        ++calling;
    }
    return calling;
}

// ---------------------------------------------------------------------------
// A builtin function is called through its method definition: CPython reads
// the C function to call from it at every call (its vectorcall, and the
// specializing interpreter's calls of builtins, read it at the call), so a
// definition the caller owns may have that function replaced once the
// builtin exists.
static_assert(std::is_same<decltype(PyCFunctionObject::m_ml), PyMethodDef *>::value,
              "a builtin function names its method definition");

inline PyMethodDef *methodDefOf(PyObject *builtin) {
    return PyCFunction_Check(builtin) ? reinterpret_cast<PyCFunctionObject *>(builtin)->m_ml : nullptr;
}

// ---------------------------------------------------------------------------
// A class closed to attribute assignment once it exists.
//
// CPython's setattr of classes refuses to set or delete any attribute of a
// class that carries the immutable flag, reading the flag at every
// assignment (whatever way it comes: `C.x = v`, setattr, `type.__setattr__`,
// `del C.x`); it is the flag of the classes made immutable from the start.
// CPython then also refuses `__class__` assignments to and from the class
// (for a metaclass: changing the metaclass of a class). The classes
// deriving from it do not inherit the flag.
inline void closeClass(PyTypeObject *type) {
    type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(type);
}

} // namespace cpy
