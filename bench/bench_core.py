"""G-map core: dart creation, linking and iteration."""

import gc

import orvanepy_bin as ov
from common import best_of, cheapest_bound_call, per_call_and_ratio, report, rss_bytes

N = 1_000_000


def creation(method):
    m = ov.Modeler3D()
    g = m.make_gmap()
    gc.collect()
    before = rss_bytes()
    import time
    t = time.perf_counter()
    result = getattr(g, method)(N)
    elapsed = time.perf_counter() - t
    after = rss_bytes()
    del result
    return elapsed, (after - before) / N


def make_gmap_cost(listed, calls=2_000):
    """Time per make_gmap call on a modeler that already lists `listed`
    G-maps (the list must grow geometrically: flat as `listed` grows)."""
    m = ov.Modeler3D()
    for _ in range(listed):
        m.make_gmap()
    return best_of(lambda: [m.make_gmap() for _ in range(calls)], repeat=3) / calls


def main():
    for method in ("make_darts", "resize"):
        elapsed, mem = creation(method)
        report(f"{method}({N:,}): time", elapsed, "s")
        report(f"{method}({N:,}): time per dart", elapsed / N * 1e9, "ns")
        report(f"{method}({N:,}): memory per dart", mem, "bytes")

    m = ov.Modeler3D()
    g = m.make_gmap()
    g.resize(1000)
    report("cheapest bound method: time per call", cheapest_bound_call(ov) * 1e9, "ns")
    link, ratio = per_call_and_ratio(ov, "g.linkAlpha(0, 10, 11)", {"g": g})
    report("linkAlpha: calls per second", 1 / link / 1e6, "M/s")
    report("linkAlpha: ratio to the cheapest bound method", ratio, "x", "<= 1.5")

    at_10k, at_80k = make_gmap_cost(10_000), make_gmap_cost(80_000)
    report("make_gmap with 10,000 G-maps listed: time per call", at_10k * 1e6, "us")
    report("make_gmap with 80,000 G-maps listed: time per call", at_80k * 1e6, "us")
    report("make_gmap: ratio 80,000 listed to 10,000 listed", at_80k / at_10k, "x", "< 2")

    g.resize(N)
    report(f"iterate {N:,} darts (for d in gmap)", best_of(lambda: [None for _ in g], repeat=3), "s")
    report(f"toDarts() of {N:,} darts", best_of(g.toDarts, repeat=3), "s")


if __name__ == "__main__":
    main()
