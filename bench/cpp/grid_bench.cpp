// The kernel on a grid of hexahedra, against a plain-array floor and, when
// built with ORVANE_BENCH_CGAL, CGAL's Generalized_map<3>.
//
// The grid: n x n x n hexahedra, 48 darts each (six quads, four edges per
// quad, two darts per edge), alpha0, alpha1 and alpha2 inside a hexahedron,
// alpha3 between face-adjacent hexahedra. Every implementation is loaded
// from the same link table and must find the same cell counts.
//
//   grid_bench links N FILE      writes the link table (4 uint32 per dart,
//                                alpha0 to alpha3) for grid_py.py
//   grid_bench time N [REPS]     timings, the minimum over REPS rounds
//   grid_bench mem SYSTEM N      bytes per dart of one build (RSS growth),
//                                in a process of its own; SYSTEM is floor,
//                                cgal, kernel_resize or kernel_make_darts
//
// Output: "RESULT <workload> <system> <value> <unit>" lines, turned into a
// table by run.py.

#include <pybind11/embed.h>

#ifdef ORVANE_BENCH_CGAL
#include <CGAL/Generalized_map.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pyface/instance3d.hpp"
#include "kernel/traversal.hpp"

namespace py = pybind11;
using u32 = std::uint32_t;
using Links = std::vector<std::array<u32, 4>>;

namespace {

// ------------------------------------------------------------------ grid

// Corners of a hexahedron: bit 0 is +x, bit 1 +y, bit 2 +z. Face f runs
// through the corners kQuad[f]; faces 2a and 2a+1 are the -a and +a sides
// of axis a.
const int kQuad[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};

struct Hex {
    int from[48], to[48]; // the corner a dart sits at, and the other end of its edge
    int a[3][48];         // alpha0 to alpha2 inside the hexahedron
    int across[48];       // the dart of the neighbour's facing side (+side darts only)
};

// Dart 8f + 2k + s: face f, edge k (corner k to corner k+1), side s.
Hex makeHex() {
    Hex h;
    for (int f = 0; f < 6; ++f)
        for (int k = 0; k < 4; ++k)
            for (int s = 0; s < 2; ++s) {
                int d = 8 * f + 2 * k + s;
                int c0 = kQuad[f][k], c1 = kQuad[f][(k + 1) % 4];
                h.from[d] = s ? c1 : c0;
                h.to[d] = s ? c0 : c1;
                h.a[0][d] = d ^ 1;
                h.a[1][d] = s ? 8 * f + 2 * ((k + 1) % 4) : 8 * f + 2 * ((k + 3) % 4) + 1;
            }
    for (int d = 0; d < 48; ++d) {
        h.a[2][d] = -1;
        h.across[d] = -1;
        for (int e = 0; e < 48; ++e) {
            if (e / 8 != d / 8 && h.from[e] == h.from[d] && h.to[e] == h.to[d])
                h.a[2][d] = e;
            int f = d / 8;
            if (f % 2 == 1 && e / 8 == f - 1) {
                int bit = 1 << (f / 2);
                if (h.from[e] == (h.from[d] ^ bit) && h.to[e] == (h.to[d] ^ bit))
                    h.across[d] = e;
            }
        }
    }
    return h;
}

Links gridLinks(int n) {
    const Hex h = makeHex();
    const std::size_t hexes = std::size_t(n) * n * n;
    Links links(hexes * 48);
    auto base = [n](int x, int y, int z) { return u32(((std::size_t(z) * n + y) * n + x) * 48); };
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const u32 b = base(x, y, z);
                for (int d = 0; d < 48; ++d)
                    links[b + d] = {b + u32(h.a[0][d]), b + u32(h.a[1][d]), b + u32(h.a[2][d]), b + u32(d)};
                const int c[3] = {x, y, z};
                for (int d = 0; d < 48; ++d) {
                    if (h.across[d] < 0)
                        continue;
                    int axis = d / 16;
                    if (c[axis] + 1 >= n)
                        continue;
                    int nb[3] = {x, y, z};
                    ++nb[axis];
                    const u32 o = base(nb[0], nb[1], nb[2]) + u32(h.across[d]);
                    links[b + d][3] = o;
                    links[o][3] = b + u32(d);
                }
            }
    return links;
}

// Each link once, (dim, a, b) with a < b, in dart order: what a builder sews.
struct Sew {
    u32 dim, a, b;
};
std::vector<Sew> sewsOf(const Links &links) {
    std::vector<Sew> out;
    for (u32 d = 0; d < links.size(); ++d)
        for (u32 i = 0; i < 4; ++i)
            if (links[d][i] > d)
                out.push_back({i, d, links[d][i]});
    return out;
}

// ------------------------------------------------------------------ helpers

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long rssBytes() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * 4096L;
}

volatile std::uint64_t g_sink;
std::map<std::string, double> g_best;
std::vector<std::string> g_order;
std::map<std::string, std::uint64_t> g_counts;

void timed(const std::string &workload, const std::string &system, const std::function<std::uint64_t()> &fn) {
    double t = now();
    std::uint64_t r = fn();
    t = now() - t;
    g_sink = g_sink + r;
    const std::string key = workload + " " + system;
    auto it = g_best.find(key);
    if (it == g_best.end()) {
        g_best[key] = t;
        g_order.push_back(key);
    } else if (t < it->second) {
        it->second = t;
    }
}

std::uint64_t counted(const std::string &what, std::uint64_t c) {
    auto it = g_counts.find(what);
    if (it == g_counts.end()) {
        g_counts[what] = c;
    } else if (it->second != c) {
        std::fprintf(stderr, "%s: %llu cells, another implementation found %llu\n", what.c_str(),
                     (unsigned long long) c, (unsigned long long) it->second);
        std::exit(2);
    }
    return c;
}

void result(const std::string &workload, const std::string &system, double v, const char *unit) {
    std::printf("RESULT %s %s %.10g %s\n", workload.c_str(), system.c_str(), v, unit);
}

// ------------------------------------------------------------------ floor

// Four 32-bit links per dart; cells counted by a depth-first search with
// one mark byte per dart: the least any structure can do.
struct Floor {
    Links a;

    void build(std::size_t n, const std::vector<Sew> &sews) {
        a.resize(n);
        for (u32 d = 0; d < n; ++d)
            a[d] = {d, d, d, d};
        for (const Sew &s : sews) {
            a[s.a][s.dim] = s.b;
            a[s.b][s.dim] = s.a;
        }
    }
    std::uint64_t iterate() const {
        std::uint64_t s = 0;
        for (const auto &r : a)
            s += r[0];
        return s;
    }
    std::uint64_t cells(std::initializer_list<int> dims) const {
        std::vector<unsigned char> mark(a.size(), 0);
        std::vector<u32> stack;
        std::uint64_t c = 0;
        for (u32 d = 0; d < a.size(); ++d) {
            if (mark[d])
                continue;
            ++c;
            mark[d] = 1;
            stack.push_back(d);
            while (!stack.empty()) {
                u32 x = stack.back();
                stack.pop_back();
                for (int i : dims) {
                    u32 y = a[x][i];
                    if (!mark[y]) {
                        mark[y] = 1;
                        stack.push_back(y);
                    }
                }
            }
        }
        return c;
    }
};

// ------------------------------------------------------------------ CGAL

#ifdef ORVANE_BENCH_CGAL
using CgalMap = CGAL::Generalized_map<3>;

void cgalBuild(CgalMap &gm, std::size_t n, const std::vector<Sew> &sews) {
    std::vector<CgalMap::Dart_handle> h(n);
    for (std::size_t d = 0; d < n; ++d)
        h[d] = gm.create_dart();
    for (const Sew &s : sews) {
        switch (s.dim) {
        case 0: gm.basic_link_alpha<0>(h[s.a], h[s.b]); break;
        case 1: gm.basic_link_alpha<1>(h[s.a], h[s.b]); break;
        case 2: gm.basic_link_alpha<2>(h[s.a], h[s.b]); break;
        default: gm.basic_link_alpha<3>(h[s.a], h[s.b]); break;
        }
    }
}

std::uint64_t cgalIterate(CgalMap &gm) {
    std::uint64_t s = 0;
    for (auto it = gm.darts().begin(), end = gm.darts().end(); it != end; ++it)
        s += reinterpret_cast<std::uintptr_t>(&*gm.alpha<0>(it)) & 0xFF;
    return s;
}

template <unsigned I>
std::uint64_t cgalCells(CgalMap &gm) {
    std::uint64_t c = 0;
    for (auto it = gm.one_dart_per_cell<I>().begin(), end = gm.one_dart_per_cell<I>().end(); it != end; ++it)
        ++c;
    return c;
}
#endif

// ------------------------------------------------------------------ kernel

struct Kernel {
    std::unique_ptr<orvane3d::Modeler> modeler;
    orvane3d::GMap *gmap = nullptr;

    void build(std::size_t n, const std::vector<Sew> &sews, bool makeDarts) {
        release();
        modeler.reset(orvane3d::newModeler("bench", "bench"));
        gmap = &modeler->make_gmap();
        if (makeDarts)
            gmap->make_darts(n);
        else
            gmap->resize(n);
        for (const Sew &s : sews)
            gmap->link(s.dim, s.a, s.b);
    }
    // A modeler does not own its G-maps.
    void release() {
        delete gmap;
        gmap = nullptr;
        modeler.reset();
    }
    ~Kernel() { release(); }

    std::uint64_t iterate() const {
        std::uint64_t s = 0;
        const std::size_t n = gmap->size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto &r = gmap->rec(static_cast<u32>(i));
            if (r.id != orvane::NONE)
                s += r.alphas[0];
        }
        return s;
    }
    // The whole-G-map labelling (what Islet computes), one cell per label
    // that is its own dart.
    std::uint64_t cells(const std::vector<std::int32_t> &dims) const {
        std::vector<u32> labels = orvane::islet(*gmap, dims);
        std::uint64_t c = 0;
        for (std::size_t i = 0; i < labels.size(); ++i)
            c += labels[i] == i;
        return c;
    }
    std::uint64_t faces() const { return orvane::extractFaces3D(*gmap).size(); }
    std::uint64_t geometry() const { return orvane::extractGeometryCompacted3D(*gmap).second.size(); }
};

// ------------------------------------------------------------------ modes

int modeTime(int n, int reps) {
    const Links links = gridLinks(n);
    const std::vector<Sew> sews = sewsOf(links);
    const std::size_t N = links.size();
    std::printf("# grid of %d^3 hexahedra: %zu darts, %zu links, %d rounds\n", n, N, sews.size(), reps);
    result("darts", "all", double(N), "darts");
    py::scoped_interpreter interpreter;
    const std::vector<std::int32_t> V{1, 2, 3}, C{0, 1, 2}, F{0, 1, 3}, A{0, 1, 2, 3};

    for (int r = 0; r < reps; ++r) {
        {
            Floor fl;
            timed("build", "floor", [&] { fl.build(N, sews); return std::uint64_t(fl.a.size()); });
            timed("iterate", "floor", [&] { return fl.iterate(); });
            timed("vertices", "floor", [&] { return counted("vertices", fl.cells({1, 2, 3})); });
            timed("volumes", "floor", [&] { return counted("volumes", fl.cells({0, 1, 2})); });
            timed("faces", "floor", [&] { return counted("faces", fl.cells({0, 1, 3})); });
            timed("components", "floor", [&] { return counted("components", fl.cells({0, 1, 2, 3})); });
        }
#ifdef ORVANE_BENCH_CGAL
        {
            CgalMap gm;
            timed("build", "cgal", [&] { cgalBuild(gm, N, sews); return std::uint64_t(gm.number_of_darts()); });
            timed("iterate", "cgal", [&] { return cgalIterate(gm); });
            timed("vertices", "cgal", [&] { return counted("vertices", cgalCells<0>(gm)); });
            timed("volumes", "cgal", [&] { return counted("volumes", cgalCells<3>(gm)); });
            timed("faces", "cgal", [&] { return counted("faces", cgalCells<2>(gm)); });
            timed("components", "cgal", [&] { return counted("components", cgalCells<4>(gm)); });
        }
#endif
        {
            Kernel k;
            timed("build", "kernel", [&] { k.build(N, sews, false); return std::uint64_t(k.gmap->size()); });
            timed("iterate", "kernel", [&] { return k.iterate(); });
            timed("vertices", "kernel", [&] { return counted("vertices", k.cells(V)); });
            timed("volumes", "kernel", [&] { return counted("volumes", k.cells(C)); });
            timed("faces", "kernel", [&] { return counted("faces", k.cells(F)); });
            timed("components", "kernel", [&] { return counted("components", k.cells(A)); });
            timed("extract_faces", "kernel", [&] { return counted("faces", k.faces()); });
            timed("compact_geometry", "kernel", [&] { return counted("faces", k.geometry()); });
        }
        {
            Kernel k;
            timed("build_make_darts", "kernel", [&] { k.build(N, sews, true); return std::uint64_t(k.gmap->size()); });
        }
    }
    for (const auto &key : g_order) {
        auto sp = key.find(' ');
        result(key.substr(0, sp), key.substr(sp + 1), g_best[key], "s");
    }
    for (const auto &kv : g_counts)
        std::printf("# %s: %llu\n", kv.first.c_str(), (unsigned long long) kv.second);
    return 0;
}

int modeMem(const std::string &system, int n) {
    const Links links = gridLinks(n);
    const std::vector<Sew> sews = sewsOf(links);
    const std::size_t N = links.size();
    std::unique_ptr<py::scoped_interpreter> interpreter;
    if (system.rfind("kernel", 0) == 0)
        interpreter.reset(new py::scoped_interpreter());
    long before = rssBytes(), after = 0;
    if (system == "floor") {
        static Floor fl;
        fl.build(N, sews);
        after = rssBytes();
#ifdef ORVANE_BENCH_CGAL
    } else if (system == "cgal") {
        static CgalMap gm;
        cgalBuild(gm, N, sews);
        after = rssBytes();
#endif
    } else if (system == "kernel_resize" || system == "kernel_make_darts") {
        static Kernel k;
        k.build(N, sews, system == "kernel_make_darts");
        after = rssBytes();
        result("record_bytes", system, sizeof(orvane3d::Dart), "B");
    } else {
        std::fprintf(stderr, "unknown system %s\n", system.c_str());
        return 2;
    }
    result("bytes_per_dart", system, double(after - before) / N, "B");
    std::fflush(stdout);
    std::_Exit(0); // what was built is not taken down
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::string(argv[1]) == "links") {
        const Links links = gridLinks(std::atoi(argv[2]));
        FILE *f = std::fopen(argv[3], "wb");
        if (!f || std::fwrite(links.data(), sizeof(links[0]), links.size(), f) != links.size()) {
            std::perror(argv[3]);
            return 1;
        }
        std::fclose(f);
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "time")
        return modeTime(std::atoi(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 5);
    if (argc >= 4 && std::string(argv[1]) == "mem")
        return modeMem(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s links N FILE | time N [REPS] | mem SYSTEM N\n", argv[0]);
    return 2;
}
