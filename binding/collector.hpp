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
//
// Objects of Python classes. A Python class may derive from several bound
// classes: its objects then hold a value of each (pybind11_internals.hpp).
// CPython gives the objects of any Python class the collector's attention,
// and walks them through the traversal of one class only: the nearest
// among its bases, along the line of bases that lays the object out, with
// a traversal of its own. That class need not be the first base, nor one
// whose values hold anything (a context's objects are larger than the
// others, so Context3D lays out any class deriving from it; a Python base
// with `__slots__` puts the bound class below it in that line). So every
// class of the module has a traversal and a clear, which for an object of
// a Python class take every owned value by the class it is of, each as
// that class's Gc says, whichever of them CPython called: a class whose
// own objects the collector does not track gets them through
// `seeThrough`, without the collector's flag, so its own objects stay
// untracked. Only an object of the module's class itself is read directly
// as its one value.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "../pyface/pybind11_internals.hpp"

template <class T>
struct Gc;

namespace collector {

// How the collector takes the values of one class whose values hold
// Python objects.
struct ValueRefs {
    int (*visit)(void *value, visitproc visit, void *arg);
    void (*clear)(void *value);
};

template <class T>
int visitValue(void *value, visitproc visit, void *arg) {
    int ret = 0;
    Gc<T>::visit(*static_cast<T *>(value), [&](PyObject *o) {
        if (ret == 0 && o)
            ret = visit(o, arg);
    });
    return ret;
}

template <class T>
void clearValue(void *value) {
    Gc<T>::clear(*static_cast<T *>(value));
}

// The classes whose values hold Python objects, each entered as it is
// created, with how its values are taken.
inline std::vector<std::pair<PyTypeObject *, ValueRefs>> &valueClasses() {
    static std::vector<std::pair<PyTypeObject *, ValueRefs>> classes;
    return classes;
}

inline const ValueRefs *refsOf(PyTypeObject *cls) {
    for (const auto &entry : valueClasses())
        if (entry.first == cls)
            return &entry.second;
    return nullptr;
}

// The patients of an object that owns its value. A view into another
// object's storage (a node of a rule) keeps that object through a clear:
// the collector may clear the view before what holds it, and the Python code
// that runs during the rest of the collection (finalizers, weak reference
// callbacks) may still read it, or keep it. The collector breaks the cycle
// elsewhere: the view's owner reaches back to it only through objects the
// collector clears (the owner's own values, Python objects).
inline void clearPatients(PyObject *self) {
    if (pb11::ownsValue(pb11::instanceOf(self)))
        pb11::clearPatients(self);
}

// An object of a Python class: its patients, and every value it owns, by
// the value's class.
inline int traverseByClass(PyObject *self, visitproc visit, void *arg) {
    if (int ret = pb11::visitPatients(self, visit, arg))
        return ret;
    return pb11::forEachOwnedValue(self, [&](PyTypeObject *cls, void *value) {
        const ValueRefs *refs = refsOf(cls);
        return refs ? refs->visit(value, visit, arg) : 0;
    });
}

inline void clearByClass(PyObject *self) {
    // Dropping a value's references may run Python code (finalizers), which
    // may even give the object another class: every value is found first.
    std::vector<std::pair<const ValueRefs *, void *>> held;
    pb11::forEachOwnedValue(self, [&](PyTypeObject *cls, void *value) {
        if (const ValueRefs *refs = refsOf(cls))
            held.emplace_back(refs, value);
        return 0;
    });
    for (const auto &h : held)
        h.first->clear(h.second);
    clearPatients(self);
}

// The traversal and clear of a class bound to T (or to a type deriving from
// T), or void for a class whose values hold nothing. Only an object that
// owns its value holds references: a view into another object's storage (a
// node of a rule) owns nothing, and neither does an object whose value was
// never built.
template <class T>
int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // A Python class has CPython's traversal, which calls this one.
    if (Py_TYPE(self)->tp_traverse != &traverse<T>)
        return traverseByClass(self, visit, arg);
    if (int ret = pb11::visitPatients(self, visit, arg))
        return ret;
    if constexpr (!std::is_void<T>::value) {
        if (T *v = pb11::ownValue<T>(self))
            return visitValue<T>(v, visit, arg);
    }
    return 0;
}

template <class T>
int clear(PyObject *self) {
    // Dropping references runs finalizers.
    cpy::Parked here;
    if (Py_TYPE(self)->tp_traverse != &traverse<T>) {
        clearByClass(self);
        return 0;
    }
    if constexpr (!std::is_void<T>::value) {
        if (T *v = pb11::ownValue<T>(self))
            clearValue<T>(v);
    }
    clearPatients(self);
    return 0;
}

// A class whose objects the collector does not track is reached only for
// an object of a Python class. One whose only bound base it is holds that
// class's value alone, which holds no Python object: such an object is
// left as it was before the class had a traversal.
inline int traverseUntracked(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (pb11::isSimple(pb11::instanceOf(self)))
        return 0;
    return traverseByClass(self, visit, arg);
}

inline int clearUntracked(PyObject *self) {
    cpy::Parked here;
    if (!pb11::isSimple(pb11::instanceOf(self)))
        clearByClass(self);
    return 0;
}

template <class T>
pybind11::custom_type_setup setup() {
    return pybind11::custom_type_setup([](PyHeapTypeObject *heapType) {
        PyTypeObject *type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &traverse<T>;
        type->tp_clear = &clear<T>;
        if constexpr (!std::is_void<T>::value)
            valueClasses().emplace_back(type, ValueRefs{&visitValue<T>, &clearValue<T>});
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

// Gives `cls`, a class of the module made without one of the options above
// (its objects untracked), the traversal that sees through the objects of
// the Python classes deriving from it; to be done before any such class
// exists. Cheap once done.
inline void seeThrough(pybind11::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (type->tp_traverse)
        return;
    type->tp_traverse = &collector::traverseUntracked;
    type->tp_clear = &collector::clearUntracked;
}
