// GeometryCommon: vertex attribute arrays shared with Python.
#include "../pyface/geometry.hpp"
#include "common.hpp"

using orvane3d::GeometryCommon;

void bind_geometry(py::module_ &m) {
    auto c = boundClass<GeometryCommon>(m, "GeometryCommon");
    // One text function, written by print, serves both __str__ and __repr__.
    auto text = [](const GeometryCommon &g) { return textOf([&](std::ostream &os) { g.print(os); }); };
    // There are three constructors, chosen by argument: none for an empty object, another
    // GeometryCommon to copy, or a dict of embedding arrays keyed as the docstring shows.
    c.def(py::init<>(), "creates an empty GeometryCommon object")
        .def(py::init<const GeometryCommon &>(), py::arg("geometry"),
             "creates a copy of a GeometryCommon object")
        .def(py::init<const py::dict &>(), py::arg("ebds"),
             "creates a GeometryCommon object from a dictionary of embeddings: { 'position': "
             "[[x1,y1,z1], [x2,y2,z2]], 'normal': [[nx1,ny1,nz1], [nx2,ny2,nz2]], 'color': "
             "[[r1,g1,b1, a1], [r2,g2,b2, a2]], 'texcoord': [[u1, v1], [u2, v2]], 'orient': "
             "[orient1, orient2] }")
        .def("__str__", text, "returns a string representation of the GeometryCommon")
        .def("__repr__", text, "returns a string representation of the GeometryCommon");
}
