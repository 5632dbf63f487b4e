"""The module from Python on the grid that grid_bench writes.

    python grid_py.py time LINKFILE [REPS]
    python grid_py.py mem resize|make_darts LINKFILE

Prints "RESULT <workload> <system> <value> <unit>" lines like grid_bench.
"""

import gc
import os
import sys
import time

import numpy as np

import orvanepy_bin as ob


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def load(path):
    links = np.fromfile(path, dtype=np.uint32).reshape(-1, 4)
    n = len(links)
    ids = np.arange(n, dtype=np.uint32)
    dims, a, b = [], [], []
    for dim in range(4):
        keep = links[:, dim] > ids
        dims.append(np.full(int(keep.sum()), dim, dtype=np.uint32))
        a.append(ids[keep])
        b.append(links[:, dim][keep])
    dims, a, b = np.concatenate(dims), np.concatenate(a), np.concatenate(b)
    order = np.lexsort((dims, a))  # in dart order, as grid_bench sews
    return n, (dims[order].tolist(), a[order].tolist(), b[order].tolist())


def build(n, sews, make_darts=False):
    m = ob.Modeler3D()
    g = m.make_gmap()
    if make_darts:
        g.make_darts(n)
    else:
        g.resize(n)
    link = g.linkAlpha
    for d, a, b in zip(*sews):
        link(d, a, b)
    return m, g


def best(fn, reps):
    t_best, value = float("inf"), None
    for _ in range(reps):
        gc.collect()
        gc.disable()
        try:
            t = time.perf_counter()
            value = fn()
            t_best = min(t_best, time.perf_counter() - t)
        finally:
            gc.enable()
    return t_best, value


def result(workload, system, value, unit):
    print(f"RESULT {workload} {system} {value:.6g} {unit}", flush=True)


def mode_time(path, reps):
    n, sews = load(path)
    t, (m, g) = best(lambda: build(n, sews), reps)
    result("build", "python", t, "s")
    for workload, dims in (("vertices", [1, 2, 3]), ("volumes", [0, 1, 2]),
                           ("faces", [0, 1, 3]), ("components", [0, 1, 2, 3])):
        islet = ob.Islet(dims)
        t, labels = best(lambda: islet(g), reps)
        assert len(labels) == n
        result(workload, "python_islet", t, "s")
    t, _ = best(g.extractFaces3D, reps)
    result("extract_faces", "python", t, "s")
    t, _ = best(g.extractGeometryCompacted3D, reps)
    result("compact_geometry", "python", t, "s")


def mode_mem(kind, path):
    n, sews = load(path)
    gc.collect()
    before = rss_bytes()
    m, g = build(n, sews, make_darts=(kind == "make_darts"))
    gc.collect()
    result("bytes_per_dart", f"python_{kind}", (rss_bytes() - before) / n, "B")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "time":
        mode_time(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 3)
    elif len(sys.argv) >= 4 and sys.argv[1] == "mem":
        mode_mem(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
