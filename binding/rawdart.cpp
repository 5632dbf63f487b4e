// RawDart3D: a dart record, as a view into its G-map's table or as a
// detached copy.
#include "common.hpp"

namespace {

// Builds the text through textOf's stream writer, so a dart with id 7 gives "Dart<7>"; __repr__
// and __str__ both use it.
std::string dartText(const Dart &d) {
    return textOf([&](std::ostream &os) { os << "Dart<" << d.id << ">"; });
}

// Registers two overloads under one name: one against another RawDart3D and one against a bare
// dart id. Both compare only ids, through cmp. The Dart overload is registered first, so pybind11
// tries it first, and an int argument falls through to the id overload.
template <class Cmp>
void bindComparison(py::class_<Dart> &c, const char *name, const char *what, Cmp cmp) {
    std::string w(what);
    c.def(name, [cmp](const Dart &a, const Dart &b) { return cmp(a.id, b.id); },
          ("compare two darts for " + w).c_str());
    c.def(name, [cmp](const Dart &a, std::uint32_t v) { return cmp(a.id, v); },
          ("compare a dart and a dart id for " + w).c_str());
}

} // namespace

// Binds Dart as RawDart3D. Reading methods go through byRef, and the neighbour, link and ebd
// accessors reach the table through d.gmap().
void bind_rawdart(py::module_ &m) {
    auto c = boundClass<Dart>(m, "RawDart3D");
    c.def("__repr__", &dartText, "returns a string representation of the dart")
        .def("__str__", &dartText, "returns a string representation of the dart")
        .def("__int__", [](const Dart &d) { return static_cast<std::int32_t>(d.id); },
             "returns the id of the dart as an integer")
        .def("isFree", byRef(&Dart::isFree),
             "returns true if the dart is free along the given dimension (make a loop)")
        .def_property_readonly(
            "id", [](const Dart &d) { return d.id; }, py::return_value_policy::reference_internal,
            "returns the id of the dart (read-only)")
        .def("exists", byRef(&Dart::exists), "returns true if the dart exists, false otherwise")
        .def("delete", byRef(&Dart::erase), "deletes the current dart, making loop for all dimensions");
    using U = std::uint32_t;
    // Ordering and equality look at ids alone. A detached copy and a view of the same record
    // compare equal, and d == 7 holds for the dart whose id is 7.
    bindComparison(c, "__eq__", "equality", [](U a, U b) { return a == b; });
    bindComparison(c, "__ne__", "inequality", [](U a, U b) { return a != b; });
    bindComparison(c, "__lt__", "less than", [](U a, U b) { return a < b; });
    bindComparison(c, "__le__", "less than or equal to", [](U a, U b) { return a <= b; });
    bindComparison(c, "__gt__", "greater than", [](U a, U b) { return a > b; });
    bindComparison(c, "__ge__", "greater than or equal to", [](U a, U b) { return a >= b; });
    c.def("__call__", byRef(&Dart::alpha), py::arg("dim"),
          "returns the dart id of the neighbor dart for a given dimension")
        .def("__getitem__", byRef(&Dart::alpha), py::arg("dim"),
             "returns the dart id of the neighbor dart for a given dimension")
        .def(
            "__setitem__",
            [](Dart &d, std::uint32_t dim, std::uint32_t did) {
                // The link is written through the record. The result is a copy made by value after
                // the change, not the view that was indexed.
                d.setAlpha(dim, did);
                return Dart(d);
            },
            py::arg("dim"), py::arg("did"),
            "sets the given dart id as the neighbor dart for a given dimension")
        .def("alpha", byRef(&Dart::alpha), "returns the dart id of the neighbor dart for a given dimension")
        .def(
            "a",
            [](Dart &d, std::uint32_t dim) -> Dart & {
                // A dimension past 3 returns the record itself, so d.a(5) is d.
                if (dim > 3)
                    return d;
                // The link value alone decides, on a deleted record or a
                // detached copy too: it must name a record of the table.
                return d.gmap()->dart(d.alphas[dim]);
            },
            py::arg("dim"), py::return_value_policy::reference_internal,
            "returns the neighbor dart object for a given dimension")
        .def(
            "set",
            [](Dart &self, std::uint32_t dim, const Dart &other) -> Dart & {
                // The link is made in the G-map by id, both ends through gmap()->link. Returning
                // self lets calls chain.
                self.gmap()->link(dim, self.id, other.id);
                return self;
            },
            py::arg("dim"), py::arg("dart"), py::return_value_policy::reference_internal,
            "sets the given dart object as the neighbor dart for a given dimension");
    // Binds one read-only property per ebd kind, with K as a compile-time slot index. Slot 0 gets
    // the generic docstring, and every other slot names its digits. Each getter reads the G-map's
    // slot<K> entry for the dart's id as a dict.
    orvane::forEachEbdKind([&](auto slot, const orvane::EbdKind &kind) {
        constexpr std::size_t K = decltype(slot)::value;
        std::string doc = K == 0 ? std::string("returns the ebd of the dart for a given dimension")
                                 : "returns the ebd <" + std::string(kind.digits) + "> of the dart";
        c.def_property_readonly(
            kind.getter, [](const Dart &d) -> py::dict { return d.gmap()->template slot<K>(d.id); },
            py::return_value_policy::reference_internal, doc.c_str());
    });
    // Indexing along any dimension past 3 yields the record's id, so Python's
    // fallback sequence protocol would walk 2^32 indexes for `in`, `list()`
    // or a for loop. A record is not a sequence: iteration and membership
    // raise TypeError at once.
    c.attr("__iter__") = py::none();
}
