// The library instance the Python module exposes: dimension 3 and the
// sixteen dict embeddings in kind order, plus the small classes made for the
// Python face (outside the library namespace).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "ebd.hpp"
#include "gmap.hpp"
#include "handle.hpp"
#include "modeler.hpp"
#include "orbit.hpp"

namespace orvane3d {
namespace py = pybind11;
using orvane::ebd;
using Modeler = orvane::IModeler<3, ebd<py::dict>, ebd<py::dict, 0>, ebd<py::dict, 1>,
                                 ebd<py::dict, 0, 1>, ebd<py::dict, 2>, ebd<py::dict, 0, 2>,
                                 ebd<py::dict, 1, 2>, ebd<py::dict, 0, 1, 2>, ebd<py::dict, 3>,
                                 ebd<py::dict, 0, 3>, ebd<py::dict, 1, 3>, ebd<py::dict, 0, 1, 3>,
                                 ebd<py::dict, 2, 3>, ebd<py::dict, 0, 2, 3>,
                                 ebd<py::dict, 1, 2, 3>, ebd<py::dict, 0, 1, 2, 3>>;
using GMap = Modeler::GMap;
using Dart = Modeler::Dart;
using HDart = orvane::HDart<Modeler>;
using Row = Modeler::Row;

// The default factory of every descriptor: a new empty dict at each call.
inline py::dict emptyDictDefault() { return py::dict(); }

namespace detail {
template <std::size_t... I>
Modeler::Descriptors makeDescriptors(std::index_sequence<I...>) {
    return Modeler::Descriptors{
        std::tuple_element_t<I, std::tuple<ebd<py::dict>, ebd<py::dict, 0>, ebd<py::dict, 1>,
                                           ebd<py::dict, 0, 1>, ebd<py::dict, 2>,
                                           ebd<py::dict, 0, 2>, ebd<py::dict, 1, 2>,
                                           ebd<py::dict, 0, 1, 2>, ebd<py::dict, 3>,
                                           ebd<py::dict, 0, 3>, ebd<py::dict, 1, 3>,
                                           ebd<py::dict, 0, 1, 3>, ebd<py::dict, 2, 3>,
                                           ebd<py::dict, 0, 2, 3>, ebd<py::dict, 1, 2, 3>,
                                           ebd<py::dict, 0, 1, 2, 3>>>(&emptyDictDefault)...};
}
} // namespace detail

// The modeler as Python builds it: every descriptor from its own factory.
inline Modeler *newModeler(std::string name, std::string module) {
    return new Modeler(std::move(name), std::move(module),
                       detail::makeDescriptors(std::make_index_sequence<16>{}));
}

} // namespace orvane3d

// The lazy dart iterator handed to Python by GMap3D.__iter__. Positions are
// indices, so the iterator never reads past the table as it stands.
class GMapDart3DIterator {
public:
    GMapDart3DIterator(orvane3d::GMap &g, std::size_t cursor, std::size_t end)
        : gmap_(&g), cursor_(cursor), end_(end) {}

    // Stops at the smaller of the end and the table's current size. Once
    // stopped it stays exhausted, even if the table grows again later.
    bool atEnd() {
        if (cursor_ < end_ && cursor_ >= gmap_->size())
            end_ = cursor_;
        return cursor_ >= end_;
    }

    orvane3d::HDart next() {
        gmap_->modeler(); // raises once the G-map's modeler is gone
        std::uint32_t did = gmap_->rec(static_cast<std::uint32_t>(cursor_)).id;
        ++cursor_;
        return orvane3d::HDart(gmap_->modelerRef(), gmap_->id(), did);
    }

private:
    orvane3d::GMap *gmap_;
    std::size_t cursor_;
    std::size_t end_;
};
