// Expression3D and the sixteen expression kind classes, one per embedding
// kind, whose orbit is the kind's dimensions.
#include "rules_common.hpp"
#include "rules_gc.hpp"

using orvane3d::Expr3DHelper;

namespace {

// The shared text of __repr__ and __str__ for every kind class, written by expressionText.
template <class E>
std::string exprText(const E &e) {
    return textOf([&](std::ostream &os) { orvane3d::expressionText(os, e); });
}

template <std::uint32_t Slot>
void bindExpressionKind(py::module_ &m, const orvane::EbdKind &kind) {
    using H = Expr3DHelper<Slot>;
    // The kind class is created here as a subclass of Expression3D, with the collector hooks of
    // Expression3D, so traversal and clearing go through Gc<Expression3D>; it must exist before
    // the lookup below finds it by name.
    py::class_<H, Expression3D>(m, kind.expressionClass, "expression for a specific orbit.",
                                collectable<Expression3D>());
    // Members go through the shared class lookup, like every other class.
    auto c = boundClass<H>(m, kind.expressionClass);
    // Only a name and a function are taken; the orbit comes from the kind, so each kind class's
    // orbit is that kind's dimensions.
    c.def(py::init<std::string, py::function>(), py::arg("name"), py::arg("fct"),
          "creates an expression with an ebdname and a function")
        .def_property_readonly("name", [](const H &e) { return e.name(); }, py::return_value_policy::reference_internal,
                               "returns the ebdname of the expression (read-only)")
        .def_property_readonly("orbit", [](const H &e) { return e.orbit(); }, py::return_value_policy::reference_internal,
                               "returns the orbit of the expression (read-only)")
        .def_property_readonly(
            "fct", [](const H &e) { return py::reinterpret_borrow<py::function>(e.fct()); },
            py::return_value_policy::reference_internal, "returns the function of the expression (read-only)")
        .def("__repr__", &exprText<H>)
        .def("__str__", &exprText<H>);
}

} // namespace

// Expression3D is bound before the loop at the end because each kind class names it as its base,
// and pybind11 must already know the base.
void bind_expressions(py::module_ &m) {
    auto c = boundClass<Expression3D>(m, "Expression3D");
    // As with Ebd, an expression takes its orbit either as an Orbit or as a list of dimensions.
    c.def(py::init([](std::string name, const orvane::Orbit &orbit, py::function fct) {
              return Expression3D(std::move(name), orbit.dims(), std::move(fct));
          }))
        .def(py::init([](std::string name, std::vector<std::int32_t> dims, py::function fct) {
            return Expression3D(std::move(name), std::move(dims), std::move(fct));
        }))
        .def_property_readonly("name", byRef(&Expression3D::name), py::return_value_policy::reference_internal)
        .def_property_readonly("orbit", byRef(&Expression3D::orbit), py::return_value_policy::reference_internal);

    orvane::forEachEbdKind(
        [&](auto slot, const orvane::EbdKind &kind) { bindExpressionKind<decltype(slot)::value>(m, kind); });
}
