"""Builds grid_bench, runs it with the module from Python on the same grid,
and prints one table per grid size.

    python bench/cpp/run.py [--sizes 13 28] [--reps 5] [--cpus 2-3]

Run it with the interpreter that imports orvanepy_bin (it also provides
pybind11 and numpy). The build goes to build/grid-bench at the top of the
repository; CGAL is compared when its headers are installed (Debian:
libcgal-dev). Times are the minimum over the rounds of one run; compare the
ratios, which set figures of one run against each other, more than lone
times on a shared machine.
"""

import argparse
import os
import subprocess
import sys
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.join(ROOT, "build", "grid-bench")

ROWS = ["build", "build_make_darts", "iterate", "vertices", "volumes", "faces", "components",
        "extract_faces", "compact_geometry"]
MEMORY = ["floor", "cgal", "kernel_resize", "kernel_make_darts", "python_resize", "python_make_darts"]


def build():
    import pybind11
    subprocess.run(["cmake", "-S", HERE, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", "4"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "grid_bench")


def lines(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [ln.split() for ln in out.splitlines() if ln.startswith("RESULT ")]


def measure(binary, n, reps, pin):
    data = defaultdict(dict)
    links = os.path.join(BUILD, f"links_{n}.bin")
    subprocess.run([binary, "links", str(n), links], check=True)
    found = lines(pin + [binary, "time", str(n), str(reps)])
    found += lines(pin + [sys.executable, os.path.join(HERE, "grid_py.py"), "time", links, str(reps)])
    for system in ["floor", "cgal", "kernel_resize", "kernel_make_darts"]:
        try:
            found += lines(pin + [binary, "mem", system, str(n)])
        except subprocess.CalledProcessError:
            pass  # no CGAL in this build
    for kind in ["resize", "make_darts"]:
        found += lines(pin + [sys.executable, os.path.join(HERE, "grid_py.py"), "mem", kind, links])
    for _, workload, system, value, _unit in found:
        data[workload][system] = float(value)
    return data


def ms(v):
    return "" if v is None else f"{v * 1e3:.3g}"


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else ""


def table(data):
    darts = int(data["darts"]["all"])
    out = [f"### {darts:,} darts (ms, minimum over the rounds)", "",
           "| workload | floor | CGAL | kernel | kernel / CGAL | kernel / floor | Python | Python / kernel |",
           "|---|---|---|---|---|---|---|---|"]
    for row in ROWS:
        d = data.get(row, {})
        if not d:
            continue
        py = d.get("python_islet", d.get("python"))
        out.append("| " + " | ".join([
            row, ms(d.get("floor")), ms(d.get("cgal")), ms(d.get("kernel")),
            ratio(d.get("kernel"), d.get("cgal")), ratio(d.get("kernel"), d.get("floor")),
            ms(py), ratio(py, d.get("kernel"))]) + " |")
    out += ["", "Cell rows: the kernel column is the whole-G-map labelling (Islet); the Python "
                "column is an Islet call (labels as a list).", "",
            "| bytes per dart after building | bytes | record (sizeof) |", "|---|---|---|"]
    for system in MEMORY:
        v = data.get("bytes_per_dart", {}).get(system)
        if v is not None:
            rec = data.get("record_bytes", {}).get(system)
            out.append(f"| {system} | {v:.0f} | {'' if rec is None else int(rec)} |")
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", type=int, nargs="+", default=[13, 28])
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--cpus", default=None, help="cores to pin to (taskset -c)")
    args = p.parse_args()
    binary = build()
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    print("\n\n".join(table(measure(binary, n, args.reps, pin)) for n in args.sizes))


if __name__ == "__main__":
    main()
