// Faces and compact geometry of a G-map.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common.hpp"
#include "traversal.hpp"

namespace orvane {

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

// The faces of the live darts, one per representative of `faceLabels`,
// ascending. Each face is walked from its representative r along alpha0
// then alpha1 until it returns to r; every dart x met adds map(x) to the
// face, unless that is NONE. A walk stops early at a link past the table, at
// a deleted dart or at a dart an earlier walk already took, so every walk is
// bounded and the whole extraction is linear.
template <class GMap, class Map>
std::vector<std::vector<std::uint32_t>> walkFaces(const GMap &g, const std::vector<std::uint32_t> &faceLabels,
                                                  Map &&map) {
    const std::size_t n = g.size();
    const std::vector<std::uint32_t> reps = liveRepresentatives(g, faceLabels);
    std::vector<char> taken(n, 0);
    std::vector<std::vector<std::uint32_t>> faces;
    faces.reserve(reps.size());
    for (std::uint32_t r : reps) {
        faces.emplace_back();
        auto &f = faces.back();
        std::uint32_t x = r;
        for (;;) {
            const std::uint32_t v = map(x);
            if (v != NONE)
                f.push_back(v);
            taken[x] = 1;
            const auto &rx = g.rec(x);
            if (rx.id == NONE)
                break;
            std::uint32_t a = rx.alphas[0];
            if (a >= n)
                break;
            std::uint32_t y = g.rec(a).alphas[1];
            if (y >= n || y == r || taken[y])
                break;
            x = y;
        }
    }
    return faces;
}

} // namespace detail

// Faces as lists of dart ids.
template <class GMap>
std::vector<std::vector<std::uint32_t>> extractFaces(const GMap &g, const std::vector<std::int32_t> &dims) {
    return detail::walkFaces(g, islet(g, dims), [](std::uint32_t x) { return x; });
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
    std::vector<std::uint32_t> vreps = detail::liveRepresentatives(g, vlabels);
    std::vector<std::uint32_t> number(g.size(), NONE);
    for (std::size_t k = 0; k < vreps.size(); ++k)
        number[vreps[k]] = static_cast<std::uint32_t>(k);
    auto faces = detail::walkFaces(g, flabels, [&](std::uint32_t x) { return number[vlabels[x]]; });
    return {std::move(vreps), std::move(faces)};
}

} // namespace orvane
