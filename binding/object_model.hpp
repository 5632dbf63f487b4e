// What Python's object model may change under the module's classes and
// their objects.
//
// pybind11 reads an object's values by the list of bound classes it laid the
// object out for (pybind11_internals.hpp), and takes an object for one of a
// bound class (a method's `self`, an argument) when that class is in the
// line of bases (`__mro__`) of the object's class, then reads the value of
// the bound class it holds. Python lets a program change both under
// objects that exist, and makes a class's line of bases what its
// metaclass's `mro()` says. The module keeps them in step:
//
// - It holds every class it makes, by a reference of its own that it never
//   lets go: deleting a class from the module (or the module's dict going
//   at exit) changes nothing the module does.
// - An assignment of `__class__` that involves a class of the module (in
//   the line of bases, or among the bases followed up, which a metaclass's
//   `mro()` may leave out of the first) is refused when it would change the
//   object's bound classes (which, or their order), or give it a class
//   whose line of bases names a class of the module none of them is or
//   derives from; CPython's own checks follow. An assignment to or from a
//   class pybind11 lays objects out for whose line of bases is not set yet
//   (its metaclass's `mro()` is running: what the line will name is not
//   known) is refused too. The refusal sits in CPython's setter of
//   `object.__class__`, which every way of assigning reaches, the
//   descriptor called directly included.
// - An assignment of `__bases__` is refused for a class of the module, a
//   class deriving from one (or from which one derives) and a class that
//   would derive from one by its new bases.
// - An object of a class whose line of bases names a class of the module
//   none of its bound classes is or derives from is never made (the shared
//   tp_new, unbuilt_guard.hpp).
// - A constructor refuses an object that holds no value of its class (an
//   object of a class bound to a C++ type deriving from its own) before
//   pybind11 looks at it, and ignores an object it is building already (its
//   arguments' conversion, or another thread, entered it again): the call
//   that ends last builds the object, as the last `__init__` to end sets a
//   Python object's state. See pb11::guardConstructor.
// - A class attribute is set and deleted as pybind11's metaclass does it,
//   less its crashes (pb11::setClassAttribute), by the classes of every
//   metaclass deriving from it alike (each wrapper of the slot in its dict
//   calls the module's setter), and the `__new__` of the shared
//   base class, through which every class of the module makes its objects,
//   is neither replaced nor deleted. The metaclass itself, and pybind11's
//   function record class, take no attribute assignment: either would take
//   these guards away.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../pyface/pybind11_internals.hpp"

namespace objmodel {

// The module's classes; each entered once, with a reference the module
// never lets go (nor this set, which a thread may read while the process
// exits).
inline std::unordered_set<PyTypeObject *> &classes() {
    static auto *held = new std::unordered_set<PyTypeObject *>();
    return *held;
}

inline bool isModuleClass(PyTypeObject *type) { return classes().count(type) != 0; }

// Whether `type` is or derives from a class of the module: by its line of
// bases, where isinstance and pybind11's checks of `self` look, or by its
// bases followed up (tp_bases), where pybind11 finds the bound classes it
// lays an object out for. A metaclass's `mro()` may leave classes of the
// module out of the first, and a class whose `mro()` is running has none.
inline bool derivesFromModuleClass(PyTypeObject *type) {
    if (PyObject *mro = type->tp_mro)
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i)
            if (isModuleClass(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))))
                return true;
    if (!pb11::laidOut(type))
        return false;
    // Each class once: bases shared along several lines are common.
    std::vector<PyTypeObject *> seen{type};
    for (std::size_t at = 0; at < seen.size(); ++at) {
        PyTypeObject *cls = seen[at];
        if (isModuleClass(cls))
            return true;
        PyObject *bases = cls->tp_bases;
        for (Py_ssize_t i = 0, n = bases ? PyTuple_GET_SIZE(bases) : 0; i < n; ++i) {
            auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(bases, i));
            if (PyType_Check(reinterpret_cast<PyObject *>(base)) && pb11::laidOut(base) &&
                std::find(seen.begin(), seen.end(), base) == seen.end())
                seen.push_back(base);
        }
    }
    return false;
}

// The first class of the module in the line of bases of `type` that none of
// `bound` (its bound classes) is or derives from, or null.
inline PyTypeObject *strayModuleClass(PyTypeObject *type, pb11::BoundBases bound) {
    PyObject *mro = type->tp_mro;
    if (!mro)
        return nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        auto *cls = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (!isModuleClass(cls))
            continue;
        bool explained = false;
        for (std::size_t j = 0; j < bound.size() && !explained; ++j)
            explained = PyType_IsSubtype(bound[j], cls) != 0;
        if (!explained)
            return cls;
    }
    return nullptr;
}

// Whether pybind11 can make an object of `type` (it has a bound base), and
// the first class of the module in its line of bases none of its bound
// classes is or derives from, if any. A bound class's own line of bases is
// the one it was made with (the module's classes keep their bases).
struct Made {
    bool bound;
    PyTypeObject *stray;
};

inline Made madeBy(PyTypeObject *type) {
    pb11::BoundBases bound = pb11::boundBases(type);
    if (bound.empty() || bound.isOnly(type))
        return {!bound.empty(), nullptr};
    return {true, strayModuleClass(type, bound)};
}

// f() in a C function CPython calls (a slot): a C++ exception out of f is
// set as the Python error instead, and `failed` returned. (A thread the
// interpreter ends in Python code that f runs is parked there, by
// cpy::runPython, and never gets here.)
template <class R, class F>
R orPythonError(R failed, F &&f) {
    try {
        return std::forward<F>(f)();
    } catch (pybind11::error_already_set &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return failed;
}

// --- `__class__` ------------------------------------------------------------

inline setter &classSetter() {
    static setter replaced = nullptr;
    return replaced;
}

inline int setClass(PyObject *self, PyObject *value, void *closure) noexcept {
    cpy::Parked here;
    if (value && PyType_Check(value) && reinterpret_cast<PyObject *>(Py_TYPE(self)) != value) {
        PyTypeObject *from = Py_TYPE(self);
        auto *to = reinterpret_cast<PyTypeObject *>(value);
        // Classes whose objects pybind11 does not lay out are none of the
        // module's business, at the cost of two short walks.
        const bool fromLaidOut = pb11::laidOut(from), toLaidOut = pb11::laidOut(to);
        if (fromLaidOut || toLaidOut) {
            const int same = orPythonError(-1, [&] {
                // A class whose metaclass's `mro()` is running has no line
                // of bases yet: what it will name is unknown.
                if (!from->tp_mro || !to->tp_mro)
                    return 0;
                if (!derivesFromModuleClass(from) && !derivesFromModuleClass(to))
                    return 1;
                // Only one is laid out by pybind11 (CPython refuses it too).
                if (!fromLaidOut || !toLaidOut)
                    return 0;
                // (Making `to`'s list runs no Python code.)
                pb11::BoundBases bound = pb11::boundBases(to);
                return int(bound == pb11::boundBases(from) && !strayModuleClass(to, bound));
            });
            if (same < 0)
                return -1;
            if (!same) {
                // CPython's own words for a class whose objects differ.
                PyErr_Format(PyExc_TypeError, "__class__ assignment: '%s' object layout differs from '%s'", to->tp_name,
                             from->tp_name);
                return -1;
            }
        }
    }
    // CPython's setter calls the audit hooks and may let the object's old
    // class go: any Python code.
    return cpy::runPython([&] { return classSetter()(self, value, closure); });
}

// --- `__bases__` ------------------------------------------------------------

inline setter &basesSetter() {
    static setter replaced = nullptr;
    return replaced;
}

// Sets `found` to a new reference to `type` or to the first class deriving
// from it (at any depth) that is or derives from a class of the module, if
// any; -1 with an error set when the classes deriving from one cannot be
// listed.
inline int findDerivingModuleClass(PyTypeObject *type, PyTypeObject *&found) {
    if (derivesFromModuleClass(type)) {
        Py_INCREF(type);
        found = type;
        return 0;
    }
    // type.__subclasses__ itself: a metaclass's own would be any code.
    PyObject *below = cpy::runPython([type] {
        return PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyType_Type), "__subclasses__", "O", type);
    });
    if (!below)
        return -1;
    int ret = 0;
    for (Py_ssize_t i = 0; ret == 0 && !found && i < PyList_GET_SIZE(below); ++i)
        ret = findDerivingModuleClass(reinterpret_cast<PyTypeObject *>(PyList_GET_ITEM(below, i)), found);
    cpy::release(below);
    return ret;
}

inline int setBases(PyObject *cls, PyObject *value, void *closure) noexcept {
    cpy::Parked here;
    // CPython refuses a class closed to assignments itself.
    if (value && PyType_Check(cls) && !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(cls), Py_TPFLAGS_IMMUTABLETYPE)) {
        auto *type = reinterpret_cast<PyTypeObject *>(cls);
        // The class itself is named first (findDerivingModuleClass). Held:
        // the walk over the classes deriving from it runs Python code.
        PyTypeObject *found = nullptr;
        if (PyTuple_Check(value) && !derivesFromModuleClass(type))
            for (Py_ssize_t i = 0; !found && i < PyTuple_GET_SIZE(value); ++i) {
                PyObject *base = PyTuple_GET_ITEM(value, i);
                if (PyType_Check(base) && derivesFromModuleClass(reinterpret_cast<PyTypeObject *>(base)))
                    found = reinterpret_cast<PyTypeObject *>(base);
            }
        Py_XINCREF(found);
        if (!found && findDerivingModuleClass(type, found) < 0)
            return -1;
        if (found) {
            PyErr_Format(PyExc_TypeError, "__bases__ assignment: '%s' is or derives from a class of orvanepy_bin",
                         found->tp_name);
            cpy::release(reinterpret_cast<PyObject *>(found));
            return -1;
        }
    }
    // CPython's setter calls the metaclass's `mro()` of the class and of
    // every class deriving from it, and lets the old bases go.
    return cpy::runPython([&] { return basesSetter()(cls, value, closure); });
}

// --- class attributes ---------------------------------------------------------

inline int setClassAttribute(PyObject *cls, PyObject *name, PyObject *value) noexcept {
    cpy::Parked here;
    if (cls == reinterpret_cast<PyObject *>(pb11::sharedBase()) && PyUnicode_Check(name) &&
        PyUnicode_CompareWithASCIIString(name, "__new__") == 0) {
        PyErr_Format(PyExc_TypeError,
                     "cannot %s '__new__' attribute of '%s': every bound class makes its objects through it",
                     value ? "set" : "delete", reinterpret_cast<PyTypeObject *>(cls)->tp_name);
        return -1;
    }
    return orPythonError(-1, [&] { return pb11::setClassAttribute(cls, name, value); });
}

// --- constructors ---------------------------------------------------------------

// The objects a constructor is building, with its class.
inline std::vector<std::pair<PyObject *, PyTypeObject *>> &building() {
    static auto *running = new std::vector<std::pair<PyObject *, PyTypeObject *>>();
    return *running;
}

inline PyObject *guardedConstructor(PyObject *record, PyObject *const *args, size_t nargsf,
                                    PyObject *kwnames) noexcept {
    cpy::Parked here;
    PyTypeObject *cls = pb11::constructorClass(record);
    PyObject *self = PyVectorcall_NARGS(nargsf) > 0 ? args[0] : nullptr;
    // pybind11 refuses what is no object of the class itself (writing the
    // `repr()` of the arguments).
    if (!cls || !self || !PyObject_TypeCheck(self, cls))
        return cpy::runPython([&] { return pb11::dispatch(record, args, nargsf, kwnames); });
    auto &running = building();
    const std::pair<PyObject *, PyTypeObject *> entry(self, cls);
    enum { Failed, Refused, Ignored, Runs };
    switch (orPythonError<int>(Failed, [&] {
        if (!pb11::holdsValueOf(self, cls))
            return Refused;
        // Ignored as pybind11 ignores an `__init__` of an object built
        // already: the call running, which ends last, builds it.
        if (!running.empty() && std::find(running.begin(), running.end(), entry) != running.end())
            return Ignored;
        running.push_back(entry);
        return Runs;
    })) {
    case Failed:
        return nullptr;
    case Refused:
        PyErr_SetString(PyExc_TypeError, pb11::kInvalidSelf);
        return nullptr;
    case Ignored:
        Py_RETURN_NONE;
    }
    // A thread ended in the arguments' conversion stops here for good, and
    // leaves its entry to the exiting process.
    PyObject *result = cpy::runPython([&] { return pb11::dispatch(record, args, nargsf, kwnames); });
    // The last one entered, but where threads interleaved.
    if (running.back() == entry)
        running.pop_back();
    else
        running.erase(std::find(running.rbegin(), running.rend(), entry).base() - 1);
    return result;
}

} // namespace objmodel

// Enters `cls`, a class of the module, among the classes the module holds;
// whether it was not held yet.
inline bool holdModuleClass(pybind11::handle cls) {
    if (!objmodel::classes().insert(reinterpret_cast<PyTypeObject *>(cls.ptr())).second)
        return false;
    cls.inc_ref();
    return true;
}

// Puts the module's checks in CPython's setters of `__class__` and
// `__bases__` and in the metaclass's setattr, and makes pybind11's function
// records refuse to be made. A second call changes nothing.
inline void guardObjectModel() {
    static PyGetSetDef classDef{}, basesDef{};
    setter replaced = cpy::replaceSetter(&PyBaseObject_Type, "__class__", classDef, &objmodel::setClass);
    if (!replaced)
        throw pb11::currentError();
    if (replaced != &objmodel::setClass)
        objmodel::classSetter() = replaced;
    replaced = cpy::replaceSetter(&PyType_Type, "__bases__", basesDef, &objmodel::setBases);
    if (!replaced)
        throw pb11::currentError();
    if (replaced != &objmodel::setBases)
        objmodel::basesSetter() = replaced;
    pb11::replaceMetaSetattr(&objmodel::setClassAttribute);
    pb11::closeFunctionRecordType();
}

// Guards the constructor of every class the module holds; once all are
// bound.
inline void guardConstructors() {
    for (PyTypeObject *cls : objmodel::classes())
        pb11::guardConstructor(cls, &objmodel::guardedConstructor);
}
