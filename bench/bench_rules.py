"""Rule application on a connected quad mesh: a rule that duplicates every
face in one application, against the same work done by hand in Python, and
with one expression per created dart against calling that expression from a
Python loop."""

import time

import orvanepy_bin as ov
from common import best_of, report

NONE = 4294967295
LARGE = 112  # 112 x 112 quads, 100,352 darts
SMALL = 35  # 35 x 36 quads, 10,080 darts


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


def duplicate_rule(exprs=()):
    r = ov.Rule3D("duplicate faces")
    r.make_leftnode("a", [0, 1, 2], True)
    a = r.make_rightnode("a", [0, 1, 2])
    b = r.make_rightnode("b", [0, 1, -1], list(exprs))
    r.linkRightNodes(3, a, b)
    r.compile()
    return r


def by_hand(g):
    """The same duplication with make_darts, linkAlpha and an orbit walk."""
    darts = sorted(ov.Orbit([0, 1, 2])(g, 0))
    c = len(g)
    g.make_darts(len(darts))
    copy = {d: c + i for i, d in enumerate(darts)}
    a, link = g.a, g.linkAlpha
    for d in darts:
        x = copy[d]
        link(0, x, copy[a(d, 0).id])
        link(1, x, copy[a(d, 1).id])
        link(3, d, x)


def timed_on_fresh_mesh(w, h, work, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        m, g = quad_mesh(w, h)
        t = time.perf_counter()
        work(m, g)
        best = min(best, time.perf_counter() - t)
    return best, len(g)


def main():
    rule = duplicate_rule()
    sizes = {}
    for name, (w, h) in (("small", (SMALL, SMALL + 1)), ("large", (LARGE, LARGE))):
        t, n = timed_on_fresh_mesh(w, h, lambda m, g: g.apply(rule, [0]))
        darts = n // 2
        sizes[name] = (t, darts)
        report(f"apply, {darts:,} darts matched: time", t * 1e3, "ms")
        report(f"apply, {darts:,} darts matched: time per matched dart", t / darts * 1e9, "ns")
    (ts, ns), (tl, nl) = sizes["small"], sizes["large"]
    report(f"apply: time ratio large / small ({nl / ns:.1f} x the darts)", tl / ts, "x", "<= 12")

    # Where the time of the large application goes: the matching alone (a
    # rule that keeps every dart and links nothing), and the kernel adding
    # as many darts.
    match_only = ov.Rule3D("match only")
    match_only.make_leftnode("a", [0, 1, 2], True)
    match_only.make_rightnode("a", [-1, -1, -1])
    match_only.compile()
    t, _ = timed_on_fresh_mesh(LARGE, LARGE, lambda m, g: g.apply(match_only, [0]))
    report(f"  of which matching {nl:,} darts (a rule that links nothing)", t * 1e3, "ms")
    t, _ = timed_on_fresh_mesh(LARGE, LARGE, lambda m, g: g.resize(2 * len(g)))
    report(f"  of which adding {nl:,} darts (as resize does)", t * 1e3, "ms")

    # Many small applications on the large mesh: each matches one edge.
    m, g = quad_mesh(LARGE, LARGE)
    edge = ov.Rule3D("edge")
    edge.make_leftnode("a", [0], True)
    edge.make_rightnode("a", [0])
    edge.compile()
    t = best_of(lambda: [g.apply(edge, [d]) for d in range(0, 20000, 2)], repeat=3) / 10000
    report(f"apply matching one edge of the {len(g):,}-dart mesh: time per call", t * 1e6, "us")

    t_hand, n = timed_on_fresh_mesh(LARGE, LARGE, lambda m, g: by_hand(g), repeat=1)
    report(f"by hand in Python, {n // 2:,} darts: time", t_hand * 1e3, "ms")
    report("by hand / apply", t_hand / tl, "x", ">= 20")

    # One expression per created dart, reading a value of the row's dart.
    def value(ctx):
        return ctx.gmap.ebd(ctx.leftpattern[0].id)["v"]

    expr_rule = duplicate_rule([ov.Expr3DEbdDart("v", value)])

    def with_values(m, g):
        g.apply(expr_rule, [0])

    best_apply = float("inf")
    best_loop = float("inf")
    for _ in range(3):
        m, g = quad_mesh(LARGE, LARGE)
        n = len(g)
        for d in range(n):
            g.ebd(d)["v"] = d
        # Timed as the loop below is, with the collector paused.
        best_apply = min(best_apply, best_of(lambda: with_values(m, g), repeat=1))
        assert all(g.ebd(x) == {"v": g.a(x, 3).id} for x in (n, n + 5, 2 * n - 1))
        # The same calls in the same order: the dart of row r is the one
        # the copy n + r is linked to along 3.
        rows = [g.a(n + r, 3).id for r in range(n)]
        contexts = [ov.Context3D(m, expr_rule, g, [d], r, 1, NONE, n + r) for r, d in enumerate(rows)]
        best_loop = min(best_loop, best_of(lambda: [value(c) for c in contexts], repeat=1))
    report(f"apply with one expression per new dart, {n:,} darts: time", best_apply * 1e3, "ms")
    report(f"the expression called {n:,} times from a Python loop: time", best_loop * 1e3, "ms")
    report("apply with expressions / Python loop", best_apply / best_loop, "x", "<= 1.5")
    report("(apply with expressions - apply without) / Python loop", (best_apply - tl) / best_loop, "x")


if __name__ == "__main__":
    main()
