// Shared declarations of the binding units.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../kernel/instance3d.hpp"
#include "owned_object.hpp"
#include "pybind11_internals.hpp"

namespace py = pybind11;
using orvane3d::Dart;
using orvane3d::GMap;
using orvane3d::GMapDart3DIterator;
using orvane3d::HDart;
using orvane3d::Modeler;

// ---------------------------------------------------------------------------
// Dart3D objects.
//
// Handles are returned by value only (make_darts makes a million at once), so
// every handle converted to Python by value or by copy gets an object of its
// own made by inlineObject, out of pybind11's table of live instances. A
// handle returned by reference or pointer, were there one, would still be
// looked up there and get the existing object; no binding returns one.
namespace pybind11 {
namespace detail {
template <>
class type_caster<orvane3d::HDart> : public type_caster_base<orvane3d::HDart> {
    using Base = type_caster_base<orvane3d::HDart>;

public:
    using Base::cast;

    static handle cast(const orvane3d::HDart &src, return_value_policy policy, handle parent) {
        switch (policy) {
        case return_value_policy::automatic:
        case return_value_policy::automatic_reference:
        case return_value_policy::copy:
        case return_value_policy::move:
            return inlineObject<orvane3d::HDart>(src).release();
        default:
            return Base::cast(src, policy, parent);
        }
    }
    static handle cast(orvane3d::HDart &&src, return_value_policy, handle) {
        return inlineObject<orvane3d::HDart>(std::move(src)).release();
    }
};
} // namespace detail
} // namespace pybind11

// ---------------------------------------------------------------------------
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
namespace unbuilt {

template <class Tag>
struct Refusal {
    static std::string &typeName() {
        static std::string name;
        return name;
    }
    static void *allocate(std::size_t) {
        throw py::type_error("this " + typeName() +
                             " object was never initialized: its __init__ did not run");
    }
};

} // namespace unbuilt

// Guards the pybind11 class `cls` (see above); Tag picks the message slot,
// one per class. Cheap once done.
template <class Tag>
void refuseUnbuilt(py::handle cls) {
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
py::class_<T> boundClass(py::module_ &m, const char *name) {
    auto c = py::reinterpret_borrow<py::class_<T>>(m.attr(name));
    refuseUnbuilt<T>(c);
    return c;
}

// py::make_iterator, its iterator class (made by the first call) guarded.
template <py::return_value_policy Policy = py::return_value_policy::reference_internal, class It,
          class... Extra>
auto guardedIterator(It first, It last, Extra &&...extra) {
    auto it = py::make_iterator<Policy>(first, last, std::forward<Extra>(extra)...);
    refuseUnbuilt<std::tuple<It, Extra...>>(py::type::of(it));
    return it;
}

// ---------------------------------------------------------------------------
// The result keeps `self` alive: use `keepsSelfAlive()` rather than
// `py::keep_alive<0, 1>()`.
//
// pybind11 runs keep_alive<0, 1> also when the arguments did not convert and
// then reads its "try the next overload" marker as the result object, a crash
// (`Orbit.__iter__(islet)`). And a reference-internal result keeps `self`
// alive only when pybind11 makes a new Python object for it; when the value
// already has one (a G-map first reached through a copied modeler), that
// object is returned and nothing is added. With this attribute the result
// keeps `self` alive in every case, `self` being recorded once however often
// the same object is handed out.
inline void keepAliveOnce(py::handle nurse, py::handle patient) {
    if (!nurse || !patient || nurse.is_none() || patient.is_none())
        return;
    if (!pb11::keepsAlive(nurse.ptr(), patient.ptr()))
        pb11::keepAlive(nurse, patient);
}

struct keepsSelfAlive : pb11::AfterCall {
    static void afterCall(py::handle self, py::handle result) { keepAliveOnce(result, self); }
};

// For the values an iterator's `__next__` yields: a value whose Python object
// is new keeps the iterator alive (reference-internal); one whose object
// already existed keeps alive what the iterator keeps alive (its owner),
// recorded once, rather than every iterator that ever yielded it.
struct keepsIteratedOwnerAlive : pb11::AfterCall {
    static void afterCall(py::handle iterator, py::handle value) {
        if (!value || value.is_none())
            return;
        std::vector<PyObject *> held = pb11::patientsOf(value.ptr());
        if (std::find(held.begin(), held.end(), iterator.ptr()) != held.end())
            return;
        for (PyObject *owner : pb11::patientsOf(iterator.ptr()))
            keepAliveOnce(value, owner);
    }
};

// ---------------------------------------------------------------------------
// Keep-alive links the cycle collector can follow.
//
// pybind11 records which objects an instance keeps alive (its "patients") in
// a table of its own, out of the collector's sight: a Python subclass of
// Modeler3D that stores one of its own G-maps forms a cycle the collector
// never finds. A class created with this setup takes part in collection: it
// reports its patients, and drops them when the collector breaks a cycle.
// Nothing else changes about what keeps what alive.
inline py::custom_type_setup patientsSeenByCollector() {
    return py::custom_type_setup([](PyHeapTypeObject *heapType) {
        PyTypeObject *type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject *self, visitproc visit, void *arg) -> int {
            Py_VISIT(Py_TYPE(self));
            return pb11::visitPatients(self, visit, arg);
        };
        type->tp_clear = [](PyObject *self) -> int {
            pb11::clearPatients(self);
            return 0;
        };
    });
}

// Wraps a member function so that pybind11 takes `self` by reference: a
// member pointer bound directly takes it by pointer, which lets None through
// as a null `self`.
template <class R, class C, class... A>
auto byRef(R (C::*f)(A...) const) {
    return [f](const C &self, A... a) -> R { return (self.*f)(a...); };
}
template <class R, class C, class... A>
auto byRef(R (C::*f)(A...)) {
    return [f](C &self, A... a) -> R { return (self.*f)(a...); };
}

// Renders a value's text form through a string stream.
template <class F>
std::string textOf(F &&write) {
    std::ostringstream os;
    write(os);
    return os.str();
}

// Registration units, in the order the module init calls them.
void bind_geometry(py::module_ &m);
void bind_orbit(py::module_ &m);
void bind_islet(py::module_ &m);
void bind_descriptors(py::module_ &m);
void bind_rawdart(py::module_ &m);
void bind_dart(py::module_ &m);
void bind_dart_iterator(py::module_ &m);
void bind_gmap(py::module_ &m);
void bind_gmap_embeddings(py::module_ &m);
void bind_gmap_extract(py::module_ &m);
void bind_modeler(py::module_ &m);
void bind_ebd(py::module_ &m);
void bind_functions(py::module_ &m);
