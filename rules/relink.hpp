// The relinking of a rule application: the link plan carried out on every
// match row, and the check, made before anything is written, that doing so
// reads no link past the table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "../kernel/common.hpp"
#include "link_plan.hpp"
#include "match.hpp"

namespace orvane {

// Where a step's two darts are in a row: a kept node's at its place in
// the row, a created node's numbered from the first created dart, `perRow`
// per row. A plain value, so that the relinking's loop keeps it in
// registers rather than reading it again after every link it writes.
struct StepDarts {
    const std::uint32_t *ids;
    std::size_t stride;
    std::uint32_t first, perRow;

    // The first created dart of row r.
    std::uint32_t made(std::size_t r) const { return first + asId(r) * perRow; }

    // Step s's darts x and y in the row whose ids are at `row` and whose
    // first created dart is `made`.
    void operator()(const LinkStep &s, std::uint32_t made, const std::uint32_t *row, std::uint32_t &x,
                    std::uint32_t &y) const {
        x = s.xc != NONE ? made + s.xc : row[s.xp];
        if (s.kind == LinkStep::kArc || s.kind == LinkStep::kFreeArc)
            y = s.yc != NONE ? made + s.yc : row[s.yp];
        else if (s.kind == LinkStep::kKeptOrbit)
            y = ids[row[s.target] * stride + s.xp];
        else
            y = sewnTo(s, row);
    }

    // A created node's dart in the row reached at step s's position.
    std::uint32_t sewnTo(const LinkStep &s, const std::uint32_t *row) const {
        return first + row[s.target] * perRow + s.xc;
    }
};

template <class GMap>
class Relinker {
public:
    using Dart = typename GMap::Dart;

    // The created darts are numbered from `firstCreated`, `perRow` per row.
    Relinker(GMap &gmap, const MatchRows &rows, const LinkPlan &plan, std::uint32_t firstCreated, std::size_t perRow)
        : gmap_(gmap), rows_(rows), plan_(plan), c_(firstCreated), nc_(perRow) {}

    // Carries out the plan, row by row. Every dart a row names is live and
    // no step reads a link past the table (see readsPastTable). Reports
    // whether a link was written.
    bool run() {
        const StepDarts at = stepDarts();
        const std::size_t count = rows_.count;
        tableSize_ = gmap_.size();
        twoSided_ = !gmap_.mayHaveOneSidedLinks();
        const std::uint8_t *const freeAt = rows_.freeFlags;
        const LinkStep *const first = plan_.steps.data();
        const LinkStep *const last = first + plan_.steps.size();
        // Row by row in blocks: first the sewn links, written dart by dart
        // in table order, then the other steps. The sewn links commute with
        // every other step (see planLinks), and a block's rows and created
        // darts are still in the cache for its second pass.
        constexpr std::size_t kBlockRows = 1024;
        std::uint32_t x, y;
        for (std::size_t b = 0; b < count; b += kBlockRows) {
            const std::size_t e = std::min(count, b + kBlockRows);
            if (!plan_.sewn.empty()) {
                for (std::size_t r = b; r < e; ++r) {
                    const std::uint32_t *row = at.ids + r * at.stride;
                    const std::uint32_t made = at.made(r);
                    for (const LinkStep &st : plan_.sewn) {
                        x = made + st.xc;
                        y = at.sewnTo(st, row);
                        gmap_.rec(x).alphas[st.dim] = y;
                        linked_ = linked_ || x != y;
                    }
                }
            }
            for (std::size_t r = b; r < e; ++r) {
                const std::uint32_t *row = at.ids + r * at.stride;
                const std::uint32_t made = at.made(r);
                for (const LinkStep *st = first; st != last; ++st) {
                    const LinkStep &s = *st;
                    at(s, made, row, x, y);
                    if (s.kind == LinkStep::kFreeArc && freeAt[r]) {
                        gmap_.rec(x).alphas[s.dim] = y;
                        gmap_.rec(y).alphas[s.dim] = x;
                        linked_ = true;
                    } else {
                        link(s.dim, x, gmap_.rec(x), y);
                    }
                }
            }
        }
        return linked_;
    }

    // Whether carrying out `plan` (every step by the linking rule) would
    // read a link past the table, on the G-map as it is now with the
    // created darts added: a table of `size` records, in which the darts
    // from the current end on are new and free. Every read is of a step's
    // two darts, and holds either a link the G-map has now or one an
    // earlier step wrote, which names a dart of the rows: so when no link
    // the steps' darts have now is past the table, none is read. Otherwise
    // the steps are run on a copy of the links they touch, to tell whether
    // such a link is read before a step overwrites it.
    bool readsPastTable(std::size_t size) const {
        const std::size_t now = gmap_.size();
        const auto linkNow = [&](std::uint32_t x, std::uint32_t d) {
            return x < now ? gmap_.rec(x).alphas[d] : x;
        };
        bool past = false;
        forEachLink([&](std::uint32_t d, std::uint32_t x, std::uint32_t y) {
            past = past || linkNow(x, d) >= size || linkNow(y, d) >= size;
        });
        if (!past)
            return false;
        std::unordered_map<std::uint64_t, std::uint32_t> links;
        const auto key = [](std::uint32_t x, std::uint32_t d) { return std::uint64_t(x) << 2 | d; };
        const auto read = [&](std::uint32_t x, std::uint32_t d) {
            auto it = links.find(key(x, d));
            return it != links.end() ? it->second : linkNow(x, d);
        };
        past = false;
        forEachLink([&](std::uint32_t d, std::uint32_t x, std::uint32_t y) {
            if (past)
                return;
            const std::uint32_t nx = read(x, d), ny = read(y, d);
            if (nx >= size || ny >= size) {
                past = true;
                return;
            }
            links[key(nx, d)] = nx;
            links[key(ny, d)] = ny;
            links[key(x, d)] = y;
            links[key(y, d)] = x;
        });
        return past;
    }

    // f(dim, x, y) for every step of the plan, row by row, in order; sewn
    // steps first in each row, as run() makes them. (readsPastTable walks
    // only plans without sewn steps: it runs where a link may be one-sided
    // or the G-map changed since the matching, and a plan sews only where
    // neither is so. LinkCheck walks every plan.)
    template <class F>
    void forEachLink(F &&f) const {
        const StepDarts at = stepDarts();
        std::uint32_t x, y;
        for (std::size_t r = 0; r < rows_.count; ++r) {
            const std::uint32_t *row = at.ids + r * at.stride;
            const std::uint32_t made = at.made(r);
            for (const LinkStep &s : plan_.sewn) {
                at(s, made, row, x, y);
                f(s.dim, x, y);
            }
            for (const LinkStep &s : plan_.steps) {
                at(s, made, row, x, y);
                f(s.dim, x, y);
            }
        }
    }

private:
    StepDarts stepDarts() const {
        return StepDarts{rows_.ids, rows_.stride, c_, asId(nc_)};
    }

    // The linking rule on darts known live, whose links lie in the table.
    // Linking two darts already linked to each other changes nothing (both
    // are freed, then linked again), so it is skipped: an implicit arc is
    // met from both of its rows, and a kept node's arcs are mostly in
    // place. While every link of the G-map has its reverse (which the
    // linking rule keeps), x -> y alone tells, without reading y.
    void link(std::uint32_t d, std::uint32_t x, Dart &dx, std::uint32_t y) {
        const std::uint32_t nx = dx.alphas[d];
        if (nx == y && twoSided_)
            return;
        Dart &dy = gmap_.rec(y);
        const std::uint32_t ny = dy.alphas[d];
        if (nx == y && ny == x)
            return;
        if (nx >= tableSize_ || ny >= tableSize_)
            throw std::logic_error("the relinking read a link past the table");
        (nx == x ? dx : gmap_.rec(nx)).alphas[d] = nx;
        (ny == y ? dy : gmap_.rec(ny)).alphas[d] = ny;
        dx.alphas[d] = y;
        dy.alphas[d] = x;
        linked_ = true;
    }

    GMap &gmap_;
    const MatchRows &rows_;
    const LinkPlan &plan_;
    std::uint32_t c_;
    std::size_t nc_;
    std::size_t tableSize_ = 0;
    bool twoSided_ = false;
    bool linked_ = false;
};

// Checks, in builds that check links, that a relinking turns no link
// one-sided where the links it reads had their reverse: the links of the
// steps' darts are read before, every link is read after, and each that
// changed must have its reverse.
template <class GMap>
class LinkCheck {
public:
    LinkCheck(GMap &gmap, const Relinker<GMap> &relinker) : gmap_(gmap) {
        const std::size_t n = gmap.size();
        before_.resize(n * 4);
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t d = 0; d < 4; ++d)
                before_[i * 4 + d] = gmap.rec(asId(i)).alphas[d];
        relinker.forEachLink([&](std::uint32_t d, std::uint32_t x, std::uint32_t y) {
            sided_ = sided_ && twoSided(x, d) && twoSided(y, d);
        });
    }

    void verify() const {
        if (!sided_)
            return;
        const std::size_t n = before_.size() / 4;
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t d = 0; d < 4; ++d) {
                const std::uint32_t x = asId(i);
                if (gmap_.rec(x).alphas[d] != before_[i * 4 + d] && !twoSided(x, d))
                    throw std::logic_error("the relinking left the link of dart " + std::to_string(i) + " along " +
                                           std::to_string(d) + " one-sided");
            }
    }

private:
    bool twoSided(std::uint32_t x, std::uint32_t d) const {
        const std::uint32_t y = gmap_.rec(x).alphas[d];
        return y < gmap_.size() && gmap_.rec(y).alphas[d] == x;
    }

    GMap &gmap_;
    std::vector<std::uint32_t> before_;
    bool sided_ = true;
};

} // namespace orvane
