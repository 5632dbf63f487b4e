// Objects whose C++ value was never built.
//
// Python can make an instance without running its constructor:
// `Cls.__new__(Cls)`, a subclass whose `__init__` forgets (or comes late to)
// `super().__init__`, `copy.copy` of a subclass with `__getstate__`. pybind11
// then hands every method an uninitialised block it allocates on first use.
// That first use goes through the allocation hook of the class's record
// (pybind11_internals.hpp); a guarded class answers it with a TypeError
// instead, so every method, property and operator refuses such an instance
// (and also refuses it as an argument).
//
// How a class gets the guard: every class created in the module init and
// reached through `boundClass` below has it, whatever way its members are
// bound. A class created and bound in one go (the descriptor classes) calls
// `adoptClass<T>(cls)`; an iterator comes from `guardedIterator`.
//
// Objects of no bound class.
//
// Python can also ask for an object of pybind11's shared base class
// (pybind11_object), or of a Python class deriving from it alone: by
// calling it, or by pickling an object of a bound class with protocol 0 or
// 1, which calls the shared base with the object being pickled. pybind11
// can lay out no value for such an object and aborts the process. The
// module replaces the tp_new of the shared base class and of every class
// carrying it (pybind11_internals.hpp) before it creates its own classes,
// which inherit the replacement: it hands an object of a class with a bound
// base to pybind11's own tp_new, so `Cls.__new__(Cls)` still gives the
// unbuilt object that the allocation hook refuses at its first use, and
// refuses any other with TypeError, worded as protocol 2 words its refusal
// when pickling asks. It also refuses an object of a class whose line of
// bases names a class of the module that none of its bound classes is or
// derives from (object_model.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "../pyface/pybind11_internals.hpp"
#include "collector.hpp"
#include "object_model.hpp"
#include "parking.hpp"

namespace unbuilt {

template <class Tag>
struct Refusal {
    static std::string &typeName() {
        static std::string name;
        return name;
    }
    static void *allocate(std::size_t) {
        throw pybind11::type_error("this " + typeName() +
                                   " object was never initialized: its __init__ did not run");
    }
};

// The tp_new replaced: pybind11's (this module's copy of it, or that of the
// module that made the shared base class).
inline pb11::NewSlot &pybind11New() {
    static pb11::NewSlot slot = nullptr;
    return slot;
}

// The tp_new of every class deriving from the shared base class.
// Both pybind11's tp_new (through the allocation) and the look for copyreg
// may run Python code: a thread ended there is parked (cpy::runPython).
inline PyObject *newObject(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    cpy::Parked here;
    return objmodel::orPythonError<PyObject *>(nullptr, [&]() -> PyObject * {
        const objmodel::Made made = objmodel::madeBy(type);
        if (made.stray) {
            PyErr_Format(PyExc_TypeError,
                         "cannot create '%.200s' instances: '%.200s' is in its __mro__, but none of its bases "
                         "derives from it",
                         type->tp_name, made.stray->tp_name);
            return nullptr;
        }
        if (made.bound)
            return cpy::runPython([&] { return pybind11New()(type, args, kwargs); });
        // Pickling calls the shared base with the object it pickles alone.
        PyObject *pickled = nullptr;
        if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1)
            pickled = PyTuple_GET_ITEM(args, 0);
        if (pickled && PyObject_TypeCheck(pickled, type) && cpy::runPython(&cpy::runningCopyregReduce))
            PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(pickled)->tp_name);
        else
            PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
        return nullptr;
    });
}

} // namespace unbuilt

// Puts the module's tp_new in the shared base class and in every class
// carrying its tp_new (see above); the classes created later inherit it.
// A second call changes nothing.
inline void refuseObjectsOfNoBoundClass() {
    pb11::NewSlot replaced = pb11::replaceSharedNew(&unbuilt::newObject);
    if (replaced != &unbuilt::newObject)
        unbuilt::pybind11New() = replaced;
}

// Guards the pybind11 class `cls` (see above); Tag picks the message slot,
// one per class. Cheap once done.
template <class Tag>
void refuseUnbuilt(pybind11::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    pb11::AllocationHook &hook = pb11::allocationHook(type);
    if (hook == &unbuilt::Refusal<Tag>::allocate)
        return;
    unbuilt::Refusal<Tag>::typeName() = type->tp_name;
    hook = &unbuilt::Refusal<Tag>::allocate;
}

// Makes `cls` one of the module's classes: guarded against unbuilt
// instances (Tag picks the message slot), seen through by the collector
// in the objects of the Python classes deriving from it (collector.hpp),
// held by the module (object_model.hpp), and its functions and release
// parked (parking.hpp; the functions it has by then: the module init
// parks every class's again once all are bound). Cheap once done.
template <class Tag>
void adoptClass(pybind11::handle cls) {
    refuseUnbuilt<Tag>(cls);
    seeThrough(cls);
    if (holdModuleClass(cls))
        parkEntryPoints(cls);
}

// The class object created by the module init, to attach members to,
// adopted as above.
template <class T>
pybind11::class_<T> boundClass(pybind11::module_ &m, const char *name) {
    auto c = pybind11::reinterpret_borrow<pybind11::class_<T>>(m.attr(name));
    adoptClass<T>(c);
    return c;
}

// pybind11::make_iterator, its iterator class (made by the first call)
// adopted as a class of the module init is.
template <pybind11::return_value_policy Policy = pybind11::return_value_policy::reference_internal, class It,
          class... Extra>
auto guardedIterator(It first, It last, Extra &&...extra) {
    auto it = pybind11::make_iterator<Policy>(first, last, std::forward<Extra>(extra)...);
    adoptClass<std::tuple<It, Extra...>>(pybind11::type::of(it));
    return it;
}
