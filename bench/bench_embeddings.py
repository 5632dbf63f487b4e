"""Embedding access and GeometryCommon construction."""

import numpy as np

import orvanepy_bin as ov
from common import best_of, cheapest_bound_call, per_call_and_ratio, report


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
    env = {"g": g, "h": darts[5], "e": e}
    report("cheapest bound method: time per call", cheapest_bound_call(ov) * 1e9, "ns")
    for label, stmt in (("GMap3D.ebd0(i)", "g.ebd0(5)"), ("Dart3D.get(ebd)", "h.get(e)")):
        t, ratio = per_call_and_ratio(ov, stmt, env)
        report(f"{label}: time per call", t * 1e9, "ns")
        report(f"{label}: ratio to the cheapest bound method", ratio, "x", "<= 2")

    small, large = geometry(1_000), geometry(1_000_000)
    t_small = best_of(lambda: ov.GeometryCommon(small), repeat=20, number=20)
    t_large = best_of(lambda: ov.GeometryCommon(large), repeat=20, number=20)
    report("GeometryCommon from 1,000 vertices", t_small * 1e6, "us")
    report("GeometryCommon from 1,000,000 vertices", t_large * 1e6, "us")
    report("GeometryCommon: ratio 1,000,000 / 1,000 vertices", t_large / t_small, "x", "<= 2")


if __name__ == "__main__":
    main()
