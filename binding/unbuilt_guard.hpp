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
// `refuseUnbuilt<T>(cls)`; an iterator comes from `guardedIterator`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <tuple>
#include <utility>

#include "pybind11_internals.hpp"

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

} // namespace unbuilt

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

// The class object created by the module init, to attach members to; it is
// guarded against unbuilt instances here.
template <class T>
pybind11::class_<T> boundClass(pybind11::module_ &m, const char *name) {
    auto c = pybind11::reinterpret_borrow<pybind11::class_<T>>(m.attr(name));
    refuseUnbuilt<T>(c);
    return c;
}

// pybind11::make_iterator, its iterator class (made by the first call)
// guarded.
template <pybind11::return_value_policy Policy = pybind11::return_value_policy::reference_internal, class It,
          class... Extra>
auto guardedIterator(It first, It last, Extra &&...extra) {
    auto it = pybind11::make_iterator<Policy>(first, last, std::forward<Extra>(extra)...);
    refuseUnbuilt<std::tuple<It, Extra...>>(pybind11::type::of(it));
    return it;
}
