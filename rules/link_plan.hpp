// The link plan of a rule application: the list of links the relinking
// makes in every match row, in the order it makes them, and which of them
// it may write in a shorter form.
//
// The relinking links, row by row and right node by right node, first each
// explicit arc (dimensions 0 to 3) to a node of the same row, then each
// orbit position that gives a dimension to the same node of the row reached
// there, every link by the G-map's linking rule. The plan is a function of
// the right nodes and of a few facts about the rows and the G-map; each
// shorter form it chooses gives exactly what the linking rule would, and
// it is chosen only when the facts prove so. With `fastPaths` off it
// chooses none: every kept node's orbit link stays in the plan and every
// step goes to the relinker's linking rule. Two savings rest on no fact
// and are made either way: an explicit arc whose reverse is the last link
// its row made along its dimension is left out of the plan (see
// planLinks), and the relinker skips, writing nothing, a step whose two
// darts are already linked to each other (see Relinker::link).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../kernel/common.hpp"
#include "right_links.hpp"

namespace orvane {

// What the plan may rely on, about the rows and the G-map.
struct LinkFacts {
    // The first hook node's orbit, positions 0 to k - 1 (empty without hook
    // nodes), and that node (none without hook nodes).
    std::vector<std::int32_t> hookDims;
    std::uint32_t hookNode = NONE;
    // Every link of the G-map had its reverse (as mayHaveOneSidedLinks
    // told) when these facts were gathered: before the matching, or, for
    // the plan made again after expressions that changed the G-map, after
    // them (see RuleApplication::run). Each use in planLinks also needs
    // `unchanged`, so a plan made again does not rely on it.
    bool twoSided = false;
    // Nothing changed the G-map between the matching and the relinking but
    // the darts the application added.
    bool unchanged = false;
    // No row's first-hook dart was replaced by an explicit arc: it is the
    // dart the walk along the hook's orbit reached.
    bool hookDartsReached = false;
    // The dimension along which the matching recorded whether each row's
    // first-hook dart was free (none if it recorded nothing).
    std::uint32_t freeDim = NONE;
};

// One link of a row. The linking dart x is a created node's (its place
// among the created nodes, xc) or a kept node's (its place in the row,
// xp); the other dart y is, for an explicit arc, another node's, found the
// same way (yc, yp), and for an orbit link the same node's in the row
// reached at position `target`.
struct LinkStep {
    enum Kind : std::uint32_t {
        // An explicit arc, by the linking rule.
        kArc,
        // An orbit link of a created node, by the linking rule.
        kCreatedOrbit,
        // An orbit link of a kept node, by the linking rule.
        kKeptOrbit,
        // The explicit arc along freeDim (see freeArcDim): for a row whose
        // hook dart was free when matched, the two links are written
        // without reading x; for any other row, the linking rule.
        kFreeArc,
        // A created node's orbit link written straight into x (see sewn in
        // planLinks).
        kSewn,
    };
    std::uint32_t dim;
    Kind kind;
    std::uint32_t xc, xp;
    std::uint32_t target;
    std::uint32_t yc, yp;
};

struct LinkPlan {
    // Every row's steps, in the order they are made; sewn steps apart (they
    // commute with every other step).
    std::vector<LinkStep> steps, sewn;
};

namespace detail {

// Whether every link that the relinking makes along d and that touches a
// dart of the G-map as matched (a kept node's) is one the matching found
// in place: an orbit link of a node kept from the first hook node, at a
// position where the first hook node's orbit gives d too. In each row that
// node's dart x is the row's first-hook dart, and the row reached at that
// position was reached along d from x or to it, or is the row of x's
// neighbour along d: x and the dart y it is linked to are linked to each
// other, when every link has its reverse. Linking them again changes
// nothing, and since no other link along d reads or writes a dart of the
// G-map as matched (explicit arcs along d join created nodes only; created
// nodes' orbit links join created darts, free until linked among
// themselves), each stays linked until its step. So all of them are left
// out.
inline bool keptLinksInPlace(const RightLinks &rl, const LinkFacts &f, std::uint32_t d) {
    if (!f.twoSided || !f.unchanged || !f.hookDartsReached || f.hookNode == NONE)
        return false;
    for (std::size_t i = 0; i < rl.nodes.size(); ++i) {
        const RightLinks::Node &n = rl.nodes[i];
        const std::uint32_t b = n.arcs[d];
        if (b != NONE && (!n.isCreated() || !rl.nodes[b].isCreated()))
            return false;
        if (n.isCreated())
            continue;
        for (std::size_t j = 0; j < f.hookDims.size(); ++j)
            if (n.orbit[j] == static_cast<std::int32_t>(d) && (n.left != f.hookNode || f.hookDims[j] != n.orbit[j]))
                return false;
    }
    return true;
}

// Whether created node i's orbit links along d can be written straight
// into its darts: dart x of row r takes as neighbour the same node's dart y
// of the row s that r reaches at that orbit position. With every link
// two-sided and every row's first-hook dart the one the walk reached, s
// reaches r back at that position (s's first-hook dart and r's are
// neighbours along the first hook node's dimension there, or both the
// same dart when that is not 0 to 3; with several hook nodes, a candidate
// that finds r's dart again either finds nothing new, and names r, or is
// refused), so y takes x: the pairs partition the node's darts. The
// linking rule, run in plan order, gives the same result when nothing else
// links the node's darts along d: they are new, hence free (nothing changed
// them since they were added), before their one pair is linked, and the
// pair is met a second time already linked. So no other position of the node's orbit may give d, and no
// explicit arc along d may start or end at the node.
inline bool sewn(const RightLinks &rl, const LinkFacts &f, std::size_t i, std::uint32_t d) {
    if (!f.twoSided || !f.unchanged || !f.hookDartsReached || rl.arcAlong(i, d))
        return false;
    std::size_t given = 0;
    for (std::size_t j = 0; j < f.hookDims.size(); ++j)
        given += rl.nodes[i].orbit[j] == static_cast<std::int32_t>(d);
    return given == 1;
}

} // namespace detail

// The plan for every row. An explicit arc whose reverse was made earlier in
// the same row, with no link along its dimension since, finds its two
// darts linked to each other already: it is left out, whatever the facts.
inline LinkPlan planLinks(const RightLinks &rl, const LinkFacts &f, bool fastPaths = true) {
    const std::size_t k = f.hookDims.size();
    bool inPlace[4] = {false, false, false, false};
    if (fastPaths)
        for (std::uint32_t d = 0; d < 4; ++d)
            inPlace[d] = detail::keptLinksInPlace(rl, f, d);
    const bool freeArc = fastPaths && f.freeDim != NONE && f.unchanged;

    // A node's dart in a row, for a step: its place among the created
    // nodes, or, kept, its left node's place in the row (after the k
    // reached rows).
    const auto placeOf = [&](std::uint32_t i) {
        return rl.nodes[i].isCreated() ? NONE : asId(k + rl.nodes[i].left);
    };
    struct Made {
        std::uint32_t node, dim, target;
        bool orbit;
    };
    std::vector<Made> made;
    LinkPlan plan;
    for (std::size_t ii = 0; ii < rl.nodes.size(); ++ii) {
        const auto i = asId(ii);
        const RightLinks::Node &n = rl.nodes[i];
        for (std::uint32_t d = 0; d < 4; ++d) {
            const std::uint32_t b = n.arcs[d];
            if (b == NONE)
                continue;
            bool redundant = false;
            for (std::size_t e = made.size(); e-- > 0;) {
                if (made[e].dim != d)
                    continue;
                redundant = !made[e].orbit && made[e].node == b && made[e].target == i && b != i;
                break;
            }
            made.push_back(Made{i, d, b, false});
            if (redundant)
                continue;
            const LinkStep::Kind kind = freeArc && d == f.freeDim ? LinkStep::kFreeArc : LinkStep::kArc;
            plan.steps.push_back(LinkStep{d, kind, n.created, placeOf(i), b, rl.nodes[b].created, placeOf(b)});
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (!n.linksAt(j))
                continue;
            const auto d = asId(n.orbit[j]);
            made.push_back(Made{i, d, asId(j), true});
            if (!n.isCreated()) {
                if (!inPlace[d])
                    plan.steps.push_back(
                        LinkStep{d, LinkStep::kKeptOrbit, NONE, placeOf(i), asId(j), NONE, NONE});
            } else if (fastPaths && detail::sewn(rl, f, i, d)) {
                plan.sewn.push_back(
                    LinkStep{d, LinkStep::kSewn, n.created, NONE, asId(j), NONE, NONE});
            } else {
                plan.steps.push_back(
                    LinkStep{d, LinkStep::kCreatedOrbit, n.created, NONE, asId(j), NONE, NONE});
            }
        }
    }
    return plan;
}

} // namespace orvane
