"""Memory per dart from Python: after make_darts(N) and resize(N) with no
dict read (untouched darts), and after every dict of every dart was read.
Each case runs in a fresh interpreter, so that nothing freed by an earlier
case is reused.

    python mem_per_dart.py [N]        (N defaults to 1,000,000)

The untouched figures are what the tables cost (a record and a row index per
dart); the dicts come on top, one per slot read (sixteen per make_darts
dart, sixteen per resize call). With make_darts' list of handles kept, each
handle adds its object and its list slot.
"""

import subprocess
import sys

CASE = r"""
import gc, os, sys
import orvanepy_bin as ob
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
N, case = int(sys.argv[1]), sys.argv[2]
g = ob.Modeler3D().make_gmap()
getters = [getattr(g, name) for name in (
    "ebd", "ebd0", "ebd1", "ebd01", "ebd2", "ebd02", "ebd12", "ebd012",
    "ebd3", "ebd03", "ebd13", "ebd013", "ebd23", "ebd023", "ebd123", "ebd0123")]
gc.collect(); before = rss()
if case.startswith("resize"):
    g.resize(N)
elif case == "make_darts_kept":
    kept = g.make_darts(N)
elif case.startswith("make_darts"):
    g.make_darts(N)
elif case == "empty_dict":
    kept = [{} for _ in range(N)]
elif case == "list_slot":
    kept = [None] * N
if case.endswith("_read"):
    for get in getters:
        for i in range(N):
            get(i)
gc.collect()
print((rss() - before) / N)
"""

CASES = [
    ("resize", "resize(N), no dict read"),
    ("make_darts", "make_darts(N), no dict read (handle list dropped)"),
    ("make_darts_kept", "make_darts(N), no dict read, handle list kept"),
    ("resize_read", "resize(N), every dict read"),
    ("make_darts_read", "make_darts(N), every dict read"),
    ("empty_dict", "one empty dict in a list (per dict)"),
    ("list_slot", "one list slot (per slot)"),
]


def measure(n, case):
    out = subprocess.run([sys.executable, "-c", CASE, str(n), case], check=True,
                         capture_output=True, text=True).stdout
    return float(out.strip().splitlines()[-1])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    got = {case: measure(n, case) for case, _ in CASES}
    for case, label in CASES:
        target = "  (target: at most 56)" if case in ("resize", "make_darts") else ""
        print(f"{label:<55} {got[case]:8.1f} bytes{target}")
    per_dict = got["empty_dict"] - got["list_slot"]
    print(f"{'one empty dict alone':<55} {per_dict:8.1f} bytes")


if __name__ == "__main__":
    main()
