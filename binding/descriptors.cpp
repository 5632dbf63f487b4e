// The sixteen embedding descriptor classes, one per embedding kind.
#include "common.hpp"

namespace {

template <class E>
std::string descriptorText(const E &e) {
    return textOf([&](std::ostream &os) {
        os << "ebd<" << e.name() << " - <";
        const std::vector<int> dims = E::dimensions();
        for (std::size_t i = 0; i < dims.size(); ++i)
            os << (i ? ", " : "") << 'a' << dims[i];
        os << "> - N8pybind114dictE>";
    });
}

template <class E>
void bindDescriptor(py::module_ &m, const char *name) {
    // Created and bound here rather than in the module init, so adopted
    // here.
    py::class_<E> c(m, name);
    adoptClass<E>(c);
    // Getters take self by reference: a member pointer would take it as a
    // pointer, which pybind11 lets None through as null.
    c.def_property_readonly(
            "name", [](const E &e) -> const std::string & { return e.name(); },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "orbit",
            [](const E &) {
                const std::vector<int> dims = E::dimensions();
                return new orvane::Orbit(std::vector<std::int32_t>(dims.begin(), dims.end()));
            },
            py::return_value_policy::take_ownership)
        .def_property_readonly(
            "defValue", [](const E &e) { return e.defValue(); },
            py::return_value_policy::reference_internal)
        .def("__repr__", &descriptorText<E>)
        .def("__str__", &descriptorText<E>);
}

} // namespace

void bind_descriptors(py::module_ &m) {
    orvane::forEachEbdKind([&](auto slot, const orvane::EbdKind &kind) {
        bindDescriptor<orvane::EbdOfSlot<py::dict, decltype(slot)::value>>(m, kind.descriptorClass);
    });
}
