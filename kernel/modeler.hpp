// The modeler: root object of a model. Holds a name, a module name, the
// embedding descriptors in kind order and the list of the G-maps it made.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "ebd.hpp"
#include "gmap.hpp"
#include "weak_ref.hpp"

namespace orvane {

template <unsigned Dim, class... Ebds>
class IModeler {
public:
    using Descriptors = otuple<Ebds...>;
    using Row = EmbeddingRow<Ebds...>;
    using GMap = IGMap<IModeler>;
    using Dart = typename GMap::Dart;
    static constexpr unsigned dimension = Dim;
    static constexpr std::size_t ebdCount = sizeof...(Ebds);
    // What a use through a handle or G-map raises once the modeler is gone.
    static constexpr const char *kDestroyedMessage =
        "the modeler of this object has been destroyed";

    IModeler(std::string name, std::string module, Descriptors descriptors)
        : name_(std::move(name)), module_(std::move(module)), gmaps_(),
          ebds_(std::make_shared<const Descriptors>(std::move(descriptors))), anchor_(this) {}

    // A copy lists the same G-maps (none is duplicated) and has the same
    // descriptors (they never change, so one set serves both); it is a
    // modeler of its own.
    IModeler(const IModeler &o)
        : name_(o.name_), module_(o.module_), gmaps_(o.gmaps_), ebds_(o.ebds_), anchor_(this) {}

    // A move takes over name, module and G-map list; descriptors are shared.
    IModeler(IModeler &&o)
        : name_(std::move(o.name_)), module_(std::move(o.module_)), gmaps_(std::move(o.gmaps_)),
          ebds_(o.ebds_), anchor_(this) {
        o.name_.clear();
        o.module_.clear();
        o.gmaps_.clear();
    }

    IModeler &operator=(const IModeler &) = delete;
    IModeler &operator=(IModeler &&) = delete;

    // G-maps outlive their modeler: none is destroyed here (the anchor
    // tells everything that names the modeler that it is gone).
    ~IModeler() = default;

    const std::string &name() const { return name_; }
    const std::string &module() const { return module_; }
    const Descriptors &descriptors() const { return *ebds_; }
    // Shared with the G-maps, which make default values after the modeler
    // may be gone.
    const std::shared_ptr<const Descriptors> &sharedDescriptors() const { return ebds_; }
    std::size_t sizeGMaps() const { return gmaps_.size(); }

    ModelerRef<IModeler> ref() const { return ModelerRef<IModeler>(anchor_); }

    // The G-map at position gid; a position past the list is an index error.
    GMap &gmap(std::uint32_t gid) const {
        if (gid >= gmaps_.size())
            throw std::out_of_range("Index out of range");
        return *gmaps_[gid];
    }

    // The list grows geometrically, so that making n G-maps costs time in
    // proportion to n. Room is made and the G-map built before the list is
    // touched: a failed allocation leaves the list as it was and leaks
    // nothing.
    GMap &make_gmap() {
        if (gmaps_.size() == gmaps_.capacity())
            gmaps_.reserve(std::max<std::size_t>(8, 2 * gmaps_.capacity()));
        std::unique_ptr<GMap> g(new GMap(ref(), static_cast<std::uint32_t>(gmaps_.size())));
        gmaps_.push_back(g.get());
        return *g.release();
    }

private:
    std::string name_;
    std::string module_;
    std::vector<GMap *> gmaps_;
    std::shared_ptr<const Descriptors> ebds_;
    WeakAnchor<IModeler> anchor_;
};

} // namespace orvane
