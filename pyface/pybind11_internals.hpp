// Everything the module relies on in pybind11 beyond its public interface, and
// nowhere else: what an error_already_set does when it is made, the layout of
// an object of a bound class (and of one with several bound bases, by the list
// of them it was laid out by, and when that list is made), which classes'
// objects it lays out, whether an object owns its value, the class record's
// allocation hook, the shared base class and its tp_new (with how CPython's
// `__new__` checks a class's tp_new, which its replacement must satisfy), the
// metaclass's setattr, how a constructor and every other bound function is
// dispatched, the dealloc of the objects of bound classes, the function record
// class, the keep-alive table, what runs after a call, and the module's
// slots. The rest of the module reaches them through the names below.
//
// All of it is written against pybind11 3.1.0 and the build refuses any
// other release. What can be checked while compiling is asserted here; what
// shows only at run time has a test of its own, named for the assumption,
// in tests/test_binding_internals.py. Moving to another release means
// reading this file against its sources and running those tests.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "interpreter.hpp"

// PYBIND11_VERSION_PATCH may read "0rc1", which #if cannot compare; the packed
// PYBIND11_VERSION_HEX holds the patch number and the release level too.
#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1 || PYBIND11_VERSION_MICRO != 0 ||                 \
    PYBIND11_VERSION_HEX != 0x030100F0
#error "orvanepy_bin relies on internals of pybind11 3.1.0 (pyface/pybind11_internals.hpp): build it with pybind11 3.1.0"
#endif

namespace pb11 {

namespace pd = pybind11::detail;

// ---------------------------------------------------------------------------
// An error_already_set, made.
//
// pybind11's error_already_set takes the type, value and traceback of the
// error set when it is made, and owns them from then on. From CPython 3.12
// on it then looks the value's `__notes__` up, which runs the exception
// class's own `__getattr__` or `__getattribute__`, any Python code; before
// 3.12 it normalizes the error, which may make the exception object by
// calling its class. A thread the interpreter ends there (see
// cpy::runPython) would unwind its frames, and they drop what they own
// without the interpreter lock.
//
// currentError makes it through the park, with one more reference to each
// of the three taken for the time it takes: the references pybind11's
// frames drop on the way to the park are then never the last ones, so no
// object goes without the interpreter lock (only their counts are
// written). The module makes every error_already_set through it.
[[gnu::cold, gnu::noinline]] inline pybind11::error_already_set currentError() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(trace);
    PyErr_Restore(type, value, trace);
    pybind11::error_already_set err = cpy::runPython([] { return pybind11::error_already_set(); });
    // The error holds the three now (or those normalizing made of them).
    cpy::release(trace);
    cpy::release(value);
    cpy::release(type);
    return err;
}

// ---------------------------------------------------------------------------
// Objects of a bound class.
//
// pybind11 lays out an object of a class with no other bound base and a
// holder of at most two pointers "simply": after the object header, the
// value pointer, then room for the holder, all in the object. It reaches the
// value only through the value pointer; it builds and destroys the holder
// only when the object's holder flag says it is built; and it enters the
// value in its table of live instances, or looks it up there at release,
// only when the object's registered flag says so. The flag also tells its
// __init__ that the object is built: a second __init__ on such an object
// does nothing. Its release of an object with neither value nor holder does
// no more than clear the object's weak references, instance dict and
// patients, then free it and release its class. Nothing of it reads past
// its own part of an object, which every class it makes gives its objects
// exactly, so a class may make its objects larger before any object or
// subclass of it exists. owned_object.hpp relies on all of this to place a
// value in the object itself.
using Instance = pd::instance;

// The room for a holder in a simply laid-out object, in bytes.
constexpr std::size_t kHolderRoom = sizeof(void *) * pd::instance_simple_holder_in_ptrs();
// pybind11's part of every object.
constexpr std::size_t kInstanceSize = sizeof(Instance);

static_assert(std::is_same<decltype(Instance::simple_value_holder), void *[1 + pd::instance_simple_holder_in_ptrs()]>::value,
              "a simple object holds its value pointer, then the room of its holder, in the object");
static_assert(sizeof(std::unique_ptr<char>) == sizeof(void *) && sizeof(std::unique_ptr<char>) <= kHolderRoom,
              "a std::unique_ptr holder is one pointer and fits in the room of the holder");
static_assert(std::is_same<decltype(Instance::weakrefs), PyObject *>::value, "an object lists its weak references");
static_assert(std::is_standard_layout<Instance>::value && alignof(Instance) == alignof(void *),
              "an object's address is that of its header, aligned as a pointer");

inline Instance *instanceOf(PyObject *o) { return reinterpret_cast<Instance *>(o); }

inline void *&valuePointer(Instance *inst) { return inst->simple_value_holder[0]; }
inline void *holderRoom(Instance *inst) { return &inst->simple_value_holder[1]; }
inline bool isSimple(const Instance *inst) { return inst->simple_layout; }
inline void setHolderBuilt(Instance *inst, bool built) { inst->simple_holder_constructed = built; }
inline void setRegistered(Instance *inst, bool registered) { inst->simple_instance_registered = registered; }
inline bool hasWeakRefs(const Instance *inst) { return inst->weakrefs != nullptr; }
inline bool hasPatients(const Instance *inst) { return inst->has_patients; }
// Whether the object owns its value (made with its own, or built by its
// __init__), rather than referring to a value another object owns (a view
// made with the reference-internal policy, which keeps that object alive).
inline bool ownsValue(const Instance *inst) { return inst->owned; }

// A new, empty object of `type` (a class of simply laid-out objects), owning
// its value to come, laid out as pybind11's allocate_layout lays one out,
// less the lookup of the class's bases it makes for every object. The
// object is zeroed by its allocation: no weak reference, no patient.
inline Instance *newSimpleInstance(PyTypeObject *type, pybind11::object &obj) {
    // Allocating an object of a collected class may run a collection.
    obj = pybind11::reinterpret_steal<pybind11::object>(cpy::runPython([type] { return type->tp_alloc(type, 0); }));
    if (!obj)
        throw currentError();
    Instance *inst = instanceOf(obj.ptr());
    inst->simple_layout = true;
    inst->simple_value_holder[0] = nullptr;
    inst->simple_holder_constructed = false;
    inst->simple_instance_registered = false;
    inst->owned = true;
    return inst;
}

// The Python class bound to the C++ type `cpp`, or null.
inline PyTypeObject *classBoundTo(const std::type_info &cpp) {
    const pd::type_info *info = pd::get_type_info(cpp);
    return info ? info->type : nullptr;
}

// Whether the objects of the class bound to `cpp` are laid out simply with
// a std::unique_ptr holder: the class has no other bound base and takes
// part in no multiple inheritance, and its holder fits in the room.
inline bool heldSimplyByUniquePtr(const std::type_info &cpp) {
    const pd::type_info *info = pd::get_type_info(cpp);
    return info && info->simple_type && info->holder_enum_v == pd::holder_enum_t::std_unique_ptr &&
           pd::all_type_info(info->type).size() == 1 &&
           info->holder_size_in_ptrs <= pd::instance_simple_holder_in_ptrs();
}

// The value of `self`, an object laid out simply (as every object of a
// bound class itself is) whose one bound class is bound to T, once its
// holder is built (its __init__ ran, or it was made owning its value); null
// before, for an object that only refers to a value another object owns,
// and for an object not laid out simply.
template <class T>
T *ownValue(PyObject *self) {
    Instance *inst = instanceOf(self);
    return isSimple(inst) && inst->simple_holder_constructed ? static_cast<T *>(valuePointer(inst)) : nullptr;
}

// The shared base class, found once: pybind11 makes it with its shared
// state and never lets it go.
inline PyTypeObject *sharedBase() {
    static PyTypeObject *const base = reinterpret_cast<PyTypeObject *>(pd::get_internals().instance_base);
    return base;
}

// The bound classes pybind11 lays an object of `type` out for, in order:
// the nearest bound class on each line of `type`'s bases (its tp_bases,
// followed up from `type`), itself for a bound class; none for a class with
// no bound base.
class BoundBases {
public:
    explicit BoundBases(const std::vector<pd::type_info *> &list) : list_(&list) {}
    std::size_t size() const { return list_->size(); }
    bool empty() const { return list_->empty(); }
    PyTypeObject *operator[](std::size_t i) const { return (*list_)[i]->type; }
    // Whether the list is `type` alone: `type` is a bound class itself.
    bool isOnly(PyTypeObject *type) const { return size() == 1 && (*this)[0] == type; }
    bool operator==(const BoundBases &o) const {
        return size() == o.size() && std::equal(list_->begin(), list_->end(), o.list_->begin());
    }

private:
    const std::vector<pd::type_info *> *list_;
};

// An object of a Python class holds a value, and a holder, for each bound
// class among the class's bases (the nearest bound class on each line of
// bases), in the order of pybind11's list of them: the list made when the
// class was first needed (see boundBases), kept for as long as the class
// lives. With one bound class (and a holder that fits) the object is laid
// out simply; with several, its values and holders are in an array of
// their own, and their built flags in another.
//
// The lists are found once: pybind11's shared state lives until the process
// ends (pybind11 leaves it to the exit, and the module loads in the main
// interpreter only), and finding it costs more than a walk over the values.
inline const decltype(pd::internals::registered_types_py) &boundBaseLists() {
    static const auto &lists = pd::get_internals().registered_types_py;
    return lists;
}

// The bound classes of `type`, a class deriving from the shared base class
// (see BoundBases), in the list pybind11 keeps for it. When
// pybind11 has made no list for `type` yet, it is made here, with the cycle
// collector paused: making it allocates (a weak reference to the class,
// with a callback), where a collection would run finalizers, any Python
// code, inside pybind11's frames. pybind11 makes a class's list when it
// first needs it (laying out an object, releasing one, reading a value),
// so a list made here is one pybind11 never makes later in such a frame.
// (Read at once, or across nothing that runs Python code: a collection that
// lets a Python class go removes that class's list.)
inline BoundBases boundBases(PyTypeObject *type) {
    const auto &lists = boundBaseLists();
    auto list = lists.find(type);
    if (list != lists.end())
        return BoundBases(list->second);
    const int collecting = PyGC_Disable();
    struct Resume {
        int collecting;
        ~Resume() {
            if (collecting)
                PyGC_Enable();
        }
    } resume{collecting};
    return BoundBases(pd::all_type_info(type));
}

// Whether pybind11 lays out the objects of `type`: the shared base class is
// on the line of classes `type` takes its layout from (tp_base, followed
// up). CPython makes that line agree with the bases a class is made with,
// whatever its metaclass's `mro()` says (which may leave the shared base
// class out of the class's line of bases), and puts a class with a bound
// class anywhere among its bases on it.
inline bool laidOut(PyTypeObject *type) {
    PyTypeObject *const base = sharedBase();
    for (; type; type = type->tp_base)
        if (type == base)
            return true;
    return false;
}

// forEachOwnedValue calls f(cls, value) on every value of `self` whose
// holder is built, cls being the bound class the value is of (so a value
// of a class bound to a type deriving from another names the derived
// class), in that order, and returns the first nonzero result of f, or 0.
// It reads the list without ever making it: a collector's traversal must
// make no Python object, and an object of a class with no list yields
// nothing (pybind11 lays out no object without one).
template <class F>
int forEachOwnedValue(PyObject *self, F &&f) {
    const auto &lists = boundBaseLists();
    auto list = lists.find(Py_TYPE(self));
    if (list == lists.end() || list->second.empty())
        return 0;
    Instance *inst = instanceOf(self);
    // One bound class: its value is the one the object holds in itself.
    if (isSimple(inst)) {
        void *value = ownValue<void>(self);
        return value ? f(list->second.front()->type, value) : 0;
    }
    // As pybind11's own walk over the values (values_and_holders) steps:
    // each value pointer is followed by the room of its class's holder.
    std::size_t at = 0;
    for (std::size_t i = 0; i < list->second.size(); ++i) {
        const pd::type_info *cls = list->second[i];
        pd::value_and_holder vh(inst, cls, at, i);
        if (vh.holder_constructed())
            if (int ret = f(cls->type, vh.value_ptr()))
                return ret;
        at += 1 + cls->holder_size_in_ptrs;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The allocation hook of a class record.
//
// An object made without its __init__ (`Cls.__new__(Cls)`) has no value.
// At the first use of such an object, as `self` or as an argument, pybind11
// asks the record of its bound class for room for one through this hook
// when the hook is set, and passes on what the hook throws.
using AllocationHook = void *(*)(std::size_t);
static_assert(std::is_same<decltype(pd::type_info::operator_new), AllocationHook>::value,
              "a class record's allocation hook");

// The allocation hook of the record of `type`, a pybind11 class.
inline AllocationHook &allocationHook(PyTypeObject *type) {
    pd::type_info *info = pd::get_type_info(type);
    if (!info)
        pybind11::pybind11_fail("allocationHook: not a pybind11 class");
    return info->operator_new;
}

// ---------------------------------------------------------------------------
// The shared base class and its tp_new.
//
// pybind11 makes one class, pybind11_object, the base of every class bound
// without another bound base, shared by every module on the same internals.
// It sets its pybind11_object_new as the tp_new of that class and of no
// other: every bound class, the iterator classes make_iterator makes later
// and every Python subclass without a __new__ of its own inherit it when
// they are created. That tp_new lays a new object out for the bound bases
// of its class; for a class with none (pybind11_object itself, or a Python
// class deriving from it alone) it throws a C++ exception out of the C
// slot, which ends the process.
//
// CPython puts a `__new__` in the dict of a class with a tp_new of its own:
// a builtin bound to that class, which calls the class's tp_new slot as it
// stands at the call. `Base.__new__(Cls)` refuses ("is not safe") unless
// Cls (or, for a Python class with a `__new__` of its own, its nearest base
// without one) carries the same tp_new as Base. Every bound class finds its
// `__new__` in pybind11_object, so a replacement of the shared base's tp_new
// must go into every class that carries the one replaced, for
// `Cls.__new__(Cls)` to keep working.
//
// pybind11 tells the classes of its own module by that tp_new (for its
// cpp conduit: type_is_managed_by_our_internals). Once it is replaced, the
// module's classes count as another module's, as the classes of any module
// that shares internals made by another already do: an argument that fails
// to convert has its `_pybind11_conduit_v1_` looked up on the object instead
// of in its class before it is called, which gives None for every object
// of the module.
using NewSlot = newfunc;
static_assert(std::is_same<decltype(&pd::pybind11_object_new), NewSlot>::value, "pybind11's tp_new");
static_assert(std::is_same<decltype(pd::internals::instance_base), PyObject *>::value,
              "the internals hold the shared base class");

// Whether pybind11 can lay out an object of `type`: it has a bound base.
inline bool hasBoundBase(PyTypeObject *type) { return !pd::all_type_info(type).empty(); }

// Puts `to` as the slot `slot` of `type` and of every class below it that
// carries `from`; classes below one with a slot of its own are visited too.
template <class Slot>
void replaceSlotFrom(PyTypeObject *type, Slot PyTypeObject::*slot, Slot from, Slot to) {
    if (type->*slot == from) {
        type->*slot = to;
        PyType_Modified(type);
    }
    // type.__subclasses__ itself: a metaclass's would be found as unbound.
    pybind11::list below = pybind11::handle(reinterpret_cast<PyObject *>(&PyType_Type))
                               .attr("__subclasses__")(pybind11::handle(reinterpret_cast<PyObject *>(type)));
    for (pybind11::handle sub : below)
        replaceSlotFrom(reinterpret_cast<PyTypeObject *>(sub.ptr()), slot, from, to);
}

// Puts `replacement` in place of the tp_new of the shared base class, in it
// and in every class deriving from it that carries the same; returns the
// tp_new replaced (pybind11's own, this module's copy of it or another
// module's), or `replacement` when it is in place already.
inline NewSlot replaceSharedNew(NewSlot replacement) {
    PyTypeObject *base = sharedBase();
    if (!base || !PyType_Check(reinterpret_cast<PyObject *>(base)) || !base->tp_new || hasBoundBase(base))
        pybind11::pybind11_fail("replaceSharedNew: no shared base class of no bound base with a tp_new");
    // Its __new__ is CPython's builtin bound to it, which reads the slot.
    PyObject *wrapper = PyDict_GetItemString(base->tp_dict, "__new__");
    if (!wrapper || !PyCFunction_Check(wrapper) ||
        PyCFunction_GET_SELF(wrapper) != reinterpret_cast<PyObject *>(base))
        pybind11::pybind11_fail("replaceSharedNew: the shared base class's __new__ is not its own builtin");
    NewSlot replaced = base->tp_new;
    if (replaced != replacement)
        replaceSlotFrom(base, &PyTypeObject::tp_new, replaced, replacement);
    return replaced;
}

// ---------------------------------------------------------------------------
// The metaclass's setattr.
//
// Every bound class, the shared base class and the Python classes deriving
// from them are objects of pybind11's metaclass (or of a Python class
// deriving from it), whose tp_setattro sets a class attribute: through the
// attribute's own setter when the attribute is a static property and the
// value is not one, as CPython's setattr for classes otherwise. It tells
// both with isinstance. For the attribute, isinstance may fail (-1, taken
// for true) or answer true for an object that has no setter (a `__class__`
// of its own saying so), and pybind11 then calls the setter slot the
// attribute's class has: a null function called. For the value, a failure
// is taken for true too, and CPython's setattr then replaces the attribute
// with the error still set. setClassAttribute does the same, telling the attribute
// by its class alone (calling no setter of another) and raising the error
// of the value's isinstance. The value's isinstance, the static property's
// setter and CPython's setattr (which lets go of the value replaced) may
// run Python code.
using SetattrSlot = setattrofunc;

inline int setClassAttribute(PyObject *cls, PyObject *name, PyObject *value) {
    auto *staticProperty = pd::get_internals().static_property_type;
    // The lookup hashes the name and compares it with the keys of the
    // classes' dicts: Python code for a name of a class deriving from str.
    PyObject *descr =
        value ? cpy::runPython([&] { return _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls), name); }) : nullptr;
    if (descr && PyObject_TypeCheck(descr, staticProperty)) {
        // Held: the value's isinstance may take the attribute away.
        Py_INCREF(descr);
        int ret = cpy::runPython(
            [&] { return PyObject_IsInstance(value, reinterpret_cast<PyObject *>(staticProperty)); });
        // The attribute's class is read again after it.
        descrsetfunc set = PyObject_TypeCheck(descr, staticProperty) ? Py_TYPE(descr)->tp_descr_set : nullptr;
        if (ret == 0 && set)
            // The attribute's setter may replace the attribute itself.
            ret = cpy::runPython([&] { return set(descr, cls, value); });
        else if (ret >= 0)
            ret = cpy::runPython([&] { return PyType_Type.tp_setattro(cls, name, value); });
        cpy::release(descr);
        return ret;
    }
    return cpy::runPython([&] { return PyType_Type.tp_setattro(cls, name, value); });
}

// Puts `replacement` in place of the metaclass's tp_setattro, in it and in
// every class deriving from it that carries the same, and in the
// `__setattr__` and `__delattr__` of its dict (which a metaclass deriving
// from it reaches through super(), and whose functions CPython gives to a
// metaclass made deriving from it when both are the same), and closes the
// metaclass itself to attribute assignment (cpy::closeClass); returns the
// one replaced, or `replacement` when it is in place already.
inline SetattrSlot replaceMetaSetattr(SetattrSlot replacement) {
    PyTypeObject *meta = pd::get_internals().default_metaclass;
    if (!meta || !meta->tp_setattro)
        pybind11::pybind11_fail("replaceMetaSetattr: no metaclass with a tp_setattro");
    SetattrSlot replaced = meta->tp_setattro;
    if (replaced == replacement)
        return replaced;
    // A `__setattr__` set in (or deleted from) the metaclass's dict would
    // put CPython's slot back in place of this one.
    cpy::closeClass(meta);
    if (cpy::replaceWrapped(meta, offsetof(PyTypeObject, tp_setattro), reinterpret_cast<void *>(replaced),
                            reinterpret_cast<void *>(replacement)) != 2)
        pybind11::pybind11_fail(
            "replaceMetaSetattr: the metaclass's __setattr__ and __delattr__ are not its slot's wrappers");
    replaceSlotFrom(meta, &PyTypeObject::tp_setattro, replaced, replacement);
    return replaced;
}

// ---------------------------------------------------------------------------
// Constructors.
//
// A bound class's `__init__` is one builtin for all its overloads, wrapped
// as an instance method in the class's dict: its self is pybind11's
// function record, and its method definition, allocated by pybind11 for
// that function alone, names pybind11's dispatcher. For a constructor the
// dispatcher checks that `self` is an object of the class, then looks the
// object's value of that class up with a lookup that throws when the
// object holds none, outside its own error handling: `self` of a Python
// class deriving from the class that holds no value of it (an object of a
// class bound to a C++ type deriving from the class's) throws out of the C
// function, which ends the process. pybind11's own text for a `self` that
// is no object of the class is kInvalidSelf. It then ignores the call if
// the object is built already, converts the arguments (which may run Python
// code, that code may build the object through another `__init__` call)
// and builds the value, without looking again whether the object was built
// meanwhile: built twice, the object is released as a value pybind11 does
// not know.
//
// guardConstructor puts `guard` in place of the dispatcher in the method
// definition of the constructor in the dict of `cls`, if it has one; guard
// is called as the dispatcher is, and calls it through dispatch.
using Dispatcher = PyObject *(*)(PyObject *, PyObject *const *, size_t, PyObject *);
constexpr const char *kInvalidSelf = "__init__(self, ...) called with invalid or missing `self` argument";

inline Dispatcher pybind11Dispatcher() {
    struct Open : pybind11::cpp_function {
        using cpp_function::dispatcher;
    };
    return &Open::dispatcher;
}
static_assert(std::is_same<decltype(pybind11Dispatcher()), Dispatcher>::value, "pybind11's dispatcher");

inline PyObject *dispatch(PyObject *record, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return pybind11Dispatcher()(record, args, nargsf, kwnames);
}

inline void guardConstructor(PyTypeObject *cls, Dispatcher guard) {
    PyObject *init = PyDict_GetItemString(cls->tp_dict, "__init__");
    if (!init || !PyInstanceMethod_Check(init))
        return;
    PyObject *function = PyInstanceMethod_GET_FUNCTION(init);
    PyMethodDef *def = cpy::methodDefOf(function);
    const pd::function_record *rec =
        def ? pd::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function)) : nullptr;
    if (!rec || !rec->is_constructor || rec->scope.ptr() != reinterpret_cast<PyObject *>(cls))
        return;
    auto *const bound = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pybind11Dispatcher()));
    if (def->ml_meth == bound)
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard));
}

// ---------------------------------------------------------------------------
// Bound functions, and the release of bound objects.
//
// Every function pybind11 binds (each overload set, a constructor, a
// property's getter or setter) is one builtin, called through its own
// method definition, allocated by pybind11 for that function alone, which
// names pybind11's dispatcher: the dispatcher converts the arguments (which
// may run any Python code: `__index__`, `__bool__`, a sequence's items),
// calls the function, converts its result (making objects, where a
// collection may run finalizers) and, when no overload takes the
// arguments, writes an error naming their `repr()`. A class's dict holds
// such a builtin as it is, wrapped as an instance method, as a static
// method, or as a property's getter, setter and deleter (pybind11's static
// properties derive from `property`). parkDispatcher puts `parked` in place
// of the dispatcher in the method definition of each such builtin that
// `o` holds and that this module's copy of pybind11 made (another module's
// functions name their own copy of the dispatcher); parked is called as the
// dispatcher is, and calls it through dispatch.
inline void parkDispatcher(PyObject *o, Dispatcher parked) {
    if (!o)
        return;
    if (PyInstanceMethod_Check(o)) {
        o = PyInstanceMethod_GET_FUNCTION(o);
    } else if (Py_IS_TYPE(o, &PyStaticMethod_Type) || Py_IS_TYPE(o, &PyClassMethod_Type) ||
               PyObject_TypeCheck(o, &PyProperty_Type)) {
        // Members of CPython's own classes: reading them runs no Python code.
        const bool property = PyObject_TypeCheck(o, &PyProperty_Type);
        for (const char *name : {"__func__", "fget", "fset", "fdel"}) {
            if ((name[0] == '_') == property)
                continue;
            PyObject *f = PyObject_GetAttrString(o, name);
            if (!f)
                throw currentError();
            parkDispatcher(f, parked);
            Py_DECREF(f);
        }
        return;
    }
    PyMethodDef *def = cpy::methodDefOf(o);
    auto *const bound = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pybind11Dispatcher()));
    if (!def || def->ml_meth != bound || !pd::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(o)))
        return;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parked));
}

// pybind11 releases an object of a class it makes through its own dealloc
// (this module's copy of it for this module's classes), which clears the
// object's weak references (running their callbacks), its dict and its
// patients, and destroys its values: any Python code. A Python class
// deriving from a bound class reaches it through CPython's dealloc of
// subclasses, which calls its nearest base's. parkDealloc puts `parked` in
// its place in `type` when `type` carries it; parked calls it through
// pybind11Dealloc.
using Dealloc = destructor;
inline void pybind11Dealloc(PyObject *self) { pd::pybind11_object_dealloc(self); }
inline void parkDealloc(PyTypeObject *type, Dealloc parked) {
    if (type->tp_dealloc == &pd::pybind11_object_dealloc) {
        type->tp_dealloc = parked;
        PyType_Modified(type);
    }
}

// The class of the constructor whose function record is `record`, the self
// a guard put in place by guardConstructor is called with (read without
// checking the record's class: guardConstructor checked it).
inline PyTypeObject *constructorClass(PyObject *record) {
    return reinterpret_cast<PyTypeObject *>(
        reinterpret_cast<pd::function_record_PyObject *>(record)->cpp_func_rec->scope.ptr());
}

// Whether `self`, an object of the bound class `cls` or of a class deriving
// from it, holds a value of `cls` (built or not): the lookup the
// dispatcher makes, without its throw.
inline bool holdsValueOf(PyObject *self, PyTypeObject *cls) {
    if (Py_TYPE(self) == cls)
        return true;
    BoundBases bases = boundBases(Py_TYPE(self));
    for (std::size_t i = 0; i < bases.size(); ++i)
        if (bases[i] == cls)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// The function record type.
//
// pybind11's function records are objects of a class of its own (the self
// of every bound function, `ob.orbit.__self__`), whose tp_new and
// `__init__` end the process, being never meant to be called. The class
// is the module's own, made at its first function. closeFunctionRecordType
// makes its tp_new refuse, as CPython refuses a class that makes no
// objects, takes its `__init__` away, so that object's does nothing, and
// closes the class to attribute assignment: a `__new__` set in its dict
// would put a tp_new of CPython's in place, which allocates through the
// class's allocator, one that ends the process too.
inline PyObject *refuseNew(PyTypeObject *type, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

inline void closeFunctionRecordType() {
    PyTypeObject *type = pd::get_function_record_PyTypeObject();
    if (type->tp_new == &refuseNew)
        return;
    type->tp_new = &refuseNew;
    PyType_Modified(type);
    if (PyDict_GetItemString(type->tp_dict, "__init__") &&
        PyObject_DelAttrString(reinterpret_cast<PyObject *>(type), "__init__") < 0)
        throw currentError();
    // Nor can a `__new__` set in its dict put a tp_new back.
    cpy::closeClass(type);
}

// ---------------------------------------------------------------------------
// The keep-alive table.
//
// pybind11 records which objects an object of a bound class keeps alive
// (its patients) in a table of its own, keyed by the object, and marks the
// object as having some; the table is out of the cycle collector's sight.
static_assert(std::is_same<decltype(pd::internals::patients),
                           std::unordered_map<const PyObject *, std::vector<PyObject *>>>::value,
              "the keep-alive table maps an object to the objects it keeps alive");

inline std::vector<PyObject *> patientsOf(PyObject *nurse) {
    return pd::with_internals([&](pd::internals &in) {
        auto pos = in.patients.find(nurse);
        return pos == in.patients.end() ? std::vector<PyObject *>() : pos->second;
    });
}

inline bool keepsAlive(PyObject *nurse, PyObject *patient) {
    return pd::with_internals([&](pd::internals &in) {
        auto pos = in.patients.find(nurse);
        return pos != in.patients.end() &&
               std::find(pos->second.begin(), pos->second.end(), patient) != pos->second.end();
    });
}

// Makes `nurse` keep `patient` alive, as keep_alive<> does: through the
// table for an object of a bound class, through a weak reference otherwise.
inline void keepAlive(pybind11::handle nurse, pybind11::handle patient) { pd::keep_alive_impl(nurse, patient); }

// For the collector: visits the patients of `self` (read without taking the
// table's lock, which a stopped thread may hold while the collector runs),
// and drops them.
inline int visitPatients(PyObject *self, visitproc visit, void *arg) {
    if (!hasPatients(instanceOf(self)))
        return 0;
    auto &patients = pd::get_internals().patients;
    auto pos = patients.find(self);
    if (pos != patients.end())
        for (PyObject *p : pos->second)
            Py_VISIT(p);
    return 0;
}
inline void clearPatients(PyObject *self) {
    if (hasPatients(instanceOf(self)))
        pd::clear_patients(self);
}

// ---------------------------------------------------------------------------
// After a call.
//
// A function attribute deriving from AfterCall has its
// `static void afterCall(handle self, handle result)` run once the function
// has returned `result` (possibly null). pybind11 runs an attribute's
// post-call step also when the arguments did not convert, handing it the
// marker for "try the next overload" in place of a result; that case, and a
// call without arguments, never reach afterCall.
struct AfterCall {};

} // namespace pb11

namespace pybind11 {
namespace detail {
template <class A>
struct process_attribute<A, enable_if_t<std::is_base_of<pb11::AfterCall, A>::value>>
    : process_attribute_default<A> {
    static void postcall(function_call &call, handle ret) {
        if (ret.ptr() == PYBIND11_TRY_NEXT_OVERLOAD || call.args.size() == 0)
            return;
        A::afterCall(call.args[0], ret);
    }
};
} // namespace detail
} // namespace pybind11

namespace pb11 {

// ---------------------------------------------------------------------------
// The module's slots.
//
// module.cpp builds the entry point from the macros PYBIND11_MODULE is made
// of (PYBIND11_PLUGIN_IMPL, PYBIND11_MODULE_EXEC and the checks they use),
// with these slots in place of pybind11's own: its create step (which
// hands out the module already made in the interpreter), its exec step,
// and its declaration that other interpreters are not supported.
using CreateStep = PyObject *(*)(PyObject *, PyModuleDef *);
static_assert(std::is_same<decltype(&pd::cached_create_module), CreateStep>::value, "pybind11's create step");
using ModuleSlots = pd::slots_array;
static_assert(std::is_same<ModuleSlots::value_type, PyModuleDef_Slot>::value, "the slots of a module definition");

inline void ensureInternals() { pd::ensure_internals(); }
inline PyObject *createCachedModule(PyObject *spec, PyModuleDef *def) { return pd::cached_create_module(spec, def); }

// pybind11's slots for a module whose exec step is `exec`, with `create` in
// place of its create step.
inline ModuleSlots moduleSlots(int (*exec)(PyObject *), CreateStep create) {
    ModuleSlots slots = pd::init_slots(exec);
    bool replaced = false;
    for (PyModuleDef_Slot &slot : slots)
        if (slot.slot == Py_mod_create) {
            slot.value = reinterpret_cast<void *>(create);
            replaced = true;
        }
    if (!replaced)
        pybind11::pybind11_fail("moduleSlots: pybind11 gave the module no create step");
    return slots;
}

} // namespace pb11
