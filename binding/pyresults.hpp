// Conversions of traversal results into Python containers.
#pragma once

#include <pybind11/typing.h>

#include <cstdint>
#include <vector>

#include "common.hpp"

// A set of ints from ascending dart ids.
inline py::typing::Set<int> toPySet(const std::vector<std::uint32_t> &ids) {
    PyObject *s = PySet_New(nullptr);
    if (!s)
        throw py::error_already_set();
    auto out = py::reinterpret_steal<py::typing::Set<int>>(s);
    for (std::uint32_t id : ids) {
        PyObject *v = PyLong_FromUnsignedLong(id);
        if (!v || PySet_Add(s, v) != 0) {
            Py_XDECREF(v);
            throw py::error_already_set();
        }
        Py_DECREF(v);
    }
    return out;
}

// A list of ints from labels. Labels repeat (every dart of a cell carries
// its cell's), so an int object made for one position is shared by the
// positions after it that hold the same value, as far as a small cache of
// recent values remembers it; ints are immutable, so nothing can tell.
inline py::typing::List<int> toPyLabelList(const std::vector<std::uint32_t> &labels) {
    const std::size_t m = labels.size();
    PyObject *out = PyList_New(static_cast<py::ssize_t>(m));
    if (!out)
        throw py::error_already_set();
    auto list = py::reinterpret_steal<py::typing::List<int>>(out);
    // Direct-mapped by value; each cached object is held by the list.
    constexpr std::size_t kCache = 4096;
    struct Entry {
        std::uint32_t value;
        PyObject *object;
    };
    std::vector<Entry> cache(kCache, Entry{0, nullptr});
    PyObject *last = nullptr;
    std::uint32_t lastValue = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t v = labels[i];
        if (last && v == lastValue) {
            Py_INCREF(last);
            PyList_SET_ITEM(out, static_cast<py::ssize_t>(i), last);
            continue;
        }
        Entry &e = cache[(v * 0x9E3779B1u) >> 20];
        PyObject *o = e.object;
        if (o && e.value == v) {
            Py_INCREF(o);
        } else {
            o = PyLong_FromUnsignedLong(v);
            if (!o)
                throw py::error_already_set();
            e = Entry{v, o};
        }
        PyList_SET_ITEM(out, static_cast<py::ssize_t>(i), o);
        last = o;
        lastValue = v;
    }
    return list;
}

// One Dart3D handle per id, in order, on G-map g.
inline py::typing::List<HDart> toHandleList(const GMap &g, const std::vector<std::uint32_t> &ids) {
    g.modeler(); // an empty list too raises once the modeler is gone
    const orvane::ModelerRef<Modeler> modeler = g.modelerRef();
    const std::uint32_t gmapid = g.id();
    py::list out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i),
                        inlineObject<HDart>(modeler, gmapid, ids[i]).release().ptr());
    return py::reinterpret_steal<py::typing::List<HDart>>(out.release());
}
