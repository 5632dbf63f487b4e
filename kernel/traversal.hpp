// Orbit traversal, component labelling, sub-orbits, faces and compact
// geometry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common.hpp"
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

// The edges of one node: at most one per link dimension.
struct Adj {
    std::uint32_t v[4];
    unsigned n = 0;
    void clear() { n = 0; }
    void push_back(std::uint32_t x) { v[n++] = x; }
    const std::uint32_t *begin() const { return v; }
    const std::uint32_t *end() const { return v + n; }
};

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

// Node positions in ascending order of their labels.
inline std::vector<std::uint32_t> byLabel(const std::vector<std::uint32_t> &labels) {
    const std::size_t m = labels.size();
    std::vector<std::uint64_t> keyed(m);
    for (std::size_t p = 0; p < m; ++p)
        keyed[p] = (std::uint64_t(labels[p]) << 32) | p;
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::uint32_t> order(m);
    for (std::size_t i = 0; i < m; ++i)
        order[i] = static_cast<std::uint32_t>(keyed[i]);
    return order;
}

// Fixed point of the label passes over the node set [0, m): each node p
// with outgoing edges takes the smallest starting label among the nodes it
// reaches (itself included). `neighbours(p, out)` appends p's edges (targets
// below m). Computed in linear time: every node not reached yet, by
// ascending label, gives its label to every node not reached yet that
// reaches it, found by a search over reverse edges.
template <class Offset, class Neighbours>
std::vector<std::uint32_t> minReachableLabelsWith(std::vector<std::uint32_t> labels, bool sortedLabels,
                                                  Neighbours &neighbours) {
    const std::size_t m = labels.size();
    if (m == 0)
        return labels;
    // Reverse adjacency in compressed form.
    std::vector<Offset> start(m + 1, 0);
    std::vector<std::uint32_t> edges;
    edges.reserve(m);
    Adj out;
    std::vector<std::uint32_t> from;
    from.reserve(m);
    for (std::size_t p = 0; p < m; ++p) {
        out.clear();
        neighbours(static_cast<std::uint32_t>(p), out);
        for (std::uint32_t q : out) {
            if (q == p)
                continue;
            ++start[q + 1];
            edges.push_back(q);
            from.push_back(static_cast<std::uint32_t>(p));
        }
    }
    for (std::size_t i = 0; i < m; ++i)
        start[i + 1] += start[i];
    std::vector<std::uint32_t> preds(edges.size());
    {
        std::vector<Offset> fill(start.begin(), start.end() - 1);
        for (std::size_t e = 0; e < edges.size(); ++e)
            preds[fill[edges[e]]++] = from[e];
    }
    std::vector<std::uint32_t>().swap(edges);
    std::vector<std::uint32_t>().swap(from);
    // By ascending starting label, each node not reached yet gives its label
    // to every node not reached yet that reaches it.
    const std::vector<std::uint32_t> order = sortedLabels ? std::vector<std::uint32_t>() : byLabel(labels);
    std::vector<char> done(m, 0);
    std::vector<std::uint32_t> queue;
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t v = sortedLabels ? static_cast<std::uint32_t>(i) : order[i];
        if (done[v])
            continue;
        done[v] = 1;
        const std::uint32_t lab = labels[v];
        queue.assign(1, v);
        for (std::size_t h = 0; h < queue.size(); ++h) {
            const std::uint32_t u = queue[h];
            for (Offset k = start[u]; k < start[u + 1]; ++k) {
                const std::uint32_t w = preds[k];
                if (!done[w]) {
                    done[w] = 1;
                    labels[w] = lab;
                    queue.push_back(w);
                }
            }
        }
    }
    return labels;
}

// When every edge p -> q comes with the edge q -> p, the nodes a node
// reaches are those of its connected component: a union-find over the edges,
// in position order, gives each component its smallest starting label.
// Returns false, with the labels untouched, at the first edge without its
// reverse.
template <class Neighbours>
bool minLabelsIfSymmetric(std::vector<std::uint32_t> &labels, Neighbours &neighbours) {
    const std::size_t m = labels.size();
    std::vector<std::uint32_t> parent(m);
    for (std::size_t i = 0; i < m; ++i)
        parent[i] = static_cast<std::uint32_t>(i);
    auto root = [&](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    Adj out, back;
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t p = static_cast<std::uint32_t>(i);
        out.clear();
        neighbours(p, out);
        for (std::uint32_t q : out) {
            if (q == p)
                continue;
            back.clear();
            neighbours(q, back);
            if (std::find(back.begin(), back.end(), p) == back.end())
                return false;
            const std::uint32_t a = root(p), b = root(q);
            if (a < b)
                parent[b] = a;
            else if (b < a)
                parent[a] = b;
        }
    }
    // Each root collects the smallest label of its component, then every
    // node takes its root's.
    for (std::size_t i = 0; i < m; ++i)
        parent[i] = root(static_cast<std::uint32_t>(i));
    for (std::size_t i = 0; i < m; ++i)
        if (labels[i] < labels[parent[i]])
            labels[parent[i]] = labels[i];
    for (std::size_t i = 0; i < m; ++i)
        labels[i] = labels[parent[i]];
    return true;
}

// 32-bit edge offsets while four edges per node fit in them, 64-bit beyond.
template <class Neighbours>
std::vector<std::uint32_t> minReachableLabels(std::vector<std::uint32_t> labels, bool sortedLabels,
                                              Neighbours &&neighbours) {
    if (minLabelsIfSymmetric(labels, neighbours))
        return labels;
    if (labels.size() < (std::size_t(1) << 30))
        return minReachableLabelsWith<std::uint32_t>(std::move(labels), sortedLabels, neighbours);
    return minReachableLabelsWith<std::uint64_t>(std::move(labels), sortedLabels, neighbours);
}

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
    return detail::minReachableLabels(
        std::move(labels), identityLabels, [&](std::uint32_t p, detail::Adj &out) {
            const auto &r = g.rec(p);
            if (r.id == NONE)
                return;
            for (std::uint32_t d : ld) {
                std::uint32_t q = r.alphas[d];
                if (q < m)
                    out.push_back(q);
            }
        });
}

template <class GMap>
std::vector<std::uint32_t> islet(const GMap &g, const std::vector<std::int32_t> &dims) {
    std::vector<std::uint32_t> labels(g.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        labels[i] = static_cast<std::uint32_t>(i);
    return labelPasses(g, std::move(labels), dims, true);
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

namespace detail {

// Distinct labels of the live darts, ascending.
template <class GMap>
std::vector<std::uint32_t> liveRepresentatives(const GMap &g, const std::vector<std::uint32_t> &labels) {
    const std::size_t n = g.size();
    std::vector<char> seen(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (g.rec(static_cast<std::uint32_t>(i)).id != NONE)
            seen[labels[i]] = 1;
    std::vector<std::uint32_t> reps;
    for (std::size_t i = 0; i < n; ++i)
        if (seen[i])
            reps.push_back(static_cast<std::uint32_t>(i));
    return reps;
}

// Walks the face of r along alpha0 then alpha1 until it returns to r. The
// walk stops early at a link past the table, at a deleted dart or at a dart
// an earlier walk already took, so every walk is bounded and the whole
// extraction is linear.
template <class GMap, class Emit>
void walkFace(const GMap &g, std::uint32_t r, std::vector<char> &taken, Emit &&emit) {
    const std::size_t n = g.size();
    std::uint32_t x = r;
    for (;;) {
        emit(x);
        taken[x] = 1;
        const auto &rx = g.rec(x);
        if (rx.id == NONE)
            return;
        std::uint32_t a = rx.alphas[0];
        if (a >= n)
            return;
        std::uint32_t y = g.rec(a).alphas[1];
        if (y >= n || y == r || taken[y])
            return;
        x = y;
    }
}

} // namespace detail

template <class GMap>
std::vector<std::vector<std::uint32_t>> extractFaces(const GMap &g, const std::vector<std::int32_t> &dims) {
    const std::vector<std::uint32_t> labels = islet(g, dims);
    const std::vector<std::uint32_t> reps = detail::liveRepresentatives(g, labels);
    std::vector<char> taken(g.size(), 0);
    std::vector<std::vector<std::uint32_t>> faces;
    faces.reserve(reps.size());
    for (std::uint32_t r : reps) {
        faces.emplace_back();
        auto &f = faces.back();
        detail::walkFace(g, r, taken, [&](std::uint32_t x) { f.push_back(x); });
    }
    return faces;
}

template <class GMap>
std::vector<std::vector<std::uint32_t>> extractFaces2D(const GMap &g) {
    return extractFaces(g, {0, 1});
}

template <class GMap>
std::vector<std::vector<std::uint32_t>> extractFaces3D(const GMap &g) {
    return extractFaces(g, {0, 1, 3});
}

// Vertex representatives (smallest dart of each vertex, ascending) and the
// faces as lists of vertex numbers.
template <class GMap>
std::pair<std::vector<std::uint32_t>, std::vector<std::vector<std::uint32_t>>>
extractGeometryCompacted3D(const GMap &g) {
    const std::vector<std::uint32_t> vlabels = islet(g, {1, 2, 3});
    const std::vector<std::uint32_t> flabels = islet(g, {0, 1, 3});
    const std::vector<std::uint32_t> freps = detail::liveRepresentatives(g, flabels);
    std::vector<std::uint32_t> vreps = detail::liveRepresentatives(g, vlabels);
    std::vector<std::uint32_t> number(g.size(), NONE);
    for (std::size_t k = 0; k < vreps.size(); ++k)
        number[vreps[k]] = static_cast<std::uint32_t>(k);
    std::vector<char> taken(g.size(), 0);
    std::vector<std::vector<std::uint32_t>> faces;
    faces.reserve(freps.size());
    for (std::uint32_t r : freps) {
        faces.emplace_back();
        auto &f = faces.back();
        detail::walkFace(g, r, taken, [&](std::uint32_t x) {
            std::uint32_t v = number[vlabels[x]];
            if (v != NONE)
                f.push_back(v);
        });
    }
    return {std::move(vreps), std::move(faces)};
}

} // namespace orvane
