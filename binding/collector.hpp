// What the cycle collector sees of the objects of a bound class.
//
// pybind11 records which objects an instance keeps alive (its "patients") in
// a table of its own, out of the collector's sight: a Python subclass of
// Modeler3D that stores one of its own G-maps forms a cycle the collector
// never finds. A class created with one of the setups below takes part in
// collection: it reports its patients, and drops them when the collector
// breaks a cycle. Nothing else changes about what keeps what alive.
//
// A class whose values hold Python objects (the callables of expressions,
// the objects a context keeps alive) also reports those, and drops them, so
// that a cycle through a rule, a node, an expression or a context is
// collected: Gc<T> says what a T holds. `visit(T &, f)` calls
// f(PyObject *) on every reference the value owns, `clear(T &)` drops them
// (releasing them only once the value is consistent again).
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

#include "../pyface/pybind11_internals.hpp"

template <class T>
struct Gc;

namespace collector {

// T is the value's type, or void for a class whose values hold nothing.
// Only an instance that owns its value holds references: a view into
// another object's storage (a node of a rule) owns nothing, and neither
// does an instance whose value was never built.
template <class T>
int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (int ret = pb11::visitPatients(self, visit, arg))
        return ret;
    if constexpr (!std::is_void<T>::value) {
        if (T *v = pb11::heldValue<T>(self)) {
            int ret = 0;
            Gc<T>::visit(*v, [&](PyObject *o) {
                if (ret == 0 && o)
                    ret = visit(o, arg);
            });
            return ret;
        }
    }
    return 0;
}

template <class T>
int clear(PyObject *self) {
    if constexpr (!std::is_void<T>::value) {
        if (T *v = pb11::heldValue<T>(self))
            Gc<T>::clear(*v);
    }
    pb11::clearPatients(self);
    return 0;
}

template <class T>
pybind11::custom_type_setup setup() {
    return pybind11::custom_type_setup([](PyHeapTypeObject *heapType) {
        PyTypeObject *type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &traverse<T>;
        type->tp_clear = &clear<T>;
    });
}

} // namespace collector

// The class option for a class whose objects keep others alive.
inline pybind11::custom_type_setup patientsSeenByCollector() { return collector::setup<void>(); }

// The class option for a class whose values also hold Python objects, as
// Gc<T> says.
template <class T>
pybind11::custom_type_setup collectable() {
    return collector::setup<T>();
}
