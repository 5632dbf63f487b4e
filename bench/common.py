"""Timing and memory helpers shared by the benchmark scripts."""

import gc
import time


def rss_bytes():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    import os
    return pages * os.sysconf("SC_PAGE_SIZE")


def best_of(fn, repeat=5, number=1):
    """Smallest wall time of one call of fn, over `repeat` rounds of `number` calls."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t) / number)
    return best


def per_call(stmt, setup_globals, number=200_000, repeat=5):
    """Seconds per execution of a statement (timeit, best of `repeat`)."""
    import timeit
    timer = timeit.Timer(stmt, globals=setup_globals)
    return min(timer.repeat(repeat=repeat, number=number)) / number


def cheapest_bound_call(ov):
    """Per-call time of the cheapest bound method of the module."""
    m = ov.Modeler3D()
    g = m.make_gmap()
    o = ov.Orbit([0])
    env = {"m": m, "g": g, "o": o}
    return min(per_call(s, env) for s in ("m.sizeEbds()", "g.size()", "o.size()", "m.sizeGMaps()"))


def report(name, value, unit, target=None):
    line = f"{name:<58} {value:>12.3f} {unit}"
    if target is not None:
        line += f"   (target {target})"
    print(line, flush=True)
