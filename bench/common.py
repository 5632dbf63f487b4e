"""Timing and memory helpers shared by the benchmark scripts."""

import gc
import time


def rss_bytes():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    import os
    return pages * os.sysconf("SC_PAGE_SIZE")


def best_of(fn, repeat=5, number=1):
    """Smallest wall time of one call of fn, over `repeat` rounds of `number`
    calls. The garbage collector is paused while a round runs, so that the
    figure is the call's own cost, not that of collecting unrelated objects."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            t = time.perf_counter()
            for _ in range(number):
                fn()
            best = min(best, (time.perf_counter() - t) / number)
        finally:
            gc.enable()
    return best


def per_call(stmt, setup_globals, number=200_000, repeat=5):
    """Seconds per execution of a statement (timeit, best of `repeat`)."""
    import timeit
    timer = timeit.Timer(stmt, globals=setup_globals)
    return min(timer.repeat(repeat=repeat, number=number)) / number


CHEAPEST = ("m.sizeEbds()", "g.size()", "o.size()", "m.sizeGMaps()")


def _cheapest_env(ov):
    m = ov.Modeler3D()
    return {"m": m, "g": m.make_gmap(), "o": ov.Orbit([0])}


def cheapest_bound_call(ov):
    """Per-call time of the cheapest bound method of the module."""
    env = _cheapest_env(ov)
    return min(per_call(s, env) for s in CHEAPEST)


def per_call_and_ratio(ov, stmt, env, rounds=15, number=100_000):
    """Per-call time of `stmt` and its ratio to the cheapest bound method,
    measured in alternation (best of `rounds`) so that drift of the machine
    affects both alike."""
    import timeit
    base_env = _cheapest_env(ov)
    timers = [timeit.Timer(s, globals=base_env) for s in CHEAPEST]
    target = timeit.Timer(stmt, globals=env)
    best_base = best_target = float("inf")
    for _ in range(rounds):
        for t in timers:
            best_base = min(best_base, t.timeit(number) / number)
        best_target = min(best_target, target.timeit(number) / number)
    return best_target, best_target / best_base


def report(name, value, unit, target=None):
    line = f"{name:<58} {value:>12.3f} {unit}"
    if target is not None:
        line += f"   (target {target})"
    print(line, flush=True)
