"""A plain Python model of the traversals, and the driver that runs the same
cases through the module.

The model follows the described procedures step by step (orbit traversal
with a stack and visited flags, label passes in id order until a pass
changes nothing, sub-orbit passes over the sorted orbit, face walks along
alpha0 then alpha1); it is slow on purpose and shares no code with the
module.  The tests check the module against it on small random G-maps.

A dart table is a list of records ``[id, a0, a1, a2, a3]``; a deleted record
has the none value in all five fields.
"""

import json
import random

NONE = 0xFFFFFFFF
WHOLE_GMAP = -42
UNEXISTENT = ("err", "RuntimeError", "Caught an unknown exception!")


class UnexistentDart(Exception):
    """Stands for the module's unexistent-dart error."""


def is_live(table, i):
    return table[i][0] != NONE


def neighbour(table, a, d):
    """alpha_d of record a for d in 0..3, a itself along any other value."""
    return table[a][1 + d] if 0 <= d <= 3 else a


# --------------------------------------------------------------------------
# Orbit traversal


def collect_orbit(dims, table, start):
    n = len(table)
    if WHOLE_GMAP in dims:
        return {i for i in range(n) if is_live(table, i)}
    if start >= n:
        raise UnexistentDart
    visited = [False] * n
    result = set()
    stack = [start]
    while stack:
        a = stack.pop()
        if visited[a]:
            continue
        result.add(a)
        visited[a] = True
        for d in dims:
            nb = neighbour(table, a, d)
            if nb >= n:
                raise UnexistentDart
            if not visited[nb]:
                stack.append(nb)
    return result


# --------------------------------------------------------------------------
# Label passes (islets, face and vertex labels)


def label_passes(table, labels, dims):
    labels = list(labels)
    m, n = len(labels), len(table)
    changed = True
    while changed:
        changed = False
        for p in range(m):
            if not dims:
                continue
            if p >= n:
                raise UnexistentDart
            if not is_live(table, p):
                continue
            cur = labels[p]
            for d in dims:
                q = neighbour(table, p, d)
                # A link past the label list (and so past the table) would
                # read outside the list; the module treats it as no edge.
                if q >= m:
                    continue
                if labels[q] < cur:
                    labels[p] = labels[q]
                    changed = True
    return labels


def islet_whole(table, dims):
    return label_passes(table, range(len(table)), dims)


def islet_labels(table, dims, labels):
    return label_passes(table, labels, dims)


# --------------------------------------------------------------------------
# Sub-orbits


def sub_orbit_representatives(dims, sdims, table, start):
    orbit = sorted(collect_orbit(dims, table, start))
    place = {dart: k for k, dart in enumerate(orbit)}
    labels = list(orbit)
    changed = True
    while changed:
        changed = False
        for k, dart in enumerate(orbit):
            cur = labels[k]
            for d in sdims:
                q = dart if not 0 <= d <= 3 else table[dart][1 + d]
                # A neighbour outside the orbit has no label to read; the
                # module treats it as no edge.
                if q not in place:
                    continue
                if labels[place[q]] < cur:
                    labels[k] = labels[place[q]]
                    changed = True
    return set(labels)


# --------------------------------------------------------------------------
# Faces and compact geometry (valid G-maps: links of live darts name live
# darts, alpha0 and alpha1 mutual, so every walk returns to its start)


def live_representatives(table, labels):
    return sorted({labels[i] for i in range(len(table)) if is_live(table, i)})


def face_walk(table, r):
    face, x = [], r
    while True:
        face.append(x)
        x = table[table[x][1]][2]
        if x == r:
            return face


def extract_faces(table, dims):
    labels = islet_whole(table, dims)
    return [face_walk(table, r) for r in live_representatives(table, labels)]


def extract_geometry_compacted(table):
    vlabels = islet_whole(table, [1, 2, 3])
    flabels = islet_whole(table, [0, 1, 3])
    vreps = live_representatives(table, vlabels)
    number = {v: k for k, v in enumerate(vreps)}
    faces = [[number[vlabels[x]] for x in face_walk(table, r)]
             for r in live_representatives(table, flabels)]
    return vreps, faces


# --------------------------------------------------------------------------
# Random tables and cases


def free_table(n):
    return [[i, i, i, i, i] for i in range(n)]


def delete(table, i):
    table[i] = [NONE] * 5


def random_table(rng, max_darts=9):
    """Mutual links, one-sided links (inside the table, past it, or the
    none value) and deleted darts."""
    n = rng.randint(0, max_darts)
    t = free_table(n)
    for _ in range(rng.randint(0, 2 * n)):
        d, a, b = rng.randrange(4), rng.randrange(n), rng.randrange(n)
        t[a][1 + d], t[b][1 + d] = b, a
    for _ in range(rng.randint(0, n // 2 + 1)):
        if n == 0:
            break
        a, d = rng.randrange(n), rng.randrange(4)
        t[a][1 + d] = rng.choice([rng.randrange(n), n, n + rng.randrange(1, 5), NONE - 1, NONE])
    for _ in range(rng.randint(0, 2)):
        if n:
            delete(t, rng.randrange(n))
    for i in range(n):
        # a link written, after the deletion, through a view of the record
        if t[i][0] == NONE and rng.random() < 0.5:
            t[i][1 + rng.randrange(4)] = rng.randrange(n)
    return t


def _involution(rng, darts, pairing):
    darts = list(darts)
    rng.shuffle(darts)
    pairs = {}
    while darts:
        a = darts.pop()
        if darts and rng.random() < pairing:
            b = darts.pop()
            pairs[a], pairs[b] = b, a
        else:
            pairs[a] = a
    return pairs


def random_valid_table(rng, max_darts=12):
    """Live darts link only live darts; alpha0 and alpha1 are mutual; alpha2
    and alpha3 are mutual or, now and then, one-sided."""
    n = rng.randint(0, max_darts)
    t = free_table(n)
    dead = {i for i in range(n) if rng.random() < 0.15}
    live = [i for i in range(n) if i not in dead]
    for d, pairing in enumerate((0.8, 0.8, 0.5, 0.2)):
        for a, b in _involution(rng, live, pairing).items():
            t[a][1 + d] = b
    for _ in range(rng.randint(0, 2)):
        if live:
            a, d = rng.choice(live), rng.choice([2, 3])
            t[a][1 + d] = rng.choice(live)
    for i in dead:
        delete(t, i)
    return t


DIM_POOL = [0, 1, 2, 3, 0, 1, 2, 3, 4, 7, -1, WHOLE_GMAP]


def random_dims(rng, pool=DIM_POOL):
    return [rng.choice(pool) for _ in range(rng.randint(0, 4))]


def random_labels(rng, n):
    size = rng.choice([n, n, n, rng.randint(0, n), n + 1, n + 3])
    return [rng.choice([rng.randrange(n + 4), rng.randrange(10), NONE]) for _ in range(size)]


def random_start(rng, n):
    if n and rng.random() < 0.85:
        return rng.randrange(n)
    return rng.choice([n, n + 1, NONE])


def random_any_table(rng):
    return random_table(rng) if rng.random() < 0.5 else random_valid_table(rng)


# --------------------------------------------------------------------------
# The same cases through the module (run in a child process) and the model


def build_gmap(ob, table):
    """A G-map whose records equal `table`, written one link at a time
    through views of the records; returns the modeler, the G-map and one
    handle per record (the only way back to a deleted record's links)."""
    modeler = ob.Modeler3D()
    g = modeler.make_gmap()
    handles = g.make_darts(len(table))
    for h, rec in zip(handles, table):
        raw = h.dart()
        if rec[0] == NONE:
            raw.delete()
        for d in range(4):
            if rec[1 + d] != raw[d]:
                raw[d] = rec[1 + d]
    return modeler, g, handles


def read_table(handles):
    out = []
    for h in handles:
        raw = h.dart()
        out.append([raw.id] + [raw[d] for d in range(4)])
    return out


def outcome(call):
    """The result of call() in JSON-friendly form: sets become sorted lists
    tagged "set", errors become ("err", type name, text)."""
    try:
        r = call()
    except Exception as e:  # noqa: BLE001 - the type and text are the result
        return ("err", type(e).__name__, str(e))
    if isinstance(r, set):
        return ("set", sorted(r))
    return (type(r).__name__, r)


def _handles(modeler, g, handles):
    assert all(h.modeler is modeler and h.gmapid == g.id for h in handles)
    return [h.id for h in handles]


def module_outcomes(ob, case):
    """Every form of the case's operation, as (form, outcome) pairs."""
    modeler, g, handles = build_gmap(ob, case["table"])
    op, t = case["op"], case["table"]
    out = []
    if op == "orbit":
        o, s = ob.Orbit(case["dims"]), case["start"]
        out.append(("Orbit.__call__", outcome(lambda: o(g, s))))
        out.append(("orbit(gmap)", outcome(lambda: ob.orbit(g, o, s))))
        if s < len(t):
            out.append(("orbit(handle)", outcome(lambda: ob.orbit(o, g.get(s)))))
    elif op == "islet":
        dims, labels = case["dims"], case["labels"]
        i, o = ob.Islet(dims), ob.Orbit(dims)
        out.append(("Islet(g)", outcome(lambda: i(g))))
        out.append(("islet(orbit, g)", outcome(lambda: ob.islet(o, g))))
        out.append(("Islet(g, labels)", outcome(lambda: i(g, labels))))
        out.append(("islet(g, orbit, labels)", outcome(lambda: ob.islet(g, o, labels))))
    elif op == "sorbit":
        dims, sdims, s = case["dims"], case["sdims"], case["start"]
        o = ob.Orbit(dims)
        out.append(("Orbit.sub(g)", outcome(lambda: o.sub(sdims, g, s))))
        out.append(("sorbit(g)", outcome(lambda: ob.sorbit(dims, sdims, g, s))))
        if s < len(t):
            out.append(("Orbit.sub(handle)",
                        outcome(lambda: _handles(modeler, g, o.sub(sdims, g.get(s))))))
            out.append(("sorbit(handle)",
                        outcome(lambda: _handles(modeler, g, ob.sorbit(dims, sdims, g.get(s))))))
    elif op == "faces":
        out.append(("extractFaces2D", outcome(g.extractFaces2D)))
        out.append(("extractFaces3D", outcome(g.extractFaces3D)))
        out.append(("extractGeometryCompacted3D",
                    outcome(lambda: list(g.extractGeometryCompacted3D()))))
    out.append(("table", ("list", read_table(handles))))
    return out


def _model_outcome(call, kind):
    try:
        r = call()
    except UnexistentDart:
        return UNEXISTENT
    if kind == "set":
        return ("set", sorted(r))
    return (kind, r)


def model_outcomes(case):
    op, t = case["op"], case["table"]
    out = []
    if op == "orbit":
        dims, s = case["dims"], case["start"]
        for form in ("Orbit.__call__", "orbit(gmap)"):
            out.append((form, _model_outcome(lambda: collect_orbit(dims, t, s), "set")))
        if s < len(t):
            # A handle from GMap3D.get holds the record's id field.
            out.append(("orbit(handle)",
                        _model_outcome(lambda: collect_orbit(dims, t, t[s][0]), "set")))
    elif op == "islet":
        dims, labels = case["dims"], case["labels"]
        for form in ("Islet(g)", "islet(orbit, g)"):
            out.append((form, _model_outcome(lambda: islet_whole(t, dims), "list")))
        for form in ("Islet(g, labels)", "islet(g, orbit, labels)"):
            out.append((form, _model_outcome(lambda: islet_labels(t, dims, labels), "list")))
    elif op == "sorbit":
        dims, sdims, s = case["dims"], case["sdims"], case["start"]
        for form in ("Orbit.sub(g)", "sorbit(g)"):
            out.append((form, _model_outcome(
                lambda: sub_orbit_representatives(dims, sdims, t, s), "set")))
        if s < len(t):
            for form in ("Orbit.sub(handle)", "sorbit(handle)"):
                out.append((form, _model_outcome(
                    lambda: sorted(sub_orbit_representatives(dims, sdims, t, t[s][0])), "list")))
    elif op == "faces":
        out.append(("extractFaces2D", ("list", extract_faces(t, [0, 1]))))
        out.append(("extractFaces3D", ("list", extract_faces(t, [0, 1, 3]))))
        vreps, faces = extract_geometry_compacted(t)
        out.append(("extractGeometryCompacted3D", ("list", [vreps, faces])))
    out.append(("table", ("list", t)))
    return out


CHILD = """
import json, sys
sys.path.insert(0, {tests_dir!r})
import orvanepy_bin as ob
from passes_model import module_outcomes
cases = json.loads({payload!r})
print(json.dumps([module_outcomes(ob, c) for c in cases]))
"""


def normalise(outcomes):
    return json.loads(json.dumps(outcomes))


def run_cases(run_python, tests_dir, cases):
    """Runs `cases` through the module in a child process; returns one list
    of (form, outcome) pairs per case, in JSON form."""
    proc = run_python(CHILD.format(tests_dir=tests_dir, payload=json.dumps(cases)), timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout)


def mismatches(run_python, tests_dir, cases):
    """The cases where the module and the model differ, with both outcomes."""
    got = run_cases(run_python, tests_dir, cases)
    bad = []
    for case, module in zip(cases, got):
        model = normalise(model_outcomes(case))
        if module != model:
            bad.append({"case": case, "module": module, "model": model})
    return bad


def make_rng(seed):
    return random.Random(seed)


def random_cases(seed, make, count=300):
    """`count` cases made by make(rng) from a fixed seed."""
    rng = make_rng(seed)
    return [make(rng) for _ in range(count)]


def assert_matches_model(run_python, tests_dir, cases):
    """Fails on the first cases where module and model differ; returns the
    model's normalised outcomes, one per case."""
    bad = mismatches(run_python, tests_dir, cases)
    assert not bad, bad[:3]
    return [normalise(model_outcomes(c)) for c in cases]
