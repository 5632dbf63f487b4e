"""The rule application against the plain model of `rules_model`, on random
small G-maps and rules.

Each seed makes one case: the operations that build a G-map (links, one-sided
writes, deleted darts, links left past the table by a shrinking resize), a
rule (left and right nodes, arcs set before and after compile, expressions,
some of which change the G-map while they run or fail), the hooks and the
form of the call. The same case goes through the module, in a child
interpreter, and through the model; they must agree on the outcome (the
error's type and text, what reached standard error and standard output),
every expression call with its context in order, the dart count, every live
dart's links and every dict of every dart (on a refusal, the model keeps the
G-map as it was, so nothing else may have changed). When every link was
two-sided before a successful application and no expression broke that, it
must be two-sided after.

The seeds run in batches, each in a fresh interpreter, so that a crash fails
one batch. To replay seeds alone:

    APPLY_MODEL_SEEDS=17,250 .venv/bin/python -m pytest -q tests/test_apply_model.py
    .venv/bin/python tests/test_apply_model.py 17      # the case, both sides, the diff
"""

import json
import os
import random
import re
import sys

import pytest

import rules_model as rm
from rules_model import NONE
from slots import SLOT_DIMS, state

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

BATCHES = 8
SEEDS_PER_BATCH = 1500

ORBIT_LINES = [
    "<> -> oid=0", "<0 > -> oid=1", "<1 > -> oid=2", "<2 > -> oid=4", "<3 > -> oid=8",
    "<0 1 > -> oid=3", "<0 2 > -> oid=5", "<0 3 > -> oid=9", "<1 2 > -> oid=6", "<1 3 > -> oid=10",
    "<2 3 > -> oid=12", "<0 1 2 > -> oid=7", "<0 1 3 > -> oid=11", "<0 2 3 > -> oid=13",
    "<1 2 3 > -> oid=14", "<0 1 2 3 > -> oid=15",
]


# --------------------------------------------------------------------------
# Changes to a G-map, the same on both sides: an op is a plain tuple.


# Per kind of change, how the model and the module make it; each takes the
# op's arguments after its kind.
OPS = {
    "link": (lambda gm, d, a, b: gm.link(d, a, b),
             lambda ob, g, d, a, b: g.linkAlpha(d, a, b)),
    "unlink": (lambda gm, d, a: gm.unlink(d, a),
               lambda ob, g, d, a: g.linkAlpha(d, a)),
    "onesided": (lambda gm, i, d, x: gm.set_link(i, d, x),
                 lambda ob, g, i, d, x: g.get(i).dart().__setitem__(d, x)),
    "delete": (lambda gm, i: gm.delete(i),
               lambda ob, g, i: g.get(i).delete()),
    "make_darts": (lambda gm, n: gm.add_darts(n),
                   lambda ob, g, n: g.make_darts(n)),
    # A resize made by an expression also says "grow" or "shrink".
    "resize": (lambda gm, n, *_: gm.resize(n),
               lambda ob, g, n, *_: g.resize(n)),
    "clear": (lambda gm: gm.clear(),
              lambda ob, g: g.clear()),
    "ebd": (lambda gm, i, k, key, v: gm.ebd[i][k].__setitem__(key, v),
            lambda ob, g, i, k, key, v: g.e(i, ob.Orbit(SLOT_DIMS[k])).__setitem__(key, v)),
}


def model_op(gm, op):
    OPS[op[0]][0](gm, *op[1:])


def engine_op(ob, g, op):
    OPS[op[0]][1](ob, g, *op[1:])


class ModelState:
    def __init__(self, gm):
        self.gm = gm

    def size(self):
        return self.gm.size()

    def exists(self, i):
        return self.gm.exists(i)

    def alpha(self, i, d):
        return self.gm.records[i][d]


class EngineState:
    def __init__(self, g):
        self.g = g

    def size(self):
        return len(self.g)

    def exists(self, i):
        return self.g.exists(i)

    def alpha(self, i, d):
        return self.g.get(i).dart()(d)


def live(st):
    return [i for i in range(st.size()) if st.exists(i)]


def choose_change(change, ctx, st):
    """The change an expression makes, chosen from the G-map as it finds it
    (through `st`), or None. Every change chosen is one the kernel accepts."""
    kind, pick, d = change["kind"], change["pick"], change["dim"]
    n, darts = st.size(), live(st)
    if kind == "link same":
        # Two darts linked to each other, or a free dart to itself.
        pairs = [(a, st.alpha(a, d)) for a in darts
                 if st.alpha(a, d) < n and st.exists(st.alpha(a, d)) and st.alpha(st.alpha(a, d), d) == a]
        return ("link", d) + pairs[pick % len(pairs)] if pairs else None
    if kind in ("link", "unlink"):
        ok = [a for a in darts if st.alpha(a, d) < n]
        if not ok:
            return None
        a = ok[pick % len(ok)]
        if kind == "unlink":
            return ("unlink", d, a)
        return ("link", d, a, ok[(pick // 7) % len(ok)])
    if kind == "onesided":
        if not darts:
            return None
        x = [darts[pick % len(darts)], n, n + 2][(pick // 5) % 3]
        return ("onesided", darts[(pick // 3) % len(darts)], d, x)
    if kind == "make_darts":
        return ("make_darts", 1 + pick % 2)
    if kind == "grow":
        return ("resize", n + 1 + pick % 2, "grow")
    if kind == "shrink":
        return ("resize", max(0, n - 1 - pick % 2), "shrink")
    if kind == "clear":
        return ("clear",)
    if kind in ("delete own", "delete left"):
        x = ctx["rid"] if kind == "delete own" else ctx["lid"]
        return ("delete", x) if x != NONE and st.exists(x) else None
    if kind == "delete other":
        return ("delete", darts[pick % len(darts)]) if darts else None
    raise ValueError(kind)


def behave(expr, ctx, st):
    """What an expression does in a context: (value, change or None, error
    or None). The change is made first, then the error raised."""
    op = None
    ch = expr.get("change")
    if ch is not None and ch["row"] == ctx["rowid"]:
        op = choose_change(ch, ctx, st)
    err = None
    if expr.get("raise_row") == ctx["rowid"]:
        err = ("ValueError", "%s fails in row %d" % (expr["tag"], ctx["rowid"]))
    return "%s@%d:%d" % (expr["tag"], ctx["rowid"], ctx["rid"]), op, err


def keeps_two_sided(op):
    """Whether a change keeps every link two-sided."""
    return op[0] in ("link", "unlink", "make_darts") or op[-1] == "grow"


# --------------------------------------------------------------------------
# Random cases

DIMS = [0, 1, 2, 3]
EXPR_ORBITS = [[], [0], [1, 0], [0, 1, 1], [2], [3], [0, 4], [-1], [1], [2, 3]]
CHANGES = ["link same", "link", "unlink", "onesided", "make_darts", "grow", "shrink", "clear",
           "delete own", "delete left", "delete other"]


def _pairs(rng, darts, prob):
    darts = list(darts)
    rng.shuffle(darts)
    out = []
    while len(darts) >= 2:
        a, b = darts.pop(), darts.pop()
        if rng.random() < prob:
            out.append((a, b))
    return out


def gen_gmap(rng, feats):
    """Operations that build a G-map, and the model's G-map they give."""
    gm = rm.GMap()
    ops = []

    def do(op):
        ops.append(op)
        model_op(gm, op)

    shape = rng.choice(["random", "random", "double", "double", "face"])
    feats.add("shape " + shape)
    if shape == "face":
        s = rng.randint(1, 4)
        do(("make_darts", 2 * s))
        for a in range(0, 2 * s, 2):
            do(("link", 0, a, a + 1))
            if 2 * s > 2 or rng.random() < 0.5:
                do(("link", 1, a + 1, (a + 2) % (2 * s)))
        for d in (2, 3):
            for a, b in _pairs(rng, range(2 * s), 0.3):
                do(("link", d, a, b))
        half = None
    else:
        n = rng.randint(1, 5 if shape == "double" else 8)
        total = 2 * n if shape == "double" else n
        do(("make_darts", total))
        cross = rng.choice(DIMS) if shape == "double" else None
        for d in DIMS:
            if d == cross:
                for a in range(n):
                    do(("link", d, a, a + n))
                continue
            for a, b in _pairs(rng, range(n), rng.choice([0.3, 0.7, 1.0])):
                do(("link", d, a, b))
                if shape == "double":
                    do(("link", d, a + n, b + n))
        half = n if shape == "double" else None
    n = gm.size()
    for _ in range(rng.choice([0, 0, 1, 3])):
        do(("ebd", rng.randrange(n), rng.choice([0, 0, 1, 3, 15]), rng.choice(["v", "x"]), rng.randrange(100)))

    # Perturbations.
    if rng.random() < 0.15:
        darts = live(ModelState(gm))
        d = rng.choice(DIMS)
        ok = [a for a in darts if gm.records[a][d] < gm.size()]
        if len(ok) >= 1:
            do(("link", d, rng.choice(ok), rng.choice(ok)))
            feats.add("relinked setup")
    if rng.random() < 0.15:
        i = rng.randrange(gm.size())
        x = rng.choice([rng.randrange(gm.size()), gm.size(), gm.size() + 1, NONE - 1])
        if gm.exists(i):
            do(("onesided", i, rng.choice(DIMS), x))
            feats.add("one-sided link")
    if rng.random() < 0.12:
        i = rng.randrange(gm.size())
        if gm.exists(i):
            do(("delete", i))
            feats.add("deleted dart")
    if rng.random() < 0.12 and gm.size() > 1:
        cut = rng.randint(1, gm.size() - 1)
        do(("resize", cut))
        feats.add("shrunk")
        if rng.random() < 0.5:
            do(("make_darts", rng.randint(1, 3)) if rng.random() < 0.5 else ("resize", gm.size() + rng.randint(1, 3)))
            feats.add("regrown")
    if rng.random() < 0.1:
        do(("make_darts", rng.randint(1, 2)))
        feats.add("free darts")
    return ops, gm, half


def gen_orbit(rng, k, pool):
    return [rng.choice(pool) for _ in range(k)]


def gen_exprs(rng, tags, feats):
    exprs = []
    for _ in range(rng.choice([1, 1, 2, 3])):
        tag = "e%d" % len(tags)
        tags.append(tag)
        e = {"tag": tag, "name": rng.choice(["x", "y"]), "orbit": rng.choice(EXPR_ORBITS)}
        if rng.random() < 0.04:
            e["raise_row"] = rng.choice([0, 0, 1, 2])
            feats.add("expression fails")
        if rng.random() < 0.15:
            kind = rng.choice(CHANGES)
            e["change"] = {"kind": kind, "row": rng.choice([0, 0, 1, 2]), "pick": rng.randrange(1000),
                           "dim": rng.choice(DIMS)}
            feats.add("change " + kind)
        exprs.append(e)
    return exprs


def gen_rule(rng, half, feats):
    """A rule as plain data (the model's), with the operations that build it
    through the module."""
    k = rng.choice([0, 1, 1, 2, 2, 2, 3])
    hook_pool = [0, 1, 2, 3, 0, 1, 2, 3, -1, 4]
    nleft = rng.choice([0, 1, 1, 1, 2, 2, 3]) if rng.random() < 0.95 else 0
    two_hooks = nleft >= 2 and rng.random() < (0.6 if half is not None else 0.25)
    names = []
    left = []
    first_orbit = gen_orbit(rng, k, hook_pool)
    for i in range(nleft):
        name = rng.choice(["a", "b", "c"]) if rng.random() < 0.1 else "abc"[i]
        names.append(name)
        hook = i == 0 or (i == 1 and two_hooks)
        if i == 0 and rng.random() < 0.03:
            hook = False
        if hook and i == 0:
            orbit = list(first_orbit)
        elif hook:
            orbit = list(first_orbit) if rng.random() < 0.7 else gen_orbit(rng, k, hook_pool)
            # entries past the first hook node's are read by no step
            orbit += gen_orbit(rng, rng.choice([0, 0, 1]), hook_pool)
            if rng.random() < 0.03 and k:
                orbit = orbit[:-1]
        else:
            orbit = gen_orbit(rng, rng.randint(0, 3), hook_pool)
        left.append(rm.left_node(name, orbit, hook))
    if len(set(names)) < len(names):
        feats.add("repeated left names")
    if sum(n["hook"] for n in left) == 2:
        feats.add("two hooks")

    # Right nodes: kept (mostly from the first hook node), created.
    right_names = []
    for _ in range(rng.choice([1, 1, 2, 2, 3, 4])):
        if names and rng.random() < 0.6:
            right_names.append(names[0] if rng.random() < 0.7 else rng.choice(names))
        else:
            right_names.append(rng.choice(["n", "n", "m", "p"]))
    if len(set(right_names)) < len(right_names):
        feats.add("repeated right names")
    tags = []
    right = []
    expr_lists = []
    for name in right_names:
        orbit = []
        for j in range(k):
            hd = first_orbit[j]
            if hd == -1 and rng.random() < 0.85:
                orbit.append(rng.choice([-1, -1, 4]))
            else:
                orbit.append(rng.choice([0, 1, 2, 3, hd, hd, -1, 4]))
        if rng.random() < 0.2:
            orbit += gen_orbit(rng, 1, hook_pool)
        if k and rng.random() < 0.02:
            orbit = orbit[:-1]
        exprs = gen_exprs(rng, tags, feats) if rng.random() < 0.45 else []
        right.append(rm.right_node(name, orbit, exprs))
        expr_lists.append(exprs)
    for n in left + right:
        o = n["orbit"]
        if -1 in o:
            feats.add("orbit -1")
        if 4 in o:
            feats.add("orbit 4")
        if len({d for d in o if 0 <= d <= 3}) < len([d for d in o if 0 <= d <= 3]):
            feats.add("repeated dims")

    # Arcs, by operations before and after compile.
    ops = []
    compiled = rng.random() < 0.97
    n_ops = rng.choice([0, 1, 1, 2, 3, 4])
    compile_at = rng.randint(0, n_ops) if compiled else None
    for t in range(n_ops + 1):
        if t == compile_at:
            ops.append(("compile",))
        if t == n_ops:
            break
        side = "L" if left and rng.random() < 0.45 else "R"
        nodes = left if side == "L" else right
        d = rng.choice(DIMS)
        r = rng.random()
        x = rng.randrange(len(nodes))
        if r < 0.2:
            ops.append(("loop" + side, d, x))
        elif r < 0.35:
            ops.append(("set" + side, x, d, rng.randrange(len(nodes))))
            feats.add("arc set through a view")
        else:
            y = rng.randrange(len(nodes))
            if side == "L" and rng.random() < 0.5:
                # an arc back to the hook node
                x, y = y, 0
            ops.append(("link" + side, d, x, y))
        if compiled and t >= compile_at:
            feats.add("arc after compile")
    if rng.random() < 0.02:
        side = "L" if left and rng.random() < 0.5 else "R"
        nodes = left if side == "L" else right
        ops.append(("set" + side, rng.randrange(len(nodes)), rng.choice(DIMS), len(nodes) + rng.randint(0, 2)))
    for op in ops:
        kind = op[0]
        if kind == "compile":
            continue
        nodes = left if kind.endswith("L") else right
        if kind.startswith("loop"):
            rm.loop_node(nodes, op[1], op[2])
            if kind == "loopL" and left[op[2]]["hook"]:
                feats.add("loop arc on a hook node")
        elif kind.startswith("set"):
            nodes[op[1]]["arcs"][op[2]] = op[3]
        elif kind == "linkL":
            rm.link_left_nodes(nodes, *op[1:])
        else:
            rm.link_right_nodes(nodes, *op[1:])
    for n in left:
        for d in range(4):
            a = n["arcs"][d]
            if a != NONE and a < len(left) and left[a]["hook"]:
                feats.add("arc to a hook node")
    hook_names = {n["name"] for n in left if n["hook"]}
    for i, n in enumerate(right):
        for d in range(4):
            a = n["arcs"][d]
            if a != NONE and a < len(right) and right[a]["name"] in hook_names:
                feats.add("right loop on a node kept from a hook" if a == i else "right arc to a node kept from a hook")
        for group in n["slots"]:
            names = [e["name"] for e in group]
            if len(set(names)) < len(names):
                feats.add("one name twice in a slot")
    rule = {"compiled": compiled, "left": left, "right": right}
    return rule, {"left": [(n["name"], n["orbit"], n["hook"]) for n in left],
                  "right": [(n["name"], n["orbit"], e) for n, e in zip(right, expr_lists)], "ops": ops}


def gen_hooks(rng, gm, rule, half, feats):
    nh = sum(n["hook"] for n in rule["left"])
    darts = live(ModelState(gm)) or [0]
    first = rng.choice(darts)
    hooks = []
    for i in range(nh):
        if i == 0:
            hooks.append(first)
        elif half is not None and rng.random() < 0.7:
            hooks.append(first + half if first < half else first - half)
        elif rng.random() < 0.4:
            hooks.append(first)
            feats.add("two hooks on one dart")
        else:
            hooks.append(rng.choice(darts))
    r = rng.random()
    if r < 0.02:
        hooks.append(rng.choice(darts))
    elif r < 0.04 and hooks:
        hooks.pop()
    elif r < 0.07 and hooks:
        hooks[rng.randrange(len(hooks))] = rng.choice([gm.size(), gm.size() + 3, NONE])
    return hooks


def make_case(seed):
    rng = random.Random(seed)
    feats = set()
    setup, gm, half = gen_gmap(rng, feats)
    rule, build = gen_rule(rng, half, feats)
    hooks = gen_hooks(rng, gm, rule, half, feats)
    form = rng.choice(["list", "list", "hooks", "hooks", "applyRule"])
    return {"seed": seed, "setup": setup, "rule": rule, "build": build, "hooks": hooks, "form": form,
            "features": sorted(feats)}


# --------------------------------------------------------------------------
# The two sides


def run_model(case):
    gm = rm.GMap()
    for op in case["setup"]:
        model_op(gm, op)
    two_sided = gm.two_sided()
    changes = []

    def evaluate(e, ctx, g):
        value, op, err = behave(e, ctx, ModelState(g))
        if op is not None:
            changes.append(op)
            model_op(g, op)
        if err is not None:
            raise rm.ExprError(*err)
        return value

    out = rm.apply(gm, case["rule"], case["hooks"], evaluate)
    ok = out.error is None
    return {
        "outcome": "ok" if ok else "%s: %s" % out.error,
        "stderr": out.stderr,
        "stdout": ORBIT_LINES if ok and case["form"] == "applyRule" else [],
        "calls": [[e["tag"], c["rowid"], c["rnodeid"], c["lid"], c["rid"], c["leftpattern"]] for e, c in out.calls],
        "changes": [list(op) for op in changes],
        "size": gm.size(),
        "links": [r if r is None else list(r) for r in gm.records],
        "slots": gm.slots(),
        "stage": out.stage,
        "two_sided_before": two_sided,
        "rows": out.rows,
    }


def build_engine_rule(ob, case, g, calls, changes):
    """The case's rule through the module; its expressions log their calls
    and make their changes on g."""
    st = EngineState(g)

    def expression(expr):
        def fn(c):
            ctx = {"rowid": c.rowid, "rnodeid": c.rnodeid, "lid": c.leftdart.id, "rid": c.rightdart.id,
                   "leftpattern": [d.id for d in c.leftpattern]}
            calls.append([expr["tag"], ctx["rowid"], ctx["rnodeid"], ctx["lid"], ctx["rid"], ctx["leftpattern"]])
            value, op, err = behave(expr, ctx, st)
            if op is not None:
                changes.append(list(op))
                engine_op(ob, g, op)
            if err is not None:
                raise ValueError(err[1])
            return value
        return ob.Expression3D(expr["name"], expr["orbit"], fn)

    r = ob.Rule3D("r%d" % case["seed"])
    made_left = [r.make_leftnode(name, orbit, hook) for name, orbit, hook in case["build"]["left"]]
    made_right = [r.make_rightnode(name, orbit, [expression(e) for e in exprs])
                  for name, orbit, exprs in case["build"]["right"]]
    for i, op in enumerate(case["build"]["ops"]):
        kind = op[0]
        if kind == "compile":
            r.compile()
            continue
        left = kind.endswith("L")
        view = r.leftnode if left else r.rightnode
        link = r.linkLeftNodes if left else r.linkRightNodes
        # The link operations read only the ids of the nodes they are
        # given: views into the rule, or the copies node creation returned.
        node = view if i % 2 else (made_left if left else made_right).__getitem__
        if kind.startswith("loop"):
            link(op[1], node(op[2]))
        elif kind.startswith("set"):
            view(op[1])[op[2]] = op[3]
        else:
            link(op[1], node(op[2]), node(op[3]))
    return r


def engine_state(g):
    records = state(g)
    return {
        "size": len(g),
        "links": [links for links, _ in records],
        "slots": [slots for _, slots in records],
    }


class Captured:
    """Standard output and standard error of the process, at the level of
    the file descriptors, around one call."""

    def __init__(self):
        import tempfile
        self.files = [tempfile.TemporaryFile(), tempfile.TemporaryFile()]
        self.saved = [os.dup(1), os.dup(2)]

    def __enter__(self):
        sys.stdout.flush()
        sys.stderr.flush()
        for fd, f in zip((1, 2), self.files):
            f.seek(0)
            f.truncate()
            os.dup2(f.fileno(), fd)
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        sys.stderr.flush()
        for fd, saved in zip((1, 2), self.saved):
            os.dup2(saved, fd)
        self.lines = []
        for f in self.files:
            f.seek(0)
            self.lines.append(f.read().decode("utf-8", "replace").splitlines())
        return False


def run_engine(ob, case, captured):
    m = ob.Modeler3D()
    g = m.make_gmap()
    for op in case["setup"]:
        engine_op(ob, g, op)
    calls, changes = [], []
    r = build_engine_rule(ob, case, g, calls, changes)
    arcs = {"left": [list(r.leftnode(i)) for i in range(r.leftsize)],
            "right": [list(r.rightnode(i)) for i in range(r.rightsize)]}
    before = engine_state(g)
    hooks = case["hooks"]
    with captured:
        try:
            if case["form"] == "list":
                g.apply(r, hooks)
            elif case["form"] == "hooks":
                g.apply(r, ob.InputHooks(hooks))
            else:
                ob.applyRule(m, g, r, ob.InputHooks(hooks))
            outcome = "ok"
        except Exception as e:  # noqa: BLE001 - the type and text are the result
            outcome = "%s: %s" % (type(e).__name__, e)
    out = {"outcome": outcome, "stdout": captured.lines[0], "stderr": captured.lines[1],
           "calls": calls, "changes": changes, "arcs": arcs, "before": before}
    out.update(engine_state(g))
    return out


def two_sided(links):
    n = len(links)
    return all(links[i] is None or all(links[i][d] < n and links[links[i][d]] is not None
                                       and links[links[i][d]][d] == i for d in range(4))
               for i in range(n))


def compare(case, eng, mod):
    """The differences, as readable lines (empty when the two agree)."""
    out = []
    want_arcs = {"left": [n["arcs"] for n in case["rule"]["left"]],
                 "right": [n["arcs"] for n in case["rule"]["right"]]}
    if eng["arcs"] != want_arcs:
        out.append("rule arcs: module %s, model %s" % (eng["arcs"], want_arcs))
    for key in ("outcome", "stderr", "stdout", "changes", "size"):
        if eng[key] != mod[key]:
            out.append("%s: module %r, model %r" % (key, eng[key], mod[key]))
    if eng["calls"] != mod["calls"]:
        i = next((i for i, (a, b) in enumerate(zip(eng["calls"], mod["calls"])) if a != b),
                 min(len(eng["calls"]), len(mod["calls"])))
        out.append("calls: %d in the module, %d in the model; first difference at call %d: module %s, model %s"
                   % (len(eng["calls"]), len(mod["calls"]), i,
                      eng["calls"][i] if i < len(eng["calls"]) else "-",
                      mod["calls"][i] if i < len(mod["calls"]) else "-"))
    n = max(len(eng["links"]), len(mod["links"]))
    for i in range(n):
        a = eng["links"][i] if i < len(eng["links"]) else "absent"
        b = mod["links"][i] if i < len(mod["links"]) else "absent"
        if a != b:
            out.append("dart %d links: module %s, model %s" % (i, a, b))
    for i in range(n):
        a = eng["slots"][i] if i < len(eng["slots"]) else None
        b = mod["slots"][i] if i < len(mod["slots"]) else None
        if a != b:
            out.append("dart %d dicts: module %s, model %s"
                       % (i, a and {k: v for k, v in enumerate(a) if v}, b and {k: v for k, v in enumerate(b) if v}))
    # Independent of the model: a successful application on a two-sided
    # G-map leaves it two-sided, unless an expression broke that itself.
    if (eng["outcome"] == "ok" and two_sided(eng["before"]["links"])
            and all(keeps_two_sided(op) for op in eng["changes"])
            and not two_sided(eng["links"])):
        out.append("a two-sided G-map has one-sided links after the application")
    return out


def describe(case):
    """The case in a few readable lines."""
    rule = case["rule"]
    lines = ["seed %d: form %s, hooks %s" % (case["seed"], case["form"], case["hooks"]),
             "  setup: %s" % " ".join(str(tuple(op)) for op in case["setup"])]
    for side in ("left", "right"):
        for i, n in enumerate(rule[side]):
            arcs = ["-" if a == NONE else a for a in n["arcs"]]
            extra = " hook" if n.get("hook") else ""
            exprs = [e for s in n.get("slots", []) for e in s]
            if exprs:
                extra += " exprs " + ", ".join(
                    "%s %s%s%s%s" % (e["tag"], e["name"], e["orbit"],
                                     " raises in row %d" % e["raise_row"] if "raise_row" in e else "",
                                     " %s in row %d" % (e["change"]["kind"], e["change"]["row"])
                                     if "change" in e else "")
                    for e in exprs)
            lines.append("  %s %d %r orbit %s arcs %s%s" % (side, i, n["name"], n["orbit"], arcs, extra))
    lines.append("  built by: %s; compiled %s" % (case["build"]["ops"], rule["compiled"]))
    return "\n".join(lines)


def check_seed(ob, seed, captured):
    """(the case, the diff lines, the model's stage)."""
    case = make_case(seed)
    eng = run_engine(ob, case, captured)
    mod = run_model(case)
    return case, compare(case, eng, mod), mod["stage"]


def run_batch(seeds):
    """In a child interpreter: every seed, through both sides. Prints one
    JSON line: {"bad": [[seed, describe, diff lines]], "stages": {...}}."""
    import orvanepy_bin as ob
    captured = Captured()
    bad, stages = [], {}
    for seed in seeds:
        # Should the interpreter crash, the last line names the seed.
        os.write(2, b"seed %d\n" % seed)
        case, diff, stage = check_seed(ob, seed, captured)
        stages[stage] = stages.get(stage, 0) + 1
        if diff:
            bad.append([seed, describe(case) + "\n  the model ends at: " + stage, diff])
    print("RESULT " + json.dumps({"bad": bad, "stages": stages}), flush=True)


CHILD = """
import sys
sys.path.insert(0, %r)
from test_apply_model import run_batch
run_batch(%r)
"""


def batch_seeds():
    only = os.environ.get("APPLY_MODEL_SEEDS")
    if only:
        return [[int(s) for s in only.split(",") if s.strip()]]
    return [list(range(b * SEEDS_PER_BATCH, (b + 1) * SEEDS_PER_BATCH)) for b in range(BATCHES)]


@pytest.mark.parametrize("seeds", batch_seeds(), ids=lambda s: "seeds %d-%d" % (s[0], s[-1]) if s else "none")
def test_engine_agrees_with_the_model(run_py, seeds):
    proc = run_py(CHILD % (TESTS_DIR, seeds), timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    result = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(result) == 1, proc.stdout[-2000:] + proc.stderr[-4000:]
    bad = json.loads(result[0][len("RESULT "):])["bad"]
    assert not bad, report(bad, len(seeds))


def report(bad, total):
    """The seeds that differ, grouped by what differs (the outcome, the
    calls, links, dicts, ...), with the first seed of each group in full."""
    def kind(line):
        if line.startswith("dart "):
            return line.split(" ")[2].rstrip(":")
        if "two-sided" in line:
            return "two-sided"
        return line.split(":")[0]

    groups = {}
    for seed, text, diff in bad:
        key = ", ".join(sorted({kind(d) for d in diff}))
        outcome = [d for d in diff if d.startswith("outcome:")]
        if outcome:
            key += " (%s)" % re.sub(r"\d+", "N", outcome[0].split(", model")[0])
        groups.setdefault(key, []).append((seed, text, diff))
    out = ["%d of %d seeds differ (replay one with APPLY_MODEL_SEEDS=N)" % (len(bad), total)]
    ordered = sorted(groups.items(), key=lambda kv: -len(kv[1]))
    for key, items in ordered[:8]:
        seed, text, diff = items[0]
        out.append("\n%d seeds differ in %s: %s" % (len(items), key, [s for s, _, _ in items]))
        out.append(text)
        out.extend("  ! " + d for d in diff)
    if len(ordered) > 8:
        out.append("\nand %d more groups: %s" % (len(ordered) - 8, [[s for s, _, _ in items] for _, items in ordered[8:]]))
    return "\n".join(out)


# Features the generator must keep making, each in some full applications.
FEATURES = [
    "two hooks", "two hooks on one dart", "loop arc on a hook node", "arc to a hook node", "arc after compile",
    "arc set through a view", "repeated right names", "repeated left names", "repeated dims", "orbit -1",
    "orbit 4", "one-sided link", "shrunk", "deleted dart", "free darts", "expression fails",
    "right loop on a node kept from a hook", "right arc to a node kept from a hook", "one name twice in a slot",
]
# Changes that expressions make in full applications, by kind.
CHANGED_AND_DONE = ["link", "unlink", "onesided", "make_darts", "resize", "delete"]


def test_generator_reaches_full_applications():
    # The model alone, over the first seeds: a good share of the cases must
    # be carried out whole, with every feature among them, and each kind
    # of refusal must be met.
    seeds = range(1500)
    stages, full = {}, {}
    rows_reaching_themselves = 0
    for seed in seeds:
        case = make_case(seed)
        mod = run_model(case)
        stages[mod["stage"]] = stages.get(mod["stage"], 0) + 1
        if mod["stage"] == "done":
            for f in case["features"] + ["changed by " + op[0] for op in mod["changes"]]:
                full[f] = full.get(f, 0) + 1
            rows_reaching_themselves += any(row["rowid"] in row["opp"] for row in mod["rows"])
    share = stages["done"] / len(seeds)
    assert share >= 1 / 3, stages
    wanted = FEATURES + ["changed by " + k for k in CHANGED_AND_DONE]
    assert {f: full.get(f, 0) for f in wanted if full.get(f, 0) < 3} == {}
    assert rows_reaching_themselves >= 20
    for stage in ("hooks", "rule", "hook darts", "matching", "rows", "relink plan", "expressions",
                  "after expressions"):
        assert stages.get(stage, 0) >= 3, stages


def replay(seed):
    """The case, what each side did, and the differences, for one seed."""
    import orvanepy_bin as ob
    case = make_case(seed)
    eng = run_engine(ob, case, Captured())
    mod = run_model(case)
    print(describe(case))
    print("features:", ", ".join(case["features"]))
    print("model stage:", mod["stage"])
    if mod["rows"]:
        for row in mod["rows"]:
            print("  row %d: opp %s, hooks found at %s, left %s, right %s"
                  % (row["rowid"], row["opp"], row["found"], row["left"], row["right"]))
    for key in ("outcome", "stderr", "changes"):
        print("%s: module %r / model %r" % (key, eng[key], mod[key]))
    diff = compare(case, eng, mod)
    print("\n".join(["differences:"] + ["  " + d for d in diff]) if diff else "no difference")
    return diff


if __name__ == "__main__":
    for s in sys.argv[1:]:
        replay(int(s))
        print()
