// Modeler3D: construction, G-map creation and lookup.
#include "common.hpp"

namespace {

// Builds the text that both `__repr__` and `__str__` return. Dimension and embedding count are
// static members of `Modeler`, so only the G-map count, name and module differ between modelers.
std::string modelerText(const Modeler &md) {
    return textOf([&](std::ostream &os) {
        os << "Modeler<dim: " << Modeler::dimension << " - sizeGMap: " << md.sizeGMaps()
           << " - sizeEbds: " << Modeler::ebdCount << ">(" << md.name() << "," << md.module() << ")";
    });
}

// Walks the G-map list by position, so growth of the list never
// invalidates it.
struct GMapListIter {
    // Not owned: the iterator is valid only while the modeler lives, which the `keepsSelfAlive()`
    // on `__iter__` ensures for the Python iterator.
    const Modeler *md;
    std::size_t i;
    // Each dereference looks the G-map up again by its position and returns a reference into the
    // modeler, the index narrowed to the `gmap` id type.
    GMap &operator*() const { return md->gmap(static_cast<std::uint32_t>(i)); }
    GMapListIter &operator++() {
        ++i;
        return *this;
    }
    // Positions alone are compared. `__iter__` fixes the end at `sizeGMaps()` when it is called,
    // so with 2 G-maps the loop yields ids 0 and 1, even if `make_gmap` adds a third during it.
    bool operator==(const GMapListIter &o) const { return i == o.i; }
    bool operator!=(const GMapListIter &o) const { return i != o.i; }
};

} // namespace

// `gmap` and `__getitem__` return references into the modeler and add `keepsSelfAlive()`, so a
// G-map whose Python object already existed still keeps this modeler alive.
void bind_modeler(py::module_ &m) {
    auto c = boundClass<Modeler>(m, "Modeler3D");
    // With no arguments the defaults are passed to `newModeler`. The second `py::init` copies an
    // existing modeler.
    c.def(py::init([](std::string name, std::string module) {
              return orvane3d::newModeler(std::move(name), std::move(module));
          }),
          py::arg("name") = "orvanemodeler", py::arg("module") = "orvanepy")
        .def(py::init<const Modeler &>(), py::arg("modeler"))
        .def("__repr__", &modelerText)
        .def("__str__", &modelerText)
        .def_property_readonly("name", byRef(&Modeler::name), py::return_value_policy::reference_internal,
                               "returns the name of the modeler")
        .def_property_readonly("module", byRef(&Modeler::module), py::return_value_policy::reference_internal,
                               "returns the module of the modeler")
        .def("sizeEbds", [](const Modeler &) { return Modeler::ebdCount; }, "returns the size of the ebds")
        .def("sizeGMaps", byRef(&Modeler::sizeGMaps), "returns the size of the gmaps")
        .def("gmap", byRef(&Modeler::gmap), py::arg("gid"), py::return_value_policy::reference_internal,
             keepsSelfAlive(), "returns the gmap object for a given gmap id")
        .def("make_gmap", byRef(&Modeler::make_gmap), py::return_value_policy::reference_internal,
             "creates a new gmap and returns it")
        .def_property_readonly(
            "dim", [](const Modeler &) { return Modeler::dimension; },
            py::return_value_policy::reference_internal, "returns the dimension of the modeler")
        .def("__len__", byRef(&Modeler::sizeGMaps), "returns the size of the modeler")
        .def("__getitem__", byRef(&Modeler::gmap), py::arg("gid"), py::return_value_policy::reference_internal,
             keepsSelfAlive(), "returns the gmap object for a given gmap id")
        .def(
            "__iter__",
            [](const Modeler &md) {
                // Yielded G-maps are reference-internal to the iterator. `keepsIteratedOwnerAlive`
                // makes an already-existing G-map object keep the modeler alive rather than each
                // iterator. The outer `keepsSelfAlive()` makes the iterator keep the modeler
                // alive.
                return guardedIterator<py::return_value_policy::reference_internal>(
                    GMapListIter{&md, 0}, GMapListIter{&md, md.sizeGMaps()}, keepsIteratedOwnerAlive());
            },
            keepsSelfAlive());
}
