// The library instance the Python module exposes: dimension 3 and the
// sixteen dict embeddings in kind order, plus the small classes made for the
// Python face (outside the library namespace). Includes the traversals and
// faces, so that a C++ user of the instance has the whole kernel.
#pragma once

#include <pybind11/pybind11.h>

#include "interpreter.hpp"
#include "pybind11_internals.hpp"

#include <cstdint>
#include <string>

#include "deferred_dict.hpp"
#include "../kernel/ebd.hpp"
#include "../kernel/ebd_kinds.hpp"
#include "../kernel/faces.hpp"
#include "../kernel/gmap.hpp"
#include "../kernel/handle.hpp"
#include "../kernel/modeler.hpp"
#include "../kernel/orbit.hpp"

namespace orvane {
// A dict that leaves the G-map or the rule application may take the last
// reference to its values with it, and their finalizers run.
template <>
struct ValueRelease<pybind11::dict> {
    static void drop(pybind11::dict &v) { cpy::release(v.release().ptr()); }
};
} // namespace orvane

namespace orvane3d {
namespace py = pybind11;

template <class... Ebds>
using Modeler3 = orvane::IModeler<3, Ebds...>;
using Modeler = orvane::AllEbdKinds<Modeler3, py::dict>;
using GMap = Modeler::GMap;
using Dart = Modeler::Dart;
using HDart = orvane::HDart<Modeler>;
using Row = Modeler::Row;

// The default factory of every descriptor: a new empty dict at each call.
// Making a dict may run a collection.
inline py::dict emptyDictDefault() {
    PyObject *d = cpy::newDict();
    if (!d)
        throw pb11::currentError();
    return py::reinterpret_steal<py::dict>(d);
}

namespace detail {
template <std::uint32_t... S>
Modeler::Descriptors makeDescriptors(std::integer_sequence<std::uint32_t, S...>) {
    return Modeler::Descriptors{orvane::EbdOfSlot<py::dict, S>(&emptyDictDefault)...};
}
} // namespace detail

// The modeler as Python builds it: every descriptor from its own factory.
inline Modeler *newModeler(std::string name, std::string module) {
    using Slots = std::make_integer_sequence<std::uint32_t, orvane::kEbdKindCount>;
    return new Modeler(std::move(name), std::move(module), detail::makeDescriptors(Slots{}));
}

// The lazy dart iterator handed to Python by GMap3D.__iter__. Positions are
// indices, so the iterator never reads past the table as it stands.
class GMapDart3DIterator {
public:
    GMapDart3DIterator(GMap &g, std::size_t cursor, std::size_t end)
        : gmap_(&g), cursor_(cursor), end_(end) {}

    // Stops at the smaller of the end and the table's current size. Once
    // stopped it stays exhausted, even if the table grows again later.
    bool atEnd() {
        if (cursor_ < end_ && cursor_ >= gmap_->size())
            end_ = cursor_;
        return cursor_ >= end_;
    }

    HDart next() {
        HDart h = orvane::handleIn(*gmap_, gmap_->rec(static_cast<std::uint32_t>(cursor_)).id);
        ++cursor_;
        return h;
    }

private:
    GMap *gmap_;
    std::size_t cursor_;
    std::size_t end_;
};

} // namespace orvane3d
