"""A full collection over many objects of the classes whose values hold
Python objects: the collector walks each of them (the values' callables,
a context's modeler, rule and G-map) at every collection that reaches
their generation. Objects of the classes themselves, of a Python subclass,
and of a Python class with two of the module's classes as bases."""

import gc
import sys

import orvanepy_bin as ov
from common import best_of, report

N = 100_000


def f(ctx):
    return 0


def rules(n, cls=ov.Rule3D):
    out = []
    for i in range(n):
        r = cls("r")
        r.make_rightnode("n", [0], [ov.Expr3DEbd0("e", f)])
        out.append(r)
    return out


class SubRule(ov.Rule3D):
    pass


class OrbitRule(ov.Orbit, ov.Rule3D):
    def __init__(self, name):
        ov.Orbit.__init__(self, [0])
        ov.Rule3D.__init__(self, name)


class OrbitContext(ov.Orbit, ov.Context3D):
    def __init__(self, *args):
        ov.Orbit.__init__(self, [0])
        ov.Context3D.__init__(self, *args)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else N
    gc.collect()
    empty = best_of(gc.collect, repeat=7)
    report("full collection, no object of the module", empty * 1e3, "ms")

    m = ov.Modeler3D()
    g = m.make_gmap()
    r = ov.Rule3D("r")
    cases = [
        ("Rule3D (one expression each)", lambda: rules(n)),
        ("Expr3DEbd0", lambda: [ov.Expr3DEbd0("e", f) for _ in range(n)]),
        ("Context3D", lambda: [ov.Context3D(m, r, g, [0], 0, 0, 0, 0) for _ in range(n)]),
        ("class(Rule3D)", lambda: rules(n, SubRule)),
        ("class(Orbit, Rule3D)", lambda: rules(n, OrbitRule)),
        ("class(Orbit, Context3D)", lambda: [OrbitContext(m, r, g, [0], 0, 0, 0, 0) for _ in range(n)]),
    ]
    for name, make in cases:
        objects = make()
        t = best_of(gc.collect, repeat=7)
        del objects
        gc.collect()
        report(f"full collection, {n:,} objects of {name}", (t - empty) * 1e3, "ms")


if __name__ == "__main__":
    main()
