// Cycle-collector support for classes whose values hold Python objects (the
// callables of expressions, the objects a context keeps alive) or whose
// objects keep another alive (a node view its rule): the collector sees
// those references and can clear them, so that a cycle through a rule, a
// node, an expression or a context is collected.
#pragma once

#include <utility>

#include "common.hpp"

// Like patientsSeenByCollector (common.hpp), a collectable class reports the
// objects its instance keeps alive through pybind11's keep-alive table (a
// node view keeps its rule); it also reports what its value holds. Gc<T>
// says what a T holds: `visit(T &, f)` calls f(PyObject *) on every
// reference the value owns, `clear(T &)` drops them (releasing them only
// once the value is consistent again).
template <class T>
struct Gc;

namespace gcdetail {

template <class T>
int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (int ret = pb11::visitPatients(self, visit, arg))
        return ret;
    // Only an instance that owns its value holds references: a view into
    // another object's storage (a node of a rule) owns nothing, and neither
    // does an instance whose value was never built.
    if (T *v = pb11::heldValue<T>(self)) {
        int ret = 0;
        Gc<T>::visit(*v, [&](PyObject *o) {
            if (ret == 0 && o)
                ret = visit(o, arg);
        });
        return ret;
    }
    return 0;
}

template <class T>
int clear(PyObject *self) {
    if (T *v = pb11::heldValue<T>(self))
        Gc<T>::clear(*v);
    pb11::clearPatients(self);
    return 0;
}

} // namespace gcdetail

// The class option that opts a class into the collector with Gc<T>.
template <class T>
py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject *heap_type) {
        PyTypeObject *type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &gcdetail::traverse<T>;
        type->tp_clear = &gcdetail::clear<T>;
    });
}
