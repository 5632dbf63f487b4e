// Module entry point and init: the attributes, the main classes in creation
// order, then every class's members in registration order, then the module
// functions.
#include "../kernel/embedding.hpp"
#include "../kernel/geometry.hpp"
#include "common.hpp"

using orvane3d::UserEbd;
using orvane3d::GeometryCommon;

PYBIND11_MODULE(orvanepy_bin, m) {
    m.attr("__doc__") = "Python bindings for Orvane library.";
    m.attr("__version__") = "1.3a";
    m.attr("__author__") = "Maren Holt";

    // Every main class exists before the first member is attached, so every
    // signature names these classes by their Python names.
    py::class_<orvane::Orbit>(m, "Orbit",
                              "A class representing an orbit in a GMap - a set of darts that are "
                              "connected through specific involutions");
    py::class_<orvane::Islet>(m, "Islet",
                              "A class representing an islet in a GMap - a list of representative "
                              "darts for each connected component over a specific orbit");
    py::class_<Dart>(m, "RawDart3D",
                     "A class representing a raw dart in a GMap - contains the basic information "
                     "about a dart without any additional functionality or safety checks (be "
                     "careful of references)");
    py::class_<HDart>(m, "Dart3D",
                      "Handle to a dart in a GMap - allows manipulation without copying the whole "
                      "GMap");
    py::class_<GMapDart3DIterator>(m, "GMapDart3DIterator",
                                   "An iterator for traversing darts in a GMap3D structure in lazy "
                                   "evaluation style (in order to avoid memory issues with pybind11 "
                                   "and Python)");
    py::class_<GMap>(m, "GMap3D",
                     "A 3D generalized map - a combinatorial structure used to represent 3D "
                     "objects and their relationships");
    py::class_<Modeler>(m, "Modeler3D",
                        "The main class for creating and manipulating 3D models using the Orvane "
                        "library");
    py::class_<UserEbd>(m, "Ebd",
                        "A class representing an embedding in the context of 3D modeling - allows "
                        "associating data with darts in a GMap");
    py::class_<GeometryCommon>(m, "GeometryCommon",
                               "A class representing common geometry data for a GMap3D - contains "
                               "user-defined embeddings for position, normal, color, texture "
                               "coordinates, and orientation");

    bind_geometry(m);
    bind_orbit(m);
    bind_islet(m);
    bind_descriptors(m);
    bind_rawdart(m);
    bind_dart(m);
    bind_dart_iterator(m);
    bind_gmap(m);
    bind_gmap_embeddings(m);
    bind_gmap_extract(m);
    bind_modeler(m);
    bind_ebd(m);
    bind_functions(m);
}
