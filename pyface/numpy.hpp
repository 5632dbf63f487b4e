// numpy's C interface, loaded by the module itself on first use, and the
// arrays it makes and reads.
//
// numpy exports its C interface as a table of pointers, in the capsule
// `_ARRAY_API` of its multiarray module; the position of each entry and
// the first fields of an array object are numpy's binary interface, the
// same in numpy 1.x and 2.x (numpy/__multiarray_api.h, ndarraytypes.h).
//
// The table is loaded here rather than through pybind11's numpy support:
// pybind11 loads it inside a one-time initialisation (std::call_once, that
// is pthread_once), whose Python code (numpy's import, its version check)
// may give the interpreter lock up; a thread the interpreter ends there at
// its exit would unwind every frame inside that initialisation before it
// could be parked (see cpy::Parked). Here that Python code runs through the
// park, under the interpreter lock alone: the table is written once, by the
// first thread that has it, and never changes after.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <utility>

#include "interpreter.hpp"
#include "pybind11_internals.hpp"

namespace numpy {

// The element types the module makes and takes arrays of.
enum class Type : int { Bool = 0, Float32 = 11 };

struct Api {
    PyTypeObject *arrayType;
    PyObject *(*descrFromType)(int);
    PyObject *(*fromAny)(PyObject *, PyObject *, int, int, int, PyObject *);
    PyObject *(*newFromDescr)(PyTypeObject *, PyObject *, int, const Py_intptr_t *, const Py_intptr_t *, void *,
                              int, PyObject *);
    unsigned char (*equivTypes)(PyObject *, PyObject *);
    // The descriptors of Type::Bool and Type::Float32, kept for the process.
    PyObject *boolDescr;
    PyObject *floatDescr;

    PyObject *descr(Type t) const { return t == Type::Bool ? boolDescr : floatDescr; }
};

namespace detail {

// Positions in the table, and the flags of a conversion.
enum : int {
    kArrayType = 2,
    kDescrFromType = 45,
    kFromAny = 69,
    kNewFromDescr = 94,
    kEquivTypes = 182,
    kFeatureVersion = 211,
};
enum : int { kCContiguous = 0x0001, kEnsureArray = 0x0040 };

// Null until loaded; written once, under the interpreter lock.
inline const Api *loaded = nullptr;

// The capsule of the table, found as pybind11 finds it: numpy, then its
// core's multiarray module (`numpy._core` from numpy 2 on, `numpy.core`
// before). A new reference, or null with the error set.
inline PyObject *tableCapsule() {
    cpy::Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy)
        return nullptr;
    cpy::Ref version(PyObject_GetAttrString(numpy.get(), "__version__"));
    cpy::Ref lib(version ? PyImport_ImportModule("numpy.lib") : nullptr);
    cpy::Ref parsed(lib ? PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()) : nullptr);
    cpy::Ref major(parsed ? PyObject_GetAttrString(parsed.get(), "major") : nullptr);
    if (!major)
        return nullptr;
    const long m = PyLong_AsLong(major.get());
    if (m == -1 && PyErr_Occurred())
        return nullptr;
    cpy::Ref multiarray(PyImport_ImportModule(m >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
    return multiarray ? PyObject_GetAttrString(multiarray.get(), "_ARRAY_API") : nullptr;
}

[[gnu::cold, gnu::noinline]] inline const Api &load() {
    // Importing numpy runs Python code, which may give the interpreter lock
    // up: another thread may have loaded the table meanwhile.
    cpy::Ref capsule(cpy::runPython([] { return tableCapsule(); }));
    if (!capsule)
        throw pb11::currentError();
    if (loaded)
        return *loaded;
    auto **table = static_cast<void **>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!table) {
        cpy::runPython([] { pybind11::raise_from(PyExc_SystemError, "FAILURE obtaining numpy _ARRAY_API pointer."); });
        throw pb11::currentError();
    }
    if (reinterpret_cast<unsigned (*)()>(table[kFeatureVersion])() < 0x7)
        throw std::runtime_error("pybind11 numpy support requires numpy >= 1.7.0");
    Api api{};
    api.arrayType = static_cast<PyTypeObject *>(table[kArrayType]);
    api.descrFromType = reinterpret_cast<decltype(api.descrFromType)>(table[kDescrFromType]);
    api.fromAny = reinterpret_cast<decltype(api.fromAny)>(table[kFromAny]);
    api.newFromDescr = reinterpret_cast<decltype(api.newFromDescr)>(table[kNewFromDescr]);
    api.equivTypes = reinterpret_cast<decltype(api.equivTypes)>(table[kEquivTypes]);
    // The built-in descriptors, which exist already: no Python code runs.
    api.boolDescr = api.descrFromType(static_cast<int>(Type::Bool));
    api.floatDescr = api.descrFromType(static_cast<int>(Type::Float32));
    if (!api.boolDescr || !api.floatDescr) {
        Py_XDECREF(api.boolDescr);
        Py_XDECREF(api.floatDescr);
        throw pb11::currentError();
    }
    loaded = new Api(api);
    return *loaded;
}

} // namespace detail

// The table, loaded at the first call (which may raise numpy's import
// error, and then loads nothing).
inline const Api &api() {
    if (__builtin_expect(detail::loaded != nullptr, 1))
        return *detail::loaded;
    return detail::load();
}

// An object of numpy's array class (or of a subclass): what the module
// reads of it is laid out as numpy lays out every array.
class Array : public pybind11::buffer {
public:
    Array() = default;
    // Takes over a new reference to an array.
    static Array steal(PyObject *array) { return Array(pybind11::reinterpret_steal<pybind11::buffer>(array)); }

    int ndim() const { return fields()->nd; }
    Py_intptr_t shape(int dim) const { return fields()->dimensions[dim]; }
    // Whether its elements are of type t (in numpy's terms, equivalent).
    bool holds(Type t) const {
        const Api &a = api();
        return a.equivTypes(fields()->descr, a.descr(t)) != 0;
    }

private:
    explicit Array(pybind11::buffer b) : pybind11::buffer(std::move(b)) {}

    struct Fields {
        PyObject_HEAD
        char *data;
        int nd;
        Py_intptr_t *dimensions;
        Py_intptr_t *strides;
        PyObject *base;
        PyObject *descr;
        int flags;
    };
    const Fields *fields() const { return reinterpret_cast<const Fields *>(ptr()); }
};

// A new empty C-contiguous array of t, of shape (0,). Null, with the error
// set, when it cannot be made.
inline PyObject *empty(Type t) {
    const Api &a = api();
    PyObject *descr = a.descr(t);
    const Py_intptr_t shape[1] = {0};
    Py_INCREF(descr);
    return cpy::runPython([&] { return a.newFromDescr(a.arrayType, descr, 1, shape, nullptr, nullptr, 0, nullptr); });
}

// o converted by numpy to a C-contiguous array of numpy's own class of t
// (PyArray_FromAny), without a forced cast: an array already of that kind
// and layout is o itself. May run o's Python code (`__array__`, the buffer
// protocol, a sequence's items), through the park. Null, with the error
// set, when it cannot be converted.
inline PyObject *asArray(PyObject *o, Type t) {
    const Api &a = api();
    PyObject *descr = a.descr(t);
    Py_INCREF(descr);
    return cpy::runPython([&] { return a.fromAny(o, descr, 0, 0, detail::kEnsureArray | detail::kCContiguous, nullptr); });
}

} // namespace numpy
