// GMap3D faces and compact geometry.
#include "../kernel/traversal.hpp"
#include "common.hpp"

void bind_gmap_extract(py::module_ &m) {
    auto c = boundClass<GMap>(m, "GMap3D");
    c.def(
         "extractFaces2D", [](const GMap &g) { return orvane::extractFaces2D(g); },
         "extracts 2D faces from the given list of dart ids")
        .def(
            "extractFaces3D", [](const GMap &g) { return orvane::extractFaces3D(g); },
            "extracts 3D faces from the given list of dart ids")
        .def(
            "extractGeometryCompacted3D",
            [](const GMap &g) { return orvane::extractGeometryCompacted3D(g); },
            "extracts compacted 3D geometry from the given gmap, it gives a map of dart ids to "
            "indices and a vector of faces represented by dart ids in new vertices indices");
}
