// Conversions of traversal results into Python containers.
#pragma once

#include <pybind11/typing.h>

#include <cstdint>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define ORVANE_STREAM_STORES 1
#else
#define ORVANE_STREAM_STORES 0
#endif

#include "common.hpp"

// ---------------------------------------------------------------------------
// The order in which the lists below are made.
//
// Making an object the collector tracks (a list, a rule node, the exception
// object of an error) may run a collection (3.10 and 3.11 collect at such
// allocations), and with it any finalizer, which may find every object the
// collector tracks (gc.get_objects()) and read it. So no list made here has
// a position not filled yet while such an object is made:
// - a list of tracked objects is made once its items all exist
//   (listOfMade);
// - a list of ints or dart handles, whose making runs no collection, is
//   made first and filled right away; where one of them cannot be made, the
//   error (an error_already_set) is made only once the list is let go or
//   made whole (ItemNotMade, raisingOnFailure).

// Thrown where an int could not be made, with the Python error set;
// raisingOnFailure turns it into that error. (A handle that cannot be made
// raises on its own: toHandleList keeps its list whole meanwhile.)
struct ItemNotMade {};

// fill(), whose ItemNotMade is raised as the Python error it stands for,
// made once everything fill() held is let go. (Made out of the handler:
// making it may run Python code, see cpy::runPython.)
template <class F>
auto raisingOnFailure(F &&fill) -> decltype(fill()) {
    try {
        return std::forward<F>(fill)();
    } catch (const ItemNotMade &) {
    }
    throw pb11::currentError();
}

// A new int of v; ItemNotMade when it cannot be made.
inline PyObject *newInt(std::uint32_t v) {
    PyObject *o = PyLong_FromUnsignedLong(v);
    if (!o)
        throw ItemNotMade{};
    return o;
}

// A list of n items made before it: item(i) gives position i's object as a
// new reference (or throws), and the list is made once all exist.
template <class List, class Item>
List listOfMade(std::size_t n, Item &&item) {
    std::vector<cpy::Ref> made;
    made.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        made.emplace_back(item(i));
    PyObject *list = cpy::newList(static_cast<Py_ssize_t>(n));
    if (!list)
        throw pb11::currentError();
    for (std::size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), made[i].take());
    return pybind11::reinterpret_steal<List>(list);
}

// A set of ints from ascending dart ids.
inline py::typing::Set<int> toPySet(const std::vector<std::uint32_t> &ids) {
    PyObject *s = cpy::newSet();
    if (!s)
        throw pb11::currentError();
    auto out = py::reinterpret_steal<py::typing::Set<int>>(s);
    for (std::uint32_t id : ids) {
        PyObject *v = PyLong_FromUnsignedLong(id);
        if (!v || PySet_Add(s, v) != 0) {
            Py_XDECREF(v);
            throw pb11::currentError();
        }
        Py_DECREF(v);
    }
    return out;
}

// A new list of m positions whose item array is allocated without the
// zeroing PyList_New gives it (null for m = 0): the caller fills every
// position, and on any way out before that sets the ones not filled to
// null, so that the list releases only what it holds.
inline std::pair<py::typing::List<int>, PyObject **> unfilledList(std::size_t m) {
    PyObject *out = cpy::newList(0);
    if (!out)
        throw pb11::currentError();
    auto list = py::reinterpret_steal<py::typing::List<int>>(out);
    PyObject **items = cpy::giveListItems(out, m);
    return {list, items};
}

// A list of ints from labels. Labels repeat (every dart of a cell carries
// its cell's), so an int object made for one position is shared by the
// positions after it that hold the same value, as far as a small cache of
// recent values remembers it; ints are immutable, so nothing can tell.
//
// The references the list holds are counted as the positions are filled
// and added to each object's count once, when it leaves the cache (one
// write per object instead of one per position, which for a run of equal
// labels would be a chain of dependent writes). cpy::addRefs leaves an
// immortal object as it is, as Py_INCREF does.
inline py::typing::List<int> labelListOf(const std::vector<std::uint32_t> &labels) {
    const std::size_t m = labels.size();
    // Until every position is filled, the positions not filled yet hold
    // null (see Unfilled).
    auto [list, items] = unfilledList(m);
    if (m == 0)
        return list;
    std::size_t filled = 0;
    struct Unfilled {
        PyObject **items;
        std::size_t &filled;
        std::size_t m;
        ~Unfilled() {
            for (std::size_t i = filled; i < m; ++i)
                items[i] = nullptr;
        }
    } unfilled{items, filled, m};
    // Direct-mapped by value. `uses` counts the positions given the object
    // since it entered the cache; the reference it was made with is the
    // first of them.
    constexpr std::size_t kCache = 4096;
    struct Entry {
        PyObject *object;
        Py_ssize_t uses;
        std::uint32_t value;
    };
    std::vector<Entry> cache(kCache, Entry{nullptr, 0, 0});
    auto settle = [](Entry &e) {
        if (e.object && e.uses > 1)
            cpy::addRefs(e.object, e.uses - 1);
        e.object = nullptr;
        e.uses = 0;
    };
    // Every position filled so far holds its reference, also when an int
    // cannot be made: the list then releases what it holds.
    struct SettleAll {
        std::vector<Entry> &cache;
        decltype(settle) &f;
        ~SettleAll() {
            for (Entry &e : cache)
                f(e);
        }
    } settleAll{cache, settle};
    // Run by run of equal labels.
    for (std::size_t i = 0; i < m;) {
        const std::uint32_t v = labels[i];
        Entry &e = cache[(v * 0x9E3779B1u) >> 20];
        if (!e.object || e.value != v) {
            PyObject *o = PyLong_FromUnsignedLong(v);
            if (!o) {
                filled = i;
                throw ItemNotMade{};
            }
            settle(e);
            e = Entry{o, 0, v};
        }
        std::size_t j = i;
        do
            items[j++] = e.object;
        while (j < m && labels[j] == v);
        e.uses += static_cast<Py_ssize_t>(j - i);
        i = j;
    }
    filled = m;
    return list;
}

// (An int that cannot be made raises once the list is let go.)
inline py::typing::List<int> toPyLabelList(const std::vector<std::uint32_t> &labels) {
    return raisingOnFailure([&] { return labelListOf(labels); });
}

// The list of the islet labels an islet forest gives (see
// orvane::isletForestInto), which is consumed: a dart whose entry names
// itself starts an islet and gets a new int of its id; any other takes the
// int of the earlier dart its entry names. The forest is rewritten in
// place, from the front, to each dart's islet number, so an entry read
// behind the current position already holds its islet's number; the ints
// are found by number in a list small enough to stay in cache, and the
// list's items are only written, never read back.
//
// References are added per run of positions given the same object, one
// write per run rather than a chain of dependent writes along it; an object
// starts its first run with the reference it was made with.
inline py::typing::List<int> isletListOf(std::vector<std::uint32_t> &forest) {
    const std::size_t m = forest.size();
    auto [list, items] = unfilledList(m);
    if (m == 0)
        return list;
    // Positions from `filled` on hold null until filled; the run being
    // filled has its references added also when an int cannot be made.
    std::size_t filled = 0;
    PyObject *cur = nullptr;
    Py_ssize_t uses = 0;
    struct Unfilled {
        PyObject **items;
        std::size_t &filled;
        std::size_t m;
        PyObject *&cur;
        Py_ssize_t &uses;
        ~Unfilled() {
#if ORVANE_STREAM_STORES
            // The streamed items are ordered before anything that follows.
            _mm_sfence();
#endif
            if (cur && uses > 0)
                cpy::addRefs(cur, uses);
            for (std::size_t i = filled; i < m; ++i)
                items[i] = nullptr;
        }
    } unfilled{items, filled, m, cur, uses};
    std::vector<PyObject *> ints;
    ints.reserve(1024);
    std::uint32_t *f = forest.data();
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t p = f[i];
        PyObject *o;
        if (p < i) {
            const std::uint32_t k = f[p];
            f[i] = k;
            o = ints[k];
            if (o != cur) {
                if (cur && uses > 0)
                    cpy::addRefs(cur, uses);
                cur = o;
                uses = 0;
            }
            ++uses;
        } else {
            // The first position of its islet: the entry names itself.
            filled = i;
            if (ints.size() == ints.capacity())
                ints.reserve(ints.capacity() * 2);
            o = newInt(static_cast<std::uint32_t>(i));
            f[i] = static_cast<std::uint32_t>(ints.size());
            ints.push_back(o);
            if (cur && uses > 0)
                cpy::addRefs(cur, uses);
            cur = o;
            uses = 0;
        }
#if ORVANE_STREAM_STORES
        // Past the cache: the items are not read here again, and writing
        // them through it would first read each line in.
        _mm_stream_si64(reinterpret_cast<long long *>(items + i), reinterpret_cast<long long>(o));
#else
        items[i] = o;
#endif
    }
    filled = m;
    return list;
}

// (An int that cannot be made raises once the list is let go.)
inline py::typing::List<int> toPyIsletList(std::vector<std::uint32_t> &forest) {
    return raisingOnFailure([&] { return isletListOf(forest); });
}

// The islet labels of g along dims as a list. The label list is the
// labelling's working memory; its room is kept per thread for the next
// call (up to 16 MiB), where new room would cost a page fault per 4 KiB.
// The call takes the room while it runs: one made meanwhile (making the
// list may run a finalizer that asks for an islet) gets room of its own.
inline py::typing::List<int> isletList(const GMap &g, const std::vector<std::int32_t> &dims) {
    static thread_local std::vector<std::uint32_t> room;
    std::vector<std::uint32_t> labels;
    labels.swap(room);
    orvane::isletForestInto(g, dims, labels);
    auto out = toPyIsletList(labels);
    if (labels.capacity() * sizeof(std::uint32_t) <= (std::size_t(16) << 20) && labels.capacity() > room.capacity())
        labels.swap(room);
    return out;
}

// One Dart3D handle per id of ids[0, n), in order, on G-map g. The list
// counts only the handles made so far: a handle that cannot be made makes
// its error with the list whole.
inline py::typing::List<HDart> toHandleList(const GMap &g, const std::uint32_t *ids, std::size_t n) {
    g.modeler(); // an empty list too raises once the modeler is gone
    const orvane::ModelerRef<Modeler> modeler = g.modelerRef();
    const std::uint32_t gmapid = g.id();
    PyObject *list = cpy::newList(0);
    if (!list)
        throw pb11::currentError();
    auto out = py::reinterpret_steal<py::typing::List<HDart>>(list);
    PyObject **items = cpy::giveListItems(list, n);
    Py_SET_SIZE(list, 0);
    for (std::size_t i = 0; i < n; ++i) {
        items[i] = inlineObject<HDart>(modeler, gmapid, ids[i]).release().ptr();
        Py_SET_SIZE(list, static_cast<Py_ssize_t>(i + 1));
    }
    return out;
}
inline py::typing::List<HDart> toHandleList(const GMap &g, const std::vector<std::uint32_t> &ids) {
    return toHandleList(g, ids.data(), ids.size());
}
