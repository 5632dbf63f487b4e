// Per-vertex attributes of a mesh in numpy arrays shared with Python.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <ostream>
#include <utility>

#include "interpreter.hpp"
#include "numpy.hpp"
#include "pybind11_internals.hpp"

namespace orvane3d {

// An array whose last release may release what it was made from (an
// object exporting its buffer, the source of an `__array__`) and run that
// object's finalizer: it is released through the park.
class ParkedArray : public numpy::Array {
public:
    ParkedArray() = default;
    explicit ParkedArray(numpy::Array a) noexcept : numpy::Array(std::move(a)) {}
    ParkedArray(const ParkedArray &) = default;
    ParkedArray(ParkedArray &&) noexcept = default;
    ParkedArray &operator=(const ParkedArray &) = delete;
    ParkedArray &operator=(ParkedArray &&) = delete;
    ~ParkedArray() { cpy::release(this->release().ptr()); }
};

class GeometryCommon {
public:
    // Empty arrays, null addresses, no vertex.
    GeometryCommon()
        : orient(empty(numpy::Type::Bool)), colors(empty(numpy::Type::Float32)),
          texcoords(empty(numpy::Type::Float32)), normals(empty(numpy::Type::Float32)),
          positions(empty(numpy::Type::Float32)) {}

    // Shares the source's arrays; addresses are taken afresh from them.
    GeometryCommon(const GeometryCommon &o)
        : orient(o.orient), colors(o.colors), texcoords(o.texcoords), normals(o.normals), positions(o.positions),
          vertex_count(o.vertex_count), simd_aligned_16(o.simd_aligned_16), simd_aligned_32(o.simd_aligned_32) {
        positions_data = positions.request().ptr;
        normals_data = normals.request().ptr;
        texcoords_data = texcoords.request().ptr;
        colors_data = colors.request().ptr;
        orient_data = orient.request().ptr;
    }

    // Keys are read in this order (the arrays are declared in it); a
    // missing key or a failed numpy conversion ends construction with that
    // Python error.
    explicit GeometryCommon(const pybind11::dict &ebds)
        : orient(convert(ebds, "orient", numpy::Type::Bool)), colors(convert(ebds, "colors", numpy::Type::Float32)),
          texcoords(convert(ebds, "texcoords", numpy::Type::Float32)),
          normals(convert(ebds, "normals", numpy::Type::Float32)),
          positions(convert(ebds, "positions", numpy::Type::Float32)) {
        namespace py = pybind11;
        if (!isFloatMatrix(positions, 3))
            throw std::runtime_error("Positions array must be of shape (n, 3) and dtype float32");
        if (!isFloatMatrix(normals, 3))
            throw std::runtime_error("Normals array must be of shape (n, 3) and dtype float32");
        if (!isFloatMatrix(texcoords, 2))
            throw std::runtime_error("Texcoords array must be of shape (n, 2) and dtype float32");
        if (!isFloatMatrix(colors, 4))
            throw std::runtime_error("Colors array must be of shape (n, 4) and dtype float32");
        if (orient.ndim() != 1 || !orient.holds(numpy::Type::Bool))
            throw std::runtime_error("Orient array must be of shape (n,) and dtype bool");
        const py::ssize_t n = positions.shape(0);
        if (normals.shape(0) != n || texcoords.shape(0) != n || colors.shape(0) != n ||
            orient.shape(0) != n)
            throw std::runtime_error("All geometry arrays must share the same vertex count n");
        py::buffer_info bp = positions.request(), bn = normals.request(),
                        bt = texcoords.request(), bc = colors.request(), bo = orient.request();
        if (bp.readonly || bn.readonly || bt.readonly || bc.readonly || bo.readonly)
            throw std::runtime_error(
                "All geometry arrays must be writable for bidirectional C++/Python updates");
        vertex_count = static_cast<std::uint64_t>(n);
        positions_data = bp.ptr;
        normals_data = bn.ptr;
        texcoords_data = bt.ptr;
        colors_data = bc.ptr;
        orient_data = bo.ptr;
        const std::uintptr_t m =
            reinterpret_cast<std::uintptr_t>(positions_data) | reinterpret_cast<std::uintptr_t>(normals_data) |
            reinterpret_cast<std::uintptr_t>(texcoords_data) | reinterpret_cast<std::uintptr_t>(colors_data);
        simd_aligned_16 = (m & 0xF) == 0;
        simd_aligned_32 = (m & 0x1F) == 0;
    }

    std::ostream &print(std::ostream &os) const {
        return os << "GeometryCommon(vertex_count=" << vertex_count
                  << ", simd_aligned_16=" << (simd_aligned_16 ? "true" : "false")
                  << ", simd_aligned_32=" << (simd_aligned_32 ? "true" : "false") << ")";
    }

    ParkedArray orient;
    ParkedArray colors;
    ParkedArray texcoords;
    ParkedArray normals;
    ParkedArray positions;
    void *positions_data = nullptr;
    void *normals_data = nullptr;
    void *texcoords_data = nullptr;
    void *colors_data = nullptr;
    void *orient_data = nullptr;
    std::uint64_t vertex_count = 0;
    bool simd_aligned_16 = false;
    bool simd_aligned_32 = false;

private:
    // Takes over a new array, or raises the error set when there is none.
    static ParkedArray held(PyObject *array) {
        if (!array)
            throw pb11::currentError();
        return ParkedArray(numpy::Array::steal(array));
    }

    static ParkedArray empty(numpy::Type t) { return held(numpy::empty(t)); }

    // ebds[key] converted by numpy to a C-contiguous array of numpy's own
    // class of t, without a forced cast (numpy::asArray): an array already
    // of that kind and layout is used as is, and numpy's error passes
    // through. Both may run the caller's Python code (a dict subclass's
    // __getitem__, a key's __eq__, the value's __array__ or buffer),
    // through the park.
    static ParkedArray convert(const pybind11::dict &ebds, const char *key, numpy::Type t) {
        PyObject *d = ebds.ptr();
        cpy::Ref item(cpy::runPython([d, key] { return PyMapping_GetItemString(d, key); }));
        if (!item)
            throw pb11::currentError();
        return held(numpy::asArray(item.get(), t));
    }

    static bool isFloatMatrix(const numpy::Array &a, Py_intptr_t cols) {
        return a.ndim() == 2 && a.shape(1) == cols && a.holds(numpy::Type::Float32);
    }
};

} // namespace orvane3d
