// RuleNodeMultiplicity, RuleNodeLeft3D and RuleNodeRight3D: node values,
// either owned (copies, free-standing left nodes) or views into a rule.
#include "rules_common.hpp"

using orvane::RuleNodeMultiplicity;

namespace {

// Shared by __repr__ and __str__. For min 1 and max 1 the text is Multiplicity<min=1;max=1>.
std::string multiplicityText(const RuleNodeMultiplicity &m) {
    return textOf([&](std::ostream &os) { os << "Multiplicity<min=" << m.min() << ";max=" << m.max() << ">"; });
}

std::string leftText(const RuleNodeLeft &n) {
    return textOf([&](std::ostream &os) {
        // The hook marker appears only for hook nodes, between id and name:
        // RuleNodeLeft<id=0;hook;name=a;orbit=...> against RuleNodeLeft<id=0;name=a;orbit=...> for
        // a plain node.
        os << "RuleNodeLeft<id=" << n.id() << (n.isHook() ? ";hook" : "") << ";name=" << n.name() << ";orbit=";
        orbitText(os, n.orbit());
        os << ">";
    });
}

std::string rightText(const RuleNodeRight &n) {
    return textOf([&](std::ostream &os) {
        // exprs shows Slots::size, a count fixed by the slot type, so it is the same for every
        // right node whatever expressions it was given.
        os << "RuleNodeRight<id=" << n.id() << ";name=" << n.name() << ";exprs=" << RuleNodeRight::Slots::size
           << ";orbit=";
        orbitText(os, n.orbit());
        os << ">";
    });
}

// The members both node classes share, registered in the same order.
template <class Node, class C>
void bindNodeTail(C &c) {
    // __getitem__ and __setitem__ read and write the arc at dimension dim, whose target is a node
    // id. __int__ narrows the unsigned id to a signed 32-bit value, so any id of 2^31 or more
    // comes back negative; 0xFFFFFFFF becomes -1.
    c.def("__getitem__", [](const Node &n, std::uint32_t dim) { return n.arc(dim); }, py::arg("dim"),
          "returns the value of the rule node for a given name")
        .def("__setitem__", [](Node &n, std::uint32_t dim, std::uint32_t target) { n.setArc(dim, target); },
             py::arg("dim"), py::arg("rulenodeID"), "sets the value of the rule node for a given name")
        .def("__int__", [](const Node &n) { return static_cast<std::int32_t>(n.id()); },
             "returns the id of the rule node as an integer");
}

} // namespace

// The multiplicity class is registered first because the left node constructor below takes a
// RuleNodeMultiplicity as its default argument.
void bind_rule_nodes(py::module_ &m) {
    auto mc = boundClass<RuleNodeMultiplicity>(m, "RuleNodeMultiplicity");
    // min and max are bound as methods, not properties, so Python calls m.min() and m.max().
    mc.def(py::init<std::uint32_t, std::uint32_t>(), py::arg("min"), py::arg("max"), "Multiplicity of a rule node")
        .def("__repr__", &multiplicityText)
        .def("__str__", &multiplicityText)
        .def("__eq__", [](const RuleNodeMultiplicity &a, const RuleNodeMultiplicity &b) { return a == b; },
             "compare two multiplicity for equality")
        .def("__ne__", [](const RuleNodeMultiplicity &a, const RuleNodeMultiplicity &b) { return a != b; },
             "compare two multiplicity for inequality")
        .def("min", byRef(&RuleNodeMultiplicity::min), "returns the minimum")
        .def("max", byRef(&RuleNodeMultiplicity::max), "returns the maximum");

    // The mult default is rendered through the __repr__ registered above.
    auto lc = boundClass<RuleNodeLeft>(m, "RuleNodeLeft3D");
    // A left node can be built free-standing from Python, with its id given as rid. The factory
    // moves name and orbit into it.
    lc.def(py::init([](std::string name, std::uint32_t rid, std::vector<std::int32_t> orbit, bool isHook,
                       const RuleNodeMultiplicity &mult) {
               return RuleNodeLeft(std::move(name), rid, std::move(orbit), isHook, mult);
           }),
           py::arg("name"), py::arg("rid"), py::arg("list"), py::arg("isHook") = false,
           py::arg("mult") = RuleNodeMultiplicity(1, 1), "Rule node left for 3D")
        .def("__repr__", &leftText)
        .def("__str__", &leftText)
        .def_property_readonly("name", [](const RuleNodeLeft &n) { return n.name(); },
                               py::return_value_policy::reference_internal,
                               "returns the name of the rule node (read-only)")
        .def_property_readonly("id", [](const RuleNodeLeft &n) { return n.id(); },
                               py::return_value_policy::reference_internal, "returns the id of the rule node (read-only)")
        .def_property_readonly("isHook", byRef(&RuleNodeLeft::isHook), py::return_value_policy::reference_internal,
                               "returns true if the rule node is a hook (read-only)")
        .def_property_readonly("multiplicity", [](const RuleNodeLeft &n) { return n.multiplicity(); },
                               py::return_value_policy::reference_internal,
                               "returns the multiplicity of the rule node (read-only)");
    // The shared item, assignment and int members are added after the members specific to the
    // class.
    bindNodeTail<RuleNodeLeft>(lc);

    // This function binds no constructor for right nodes, unlike left nodes. Rule3D's rightnode,
    // rightnodes and make_rightnode return them.
    auto rc = boundClass<RuleNodeRight>(m, "RuleNodeRight3D");
    rc.def("__repr__", &rightText)
        .def("__str__", &rightText)
        .def_property_readonly("name", [](const RuleNodeRight &n) { return n.name(); },
                               py::return_value_policy::reference_internal,
                               "returns the name of the rule node (read-only)")
        .def_property_readonly("id", [](const RuleNodeRight &n) { return n.id(); },
                               py::return_value_policy::reference_internal, "returns the id of the rule node (read-only)")
        .def_property_readonly("multiplicity", [](const RuleNodeRight &n) { return n.multiplicity(); },
                               py::return_value_policy::reference_internal,
                               "returns the multiplicity of the rule node (read-only)");
    bindNodeTail<RuleNodeRight>(rc);
}
