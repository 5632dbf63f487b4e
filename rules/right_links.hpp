// The right nodes as the matching and the relinking read them: each node's
// explicit arcs and orbit, and where its dart comes from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "../kernel/common.hpp"

namespace orvane {

// The right nodes as the relinking reads them, taken before any expression
// runs (an expression may edit the rule): each node's explicit arcs and
// orbit, and where its dart comes from.
struct RightLinks {
    struct Node {
        std::uint32_t arcs[4];
        std::vector<std::int32_t> orbit;
        // The left node whose dart a kept node takes (none: created).
        std::uint32_t left;
        // A created node's place among the created nodes (none: kept).
        std::uint32_t created;

        bool isCreated() const { return created != NONE; }
        // Whether the orbit gives dimension 0 to 3 at position j.
        bool linksAt(std::size_t j) const { return orbit[j] >= 0 && orbit[j] <= 3; }
    };

    std::vector<Node> nodes;
    std::vector<std::uint32_t> created, kept;
    // Per position of the first hook node's orbit, the first right node
    // that links there (none if none does), and the positions where one
    // does.
    std::vector<std::uint32_t> linking, linkedAt;

    // `assoc` is the rule's right associations; `arcs(i, d)` and
    // `orbit(i)` read right node i; `k` is the first hook node's orbit
    // length (every right node's orbit is at least that long).
    template <class Arc, class OrbitOf>
    static RightLinks make(const std::vector<std::uint32_t> &assoc, std::size_t k, Arc &&arc, OrbitOf &&orbit) {
        RightLinks r;
        r.nodes.reserve(assoc.size());
        for (std::size_t i = 0; i < assoc.size(); ++i) {
            const auto id = asId(i);
            Node n{{arc(id, 0), arc(id, 1), arc(id, 2), arc(id, 3)}, orbit(id), assoc[i], NONE};
            if (n.left == NONE) {
                n.created = asId(r.created.size());
                r.created.push_back(id);
            } else {
                r.kept.push_back(id);
            }
            r.nodes.push_back(std::move(n));
        }
        r.linking.assign(k, NONE);
        for (std::size_t j = 0; j < k; ++j) {
            for (std::size_t i = 0; i < r.nodes.size() && r.linking[j] == NONE; ++i)
                if (r.nodes[i].linksAt(j))
                    r.linking[j] = asId(i);
            if (r.linking[j] != NONE)
                r.linkedAt.push_back(asId(j));
        }
        return r;
    }

    // Whether an explicit arc along d starts or ends at node i.
    bool arcAlong(std::size_t i, std::uint32_t d) const {
        if (nodes[i].arcs[d] != NONE)
            return true;
        for (const Node &n : nodes)
            if (n.arcs[d] == i)
                return true;
        return false;
    }
};

// A dimension d along which the only links the rule makes are those of one
// explicit arc between a node kept from the (single) hook node and a
// created node, given in either direction or both: no orbit position of
// any right node gives d and no other arc runs along d. In each row the
// relinking's one step along d then links the row's hook dart x to its new
// dart y, and nothing else it does reads or writes a link along d but the
// same step of other rows, each on darts of its own. Such a step writes x
// only to free it (when the other row's dart named x along d), never to
// link it elsewhere: so if x was free along d when matched, and nothing
// changed the G-map since, x is still free at its own step, as is y, new,
// and the step comes down to writing x -> y and y -> x. The matching
// records which hook darts were free along d. None if there is no such
// dimension.
inline std::uint32_t freeArcDim(const RightLinks &rl, std::size_t hookCount, std::uint32_t hookNode) {
    if (hookCount != 1)
        return NONE;
    for (std::uint32_t d = 0; d < 4; ++d) {
        bool fits = true;
        std::uint32_t p = NONE, q = NONE;
        for (std::size_t i = 0; i < rl.nodes.size() && fits; ++i) {
            for (std::int32_t dim : rl.nodes[i].orbit)
                fits = fits && dim != static_cast<std::int32_t>(d);
            const std::uint32_t t = rl.nodes[i].arcs[d];
            if (t == NONE)
                continue;
            const auto self = asId(i);
            const std::uint32_t lo = std::min(self, t), hi = std::max(self, t);
            fits = fits && (p == NONE || (p == lo && q == hi));
            p = lo;
            q = hi;
        }
        if (!fits || p == NONE)
            continue;
        const bool pKept = !rl.nodes[p].isCreated(), qKept = !rl.nodes[q].isCreated();
        const std::uint32_t kept = pKept ? p : q;
        if (pKept != qKept && rl.nodes[kept].left == hookNode)
            return d;
    }
    return NONE;
}

} // namespace orvane
