// The one-entry dict a rule application computes for a slot, kept as its
// key and value until something asks for the slot's dict.
//
// An application with one expression per slot would otherwise make a dict
// per new dart that nothing may ever read, which costs more than the rest of
// its work on the dart. The row holds a small object instead, and the first
// read of the slot (IGMap::slotAt, through which every read goes) makes the
// dict {key: value} and puts it in the object's place. From then on the slot
// holds that dict, as if the application had put it there. The value is
// held by one reference either way, and released with the slot.
#pragma once

#include <pybind11/pybind11.h>

#include "interpreter.hpp"
#include "pybind11_internals.hpp"

#include <new>

#include "../kernel/gmap.hpp"

namespace orvane3d {
namespace py = pybind11;

struct DeferredDict {
    PyObject_HEAD
    // The key and the value while the dict is not made. Once made, key is
    // null and value is the dict: any other holder of this object (a copy
    // of the row) then finds the same dict.
    PyObject *key;
    PyObject *value;

    // The type, made with the first object (under the interpreter lock) and
    // kept for the process. Python code cannot make objects of it.
    static PyTypeObject *type() {
        if (!type_) {
            static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&dealloc)}, {0, nullptr}};
            static PyType_Spec spec = {"orvanepy_bin._DeferredDict", sizeof(DeferredDict), 0,
                                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
            // Making it may run a collection, and through it Python code
            // that makes the first object first: the type made then stands,
            // as objects of it may exist already.
            PyObject *made = cpy::runPython([] { return PyType_FromSpec(&spec); });
            if (!made)
                throw pb11::currentError();
            if (type_)
                cpy::release(made);
            else
                type_ = reinterpret_cast<PyTypeObject *>(made);
        }
        return type_;
    }

    // No object is one before the type is made.
    static bool is(PyObject *o) { return o && Py_TYPE(o) == type_; }

    // A new object that stands for {key: value}; it takes a reference to
    // the key and steals the value's (released through the park where no
    // object can be made: its finalizer may run).
    static PyObject *make(PyObject *key, PyObject *value) {
        cpy::Ref held(value);
        PyTypeObject *t = type();
        auto *d = static_cast<DeferredDict *>(PyObject_Malloc(sizeof(DeferredDict)));
        if (!d)
            throw std::bad_alloc();
        PyObject_Init(reinterpret_cast<PyObject *>(d), t);
        Py_INCREF(key);
        d->key = key;
        d->value = held.take();
        return reinterpret_cast<PyObject *>(d);
    }

    // Makes the dict, once. Making it may run Python code (the collector,
    // and through it any finalizer); the caller holds a reference to self.
    static void makeDict(PyObject *self) {
        auto *d = reinterpret_cast<DeferredDict *>(self);
        if (!d->key)
            return;
        PyObject *dict = cpy::newDict();
        if (!dict)
            throw pb11::currentError();
        if (d->key && PyDict_SetItem(dict, d->key, d->value) != 0) {
            Py_DECREF(dict);
            throw pb11::currentError();
        }
        if (!d->key) {
            // Made meanwhile, by code the collector ran: that dict stands.
            Py_DECREF(dict);
            return;
        }
        // The dict holds the key and the value now, so dropping these
        // references releases nothing.
        PyObject *key = d->key;
        PyObject *value = d->value;
        d->key = nullptr;
        d->value = dict;
        Py_DECREF(key);
        Py_DECREF(value);
    }

    // The dict, once made; else null.
    static PyObject *dict(PyObject *self) {
        auto *d = reinterpret_cast<DeferredDict *>(self);
        return d->key ? nullptr : d->value;
    }

private:
    static inline PyTypeObject *type_ = nullptr;

    // Letting the key and the value go runs their finalizers.
    static void dealloc(PyObject *self) {
        cpy::Parked here;
        auto *d = reinterpret_cast<DeferredDict *>(self);
        PyTypeObject *t = Py_TYPE(self);
        PyObject *key = d->key;
        PyObject *value = d->value;
        PyObject_Free(self);
        cpy::release(key);
        cpy::release(value);
        Py_DECREF(t);
    }
};

} // namespace orvane3d

namespace orvane {

// A dict slot may hold a DeferredDict in the place of its dict.
template <>
struct DeferredValue<pybind11::dict> {
    static bool deferred(const pybind11::dict &v) { return orvane3d::DeferredDict::is(v.ptr()); }
    // The slot takes the made dict; the deferred form, which holds it too,
    // goes without releasing anything else.
    static bool settle(pybind11::dict &v) {
        PyObject *d = orvane3d::DeferredDict::dict(v.ptr());
        if (!d)
            return false;
        v = pybind11::reinterpret_borrow<pybind11::dict>(d);
        return true;
    }
    // The slot's object is held meanwhile by a reference of our own, the
    // last one if that code lets the slot go: it goes through the park.
    static void make(const pybind11::dict &v) {
        Py_INCREF(v.ptr());
        cpy::Ref hold(v.ptr());
        orvane3d::DeferredDict::makeDict(hold.get());
    }
};

} // namespace orvane
