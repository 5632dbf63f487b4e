// The labelling engine: over nodes 0 to m-1 given by a neighbour function,
// each node ends with the smallest starting label among the nodes it
// reaches. It knows nothing of G-maps; traversals feed it their links.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvane {

namespace detail {

// The edges of one node: at most one per link dimension.
struct Adj {
    std::uint32_t v[4];
    unsigned n = 0;
    void clear() { n = 0; }
    void push_back(std::uint32_t x) { v[n++] = x; }
    const std::uint32_t *begin() const { return v; }
    const std::uint32_t *end() const { return v + n; }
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
// `trySymmetric` false skips the union-find, for a caller that already
// found an edge without its reverse.
template <class Neighbours>
std::vector<std::uint32_t> minReachableLabels(std::vector<std::uint32_t> labels, bool sortedLabels,
                                              Neighbours &&neighbours, bool trySymmetric = true) {
    if (trySymmetric && minLabelsIfSymmetric(labels, neighbours))
        return labels;
    if (labels.size() < (std::size_t(1) << 30))
        return minReachableLabelsWith<std::uint32_t>(std::move(labels), sortedLabels, neighbours);
    return minReachableLabelsWith<std::uint64_t>(std::move(labels), sortedLabels, neighbours);
}


} // namespace detail

} // namespace orvane
