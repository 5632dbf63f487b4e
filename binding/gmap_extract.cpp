// GMap3D faces and compact geometry.
#include <pybind11/typing.h>

#include "../kernel/faces.hpp"
#include "common.hpp"
#include "pyresults.hpp"

namespace {

using IntList = py::typing::List<int>;
using Faces = py::typing::List<IntList>;

// A list of ints, position k holding number(f[k]), a new reference
// (ItemNotMade when one cannot be made). Ints are made into the list right
// after it (making one runs no collection).
template <class Number>
PyObject *intList(const std::vector<std::uint32_t> &f, Number &number) {
    cpy::Ref l(cpy::newList(static_cast<Py_ssize_t>(f.size())));
    if (!l)
        throw pb11::currentError();
    for (std::size_t k = 0; k < f.size(); ++k)
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(k), number(f[k]));
    return l.take();
}

// A list of lists of ints, one per face, made once every face's list
// exists (see listOfMade).
template <class Number>
Faces toFaces(const std::vector<std::vector<std::uint32_t>> &faces, Number &&number) {
    return listOfMade<Faces>(faces.size(), [&](std::size_t i) { return intList(faces[i], number); });
}

Faces facesOf(const std::vector<std::vector<std::uint32_t>> &faces) {
    return raisingOnFailure([&] { return toFaces(faces, newInt); });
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
                return raisingOnFailure([&] {
                    IntList reps = py::reinterpret_steal<IntList>(intList(geometry.first, newInt));
                    // Each vertex number stands in several faces: one int
                    // object per number, shared by all of them.
                    std::vector<py::object> numbers(geometry.first.size());
                    Faces faces = toFaces(geometry.second, [&](std::uint32_t v) {
                        py::object &o = numbers[v];
                        if (!o)
                            o = py::reinterpret_steal<py::object>(newInt(v));
                        return o.inc_ref().ptr();
                    });
                    // Made once both lists are whole.
                    PyObject *pair = cpy::newTuple(2);
                    if (!pair)
                        throw pb11::currentError();
                    PyTuple_SET_ITEM(pair, 0, reps.release().ptr());
                    PyTuple_SET_ITEM(pair, 1, faces.release().ptr());
                    return py::reinterpret_steal<py::typing::Tuple<IntList, Faces>>(pair);
                });
            },
            "extracts compacted 3D geometry from the given gmap, it gives a map of dart ids to "
            "indices and a vector of faces represented by dart ids in new vertices indices");
}
