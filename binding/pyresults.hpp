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

// One Dart3D handle per id, in order, on G-map g.
inline py::typing::List<HDart> toHandleList(const GMap &g, const std::vector<std::uint32_t> &ids) {
    g.modeler(); // an empty list too raises once the modeler is gone
    py::list out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i),
                        py::cast(orvane::handleIn(g, ids[i])).release().ptr());
    return py::reinterpret_steal<py::typing::List<HDart>>(out.release());
}
