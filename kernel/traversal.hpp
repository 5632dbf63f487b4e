// G-map traversals: orbits, component labelling (islets) and sub-orbits.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <cstdint>
#include <utility>
#include <vector>

#include "common.hpp"
#include "labelling.hpp"
#include "orbit.hpp"

namespace orvane {

namespace detail {

// The distinct link dimensions (0 to 3) of a dimension list, in first-seen
// order.
inline std::vector<std::uint32_t> linkDims(const std::vector<std::int32_t> &dims) {
    std::vector<std::uint32_t> out;
    for (std::int32_t d : dims)
        if (d >= 0 && d <= 3 && std::find(out.begin(), out.end(), std::uint32_t(d)) == out.end())
            out.push_back(std::uint32_t(d));
    return out;
}

// A small open-addressing set of dart ids (ids are always below NONE).
class DartSet {
public:
    DartSet() : slots_(16, NONE), mask_(15) {}

    // True when id was not in the set yet.
    bool insert(std::uint32_t id) {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        std::size_t i = hash(id) & mask_;
        while (slots_[i] != NONE) {
            if (slots_[i] == id)
                return false;
            i = (i + 1) & mask_;
        }
        slots_[i] = id;
        ++count_;
        return true;
    }

    bool contains(std::uint32_t id) const {
        std::size_t i = hash(id) & mask_;
        while (slots_[i] != NONE) {
            if (slots_[i] == id)
                return true;
            i = (i + 1) & mask_;
        }
        return false;
    }

private:
    static std::size_t hash(std::uint32_t x) {
        return static_cast<std::size_t>((std::uint64_t(x) * 0x9E3779B97F4A7C15ull) >> 32);
    }
    void grow() {
        std::vector<std::uint32_t> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, NONE);
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (std::uint32_t x : old)
            if (x != NONE)
                insert(x);
    }
    std::vector<std::uint32_t> slots_;
    std::size_t mask_;
    std::size_t count_ = 0;
};

} // namespace detail

// The darts of the orbit of `start` along `dims`, in ascending order; every
// live dart when dims holds -42. Costs in proportion to the orbit's size.
template <class GMap>
std::vector<std::uint32_t> collectOrbit(const std::vector<std::int32_t> &dims, const GMap &g,
                                        std::uint32_t start) {
    const std::size_t n = g.size();
    std::vector<std::uint32_t> result;
    if (std::find(dims.begin(), dims.end(), WHOLE_GMAP) != dims.end()) {
        for (std::size_t i = 0; i < n; ++i)
            if (g.rec(static_cast<std::uint32_t>(i)).id != NONE)
                result.push_back(static_cast<std::uint32_t>(i));
        return result;
    }
    if (start >= n)
        throw OrvaneUnexistentDartException();
    const std::vector<std::uint32_t> ld = detail::linkDims(dims);
    detail::DartSet visited;
    std::vector<std::uint32_t> stack{start};
    while (!stack.empty()) {
        std::uint32_t a = stack.back();
        stack.pop_back();
        if (!visited.insert(a))
            continue;
        result.push_back(a);
        const auto &r = g.rec(a);
        for (std::uint32_t d : ld) {
            std::uint32_t nb = r.alphas[d];
            if (nb >= n)
                throw OrvaneUnexistentDartException();
            if (!visited.contains(nb))
                stack.push_back(nb);
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

namespace detail {

// Loop hints for the scan below: its per-link loop runs over a dimension
// count known at compile time, and unrolled its counters and links stay in
// registers.
#if defined(__clang__)
#define ORVANE_UNROLL_LINKS _Pragma("unroll")
#elif defined(__GNUC__)
#define ORVANE_UNROLL_LINKS _Pragma("GCC unroll 4")
#else
#define ORVANE_UNROLL_LINKS
#endif

// How far ahead of the scan records are asked for: the scan does little per
// record, so it waits on memory unless the next records are already coming.
constexpr std::size_t kScanPrefetchBytes = 1024;

// The label passes' fixed point when the links of the swept darts are
// mutual: then the darts a dart reaches are those of its connected
// component, and each dart takes the smallest label of its component. One
// scan of the records in id order joins the ends of every link in a
// union-find, each root the smallest dart of its tree; its reads stay close
// to the scan, where a search would wander over the whole table for a large
// component. The listed links of the darts just scanned are kept in a small
// ring, so that most reads behind the scan are short and need no chunk
// lookup. Every link is checked (its far end lies in the list and links
// back); when one is not mutual, returns false with the labels untouched
// (with `identityLabels`: the ids, whatever the list held before). With
// `identityLabels` and `forest`, the list ends as the union-find's forest
// rather than the labels: each entry is the dart's label or an earlier dart
// of the same islet (see isletForestInto).
template <std::size_t D, std::size_t Ring, class GMap>
bool mutualLinkLabels(const GMap &g, std::vector<std::uint32_t> &labels, const std::uint32_t *ld,
                      bool identityLabels, bool forest) {
    const std::size_t m = labels.size();
    // parent[x] <= x; a root is the smallest dart of its tree. With labels
    // that are the ids the list itself holds the parents. The scan writes
    // parent[x] = x when it reaches x, before anything reads it: every read
    // and write of a parent at x's turn is at x or below.
    std::vector<std::uint32_t> own;
    if (!identityLabels)
        own.resize(m);
    std::uint32_t *const parent = identityLabels ? labels.data() : own.data();
    auto root = [parent](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    using Links = std::array<std::uint32_t, D>;
    // Links are read from their later end only, whose far end the scan has
    // just passed: still in cache, where the far end of a link ahead is
    // not. A link backwards must find its reverse; a link ahead is only
    // counted, and every one has its reverse when there are as many links
    // ahead as reversed links backwards (each reversed link backwards is the
    // reverse of a distinct link ahead of the same dimension, so no
    // dimension can make up for another).
    std::ptrdiff_t unmatched = 0;
    // A copy the stores below cannot alias.
    std::uint32_t dims[D];
    for (std::size_t k = 0; k < D; ++k)
        dims[k] = ld[k];
    // The listed links of the last Ring darts scanned (a deleted dart's
    // lead to itself); a link reaching further back reads the record.
    static_assert((Ring & (Ring - 1)) == 0, "a power of two");
    constexpr std::size_t mask = Ring - 1;
    std::unique_ptr<Links[]> ring(new Links[Ring]);
    auto linkBack = [&](std::uint32_t y, std::size_t k, std::uint32_t x) {
        if (x - y <= mask)
            return ring[y & mask][k];
        const auto &ry = g.rec(y);
        return ry.id == NONE ? y : ry.alphas[dims[k]];
    };
    bool mutual = true;
    g.forEachRecord(0, m, [&](const auto &r, std::size_t i) {
        if (!mutual)
            return;
#if defined(__GNUC__)
        // A hint only: it never faults, also past the table's end (an
        // address, not a pointer past the records).
        __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(&r) + kScanPrefetchBytes));
#endif
        const std::uint32_t x = static_cast<std::uint32_t>(i);
        parent[x] = x;
        Links &l = ring[x & mask];
        if (r.id == NONE) {
            l.fill(x);
            return;
        }
        std::uint32_t lx[D];
        ORVANE_UNROLL_LINKS
        for (std::size_t k = 0; k < D; ++k)
            l[k] = lx[k] = r.alphas[dims[k]];
        // x's root: x itself until a link joins it (no dart before x
        // changed x's parent), then the root it was joined under.
        std::uint32_t rx = x;
        ORVANE_UNROLL_LINKS
        for (std::size_t k = 0; k < D; ++k) {
            const std::uint32_t y = lx[k];
            if (y > x) {
                if (y >= m)
                    mutual = false;
                ++unmatched;
                continue;
            }
            if (y == x)
                continue;
            if (linkBack(y, k, x) != x) {
                mutual = false;
                return;
            }
            --unmatched;
            const std::uint32_t ry = root(y);
            if (ry < rx) {
                parent[rx] = ry;
                rx = ry;
            } else if (rx < ry) {
                parent[ry] = rx;
            }
        }
    });
    if (!mutual || unmatched != 0) {
        if (identityLabels)
            for (std::size_t i = 0; i < m; ++i)
                labels[i] = static_cast<std::uint32_t>(i);
        return false;
    }
    if (identityLabels && forest)
        return true;
    // In id order every parent is final before its children.
    for (std::size_t i = 0; i < m; ++i)
        parent[i] = parent[parent[i]];
    if (identityLabels)
        return true;
    // Caller labels: each component takes the smallest of its darts'. A
    // deleted dart is its own component and keeps its label.
    std::vector<std::uint32_t> best(labels);
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t r = parent[i];
        if (labels[i] < best[r])
            best[r] = labels[i];
    }
    for (std::size_t i = 0; i < m; ++i)
        labels[i] = best[parent[i]];
    return true;
}

#undef ORVANE_UNROLL_LINKS

template <std::size_t D, class GMap>
bool mutualLinkLabels(const GMap &g, std::vector<std::uint32_t> &labels, const std::uint32_t *ld,
                      bool identityLabels, bool forest) {
    // A ring as long as a small G-map, so that labelling one stays cheap.
    if (labels.size() <= 512)
        return mutualLinkLabels<D, 512>(g, labels, ld, identityLabels, forest);
    return mutualLinkLabels<D, 8192>(g, labels, ld, identityLabels, forest);
}

template <class GMap>
bool mutualLinkLabels(const GMap &g, std::vector<std::uint32_t> &labels, const std::vector<std::uint32_t> &ld,
                      bool identityLabels, bool forest = false) {
    switch (ld.size()) {
    case 1: return mutualLinkLabels<1>(g, labels, ld.data(), identityLabels, forest);
    case 2: return mutualLinkLabels<2>(g, labels, ld.data(), identityLabels, forest);
    case 3: return mutualLinkLabels<3>(g, labels, ld.data(), identityLabels, forest);
    default: return mutualLinkLabels<4>(g, labels, ld.data(), identityLabels, forest);
    }
}

// The general labelling over the listed link dimensions `ld`, for links
// that are not all mutual.
template <class GMap>
std::vector<std::uint32_t> reachableLinkLabels(const GMap &g, std::vector<std::uint32_t> labels,
                                               const std::vector<std::uint32_t> &ld, bool identityLabels) {
    const std::size_t m = labels.size();
    return minReachableLabels(
        std::move(labels), identityLabels, [&](std::uint32_t p, Adj &out) {
            const auto &r = g.rec(p);
            if (r.id == NONE)
                return;
            for (std::uint32_t d : ld) {
                std::uint32_t q = r.alphas[d];
                if (q < m)
                    out.push_back(q);
            }
        }, false);
}

} // namespace detail

// The label passes over a whole G-map or from caller labels: each swept
// live dart ends with the smallest starting label among the darts it
// reaches along `dims`; deleted darts keep their label. A link past the
// label list is no edge.
template <class GMap>
std::vector<std::uint32_t> labelPasses(const GMap &g, std::vector<std::uint32_t> labels,
                                       const std::vector<std::int32_t> &dims, bool identityLabels) {
    if (dims.empty())
        return labels;
    const std::size_t m = labels.size();
    if (m > g.size())
        throw OrvaneUnexistentDartException();
    const std::vector<std::uint32_t> ld = detail::linkDims(dims);
    if (ld.empty())
        return labels;
    if (detail::mutualLinkLabels(g, labels, ld, identityLabels))
        return labels;
    return detail::reachableLinkLabels(g, std::move(labels), ld, identityLabels);
}

// The islet labels of every dart of g along dims (each dart's label is the
// smallest id it reaches), into `labels`, whose room is reused.
template <class GMap>
void isletInto(const GMap &g, const std::vector<std::int32_t> &dims, std::vector<std::uint32_t> &labels,
               bool forest = false) {
    const std::vector<std::uint32_t> ld = detail::linkDims(dims);
    // Whatever the list held is overwritten: the scan writes the ids
    // itself, and leaves them all when it gives up.
    labels.resize(g.size());
    if (!ld.empty() && detail::mutualLinkLabels(g, labels, ld, true, forest))
        return;
    for (std::size_t i = 0; i < labels.size(); ++i)
        labels[i] = static_cast<std::uint32_t>(i);
    if (!ld.empty())
        labels = detail::reachableLinkLabels(g, std::move(labels), ld, true);
}

// The islets of g along dims as a forest, into `labels`: each dart's entry
// is its label (the smallest id of its islet, the entry of that dart
// itself) or an earlier dart of the same islet. Following entries down to
// the first that names itself gives isletInto's label; a caller that reads
// the darts in order knows every earlier dart's label already, and is
// spared the pass that would resolve them all.
template <class GMap>
void isletForestInto(const GMap &g, const std::vector<std::int32_t> &dims, std::vector<std::uint32_t> &labels) {
    isletInto(g, dims, labels, true);
}

template <class GMap>
std::vector<std::uint32_t> islet(const GMap &g, const std::vector<std::int32_t> &dims) {
    std::vector<std::uint32_t> labels;
    isletInto(g, dims, labels);
    return labels;
}

template <class GMap>
std::vector<std::uint32_t> islet(const GMap &g, const std::vector<std::int32_t> &dims,
                                 std::vector<std::uint32_t> labels) {
    return labelPasses(g, std::move(labels), dims, false);
}

// One representative (smallest dart id) per sub-orbit along `sdims` inside
// the orbit of `start` along `dims`, ascending. A neighbour outside the
// orbit is no edge.
template <class GMap>
std::vector<std::uint32_t> subOrbitRepresentatives(const std::vector<std::int32_t> &dims,
                                                   const std::vector<std::int32_t> &sdims,
                                                   const GMap &g, std::uint32_t start) {
    std::vector<std::uint32_t> O = collectOrbit(dims, g, start);
    const std::vector<std::uint32_t> ld = detail::linkDims(sdims);
    if (ld.empty())
        return O;
    std::vector<std::uint32_t> labels(O.begin(), O.end());
    labels = detail::minReachableLabels(
        std::move(labels), true, [&](std::uint32_t k, detail::Adj &out) {
            const auto &r = g.rec(O[k]);
            for (std::uint32_t d : ld) {
                std::uint32_t q = r.alphas[d];
                auto it = std::lower_bound(O.begin(), O.end(), q);
                if (it != O.end() && *it == q)
                    out.push_back(static_cast<std::uint32_t>(it - O.begin()));
            }
        });
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

} // namespace orvane
