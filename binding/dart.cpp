// Dart3D: the dart handle, resolved through its modeler at every use.
#include "../pyface/embedding.hpp"
#include "common.hpp"

using orvane3d::UserEbd;

namespace {

// The text that both __str__ and __repr__ actually use; a handle with gmapid 0 and id 7 prints as
// Dart(0, 7).
std::string handleText(const HDart &h) {
    return textOf([&](std::ostream &os) { os << "Dart(" << h.gmapid << ", " << h.id << ")"; });
}

// The dict of the handle's dart in the slot of uebd's orbit, held by a
// reference of its own (comparing keys runs Python code, which may release
// the row, and leave this reference the last one: it goes through the
// park); null when the orbit selects no slot.
cpy::Ref userSlot(const HDart &h, const UserEbd &uebd) {
    // slot() gives a negative index when the embedding's orbit selects no slot, and that case ends
    // in a null Ref rather than an error.
    int k = uebd.slot();
    // h.gmap() is called before k is checked, so the handle's gmap is resolved on every call, even
    // one that ends with no slot.
    GMap &g = h.gmap();
    if (k < 0)
        return cpy::Ref();
    PyObject *d = g.slotAt(h.id, static_cast<std::size_t>(k)).ptr();
    // cpy::Ref(d) takes over this increment, so the returned Ref owns a reference of its own,
    // apart from the one the row holds.
    Py_INCREF(d);
    return cpy::Ref(d);
}

py::object getUser(const HDart &h, const UserEbd &uebd) {
    cpy::Ref d = userSlot(h, uebd);
    // An orbit with no slot reads as None here, whereas GMap3D.e with a user embedding raises
    // Invalid orbit ID in the same case.
    return d ? uebd.read(d.get()) : py::none();
}

void setUser(const HDart &h, const UserEbd &uebd, const py::object &value) {
    cpy::Ref d = userSlot(h, uebd);
    // With no slot, the value is dropped without any error.
    if (d)
        uebd.write(d.get(), value);
}

} // namespace

void bind_dart(py::module_ &m) {
    auto c = boundClass<HDart>(m, "Dart3D");
    // pybind11 tries the overloads of one name in registration order, so set(dim, hdart) reaches
    // link first, and only a call whose arguments don't convert for link falls through to setUser;
    // the two e overloads are told apart by their argument count.
    c.def(py::init<const HDart &>(), py::arg("hdart"), "Copy constructor")
        .def("delete", byRef(&HDart::erase), "Deletes the dart, making loop for all dimensions")
        .def_property_readonly(
            "modeler", [](const HDart &h) -> Modeler & { return h.modeler.get(); },
            py::return_value_policy::reference_internal, "Returns the modeler (read-only)")
        .def_property_readonly(
            "gmapid", [](const HDart &h) { return h.gmapid; },
            py::return_value_policy::reference_internal, "Returns the GMap ID (read-only)")
        .def_property_readonly(
            "id", [](const HDart &h) { return h.id; }, py::return_value_policy::reference_internal,
            "Returns the dart ID (read-only)")
        .def("__str__", &handleText)
        .def("__repr__", &handleText)
        .def(
            "dart", [](const HDart &h) -> Dart & { return h.dart(); },
            py::return_value_policy::reference_internal, "Returns the dart object")
        .def("__call__", byRef(&HDart::alpha), py::arg("dim"), "Returns Dart3D neighbor in given dimension")
        .def("alpha", byRef(&HDart::alpha), py::arg("dim"), "Returns Dart3D neighbor in given dimension")
        .def("a", byRef(&HDart::alpha), py::arg("dim"),
             "Returns Dart3D neighbor in given dimension (short form)")
        .def("setAlpha", byRef(&HDart::link), py::arg("dim"), py::arg("hdart"),
             "Sets the neighbor Dart3D in given dimension")
        .def("set", byRef(&HDart::link), py::arg("dim"), py::arg("hdart"),
             "Sets the neighbor Dart3D in given dimension")
        .def("exists", byRef(&HDart::exists), "Returns true if the dart exists")
        .def("isFree", byRef(&HDart::isFree), py::arg("dim"), "Returns true if the dart is free in given dimension")
        .def("e", &getUser, py::arg("ebd"), "Returns the ebd of the dart for a given user ebd")
        .def("get", &getUser, py::arg("ebd"), "Returns the ebd of the dart for a given user ebd")
        .def("e", &setUser, py::arg("ebd"), py::arg("value"), "Sets the ebd of the dart for a given user ebd")
        .def("set", &setUser, py::arg("ebd"), py::arg("value"),
             "Sets the ebd of the dart for a given user ebd");
    // Adds one read-only property per embedding kind, named by kind.getter, each reading the slot
    // that the kind fixes at compile time.
    orvane::forEachEbdKind([&](auto slot, const orvane::EbdKind &kind) {
        constexpr std::size_t K = decltype(slot)::value;
        // For the digits 0,1 the docstring reads Returns the ebd <0,1> of the Dart3D.
        std::string doc = "Returns the ebd <" + std::string(kind.digits) + "> of the Dart3D";
        c.def_property_readonly(
            kind.getter, [](const HDart &h) -> py::dict { return h.gmap().template slot<K>(h.id); },
            py::return_value_policy::reference_internal, doc.c_str());
    });
    // Comparing with an int checks only the dart id, so a Dart3D with id 5 equals 5 whatever its
    // gmap; __ne__ has no int overload, so != with an int does not take that path.
    c.def("__eq__", [](const HDart &a, const HDart &b) { return a == b; }, py::arg("other"),
          "Equality comparison with another Dart3D")
        .def("__eq__", [](const HDart &a, std::uint32_t v) { return a.id == v; }, py::arg("other"),
             "Equality comparison with another DartID")
        .def("__ne__", [](const HDart &a, const HDart &b) { return a != b; }, py::arg("other"),
             "Inequality comparison with another Dart3D")
        // Never selected: the first __repr__ and __str__ above take the same
        // argument and win. These stay registered, with their docstrings, as
        // part of the class's contract.
        .def(
            "__repr__",
            [](const HDart &h) {
                return textOf([&](std::ostream &os) {
                    // Names the modeler through h.modeler.get(), unlike handleText, which prints
                    // only the two ids.
                    os << "Dart3D(modeler=" << h.modeler.get().name() << ", gmapid=" << h.gmapid
                       << ", dartid=" << h.id << ")";
                });
            },
            "String representation of Dart3D")
        .def(
            "__str__",
            [](const HDart &h) {
                return textOf([&](std::ostream &os) { os << "Dart3D(" << h.gmapid << ":" << h.id << ")"; });
            },
            "String representation of Dart3D")
        .def("__int__", [](const HDart &h) { return h.id; }, "returns the id of the dart as an integer");
}

void bind_dart_iterator(py::module_ &m) {
    auto c = boundClass<GMapDart3DIterator>(m, "GMapDart3DIterator");
    // Returns the iterator itself, so iter(it) is it and a for loop advances this same position.
    c.def(
         "__iter__", [](GMapDart3DIterator &it) -> GMapDart3DIterator & { return it; },
         py::return_value_policy::reference_internal)
        .def("__next__", [](GMapDart3DIterator &it) {
            // The end test comes before next(), so once the iterator is exhausted, every later
            // call raises StopIteration again instead of reading past the end.
            if (it.atEnd())
                throw py::stop_iteration("");
            return it.next();
        });
}
