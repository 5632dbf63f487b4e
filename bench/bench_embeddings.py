"""Embedding access and GeometryCommon construction."""

import numpy as np

import orvanepy_bin as ov
from common import best_of, cheapest_bound_call, per_call, report


def geometry(n):
    return {
        "positions": np.zeros((n, 3), np.float32),
        "normals": np.zeros((n, 3), np.float32),
        "texcoords": np.zeros((n, 2), np.float32),
        "colors": np.zeros((n, 4), np.float32),
        "orient": np.zeros(n, bool),
    }


def main():
    m = ov.Modeler3D()
    g = m.make_gmap()
    darts = g.make_darts(100)
    e = ov.Ebd("w", [0])
    darts[5].set(e, 1.5)
    base = cheapest_bound_call(ov)
    env = {"g": g, "h": darts[5], "e": e}
    ebd0 = per_call("g.ebd0(5)", env)
    get = per_call("h.get(e)", env)
    report("cheapest bound method: time per call", base * 1e9, "ns")
    report("GMap3D.ebd0(i): ratio to the cheapest bound method", ebd0 / base, "x", "<= 2")
    report("Dart3D.get(ebd): ratio to the cheapest bound method", get / base, "x", "<= 2")

    small, large = geometry(1_000), geometry(1_000_000)
    t_small = best_of(lambda: ov.GeometryCommon(small), repeat=20, number=20)
    t_large = best_of(lambda: ov.GeometryCommon(large), repeat=20, number=20)
    report("GeometryCommon from 1,000 vertices", t_small * 1e6, "us")
    report("GeometryCommon from 1,000,000 vertices", t_large * 1e6, "us")
    report("GeometryCommon: ratio 1,000,000 / 1,000 vertices", t_large / t_small, "x", "<= 2")


if __name__ == "__main__":
    main()
