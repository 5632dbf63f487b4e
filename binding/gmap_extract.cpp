// GMap3D faces and compact geometry.
#include <pybind11/typing.h>

#include "../kernel/faces.hpp"
#include "common.hpp"

namespace {

// A new list of n positions, each null until filled, made through the park
// (see cpy::newList).
py::object newList(std::size_t n) {
    PyObject *l = cpy::newList(static_cast<py::ssize_t>(n));
    if (!l)
        throw pb11::currentError();
    return py::reinterpret_steal<py::object>(l);
}

using IntList = py::typing::List<int>;
using Faces = py::typing::List<IntList>;

// A list of lists of ints. `number(x)` gives the Python int for entry x,
// as a new reference.
template <class Number>
Faces toFaces(const std::vector<std::vector<std::uint32_t>> &faces, Number &&number) {
    auto out = py::reinterpret_steal<Faces>(newList(faces.size()).release());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const auto &f = faces[i];
        PyObject *l = newList(f.size()).release().ptr();
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), l);
        for (std::size_t k = 0; k < f.size(); ++k)
            PyList_SET_ITEM(l, static_cast<py::ssize_t>(k), number(f[k]));
    }
    return out;
}

PyObject *newInt(std::uint32_t v) {
    PyObject *o = PyLong_FromUnsignedLong(v);
    if (!o)
        throw pb11::currentError();
    return o;
}

Faces facesOf(const std::vector<std::vector<std::uint32_t>> &faces) {
    return toFaces(faces, &newInt);
}

} // namespace

void bind_gmap_extract(py::module_ &m) {
    auto c = boundClass<GMap>(m, "GMap3D");
    c.def(
         "extractFaces2D", [](const GMap &g) { return facesOf(orvane::extractFaces2D(g)); },
         "extracts 2D faces from the given list of dart ids")
        .def(
            "extractFaces3D", [](const GMap &g) { return facesOf(orvane::extractFaces3D(g)); },
            "extracts 3D faces from the given list of dart ids")
        .def(
            "extractGeometryCompacted3D",
            [](const GMap &g) {
                auto geometry = orvane::extractGeometryCompacted3D(g);
                const auto &vertices = geometry.first;
                py::object reps = newList(vertices.size());
                for (std::size_t i = 0; i < vertices.size(); ++i)
                    PyList_SET_ITEM(reps.ptr(), static_cast<py::ssize_t>(i), newInt(vertices[i]));
                // Each vertex number stands in several faces: one int object
                // per number, shared by all of them.
                std::vector<py::object> numbers(vertices.size());
                Faces faces = toFaces(geometry.second, [&](std::uint32_t v) {
                    py::object &o = numbers[v];
                    if (!o)
                        o = py::reinterpret_steal<py::object>(newInt(v));
                    return o.inc_ref().ptr();
                });
                PyObject *pair = cpy::newTuple(2);
                if (!pair)
                    throw pb11::currentError();
                PyTuple_SET_ITEM(pair, 0, reps.release().ptr());
                PyTuple_SET_ITEM(pair, 1, faces.release().ptr());
                return py::reinterpret_steal<py::typing::Tuple<IntList, Faces>>(pair);
            },
            "extracts compacted 3D geometry from the given gmap, it gives a map of dart ids to "
            "indices and a vector of faces represented by dart ids in new vertices indices");
}
