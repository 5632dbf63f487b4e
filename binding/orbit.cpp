// Orbit and Islet: dimension lists, orbit traversal, sub-orbits and islet
// labelling.
#include "../kernel/traversal.hpp"
#include "common.hpp"
#include "pyresults.hpp"

using orvane::Islet;
using orvane::Orbit;

namespace {

// Writes `prefix`, then the list's own `print` output. Orbits pass "" and islets "islet", so an
// islet's text begins with "islet".
template <class L>
std::string listText(const L &l, const char *prefix) {
    return textOf([&](std::ostream &os) {
        os << prefix;
        l.print(os);
    });
}

// Bounds-checked element access for `__getitem__`: on a 3-dimension list, index 2 returns the last
// item and index 3 raises IndexError.
template <class L>
std::int32_t itemAt(const L &l, std::size_t i) {
    if (i >= l.size())
        throw py::index_error("Index out of range");
    return l[i];
}

// A member of the shared dimension-list base, bound with `self` taken by
// reference as an L (so that None is refused).
template <class L, class F>
auto member(F f) {
    // `method_adaptor` retypes a member pointer of the shared base as a member of `L`, so pybind11
    // checks `self` against the bound class of `L`.
    return byRef(py::method_adaptor<L>(f));
}

// The members both lists register right after their constructors, in this
// order. `prefix` starts the text form ("" or "islet").
template <class L, class C>
void bindCommonHead(C &c, const char *what, const char *prefix) {
    // The docstrings are built from the word passed in, so both classes share this code while each
    // keeps its own wording.
    std::string w(what);
    // `__len__` and `size` bind the same member, as do `__str__` and `__repr__`.
    c.def("__len__", member<L>(&L::size), ("returns the size of the " + w).c_str())
        .def("size", member<L>(&L::size), ("returns the size of the " + w).c_str())
        .def("__str__", [prefix](const L &l) { return listText(l, prefix); },
             ("returns a string representation of the " + w).c_str())
        .def("__repr__", [prefix](const L &l) { return listText(l, prefix); },
             ("returns a string representation of the " + w).c_str())
        .def("__eq__", [](const L &a, const L &b) { return a == b; },
             ("compare two " + w + "s for equality").c_str())
        .def("__ne__", [](const L &a, const L &b) { return a != b; },
             ("compare two " + w + "s for inequality").c_str());
}

template <class L, class C>
void bindCommonTail(C &c, const char *what, const char *containsDoc) {
    // Registered after each class's own call overloads, finishing the member order the head began.
    std::string w(what);
    // `__contains__` uses a generated docstring, while `contains` takes the caller's. `__iter__`
    // walks the list's own `dims()` storage, so `keepsSelfAlive()` keeps the list alive while the
    // iterator exists.
    c.def("__contains__", member<L>(&L::contains),
          ("check if the " + w + " contains a dimension").c_str())
        .def("contains", member<L>(&L::contains), containsDoc)
        .def("__getitem__", &itemAt<L>, ("get the i-th dimension in the " + w).c_str())
        .def(
            "__iter__",
            [](const L &l) { return guardedIterator(l.dims().begin(), l.dims().end()); },
            keepsSelfAlive(), ("returns an iterator over dimension of the " + w).c_str());
}

} // namespace

void bind_orbit(py::module_ &m) {
    auto c = boundClass<Orbit>(m, "Orbit");
    // An orbit is built from a list of dimensions or copied from another orbit.
    c.def(py::init<std::vector<std::int32_t>>(), py::arg("items"), "creates an orbit from a list of items")
        .def(py::init<const Orbit &>(), py::arg("orbit"), "creates a copy of an orbit");
    bindCommonHead<Orbit>(c, "orbit", "");
    c.def(
            "__call__",
            [](const Orbit &o, const GMap &g, std::uint32_t dart) {
                // Collects every dart of the orbit reached from `dart` in `g` and returns them as
                // a Python set.
                return toPySet(orvane::collectOrbit(o.dims(), g, dart));
            },
            py::arg("gmap"), py::arg("dart"), "returns the orbit in a gmap starting of a dart")
        .def(
            "sub",
            [](const Orbit &o, const std::vector<std::int32_t> &sorbit, const GMap &g,
               std::uint32_t dart) {
                // Takes the G-map and a dart id separately and returns the sub-orbit's
                // representative darts as a set.
                return toPySet(orvane::subOrbitRepresentatives(o.dims(), sorbit, g, dart));
            },
            py::arg("sorbit"), py::arg("gmap"), py::arg("dart"),
            "returns the suborbit in a gmap starting of a dart")
        .def(
            "sub",
            [](const Orbit &o, const std::vector<std::int32_t> &sorbit, const HDart &h) {
                // The handle carries its own G-map. The representatives come back as handles into
                // that same G-map, not as raw ids.
                const GMap &g = h.gmap();
                return toHandleList(g, orvane::subOrbitRepresentatives(o.dims(), sorbit, g, h.id));
            },
            py::arg("sorbit"), py::arg("dart"), "returns the suborbit in a gmap starting of a dart")
        // Never selected: the overload above takes the same arguments and
        // comes first. It stays registered, as part of the class's contract.
        .def(
            "sub",
            [](const Orbit &o, const std::vector<std::int32_t> &sorbit, const HDart &h) {
                return toPySet(orvane::subOrbitRepresentatives(o.dims(), sorbit, h.gmap(), h.id));
            },
            py::arg("sorbit"), py::arg("dart"), "returns the suborbit in a gmap starting of a dart");
    bindCommonTail<Orbit>(c, "orbit", "check if the orbit contains an dimension");
}

// Unlike Orbit, Islet has only the list constructor and no copy constructor.
void bind_islet(py::module_ &m) {
    auto c = boundClass<Islet>(m, "Islet");
    c.def(py::init<std::vector<std::int32_t>>(), "creates an islet from a list of items");
    bindCommonHead<Islet>(c, "islet", "islet");
    c.def(
            "__call__",
            [](const Islet &i, const GMap &g, std::vector<std::uint32_t> darts) {
                // The darts are moved into `orvane::islet`, and its labelling is returned as a
                // Python list.
                return toPyLabelList(orvane::islet(g, i.dims(), std::move(darts)));
            },
            py::arg("gmap"), py::arg("darts"), "returns the islet in a gmap starting of a dart")
        .def(
            "__call__", [](const Islet &i, const GMap &g) { return isletList(g, i.dims()); },
            py::arg("gmap"), "returns the islet of a whole gmap");
    // The `contains` docstring is passed here because its wording differs from the orbit's.
    bindCommonTail<Islet>(c, "islet", "check if the islet contains a dimension");
}
