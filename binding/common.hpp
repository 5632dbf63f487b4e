// What every binding unit includes: the library instance, the conversions
// and class options of the binding layer, the helpers the units share, and
// the registration units.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sstream>
#include <string>
#include <utility>

#include "../pyface/instance3d.hpp"
#include "collector.hpp"
#include "dart_caster.hpp"
#include "keep_alive.hpp"
#include "unbuilt_guard.hpp"

namespace py = pybind11;
using orvane3d::Dart;
using orvane3d::GMap;
using orvane3d::GMapDart3DIterator;
using orvane3d::HDart;
using orvane3d::Modeler;

// Wraps a member function so that pybind11 takes `self` by reference: a
// member pointer bound directly takes it by pointer, which lets None through
// as a null `self`.
template <class R, class C, class... A>
auto byRef(R (C::*f)(A...) const) {
    return [f](const C &self, A... a) -> R { return (self.*f)(a...); };
}
template <class R, class C, class... A>
auto byRef(R (C::*f)(A...)) {
    return [f](C &self, A... a) -> R { return (self.*f)(a...); };
}

// Renders a value's text form through a string stream.
template <class F>
std::string textOf(F &&write) {
    std::ostringstream os;
    write(os);
    return os.str();
}

// Registration units, in the order the module init calls them.
void bind_geometry(py::module_ &m);
void bind_orbit(py::module_ &m);
void bind_islet(py::module_ &m);
void bind_descriptors(py::module_ &m);
void bind_rawdart(py::module_ &m);
void bind_dart(py::module_ &m);
void bind_dart_iterator(py::module_ &m);
void bind_gmap(py::module_ &m);
void bind_gmap_embeddings(py::module_ &m);
void bind_gmap_extract(py::module_ &m);
void bind_modeler(py::module_ &m);
void bind_ebd(py::module_ &m);
void bind_functions(py::module_ &m);
