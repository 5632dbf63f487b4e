// InputHooks: one dart per column, read through the hook interface.
#include "rules_common.hpp"
#include "uint32_args.hpp"

using orvane3d::HookId;
using orvane3d::Hooks;

namespace {

// Prints the column count, then each column's row count: two columns of 3 and 1 rows print as
// InputHooks<col=2;row0=3;row1=1>.
std::string hooksText(const orvane::InputHooks &h) {
    return textOf([&](std::ostream &os) {
        os << "InputHooks<col=" << h.sizeCol();
        for (std::size_t i = 0; i < h.sizeCol(); ++i)
            os << ";row" << i << "=" << h.sizeRow(i);
        os << ">";
    });
}

// The bindings reach the hooks only through the interface.
const orvane::InputHooks &face(const Hooks &h) { return h; }

} // namespace

void bind_input_hooks(py::module_ &m) {
    auto c = boundClass<Hooks>(m, "InputHooks");
    // There are three constructors: no hook, a list of Dart3D whose ids alone are kept (their gmap
    // is dropped), or a list of HookId values whose v fields are kept; pybind11 tries them in this
    // order.
    c.def(py::init<>(), "Constructor for a rule with no hook")
        .def(py::init([](const std::vector<HDart> &darts) {
                 std::vector<std::uint32_t> ids;
                 ids.reserve(darts.size());
                 for (const HDart &h : darts)
                     ids.push_back(h.id);
                 return Hooks(std::move(ids));
             }),
             py::arg("darts"), "Constructor for a rule with a list of hooks")
        .def(py::init([](const std::vector<HookId> &dartIDs) {
                 std::vector<std::uint32_t> ids;
                 ids.reserve(dartIDs.size());
                 for (HookId h : dartIDs)
                     ids.push_back(h.v);
                 return Hooks(std::move(ids));
             }),
             py::arg("dartIDs"), "Constructor for a rule with a list of hooks")
        .def("__repr__", [](const Hooks &h) { return hooksText(face(h)); })
        .def("__str__", [](const Hooks &h) { return hooksText(face(h)); })
        .def(
            "__getitem__",
            [](const Hooks &h, std::pair<std::uint64_t, std::uint64_t> pair) {
                // Python's h[1, 0] arrives as the pair (1, 0), meaning column 1, row 0, read
                // through the InputHooks interface.
                return face(h).get(pair.first, pair.second);
            },
            py::arg("pair"), "returns the dart at index col=pair.first and row=pair.second")
        .def("sizeCol", [](const Hooks &h) { return face(h).sizeCol(); }, "returns the number of col in the hooks")
        .def("sizeRow", [](const Hooks &h, std::uint64_t col) { return face(h).sizeRow(col); },
             "returns the number of row in the hooks");
}
