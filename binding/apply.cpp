// The rule application from Python: GMap3D.apply (hooks as InputHooks, as a
// list of dart ids or as a dict from hook-node names to dart ids), the
// module function applyRule, and the methods of RowPattern3D.
#include <iostream>

#include "rules_common.hpp"
#include "uint32_args.hpp"

using orvane3d::Hooks;
using orvane3d::RowPattern;
using orvane3d::U32;

namespace {

void applyOwn(GMap &g, const Rule &rule, const orvane::InputHooks &hooks) {
    orvane3d::applyRule(g.modeler(), g, rule, hooks);
}

// The dict's items as they stand, in its order, each key and value held by
// a reference of our own. (Walking a dict runs no Python code.)
std::vector<std::pair<cpy::Ref, cpy::Ref>> itemsOf(const py::dict &d) {
    std::vector<std::pair<cpy::Ref, cpy::Ref>> items;
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d.ptr())));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
        Py_INCREF(key);
        Py_INCREF(value);
        items.emplace_back(cpy::Ref(key), cpy::Ref(value));
    }
    return items;
}

// Items are taken in the dict's order as it stands when the call starts:
// the key is converted and looked up, then the value is converted. A value
// that is not an int converts through its __index__, which may change the
// dict: what the call reads stays as it was.
Hooks hooksFromDict(const Rule &rule, const py::dict &names) {
    orvane::NamedHooks<Rule, Hooks> named(rule);
    for (const auto &item : itemsOf(names)) {
        PyObject *key = item.first.get(), *value = item.second.get();
        std::size_t place = named.place(cpy::runPython([key] { return py::cast<std::string>(py::handle(key)); }));
        named.set(place, cpy::runPython([value] { return py::cast<std::uint32_t>(py::handle(value)); }));
    }
    return named.hooks();
}

// "<0 1 > -> oid=3", one line per subset of the dimensions, by size then
// by digits.
void writeOrbitIds() {
    static const std::vector<std::vector<std::int32_t>> subsets = {
        {},     {0},    {1},    {2},       {3},       {0, 1},    {0, 2},    {0, 3},
        {1, 2}, {1, 3}, {2, 3}, {0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}, {0, 1, 2, 3}};
    for (const auto &dims : subsets) {
        orvane::Orbit o(dims);
        o.print(std::cout) << " -> oid=" << o.oid() << std::endl;
    }
}

// No row ever reaches Python; the methods still check their index.
std::size_t checked(std::uint64_t i, std::size_t n) {
    if (i >= n)
        throw py::index_error("Index out of range");
    return static_cast<std::size_t>(i);
}

} // namespace

void bind_gmap_apply(py::module_ &m) {
    auto c = boundClass<GMap>(m, "GMap3D");
    c.def(
         "apply", [](GMap &g, const Rule &rule, const Hooks &hooks) { applyOwn(g, rule, hooks); }, py::arg("rule"),
         py::arg_v("hooks", Hooks(), "[]"), "apply a rule to the gmap")
        .def(
            "apply",
            [](GMap &g, const Rule &rule, const std::vector<U32> &hooks) {
                applyOwn(g, rule, Hooks(std::vector<std::uint32_t>(hooks.begin(), hooks.end())));
            },
            py::arg("rule"), py::arg("hooks"), "apply a rule to the gmap")
        .def(
            "apply", [](GMap &g, const Rule &rule, const py::dict &hooks) { applyOwn(g, rule, hooksFromDict(rule, hooks)); },
            py::arg("rule"), py::arg("hooks") = py::dict(), "apply a rule to the gmap with hooks as a dictionary");
}

void bind_row_pattern(py::module_ &m) {
    auto c = boundClass<RowPattern>(m, "RowPattern3D");
    c.def("rowid", byRef(&RowPattern::rowid))
        .def("opp", [](const RowPattern &r, std::uint64_t i) { return r.opp(checked(i, r.oppsize())); })
        .def("getID",
             [](RowPattern &r, std::uint64_t i) { return r.getID(checked(i, r.leftsize() + r.rightsize())); })
        .def("leftdartID", [](const RowPattern &r, std::uint64_t i) { return r.leftdartID(checked(i, r.leftsize())); })
        .def("rightdartID",
             [](const RowPattern &r, std::uint64_t i) { return r.rightdartID(checked(i, r.rightsize())); })
        .def("leftsize", byRef(&RowPattern::leftsize))
        .def("rightsize", byRef(&RowPattern::rightsize));
}

// The lines are written only once the application has succeeded.
void bind_apply_rule(py::module_ &m) {
    m.def("applyRule", [](Modeler &modeler, GMap &g, const Rule &rule, const Hooks &hooks) {
        orvane3d::applyRule(modeler, g, rule, hooks);
        writeOrbitIds();
    });
}
