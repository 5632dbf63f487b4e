// Unsigned 32-bit arguments (dart ids, dimensions), read with a fast path
// for the common case, an exact Python int small enough to sit in one
// machine word. The signature text is that of a plain std::uint32_t
// parameter; what else an argument accepts is its kind's:
//
// - U32, a dart id or dimension argument: exactly what a plain
//   std::uint32_t parameter accepts, through pybind11's own unsigned caster
//   (in the lenient pass, any object with __index__ or __int__, a Dart3D
//   among others).
// - HookId, a dart id in a hook list: an int, or in the lenient pass an
//   object with __index__ (a numpy integer), but not one with __int__ only,
//   so that a list mixing handles and ints does not pass as ids.
//
// An exact int outside the unsigned 32-bit range is refused by the fast path
// as pybind11's caster refuses it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "../pyface/interpreter.hpp"

namespace orvane3d {

template <class Kind>
struct UInt32Arg {
    std::uint32_t v;
    operator std::uint32_t() const { return v; }
};

namespace uint32_kinds {
// Each kind reads an argument the fast path did not take. Reading one may
// run its own code (__index__, __int__), through the park: pybind11's
// caster owns no reference while that code runs. (Out of line, so that the
// fast path stays inline in every binding.)
struct AnyInt {
    [[gnu::noinline]] static bool load(pybind11::handle src, bool convert, std::uint32_t &out) {
        pybind11::detail::make_caster<std::uint32_t> inner;
        if (!cpy::runPython([&] { return inner.load(src, convert); }))
            return false;
        out = pybind11::detail::cast_op<std::uint32_t>(inner);
        return true;
    }
};
struct IntOrIndex {
    [[gnu::noinline]] static bool load(pybind11::handle src, bool convert, std::uint32_t &out) {
        pybind11::object index;
        if (convert && src && !PyLong_Check(src.ptr()) && PyIndex_Check(src.ptr())) {
            PyObject *o = src.ptr();
            index = pybind11::reinterpret_steal<pybind11::object>(cpy::runPython([o] { return PyNumber_Index(o); }));
            if (!index) {
                // The error goes, and with it what it holds: finalizers.
                cpy::runPython([] { PyErr_Clear(); });
                return false;
            }
            src = index;
        }
        return AnyInt::load(src, false, out);
    }
};
} // namespace uint32_kinds

using U32 = UInt32Arg<uint32_kinds::AnyInt>;
using HookId = UInt32Arg<uint32_kinds::IntOrIndex>;

} // namespace orvane3d

namespace pybind11 {
namespace detail {

template <class Kind>
struct type_caster<orvane3d::UInt32Arg<Kind>> {
    PYBIND11_TYPE_CASTER(orvane3d::UInt32Arg<Kind>, io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

    bool load(handle src, bool convert) {
        PyObject *o = src.ptr();
        Py_ssize_t x;
        if (o && PyLong_CheckExact(o) && cpy::compactInt(o, x)) {
            if (x < 0 || x > Py_ssize_t(0xFFFFFFFF))
                return false;
            value.v = static_cast<std::uint32_t>(x);
            return true;
        }
        return Kind::load(src, convert, value.v);
    }
};

} // namespace detail
} // namespace pybind11
