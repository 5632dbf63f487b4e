// New Python objects that hold their C++ value in the object itself, made
// without pybind11's table of live instances: the value in the room of the
// holder (small classes, such as the dart handle, made by the million), or
// after pybind11's part of the object (a class made larger for it).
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

namespace owned {

// The pybind11 record of class T, found once and kept: finding it by its C++
// type hashes the type's long mangled name on every call otherwise. T must be
// bound with the default holder and outside any multiple inheritance, so that
// an object of it carries one value pointer and one std::unique_ptr<T>.
template <class T>
const pybind11::detail::type_info *classInfo() {
    static const pybind11::detail::type_info *const info = [] {
        const pybind11::detail::type_info *ti = pybind11::detail::get_type_info(typeid(T));
        if (!ti)
            throw std::logic_error(std::string("no Python class is bound to ") + typeid(T).name());
        if (!ti->simple_type || ti->holder_enum_v != pybind11::detail::holder_enum_t::std_unique_ptr ||
            pybind11::detail::all_type_info(ti->type).size() != 1 ||
            ti->holder_size_in_ptrs > pybind11::detail::instance_simple_holder_in_ptrs())
            throw std::logic_error(std::string("the Python class of ") + typeid(T).name() +
                                   " is not a simple class held by std::unique_ptr");
        return ti;
    }();
    return info;
}

// A new, empty object of the class of `info` (found by classInfo), laid out
// as pybind11's allocate_layout lays out an object of a simple class, less
// the lookup of the class's bases it makes for every object: classInfo
// checked once that the class has no other base and room for its holder.
inline pybind11::detail::instance *newSimpleInstance(const pybind11::detail::type_info *info,
                                                     pybind11::object &obj) {
    obj = pybind11::reinterpret_steal<pybind11::object>(info->type->tp_alloc(info->type, 0));
    if (!obj)
        throw pybind11::error_already_set();
    auto *inst = reinterpret_cast<pybind11::detail::instance *>(obj.ptr());
    inst->simple_layout = true;
    inst->simple_value_holder[0] = nullptr;
    inst->simple_holder_constructed = false;
    inst->simple_instance_registered = false;
    inst->owned = true;
    return inst;
}

// The value of an object made by inlineObject<T> lives where the object's
// holder would: in the room pybind11 reserves in every object of a simple
// class for a holder of up to two pointers. No holder is constructed, so
// pybind11 must not release such an object's value itself; T's class
// releases it through dealloc below, chained in front of pybind11's own. An
// object whose value pointer points elsewhere (made by T's constructor from
// Python, or a subclass) is pybind11's and passes through untouched.
template <class T>
struct InlineValue {
    static_assert(sizeof(T) <= sizeof(void *) * pybind11::detail::instance_simple_holder_in_ptrs(),
                  "the value fits in the room of the holder");
    static_assert(alignof(T) <= alignof(void *), "the value is aligned as a pointer");

    static T *slotOf(pybind11::detail::instance *inst) {
        return reinterpret_cast<T *>(&inst->simple_value_holder[1]);
    }
    static bool holdsInline(pybind11::detail::instance *inst) {
        return inst->simple_layout && inst->simple_value_holder[0] == static_cast<void *>(slotOf(inst));
    }
    // The value takes the holder's room: no holder.
    static void hold(pybind11::detail::instance *, T *) {}

    static destructor &chained() {
        static destructor d = nullptr;
        return d;
    }
    static void dealloc(PyObject *self) {
        auto *inst = reinterpret_cast<pybind11::detail::instance *>(self);
        if (holdsInline(inst)) {
            slotOf(inst)->~T();
            // Leaves pybind11 nothing of the value to release or to remove
            // from its table.
            inst->simple_value_holder[0] = nullptr;
            inst->simple_instance_registered = false;
        }
        chained()(self);
    }

    // The class of T with dealloc in place; done at the first object.
    static const pybind11::detail::type_info *classInfo() {
        static const pybind11::detail::type_info *const info = [] {
            const pybind11::detail::type_info *ti = owned::classInfo<T>();
            PyTypeObject *type = ti->type;
            if (type->tp_dealloc != &dealloc) {
                chained() = type->tp_dealloc;
                type->tp_dealloc = &dealloc;
            }
            return ti;
        }();
        return info;
    }
};

// A new object of the class Slot serves, its T built from args where Slot
// places it, marked as entered in pybind11's table of live instances
// without being entered (Slot's dealloc clears the mark before pybind11
// looks at it): pybind11 then ignores a second __init__ on it, as it does
// on any built object it finds marked.
template <class Slot, class T, class... Args>
pybind11::object placedObject(Args &&...args) {
    const pybind11::detail::type_info *info = Slot::classInfo();
    pybind11::object obj;
    auto *inst = newSimpleInstance(info, obj);
    T *value = Slot::slotOf(inst);
    new (value) T(std::forward<Args>(args)...);
    inst->simple_value_holder[0] = value;
    Slot::hold(inst, value);
    inst->simple_instance_registered = true;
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
struct TailValue {
    using Holder = std::unique_ptr<T>;

    static constexpr std::size_t offset() {
        return (sizeof(pybind11::detail::instance) + alignof(T) - 1) / alignof(T) * alignof(T);
    }
    static T *slotOf(pybind11::detail::instance *inst) {
        return reinterpret_cast<T *>(reinterpret_cast<char *>(inst) + offset());
    }
    static bool holdsTail(pybind11::detail::instance *inst) {
        return inst->simple_layout && inst->simple_value_holder[0] == static_cast<void *>(slotOf(inst));
    }
    static Holder &holderOf(pybind11::detail::instance *inst) {
        return *std::launder(reinterpret_cast<Holder *>(&inst->simple_value_holder[1]));
    }
    static void hold(pybind11::detail::instance *inst, T *value) {
        new (&inst->simple_value_holder[1]) Holder(value);
        inst->simple_holder_constructed = true;
    }

    static destructor &chained() {
        static destructor d = nullptr;
        return d;
    }

    static void dealloc(PyObject *self) {
        auto *inst = reinterpret_cast<pybind11::detail::instance *>(self);
        if (holdsTail(inst)) {
            // The collector must not find the object while its value goes.
            PyObject_GC_UnTrack(self);
            T *value = slotOf(inst);
            holderOf(inst).release();
            holderOf(inst).~Holder();
            inst->simple_value_holder[0] = nullptr;
            inst->simple_holder_constructed = false;
            inst->simple_instance_registered = false;
            value->~T();
            if (!inst->weakrefs && !inst->has_patients) {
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
        if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(pybind11::detail::instance)) ||
            type->tp_itemsize != 0 || type->tp_dictoffset != 0 || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
            throw std::logic_error("the class has no room for a value after its objects");
        type->tp_basicsize = static_cast<Py_ssize_t>(offset() + sizeof(T));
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
        auto *inst = reinterpret_cast<pybind11::detail::instance *>(obj);
        if (Py_REFCNT(obj) != 1 || !holdsTail(inst) || inst->weakrefs || inst->has_patients)
            return nullptr;
        return slotOf(inst);
    }

    static const pybind11::detail::type_info *classInfo() {
        static const pybind11::detail::type_info *const info = [] {
            const pybind11::detail::type_info *ti = owned::classInfo<T>();
            if (!ready() || ti->type->tp_dealloc != &dealloc)
                throw std::logic_error(std::string("the Python class of ") + typeid(T).name() +
                                       " has no room for a value");
            return ti;
        }();
        return info;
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
