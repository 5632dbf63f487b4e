// Context3D, the argument of every expression, and AllExpressions3D, a
// right node's table of expression slots.
#include <pybind11/functional.h>

#include "pyresults.hpp"
#include "rules_common.hpp"

using orvane3d::AllExpressions;
using orvane3d::PyKeep;
using orvane3d::SlotFunction;

namespace {

std::string contextText(const Context &c) {
    return textOf([&](std::ostream &os) { os << "ExprContext<" << c.modeler().name() << ">"; });
}

} // namespace

void bind_context(py::module_ &m) {
    auto c = boundClass<Context>(m, "Context3D");
    // The engine makes a context per expression call, its value in the
    // object itself, out of pybind11's table of live instances (no context
    // is ever returned by reference): see orvane3d::ContextObjects.
    owned::TailValue<Context>::reserveIn(reinterpret_cast<PyTypeObject *>(c.ptr()));
    c.def(py::init([](Modeler &md, Rule &rule, GMap &gmap, std::vector<std::uint32_t> leftpattern,
                      std::uint32_t rowid, std::uint32_t rnodeid, std::uint32_t lid, std::uint32_t rid) {
              // The context owns its dart list and keeps the objects it names.
              PyKeep keep = orvane3d::keepFor(md, rule, gmap);
              return Context(md, rule, gmap, orvane::LeftDarts(leftpattern), rowid, rnodeid, lid, rid,
                             std::move(keep));
          }),
          py::arg("modeler"), py::arg("rule"), py::arg("gmap"), py::arg("leftpattern"), py::arg("rowid"),
          py::arg("rnodeid"), py::arg("lid"), py::arg("rid"))
        .def("__repr__", &contextText)
        .def("__str__", &contextText)
        .def_property_readonly("modeler", byRef(&Context::modeler), py::return_value_policy::reference_internal)
        .def_property_readonly("gmap", byRef(&Context::gmap), py::return_value_policy::reference_internal)
        .def_property_readonly("rule", byRef(&Context::rule), py::return_value_policy::reference_internal)
        .def_property_readonly("rowid", byRef(&Context::rowid), py::return_value_policy::reference_internal)
        .def_property_readonly("rnodeid", byRef(&Context::rnodeid), py::return_value_policy::reference_internal)
        .def_property_readonly(
            "leftpattern",
            [](const Context &c) { return toHandleList(c.gmap(), c.leftDarts().begin(), c.leftDarts().size()); },
            py::return_value_policy::reference_internal, "returns the left pattern as a list of Dart3D")
        .def_property_readonly("leftdart", byRef(&Context::leftdart), py::return_value_policy::reference_internal,
                               "returns the left dart of the context")
        .def_property_readonly("rightdart", byRef(&Context::rightdart),
                               py::return_value_policy::reference_internal,
                               "returns the right dart of the context");
}

void bind_all_expressions(py::module_ &m) {
    auto c = boundClass<AllExpressions>(m, "AllExpressions3D");
    c.def(py::init([] { return orvane::emptySlots<Modeler>(); }))
        .def("__len__", [](const AllExpressions &) { return AllExpressions::size; })
        .def("__getitem__", &orvane3d::slotFunction);
}
