// New Python objects holding their C++ value in the object itself, made
// without pybind11's table of live instances: the value in the room of the
// holder (small classes, such as the dart handle, made by the million), or
// after pybind11's part of the object (a class made larger for it). The
// layout they rely on is described in pybind11_internals.hpp.
//
// The table of live instances serves only to hand out the existing object
// of a C++ value returned by reference or pointer, so these are for classes
// whose values the module returns by value only; an object left out of it
// is also left out at its release (pybind11 removes only what it entered).
// The table grows by a node per object and its bucket array never shrinks,
// which is what a million handles made at once would otherwise cost.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "interpreter.hpp"
#include "pybind11_internals.hpp"

namespace owned {

// The dealloc that a class of placed values had before the module put its
// own in front of it; the module's calls it last.
template <class Slot>
struct ChainedDealloc {
    static destructor &chained() {
        static destructor d = nullptr;
        return d;
    }
};

// The Python class of T, found once and kept, with a reference of its own
// that is never let go: finding it by its C++ type hashes the type's long
// mangled name on every call otherwise, and the class must outlive its
// place in the module's dict (a program may delete it there). T must be
// bound with the default holder and outside any multiple inheritance, so
// that its objects are laid out simply, with a std::unique_ptr<T> holder.
template <class T>
PyTypeObject *classOf() {
    static PyTypeObject *const type = [] {
        PyTypeObject *t = pb11::classBoundTo(typeid(T));
        if (!t)
            throw std::logic_error(std::string("no Python class is bound to ") + typeid(T).name());
        if (!pb11::heldSimplyByUniquePtr(typeid(T)))
            throw std::logic_error(std::string("the Python class of ") + typeid(T).name() +
                                   " is not a simple class held by std::unique_ptr");
        Py_INCREF(t);
        return t;
    }();
    return type;
}

// The value of an object made by inlineObject<T> lives where the object's
// holder would: in the room pybind11 reserves in every object of a simple
// class for a holder of up to two pointers. No holder is constructed, so
// pybind11 must not release such an object's value itself; T's class
// releases it through dealloc below, chained in front of pybind11's own. An
// object whose value pointer points elsewhere (made by T's constructor from
// Python, or a subclass) is pybind11's and passes through untouched.
template <class T>
struct InlineValue : ChainedDealloc<InlineValue<T>> {
    using ChainedDealloc<InlineValue<T>>::chained;

    static_assert(sizeof(T) <= pb11::kHolderRoom, "the value fits in the room of the holder");
    static_assert(alignof(T) <= alignof(void *), "the value is aligned as a pointer");

    static T *slotOf(pb11::Instance *inst) { return static_cast<T *>(pb11::holderRoom(inst)); }
    static bool holdsInline(pb11::Instance *inst) {
        return pb11::isSimple(inst) && pb11::valuePointer(inst) == static_cast<void *>(slotOf(inst));
    }
    // The value takes the holder's room: no holder.
    static void hold(pb11::Instance *, T *) {}

    static void dealloc(PyObject *self) {
        cpy::Parked here;
        pb11::Instance *inst = pb11::instanceOf(self);
        if (holdsInline(inst)) {
            slotOf(inst)->~T();
            // Leaves pybind11 nothing of the value to release or to remove
            // from its table.
            pb11::valuePointer(inst) = nullptr;
            pb11::setRegistered(inst, false);
        }
        chained()(self);
    }

    // The class of T with dealloc in place; done at the first object.
    static PyTypeObject *type() {
        static PyTypeObject *const t = [] {
            PyTypeObject *c = classOf<T>();
            if (c->tp_dealloc != &dealloc) {
                chained() = c->tp_dealloc;
                c->tp_dealloc = &dealloc;
            }
            return c;
        }();
        return t;
    }
};

// A new object of the class Slot serves, its T built from args where Slot
// places it, marked as entered in pybind11's table of live instances
// without being entered (Slot's dealloc clears the mark before pybind11
// looks at it): pybind11 then ignores a second __init__ on it, as it does
// on any built object it finds marked.
template <class Slot, class T, class... Args>
pybind11::object placedObject(Args &&...args) {
    pybind11::object obj;
    pb11::Instance *inst = pb11::newSimpleInstance(Slot::type(), obj);
    T *value = Slot::slotOf(inst);
    new (value) T(std::forward<Args>(args)...);
    pb11::valuePointer(inst) = value;
    Slot::hold(inst, value);
    pb11::setRegistered(inst, true);
    return obj;
}

} // namespace owned

// A new Python object of T's class holding a T built from args in the
// object itself, in the holder's room (see owned::InlineValue and
// owned::placedObject): one allocation, Python's, per object.
template <class T, class... Args>
pybind11::object inlineObject(Args &&...args) {
    return owned::placedObject<owned::InlineValue<T>, T>(std::forward<Args>(args)...);
}

namespace owned {

// The value of an object made by tailObject<T> lives in the object itself,
// after pybind11's part: T's class is made that much larger once, by
// reserveIn, before any object or subclass of it exists. The object's
// holder (a std::unique_ptr<T>) is constructed and names that value, so
// that everything pybind11 and the collector read of an owned value finds
// it; T's class releases such an object through dealloc below, chained in
// front of pybind11's own, which never sees the holder. An object whose
// value lies elsewhere (made by T's constructor from Python, or a subclass)
// is pybind11's and passes through untouched.
template <class T>
struct TailValue : ChainedDealloc<TailValue<T>> {
    using ChainedDealloc<TailValue<T>>::chained;

    using Holder = std::unique_ptr<T>;

    static constexpr std::size_t offset() {
        return (pb11::kInstanceSize + alignof(T) - 1) / alignof(T) * alignof(T);
    }
    static T *slotOf(pb11::Instance *inst) { return reinterpret_cast<T *>(reinterpret_cast<char *>(inst) + offset()); }
    static bool holdsTail(pb11::Instance *inst) {
        return pb11::isSimple(inst) && pb11::valuePointer(inst) == static_cast<void *>(slotOf(inst));
    }
    static Holder &holderOf(pb11::Instance *inst) {
        return *std::launder(static_cast<Holder *>(pb11::holderRoom(inst)));
    }
    static void hold(pb11::Instance *inst, T *value) {
        new (pb11::holderRoom(inst)) Holder(value);
        pb11::setHolderBuilt(inst, true);
    }

    static void dealloc(PyObject *self) {
        cpy::Parked here;
        pb11::Instance *inst = pb11::instanceOf(self);
        if (holdsTail(inst)) {
            // The collector must not find the object while its value goes.
            PyObject_GC_UnTrack(self);
            T *value = slotOf(inst);
            holderOf(inst).release();
            holderOf(inst).~Holder();
            pb11::valuePointer(inst) = nullptr;
            pb11::setHolderBuilt(inst, false);
            pb11::setRegistered(inst, false);
            value->~T();
            if (!pb11::hasWeakRefs(inst) && !pb11::hasPatients(inst)) {
                // Nothing left for pybind11 to undo: the object goes here.
                PyTypeObject *type = Py_TYPE(self);
                type->tp_free(self);
                Py_DECREF(type);
                return;
            }
        }
        chained()(self);
    }

    // Makes the objects of `type`, the class of T just made, large enough
    // for a value, and puts dealloc in place.
    static void reserveIn(PyTypeObject *type) {
        static_assert(alignof(T) <= alignof(std::max_align_t), "the value is aligned as malloc aligns");
        cpy::growObjects(type, static_cast<Py_ssize_t>(pb11::kInstanceSize),
                         static_cast<Py_ssize_t>(offset() + sizeof(T)));
        chained() = type->tp_dealloc;
        type->tp_dealloc = &dealloc;
        PyType_Modified(type);
        ready() = true;
    }
    static bool &ready() {
        static bool r = false;
        return r;
    }

    // The value of `obj` if it was made by tailObject<T> and nothing but
    // the caller's reference names it (no other reference, no weak
    // reference, no object kept alive through it), else null.
    static T *soleValue(PyObject *obj) {
        pb11::Instance *inst = pb11::instanceOf(obj);
        if (!cpy::soleReference(obj) || !holdsTail(inst) || pb11::hasWeakRefs(inst) || pb11::hasPatients(inst))
            return nullptr;
        return slotOf(inst);
    }

    static PyTypeObject *type() {
        static PyTypeObject *const t = [] {
            PyTypeObject *c = classOf<T>();
            if (!ready() || c->tp_dealloc != &dealloc)
                throw std::logic_error(std::string("the Python class of ") + typeid(T).name() +
                                       " has no room for a value");
            return c;
        }();
        return t;
    }
};

} // namespace owned

// A new Python object of T's class holding a T built from args in the
// object itself, after pybind11's part (see owned::TailValue and
// owned::placedObject): one allocation, Python's, per object.
template <class T, class... Args>
pybind11::object tailObject(Args &&...args) {
    return owned::placedObject<owned::TailValue<T>, T>(std::forward<Args>(args)...);
}
