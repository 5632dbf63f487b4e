// Module functions: orbit, islet and sorbit with the dimension list passed
// as an argument.
#include "../kernel/traversal.hpp"
#include "common.hpp"
#include "pyresults.hpp"

using orvane::Orbit;

void bind_functions(py::module_ &m) {
    // Each name has two overloads: one starts from a Dart3D, which supplies its own gmap and id,
    // and the other takes the gmap and a dart id.
    m.def("orbit", [](const Orbit &o, const HDart &h) {
        return toPySet(orvane::collectOrbit(o.dims(), h.gmap(), h.id));
    });
    m.def("orbit", [](const GMap &g, const Orbit &o, std::uint32_t dart) {
        return toPySet(orvane::collectOrbit(o.dims(), g, dart));
    });
    // Without labels, islet goes through isletList; with labels, they are moved into orvane::islet
    // and the result is turned into a list.
    m.def("islet", [](const Orbit &o, const GMap &g) { return isletList(g, o.dims()); });
    m.def("islet", [](const GMap &g, const Orbit &o, std::vector<std::uint32_t> labels) {
        return toPyLabelList(orvane::islet(g, o.dims(), std::move(labels)));
    });
    m.def(
        "sorbit",
        [](const std::vector<std::int32_t> &orbit, const std::vector<std::int32_t> &sorbit, const HDart &h) {
            // From a Dart3D, the representatives come back as a list of Dart3D handles in h's
            // gmap; the overload below returns a set of ids instead.
            const GMap &g = h.gmap();
            return toHandleList(g, orvane::subOrbitRepresentatives(orbit, sorbit, g, h.id));
        },
        py::arg("orbit"), py::arg("sorbit"), py::arg("dart"), "returns the suborbit in a gmap starting of a dart");
    m.def(
        "sorbit",
        [](const std::vector<std::int32_t> &orbit, const std::vector<std::int32_t> &sorbit, const GMap &g,
           std::uint32_t dart) { return toPySet(orvane::subOrbitRepresentatives(orbit, sorbit, g, dart)); },
        py::arg("orbit"), py::arg("sorbit"), py::arg("gmap"), py::arg("dart"),
        "returns the suborbit in a gmap starting of a dart");
}
