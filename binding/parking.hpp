// The C functions through which CPython calls the module's bound functions
// and releases its objects, each in a parked scope (cpy::Parked): a thread
// the interpreter ends at its exit anywhere inside one, in pybind11's own
// conversions of arguments and results included, stops there for good, and
// nothing on its stack unwinds.
//
// pybind11 gives CPython its dispatcher for every bound function and its
// dealloc for every bound class; the module puts its own in front of both
// in its classes and functions (pybind11_internals.hpp), and leaves those
// of every other pybind11 module as they are. The other C functions the
// module gives CPython or pybind11 open a scope of their own: the setters
// of `__class__` and `__bases__` and the metaclass's setattr
// (object_model.hpp), the constructors' guard, the shared tp_new
// (unbuilt_guard.hpp), the collector's clear (collector.hpp), the release
// of objects holding their value in place (owned_object.hpp) and of the
// deferred dicts (deferred_dict.hpp), and the module init.
#pragma once

#include <pybind11/pybind11.h>

#include "../pyface/pybind11_internals.hpp"
#include "object_model.hpp"

namespace parking {

inline PyObject *dispatch(PyObject *record, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    cpy::Parked here;
    return pb11::dispatch(record, args, nargsf, kwnames);
}

inline void dealloc(PyObject *self) {
    cpy::Parked here;
    pb11::pybind11Dealloc(self);
}

// Every function in `dict` (a class's or the module's dict).
inline void dispatchersIn(PyObject *dict) {
    PyObject *key = nullptr, *value = nullptr;
    // No Python code runs: the dict's items are borrowed, and stay.
    for (Py_ssize_t pos = 0; PyDict_Next(dict, &pos, &key, &value);)
        pb11::parkDispatcher(value, &dispatch);
}

} // namespace parking

// Parks the functions `cls`, a class of the module, has in its dict, and
// the release of its objects. A second call changes nothing.
inline void parkEntryPoints(pybind11::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    parking::dispatchersIn(type->tp_dict);
    pb11::parkDealloc(type, &parking::dealloc);
}

// Parks the module's functions and every class it holds (once all are
// bound, and their constructors guarded: the guard calls the dispatcher
// itself, parked).
inline void parkEntryPoints(pybind11::module_ &m) {
    parking::dispatchersIn(PyModule_GetDict(m.ptr()));
    for (PyTypeObject *cls : objmodel::classes())
        parkEntryPoints(pybind11::handle(reinterpret_cast<PyObject *>(cls)));
}
