"""Rule application on two shapes: a connected quad mesh whose every face a
rule duplicates, and a 3-D grid of hexahedra that a rule copies whole. Each
application against the same work done by hand in Python, and with one
expression per created dart against calling that expression from a Python
loop."""

import time

import orvanepy_bin as ov
from common import best_of, report

NONE = 4294967295
LARGE = 112  # 112 x 112 quads, 100,352 darts
SMALL = 35  # 35 x 36 quads, 10,080 darts
HEX_LARGE = (15, 14, 10)  # 2,100 hexahedra, 100,800 darts
HEX_SMALL = (7, 6, 5)  # 210 hexahedra, 10,080 darts


def quad_mesh(w, h):
    """w x h quads of 8 darts, sewn along 2 into one surface. In each quad,
    alpha0 pairs (0,1) (2,3) (4,5) (6,7) are the bottom, right, top and left
    sides, alpha1 pairs (1,2) (3,4) (5,6) (7,0) the corners."""
    m = ov.Modeler3D()
    g = m.make_gmap()
    g.make_darts(8 * w * h)
    link = g.linkAlpha
    for q in range(w * h):
        b = 8 * q
        for a in (0, 2, 4, 6):
            link(0, b + a, b + a + 1)
            link(1, b + a + 1, b + (a + 2) % 8)
    for i in range(h):
        for j in range(w):
            b = 8 * (i * w + j)
            if j + 1 < w:
                r = b + 8
                link(2, b + 2, r + 7)
                link(2, b + 3, r + 6)
            if i + 1 < h:
                t = b + 8 * w
                link(2, b + 4, t + 1)
                link(2, b + 5, t + 0)
    return m, g


def hex_grid(nx, ny, nz):
    """nx x ny x nz hexahedra of 48 darts, sewn along 3 to their neighbours.
    A hexahedron has 6 square faces of 8 darts (alpha0 along an edge, alpha1
    at a corner), sewn along 2 at its 12 edges. A dart is named by its
    hexahedron, its face (axis, side) and, in global coordinates, the corner
    it sits at and the other end of its edge."""
    m = ov.Modeler3D()
    g = m.make_gmap()
    n_hex = nx * ny * nz
    g.make_darts(48 * n_hex)
    darts = {}
    faces = []
    for axis in range(3):
        for side in (0, 1):
            # the face's corners in cyclic order, as offsets in the unit cube
            u, v = [a for a in range(3) if a != axis]
            corners = []
            for cu, cv in ((0, 0), (1, 0), (1, 1), (0, 1)):
                c = [0, 0, 0]
                c[axis], c[u], c[v] = side, cu, cv
                corners.append(tuple(c))
            faces.append(corners)
    for h in range(n_hex):
        i, rest = h % nx, h // nx
        j, k = rest % ny, rest // ny
        base = 48 * h
        for f, corners in enumerate(faces):
            pts = [(i + c[0], j + c[1], k + c[2]) for c in corners]
            for e in range(4):
                p, q = pts[e], pts[(e + 1) % 4]
                edge = (min(p, q), max(p, q))
                d = base + 8 * f + 2 * e
                darts[(h, f, edge, p)] = d
                darts[(h, f, edge, q)] = d + 1
    link = g.linkAlpha
    for h in range(n_hex):
        base = 48 * h
        for f in range(6):
            for e in range(4):
                d = base + 8 * f + 2 * e
                link(0, d, d + 1)
                link(1, d + 1, base + 8 * f + (2 * e + 2) % 8)
    # along 2: the two faces of a hexahedron that share an edge; along 3:
    # the same face seen from the two hexahedra that share it
    by_edge = {}
    for (h, f, edge, p), d in darts.items():
        by_edge.setdefault((h, edge, p), []).append(d)
    for pair in by_edge.values():
        link(2, pair[0], pair[1])
    for (h, f, edge, p), d in darts.items():
        axis, side = divmod(f, 2)
        if side == 1:
            step = (1, nx, nx * ny)[axis]
            coord = (h % nx, (h // nx) % ny, h // (nx * ny))[axis]
            if coord + 1 < (nx, ny, nz)[axis]:
                link(3, d, darts[(h + step, f - 1, edge, p)])
    return m, g


def duplicate_rule(exprs=()):
    r = ov.Rule3D("duplicate faces")
    r.make_leftnode("a", [0, 1, 2], True)
    a = r.make_rightnode("a", [0, 1, 2])
    b = r.make_rightnode("b", [0, 1, -1], list(exprs))
    r.linkRightNodes(3, a, b)
    r.compile()
    return r


def copy_rule(exprs=()):
    r = ov.Rule3D("copy")
    r.make_leftnode("a", [0, 1, 2, 3], True)
    r.make_rightnode("a", [0, 1, 2, 3])
    r.make_rightnode("b", [0, 1, 2, 3], list(exprs))
    r.compile()
    return r


def new_darts_for(g, orbit):
    """The darts of dart 0's orbit, sorted, and for each a new dart made by
    one make_darts."""
    darts = sorted(ov.Orbit(orbit)(g, 0))
    c = len(g)
    g.make_darts(len(darts))
    return darts, {d: c + i for i, d in enumerate(darts)}


# The rules' work by hand, one loop per shape: one loop over the dimensions
# for both would cost the Python side half as much again and flatter the
# application.


def by_hand(g):
    """The face duplication with make_darts, linkAlpha and an orbit walk."""
    darts, copy = new_darts_for(g, [0, 1, 2])
    a, link = g.a, g.linkAlpha
    for d in darts:
        x = copy[d]
        link(0, x, copy[a(d, 0).id])
        link(1, x, copy[a(d, 1).id])
        link(3, d, x)


def copy_by_hand(g):
    """The copy of the whole grid with make_darts, linkAlpha and an orbit
    walk."""
    darts, copy = new_darts_for(g, [0, 1, 2, 3])
    a, link = g.a, g.linkAlpha
    for d in darts:
        x = copy[d]
        for dim in range(4):
            link(dim, x, copy[a(d, dim).id])


def timed_on_fresh(make, size, work, repeat=5):
    """The best time of work(m, g) over `repeat` G-maps made by make(*size);
    also the size of the last one after the work."""
    best = float("inf")
    for _ in range(repeat):
        m, g = make(*size)
        t = time.perf_counter()
        work(m, g)
        best = min(best, time.perf_counter() - t)
    return best, len(g)


def row_darts(make, size, rule_of):
    """The first hook dart of every row of the rule's application, in row
    order, read by an expression on a G-map of its own."""
    darts = []
    m, g = make(*size)
    g.apply(rule_of([ov.Expr3DEbdDart("v", lambda c: darts.append(c.leftpattern[0].id))]), [0])
    return darts


def shape_figures(make, small, large, rule_of, by_hand_work, more=None):
    """The figures of one shape: the application on the small and the large
    G-map, the work by hand, and the application with one expression per
    new dart against the same calls from a Python loop. `more(tl, nl)` adds
    figures of the shape's own after the scaling."""
    rule = rule_of()
    sizes = {}
    for name, size in (("small", small), ("large", large)):
        t, n = timed_on_fresh(make, size, lambda m, g: g.apply(rule, [0]))
        darts = n // 2
        sizes[name] = (t, darts)
        report(f"apply, {darts:,} darts matched: time", t * 1e3, "ms")
        report(f"apply, {darts:,} darts matched: time per matched dart", t / darts * 1e9, "ns")
    (ts, ns), (tl, nl) = sizes["small"], sizes["large"]
    report(f"apply: time ratio large / small ({nl / ns:.1f} x the darts)", tl / ts, "x", "<= 12")
    if more:
        more(tl, nl)

    t_hand, n = timed_on_fresh(make, large, lambda m, g: by_hand_work(g), repeat=3)
    report(f"by hand in Python, {n // 2:,} darts: time", t_hand * 1e3, "ms")
    report("by hand / apply", t_hand / tl, "x", ">= 20")

    # One expression per created dart, reading a value of the row's dart.
    def value(ctx):
        return ctx.gmap.ebd(ctx.leftpattern[0].id)["v"]

    expr_rule = rule_of([ov.Expr3DEbdDart("v", value)])
    rows = row_darts(make, large, rule_of)
    best_apply = float("inf")
    best_loop = float("inf")
    for _ in range(3):
        m, g = make(*large)
        n = len(g)
        for d in range(n):
            g.ebd(d)["v"] = d
        # Timed as the loop below is, with the collector paused.
        best_apply = min(best_apply, best_of(lambda: g.apply(expr_rule, [0]), repeat=1))
        assert [g.ebd(n + r)["v"] for r in (0, 5, n - 1)] == [rows[r] for r in (0, 5, n - 1)]
        # The same calls in the same order: row r's new dart is n + r.
        contexts = [ov.Context3D(m, expr_rule, g, [d], r, 1, NONE, n + r) for r, d in enumerate(rows)]
        best_loop = min(best_loop, best_of(lambda: [value(c) for c in contexts], repeat=1))
    report(f"apply with one expression per new dart, {n:,} darts: time", best_apply * 1e3, "ms")
    report(f"the expression called {n:,} times from a Python loop: time", best_loop * 1e3, "ms")
    report("apply with expressions / Python loop", best_apply / best_loop, "x", "<= 1.5")
    report("(apply with expressions - apply without) / Python loop", (best_apply - tl) / best_loop, "x")


def quad_extras(tl, nl):
    """Where the time of the large application goes: the matching alone (a
    rule that keeps every dart and links nothing), and the kernel adding as
    many darts; then many small applications, each matching one edge."""
    match_only = ov.Rule3D("match only")
    match_only.make_leftnode("a", [0, 1, 2], True)
    match_only.make_rightnode("a", [-1, -1, -1])
    match_only.compile()
    t, _ = timed_on_fresh(quad_mesh, (LARGE, LARGE), lambda m, g: g.apply(match_only, [0]))
    report(f"  of which matching {nl:,} darts (a rule that links nothing)", t * 1e3, "ms")
    t, _ = timed_on_fresh(quad_mesh, (LARGE, LARGE), lambda m, g: g.resize(2 * len(g)))
    report(f"  of which adding {nl:,} darts (as resize does)", t * 1e3, "ms")

    m, g = quad_mesh(LARGE, LARGE)
    edge = ov.Rule3D("edge")
    edge.make_leftnode("a", [0], True)
    edge.make_rightnode("a", [0])
    edge.compile()
    t = best_of(lambda: [g.apply(edge, [d]) for d in range(0, 20000, 2)], repeat=3) / 10000
    report(f"apply matching one edge of the {len(g):,}-dart mesh: time per call", t * 1e6, "us")
    t = best_of(lambda: [g.apply(edge, {"a": d}) for d in range(0, 20000, 2)], repeat=3) / 10000
    report("the same with the hook as a dict: time per call", t * 1e6, "us")


def main():
    print("Quad mesh, every face duplicated (hook orbit <0,1,2>, an arc along 3)")
    shape_figures(quad_mesh, (SMALL, SMALL + 1), (LARGE, LARGE), duplicate_rule, by_hand, quad_extras)
    print()
    print("3-D grid of hexahedra, copied whole (hook orbit <0,1,2,3>, no explicit arc)")
    shape_figures(hex_grid, HEX_SMALL, HEX_LARGE, copy_rule, copy_by_hand)


if __name__ == "__main__":
    main()
