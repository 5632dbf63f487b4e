// What a call's result keeps alive.
//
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
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <vector>

#include "../pyface/pybind11_internals.hpp"

inline void keepAliveOnce(pybind11::handle nurse, pybind11::handle patient) {
    if (!nurse || !patient || nurse.is_none() || patient.is_none())
        return;
    if (!pb11::keepsAlive(nurse.ptr(), patient.ptr()))
        pb11::keepAlive(nurse, patient);
}

struct keepsSelfAlive : pb11::AfterCall {
    static void afterCall(pybind11::handle self, pybind11::handle result) { keepAliveOnce(result, self); }
};

// For the values an iterator's `__next__` yields: a value whose Python object
// is new keeps the iterator alive (reference-internal); one whose object
// already existed keeps alive what the iterator keeps alive (its owner),
// recorded once, rather than every iterator that ever yielded it.
struct keepsIteratedOwnerAlive : pb11::AfterCall {
    static void afterCall(pybind11::handle iterator, pybind11::handle value) {
        if (!value || value.is_none())
            return;
        std::vector<PyObject *> held = pb11::patientsOf(value.ptr());
        if (std::find(held.begin(), held.end(), iterator.ptr()) != held.end())
            return;
        for (PyObject *owner : pb11::patientsOf(iterator.ptr()))
            keepAliveOnce(value, owner);
    }
};
