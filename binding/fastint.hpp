// A dart id or dimension argument (unsigned 32-bit) with a fast path for the
// common case, an exact Python int small enough to sit in one machine word.
// Every other object goes through pybind11's own unsigned caster, so what is
// accepted or refused, and the signature text, are exactly those of a plain
// std::uint32_t parameter.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>
#endif

namespace orvane3d {
struct U32 {
    std::uint32_t v;
    operator std::uint32_t() const { return v; }
};
} // namespace orvane3d

namespace pybind11 {
namespace detail {

template <>
struct type_caster<orvane3d::U32> {
    PYBIND11_TYPE_CASTER(orvane3d::U32, io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

    bool load(handle src, bool convert) {
        PyObject *o = src.ptr();
        if (o && PyLong_CheckExact(o)) {
#if PY_VERSION_HEX >= 0x030C0000
            auto *l = reinterpret_cast<PyLongObject *>(o);
            if (PyUnstable_Long_IsCompact(l)) {
                Py_ssize_t x = PyUnstable_Long_CompactValue(l);
                if (x < 0 || x > Py_ssize_t(0xFFFFFFFF))
                    return false;
                value.v = static_cast<std::uint32_t>(x);
                return true;
            }
#else
            Py_ssize_t size = Py_SIZE(o);
            if (size == 0 || size == 1) {
                value.v = size == 0 ? 0u : static_cast<std::uint32_t>(reinterpret_cast<PyLongObject *>(o)->ob_digit[0]);
                return true;
            }
#endif
        }
        make_caster<std::uint32_t> inner;
        if (!inner.load(src, convert))
            return false;
        value.v = cast_op<std::uint32_t>(inner);
        return true;
    }
};

} // namespace detail
} // namespace pybind11
