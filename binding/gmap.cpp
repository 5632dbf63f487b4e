// GMap3D: the dart table's size, growth, links and lookups.
#include "common.hpp"
#include "uint32_args.hpp"
#include "pyresults.hpp"

using orvane3d::U32;

namespace {

// Shared by __str__ and __repr__: the gmap's id and its current size.
std::string gmapText(const GMap &g) {
    return textOf([&](std::ostream &os) { os << "GMap<" << g.id() << " - size: " << g.size() << ">"; });
}

using orvane::handleIn;

// The handle's id is the one read from the looked-up dart, not the argument itself.
HDart getDart(GMap &g, U32 id) { return handleIn(g, g.dart(id).id); }

// A dead modeler is reported before any dart is looked at.
HDart neighbour(GMap &g, U32 id, U32 dim) {
    g.modeler();
    // Only a dart id is computed here; handleIn then builds the handle in the same gmap.
    return handleIn(g, g.neighbourId(id, dim));
}

// Follows the dimensions in order, each step starting from the previous neighbour: path(3, [0, 1])
// is the 1-neighbour of the 0-neighbour of 3, and an empty list gives dart 3 itself.
HDart pathFrom(GMap &g, U32 id, const std::vector<std::uint32_t> &dims) {
    // As in neighbour, the modeler is checked once, before the walk starts.
    g.modeler();
    std::uint32_t x = id;
    for (std::uint32_t d : dims)
        x = g.neighbourId(x, d);
    return handleIn(g, x);
}

py::typing::List<HDart> handlesFrom(GMap &g, std::uint32_t first, std::size_t count, bool recordIds) {
    // ids holds count consecutive ids starting at first, so first 10 and count 3 give 10, 11, 12;
    // with recordIds, each one is replaced by the id stored in record k.
    std::vector<std::uint32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t k = first + static_cast<std::uint32_t>(i);
        ids[i] = recordIds ? g.rec(k).id : k;
    }
    return toHandleList(g, ids);
}

} // namespace

// Members are added to the GMap3D class that boundClass finds; the embedding and extraction
// bindings add more members to the same class.
void bind_gmap(py::module_ &m) {
    auto c = boundClass<GMap>(m, "GMap3D");
    // linkAlpha with two darts links them in dim; with one dart it unlinks that dart, making it a
    // loop in dim.
    c.def_property_readonly("id", byRef(&GMap::id), py::return_value_policy::reference_internal,
                            "returns the id of the gmap (read-only)")
        .def("resize", byRef(&GMap::resize), py::arg("size"),
             "resize the gmap to the given size (add or remove darts if needed)")
        .def("clear", byRef(&GMap::clear), "clear the gmap (remove all darts)")
        .def("linkAlpha", [](GMap &g, U32 dim, U32 a, U32 b) { g.link(dim, a, b); }, py::arg("dim"), py::arg("a"), py::arg("b"),
             "link two darts ids in the gmap along a given dimension. This function impact old "
             "neighbors of the darts")
        .def("linkAlpha", [](GMap &g, U32 dim, U32 a) { g.unlink(dim, a); }, py::arg("dim"), py::arg("a"),
             "make a loop for dart id in the gmap along a given dimension. This function impact "
             "old neighbors of the dart")
        .def("__len__", byRef(&GMap::size), "returns the size of the gmap")
        .def("size", byRef(&GMap::size), "returns the size of the gmap")
        .def("get", &getDart, py::arg("id"), py::return_value_policy::reference_internal,
             "returns the dart object for a given dart id")
        .def("__getitem__", &getDart, py::arg("id"), py::return_value_policy::reference_internal,
             "returns the dart object for a given dart id")
        .def("a", &neighbour, py::arg("id"), py::arg("dim"),
             "returns the dart id of the neighbor dart for a given dimension")
        .def("alpha", &neighbour, py::arg("id"), py::arg("dim"),
             "returns the dart id of the neighbor dart for a given dimension")
        .def("path", &pathFrom, py::arg("id"), py::arg("dims"),
             "returns the dart id of the neighbor dart for a given path of dimensions")
        .def("reserve", byRef(&GMap::reserve), "reserve space for the given number of darts")
        .def(
            "make_darts",
            [](GMap &g, std::uint64_t n) {
                // make_darts returns the id of the first new dart; the n handles are then built
                // for ids first to first+n-1 directly, without reading the records as toDarts
                // does.
                std::uint32_t first = g.make_darts(n);
                return handlesFrom(g, first, static_cast<std::size_t>(n), false);
            },
            py::arg("n"), "make n darts in the gmap")
        .def(
            "toDarts", [](GMap &g) { return handlesFrom(g, 0, g.size(), true); },
            "returns a list of Dart3D objects in the gmap")
        .def("exists", [](const GMap &g, U32 id) { return g.exists(id); }, "returns true if the dart exists, false otherwise")
        .def(
            "__iter__", [](GMap &g) { return GMapDart3DIterator(g, 0, g.size()); },
            keepsSelfAlive())
        .def("__str__", &gmapText)
        .def("__repr__", &gmapText);
}
