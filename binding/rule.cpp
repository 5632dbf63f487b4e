// Rule3D: node creation, links, compilation, associations and lookups.
// Nodes come back as views into the rule (leftnode, rightnode) or as new
// objects holding copies (make_*node, leftnodes, rightnodes).
#include "pyresults.hpp"
#include "rules_common.hpp"

using orvane::RuleNodeMultiplicity;
using orvane3d::Hooks;

namespace {

// One-line summary shared by __repr__ and __str__. The compiled flag prints as 1 or 0, for example
// compiled=1 rather than true.
std::string ruleText(const Rule &r) {
    return textOf([&](std::ostream &os) {
        os << "Rule<name=" << r.name() << ";cat=" << r.category() << ";compiled=" << (r.isCompiled() ? 1 : 0)
           << ";hooks=" << r.countHooks() << ";leftsize=" << r.leftsize() << ";rightsize=" << r.rightsize()
           << ">";
    });
}

// Accepts only const, zero-argument members of Rule and deduces their return type, so every
// read-only getter below goes through the same byRef wrapper.
template <class R>
auto prop(R (Rule::*f)() const) {
    return byRef(f);
}

// The list of new objects holding copies of a rule's nodes, made once every
// node object exists (each is an object the collector tracks: see
// listOfMade).
template <class Node>
py::typing::List<Node> nodeList(std::vector<Node> nodes) {
    // nodes is taken by value so each element can be moved into its Python object. release() keeps
    // the reference the cast made in the raw pointer handed to listOfMade, instead of dropping it
    // when the temporary object ends.
    return listOfMade<py::typing::List<Node>>(
        nodes.size(), [&](std::size_t i) { return py::cast(std::move(nodes[i])).release().ptr(); });
}

} // namespace

// Attaches members to the Rule3D class object that the module init created. boundClass also makes
// instances whose __init__ never ran refuse every member.
void bind_rule(py::module_ &m) {
    // For the members returning references (leftnode, rightnode), this makes the Python result a
    // view tied to the rule object, which stays alive as long as the view does.
    const auto ref = py::return_value_policy::reference_internal;
    auto c = boundClass<Rule>(m, "Rule3D");
    // category defaults to the empty string; the second overload copies an existing rule.
    c.def(py::init<std::string, std::string>(), py::arg("name"), py::arg("category") = "", "Constructor for a rule")
        .def(py::init<const Rule &>(), py::arg("rule"), "copy constructor")
        .def("__repr__", &ruleText)
        .def("__str__", &ruleText)
        .def_property_readonly("name", [](const Rule &r) { return r.name(); }, ref,
                               "returns the name of the rule (read-only)")
        .def_property_readonly("category", [](const Rule &r) { return r.category(); }, ref,
                               "returns the module of the rule (read-only)")
        .def_property_readonly("isCompiled", prop(&Rule::isCompiled), ref, "returns true if the rule is compiled (read-only)")
        .def_property_readonly("createdRightNodesID", prop(&Rule::createdRightNodesID), ref,
                               "returns right node corresponding to created darts (read-only)")
        .def_property_readonly("keptRightNodesID", prop(&Rule::keptRightNodesID), ref,
                               "returns right node corresponding to kept darts (read-only)")
        .def_property_readonly("deletedLeftNodesID", prop(&Rule::deletedLeftNodesID), ref,
                               "returns left node corresponding to deleted darts (read-only)")
        .def_property_readonly("countHooks", prop(&Rule::countHooks), ref,
                               "returns the number of hooks in the rule (read-only)")
        .def_property_readonly("hooks", prop(&Rule::hooks), ref, "returns the list of hooks in the rule (read-only)")
        .def_property_readonly("sizeCreated", prop(&Rule::sizeCreated), ref,
                               "returns the size of the created darts (read-only)")
        .def_property_readonly("sizeKept", prop(&Rule::sizeKept), ref, "returns the size of the kept darts (read-only)")
        .def_property_readonly("sizeDeleted", prop(&Rule::sizeDeleted), ref,
                               "returns the size of the deleted darts (read-only)")
        .def("isCreated", [](const Rule &r, std::uint32_t i) { return r.isCreated(i); },
             "returns true if the rule is created (read-only)")
        .def("isKept", [](const Rule &r, std::uint32_t i) { return r.isKept(i); },
             "returns true if the rule is kept (read-only)")
        .def("isDeleted", [](const Rule &r, std::uint32_t i) { return r.isDeleted(i); },
             "returns true if the rule is deleted (read-only)")
        .def("assoc", [](const Rule &r, std::uint32_t i) { return r.assoc(i); },
             "returns the association right node to left node of the rule (read-only)")
        .def(
            "leftnode", [](Rule &r, std::uint64_t i) -> RuleNodeLeft & { return r.leftnode(i); }, ref,
            "returns the left node of the rule (read-only)")
        .def(
            "rightnode", [](Rule &r, std::uint64_t i) -> RuleNodeRight & { return r.rightnode(i); }, ref,
            "returns the right node of the rule (read-only)")
        .def(
            "leftnode", [](Rule &r, const std::string &name) -> RuleNodeLeft & { return r.leftnode(name); }, ref,
            "returns the left node of the rule (read-only)")
        .def(
            "rightnode", [](Rule &r, const std::string &name) -> RuleNodeRight & { return r.rightnode(name); }, ref,
            "returns the right node of the rule (read-only)")
        .def_property_readonly("leftnodes", [](const Rule &r) { return nodeList(r.leftnodes()); }, ref,
                               "returns the list of left nodes of the rule (read-only)")
        .def_property_readonly("rightnodes", [](const Rule &r) { return nodeList(r.rightnodes()); }, ref,
                               "returns the list of right nodes of the rule (read-only)")
        .def_property_readonly("leftsize", prop(&Rule::leftsize), ref, "returns the size of the left nodes (read-only)")
        .def_property_readonly("rightsize", prop(&Rule::rightsize), ref,
                               "returns the size of the right nodes (read-only)")
        // Only the ids of the node arguments are read.
        .def(
            "linkLeftNodes",
            [](Rule &r, std::uint32_t dim, const RuleNodeLeft &a, const RuleNodeLeft &b) {
                // So a node object from make_leftnode or leftnodes works as well as a view from
                // leftnode: the link joins the nodes of r that carry those ids.
                r.linkLeftNodes(dim, a.id(), b.id());
            },
            py::arg("dim"), py::arg("lid1"), py::arg("lid2"), "link two left nodes along dimension dim")
        .def(
            "linkLeftNodes",
            [](Rule &r, std::uint32_t dim, const RuleNodeLeft &a) { r.linkLeftNodes(dim, a.id()); },
            py::arg("dim"), py::arg("lid"), "make a loop on a left node along dimension dim")
        .def(
            "linkRightNodes",
            [](Rule &r, std::uint32_t dim, const RuleNodeRight &a, const RuleNodeRight &b) {
                // As with left nodes, only the ids are read. Passing one node instead of two asks
                // the rule for a loop on that node along dim.
                r.linkRightNodes(dim, a.id(), b.id());
            },
            py::arg("dim"), py::arg("rid1"), py::arg("rid2"), "link two right nodes along dimension dim")
        .def(
            "linkRightNodes",
            [](Rule &r, std::uint32_t dim, const RuleNodeRight &a) { r.linkRightNodes(dim, a.id()); },
            py::arg("dim"), py::arg("rightnode"), "make a loop on a right node along dimension dim")
        .def(
            "match", [](const Rule &r, const Hooks &hooks) { return r.match(hooks); }, py::arg("hooks"),
            "returns the match of the rule with the given hooks")
        .def("compile", byRef(&Rule::compile), "compiles the rule")
        // The new node comes back as a new object holding a copy, never as
        // an object found at the node's address.
        .def(
            "make_leftnode",
            [](Rule &r, std::string name, std::vector<std::int32_t> orbit, bool isHook,
               const RuleNodeMultiplicity &mult) -> RuleNodeLeft {
                // name and orbit arrive as copies and are moved on. The Python keywords are name,
                // list, isHook and mult. The default mult is converted to a Python object when
                // this def runs, which needs RuleNodeMultiplicity already registered;
                // bind_rule_nodes comes earlier in the init order.
                return r.make_leftnode(std::move(name), std::move(orbit), isHook, mult);
            },
            py::arg("name"), py::arg("list"), py::arg("isHook") = false, py::arg("mult") = RuleNodeMultiplicity(1, 1),
            "creates a left node")
        .def(
            "make_rightnode",
            [](Rule &r, std::string name, std::vector<std::int32_t> orbit, const std::vector<Expression3D> &exprs,
               const RuleNodeMultiplicity &mult) -> RuleNodeRight {
                // Built through orvane3d::makeRightNode rather than a Rule member. Unlike
                // make_leftnode, the orbit keyword here is orbit, and exprs defaults to an empty
                // list.
                return orvane3d::makeRightNode(r, std::move(name), std::move(orbit), exprs, mult);
            },
            py::arg("name"), py::arg("orbit"), py::arg("exprs") = std::vector<Expression3D>(),
            py::arg("mult") = RuleNodeMultiplicity(1, 1), "creates a right node");
}
