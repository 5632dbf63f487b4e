// The dart handle: a modeler, a G-map id and a dart id, resolved through the
// modeler at every use.
#pragma once

#include <cstdint>

#include "common.hpp"
#include "gmap.hpp"
#include "weak_ref.hpp"

namespace orvane {

template <class Modeler>
struct HDart {
    using GMap = typename Modeler::GMap;
    using Dart = typename Modeler::Dart;

    ModelerRef<Modeler> modeler;
    std::uint32_t gmapid;
    std::uint32_t id;

    HDart(ModelerRef<Modeler> m, std::uint32_t gid, std::uint32_t did)
        : modeler(std::move(m)), gmapid(gid), id(did) {}

    GMap &gmap() const { return modeler.get().gmap(gmapid); }

    // A handle on dart `did` of the same G-map.
    HDart sibling(std::uint32_t did) const { return HDart(modeler, gmapid, did); }

    bool exists() const {
        const GMap &g = gmap();
        return id != NONE && g.exists(id);
    }

    bool isFree(std::uint32_t dim) const { return gmap().dart(id).alpha(dim) == id; }

    Dart &dart() const { return gmap().dart(id); }

    // The neighbour along dim: the handle of the id held by the record that
    // the link names. The handle's own dart must be live (a deleted record
    // has no links to follow); the neighbour may be a deleted record.
    HDart alpha(std::uint32_t dim) const { return sibling(gmap().neighbourId(id, dim)); }

    void link(std::uint32_t dim, const HDart &other) const { gmap().link(dim, id, other.id); }

    // Deletes the dart when its id lies in the table; otherwise nothing.
    void erase() const {
        GMap &g = gmap();
        if (id < g.size())
            g.rec(id).erase();
    }

    bool operator==(const HDart &o) const {
        return modeler == o.modeler && gmapid == o.gmapid && id == o.id;
    }
    bool operator!=(const HDart &o) const { return !(*this == o); }
};

// The handle of dart `did` in G-map g; raises once g's modeler is gone.
template <class Modeler>
HDart<Modeler> handleIn(const IGMap<Modeler> &g, std::uint32_t did) {
    g.modeler();
    return HDart<Modeler>(g.modelerRef(), g.id(), did);
}

} // namespace orvane
