// Ebd: a user embedding (a name and the orbit that selects its slot).
#include "../pyface/embedding.hpp"
#include "common.hpp"

using orvane3d::UserEbd;

void bind_ebd(py::module_ &m) {
    auto c = boundClass<UserEbd>(m, "Ebd");
    // There are two constructors: one takes an Orbit and stores its dims(), the other takes a
    // plain list of dimensions and stores it as given; both keep only the name and the dimension
    // list.
    c.def(py::init([](std::string name, const orvane::Orbit &orbit) {
              return new UserEbd{std::move(name), orbit.dims()};
          }))
        .def(py::init([](std::string name, std::vector<std::int32_t> dims) {
            return new UserEbd{std::move(name), std::move(dims)};
        }))
        .def_property_readonly(
            "name", [](const UserEbd &e) { return e.name; }, py::return_value_policy::reference_internal)
        .def_property_readonly(
            "orbit", [](const UserEbd &e) { return orvane::Orbit(e.orbit); },
            py::return_value_policy::reference_internal)
        .def("__repr__", [](const UserEbd &e) {
            // The orbit part is printed by a temporary Orbit built from the stored dimensions,
            // just as the orbit property builds a new Orbit on each read.
            return textOf([&](std::ostream &os) {
                os << "Ebd: name=" << e.name << ", orbit=";
                orvane::Orbit(e.orbit).print(os);
            });
        });
}
