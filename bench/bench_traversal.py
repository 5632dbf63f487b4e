"""Orbits, islets and compact geometry on large G-maps."""

import orvanepy_bin as ov
from common import best_of, per_call, report


def quad_grid(g, side):
    """A side x side grid of quads, 8 darts each, sewn along 2 to neighbours."""
    n_quads = side * side
    g.resize(8 * n_quads)
    link = g.linkAlpha
    for q in range(n_quads):
        b = 8 * q
        for i in range(0, 8, 2):
            link(0, b + i, b + i + 1)
        for i in range(1, 8, 2):
            link(1, b + i, b + (i + 1) % 8)
    # edge k of a quad holds darts 2k, 2k+1; edge 1 (right) meets edge 3 (left)
    # of the next quad, edge 2 (top) meets edge 0 (bottom) of the quad above.
    for r in range(side):
        for c in range(side):
            b = 8 * (r * side + c)
            if c + 1 < side:
                o = 8 * (r * side + c + 1)
                link(2, b + 2, o + 7)
                link(2, b + 3, o + 6)
            if r + 1 < side:
                o = 8 * ((r + 1) * side + c)
                link(2, b + 4, o + 1)
                link(2, b + 5, o + 0)


def reversed_chain(g, n):
    """n darts chained along 0 and 1 so that ids run against the pass order:
    dart i is linked to dart i - 1, alternately along 0 and 1."""
    g.resize(n)
    link = g.linkAlpha
    for i in range(n - 1, 0, -1):
        link((n - i) % 2, i, i - 1)


def whole(g):
    return ov.Orbit([-42])(g, 0)


def compare(label, g):
    t_whole = best_of(lambda: whole(g), repeat=7)
    t_islet = best_of(lambda: ov.Islet([0, 1, 2, 3])(g), repeat=7)
    t_geom = best_of(g.extractGeometryCompacted3D, repeat=7)
    t_faces = best_of(g.extractFaces3D, repeat=7)
    report(f"{label}: Orbit([-42]) (whole-map traversal)", t_whole * 1e3, "ms")
    report(f"{label}: Islet([0,1,2,3])", t_islet * 1e3, "ms")
    report(f"{label}: Islet / whole-map traversal", t_islet / t_whole, "x", "<= 10")
    report(f"{label}: extractGeometryCompacted3D", t_geom * 1e3, "ms")
    report(f"{label}: extractGeometryCompacted3D / whole-map traversal", t_geom / t_whole, "x", "<= 10")
    report(f"{label}: extractFaces3D", t_faces * 1e3, "ms")
    return t_islet, t_geom


def orbit_cost_against_gmap_size():
    """The same 2-dart orbit in a G-map of 500,000 darts and in one of 2."""
    m = ov.Modeler3D()
    big = m.make_gmap()
    big.resize(500_000)
    big.linkAlpha(0, 0, 1)
    small = m.make_gmap()
    small.make_darts(2)
    small.linkAlpha(0, 0, 1)
    o = ov.Orbit([0, 1])
    assert o(big, 0) == {0, 1} and o(small, 0) == {0, 1}
    t_big = best_of(lambda: o(big, 0), repeat=7, number=3000)
    t_small = best_of(lambda: o(small, 0), repeat=7, number=3000)
    report("orbit of 2 darts: G-map of 500,000 / of 2 darts", t_big / t_small, "x", "< 2")


def labelling_of_a_one_way_chain():
    """Caller labels whose smallest sits at the far end of a chain (label
    passes in id order would move it one dart per pass), then the whole-map
    form on the chain made one way only."""
    n = 200_000
    g = ov.Modeler3D().make_gmap()
    g.resize(n)
    for i in range(n - 1):
        g.linkAlpha(i % 2, i, i + 1)
    labels = list(range(n, 0, -1))
    t_labels = best_of(lambda: ov.Islet([0, 1])(g, labels), repeat=3)
    assert ov.Islet([0, 1])(g, labels) == [1] * n
    for i in range(n - 1):
        g.get(i + 1).dart()[i % 2] = i + 1
    g.get(n - 1).dart()[3] = 0
    t_whole = best_of(lambda: ov.Islet([0, 1, 3])(g), repeat=3)
    assert ov.Islet([0, 1, 3])(g) == [0] * n
    report("Islet, caller labels, 200,000-dart chain", t_labels, "s", "< 5")
    report("Islet, whole map, 200,000-dart one-way chain", t_whole, "s", "< 5")


def main():
    orbit_cost_against_gmap_size()
    labelling_of_a_one_way_chain()
    cell = ov.Orbit([0, 1])
    times = {}
    for n in (1_000, 1_000_000):
        g = ov.Modeler3D().make_gmap()
        g.resize(n)
        g.linkAlpha(0, 0, 1)
        g.linkAlpha(1, 1, 2)
        g.linkAlpha(0, 2, 3)
        g.linkAlpha(1, 3, 0)
        times[n] = per_call("cell(g, 0)", {"cell": cell, "g": g}, number=100_000)
        report(f"orbit of a 4-dart cell, G-map of {n:,} darts", times[n] * 1e9, "ns")
    report("orbit: ratio 1,000,000 / 1,000 darts", times[1_000_000] / times[1_000], "x", "<= 2")

    results = {}
    for side in (112, 354):  # about 100,000 and 1,000,000 darts
        g = ov.Modeler3D().make_gmap()
        quad_grid(g, side)
        results[side] = compare(f"grid {len(g):,} darts", g)
    for n in (100_000, 1_000_000):
        g = ov.Modeler3D().make_gmap()
        reversed_chain(g, n)
        results[n] = compare(f"reversed chain {n:,} darts", g)
    report("grid scaling 100k -> 1M: Islet", results[354][0] / results[112][0], "x", "<= 15")
    report("grid scaling 100k -> 1M: compact geometry", results[354][1] / results[112][1], "x", "<= 15")
    report("chain scaling 100k -> 1M: Islet", results[1_000_000][0] / results[100_000][0], "x", "<= 15")
    report("chain scaling 100k -> 1M: compact geometry",
           results[1_000_000][1] / results[100_000][1], "x", "<= 15")


if __name__ == "__main__":
    main()
