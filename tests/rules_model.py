"""A plain Python model of a rule application, for checking the module's
engine against it.

Everything here is plain data, with no object of the module:

- a G-map (`GMap`) is a list of records, one per dart id: None for a deleted
  record, else the dart's four links [alpha0, alpha1, alpha2, alpha3]; each
  record has its sixteen embedding dicts beside it (slot k for kind k). A
  deleted record's links are never read by an application, and nothing it
  writes to them is kept;
- a rule is a dict {"compiled", "left", "right"}: left nodes
  {"name", "orbit", "hook", "arcs"}, right nodes {"name", "orbit", "arcs",
  "slots"}, arcs being four node ids or NONE, slots sixteen lists of
  expressions (see `right_node`);
- hooks are a list of dart ids, column i for the i-th hook node.

`apply` goes through the application one step at a time, in the order the
engine takes them, and says how it ends (`Outcome`). It is slow on purpose:
every link goes through the one linking rule, every row is a fresh list, and
nothing is skipped because it would change nothing.
"""

NONE = 0xFFFFFFFF

NOT_ENOUGH_HOOKS = "ERROR NOT ENOUGH HOOKS!!"
NOT_ISOMORPH_HOOKS = "ERROR NOT ISOMORPH HOOKS!!"
EXPR_ERROR_LINE = "[ERROR] Exception occurred while evaluating expressions: "
UNKNOWN = ("RuntimeError", "Caught an unknown exception!")


class PastTable(Exception):
    """A link read by the linking rule names no record of the table."""


class ExprError(Exception):
    """Raised by an expression of the model: the Python type name and the
    message the caller of the application receives."""

    def __init__(self, type_name, message):
        super().__init__(type_name, message)
        self.type_name = type_name
        self.message = message


class Refused(Exception):
    def __init__(self, stage, type_name, message, stderr=()):
        super().__init__(stage, type_name, message)
        self.stage = stage
        self.type_name = type_name
        self.message = message
        self.stderr = list(stderr)


# --------------------------------------------------------------------------
# The G-map


class GMap:
    """Records (None when deleted, else four links) and embedding rows (16
    dicts each), indexed by dart id. `lost` counts the calls that removed
    records from the table."""

    def __init__(self, records=None):
        self.records = [None if r is None else list(r) for r in (records or [])]
        self.ebd = [[{} for _ in range(16)] for _ in self.records]
        self.lost = 0

    def copy(self):
        g = GMap()
        g.records = [None if r is None else list(r) for r in self.records]
        g.ebd = [[dict(s) for s in row] for row in self.ebd]
        g.lost = self.lost
        return g

    def size(self):
        return len(self.records)

    def exists(self, i):
        return i < len(self.records) and self.records[i] is not None

    def alpha(self, i, d):
        """alpha_d of the live dart i for d in 0..3, i itself otherwise."""
        return self.records[i][d] if 0 <= d <= 3 else i

    def _write(self, i, d, x):
        # A record past the table is never written (the callers check); a
        # deleted record's links are not kept.
        if self.records[i] is not None:
            self.records[i][d] = x

    def link(self, d, a, b):
        """The one linking rule on the live darts a and b: both old
        neighbours read first, both made free along d, then a and b linked.
        Raises PastTable, before any write, when an old neighbour lies past
        the table."""
        if not 0 <= d <= 3:
            return
        na, nb = self.records[a][d], self.records[b][d]
        if na >= len(self.records) or nb >= len(self.records):
            raise PastTable
        self._write(na, d, na)
        self._write(nb, d, nb)
        self._write(a, d, b)
        self._write(b, d, a)

    def unlink(self, d, a):
        if not 0 <= d <= 3:
            return
        n = self.records[a][d]
        if n >= len(self.records):
            raise PastTable
        self._write(n, d, n)
        self._write(a, d, a)

    def set_link(self, i, d, x):
        """A one-sided write of one link."""
        if 0 <= d <= 3:
            self._write(i, d, x)

    def delete(self, i):
        self.records[i] = None

    def add_darts(self, n):
        c = len(self.records)
        for t in range(c, c + n):
            self.records.append([t, t, t, t])
            self.ebd.append([{} for _ in range(16)])
        return c

    def resize(self, n):
        if n < len(self.records):
            del self.records[n:]
            del self.ebd[n:]
            self.lost += 1
        else:
            self.add_darts(n - len(self.records))

    def clear(self):
        if self.records:
            self.lost += 1
        self.records = []
        self.ebd = []

    def links(self):
        return [None if r is None else list(r) for r in self.records]

    def slots(self):
        return [[sorted(s.items()) for s in row] for row in self.ebd]

    def two_sided(self):
        """Every link of a live dart names a live dart of the table that
        links back along the same dimension."""
        n = len(self.records)
        for i, rec in enumerate(self.records):
            if rec is None:
                continue
            for d in range(4):
                j = rec[d]
                if j >= n or self.records[j] is None or self.records[j][d] != i:
                    return False
        return True


# --------------------------------------------------------------------------
# Rules as plain data


def slot_of(orbit):
    """The kind an expression of this orbit joins, or None when the orbit
    holds a value outside 0..3."""
    k = 0
    for d in orbit:
        if not 0 <= d <= 3:
            return None
        k |= 1 << d
    return k


def group_slots(exprs):
    """The sixteen slots of a right node: per kind, its expressions in list
    order. An expression is a dict with at least "name" and "orbit"."""
    slots = [[] for _ in range(16)]
    for e in exprs:
        k = slot_of(e["orbit"])
        if k is not None:
            slots[k].append(e)
    return slots


def left_node(name, orbit, hook=False):
    return {"name": name, "orbit": list(orbit), "hook": hook, "arcs": [NONE] * 4}


def right_node(name, orbit, exprs=()):
    return {"name": name, "orbit": list(orbit), "arcs": [NONE] * 4, "slots": group_slots(exprs)}


def link_left_nodes(nodes, d, x, y):
    """Both former partners read before any change."""
    p, q = nodes[x]["arcs"][d], nodes[y]["arcs"][d]
    if p != NONE:
        nodes[p]["arcs"][d] = p
    if q != NONE:
        nodes[q]["arcs"][d] = q
    nodes[x]["arcs"][d] = y
    nodes[y]["arcs"][d] = x


def link_right_nodes(nodes, d, x, y):
    """The second former partner read after the first is made a loop."""
    p = nodes[x]["arcs"][d]
    if p != NONE:
        nodes[p]["arcs"][d] = p
    q = nodes[y]["arcs"][d]
    if q != NONE:
        nodes[q]["arcs"][d] = q
    nodes[x]["arcs"][d] = y
    nodes[y]["arcs"][d] = x


def loop_node(nodes, d, x):
    p = nodes[x]["arcs"][d]
    if p != NONE:
        nodes[p]["arcs"][d] = p
    nodes[x]["arcs"][d] = x


def associations(rule):
    """Per right node, the first left node of its name, or NONE."""
    out = []
    for rn in rule["right"]:
        found = NONE
        for i, ln in enumerate(rule["left"]):
            if ln["name"] == rn["name"]:
                found = i
                break
        out.append(found)
    return out


# --------------------------------------------------------------------------
# The application


class Outcome:
    """How an application ended: `error` is None or (type name, message);
    `stage` names the step that ended it ("done" when it was carried out);
    `calls` holds one (expression, context) pair per expression call, in
    order; `rows` the match rows when the matching was complete."""

    def __init__(self):
        self.error = None
        self.stage = None
        self.stderr = []
        self.calls = []
        self.rows = None


def _new_row(rowid, k, nleft, nright):
    # "found" keeps, for whoever reads the rows, the hook darts a row was
    # found with, before its explicit arcs were followed; nothing reads it.
    return {"rowid": rowid, "opp": [NONE] * k, "left": [NONE] * nleft, "found": [],
            "right": [NONE] * nright, "computed": [[None] * 16 for _ in range(nright)]}


def _step(g, d, dim):
    """The dart a step along dim reaches from the live dart d: the id of the
    record its link names for dim 0..3, d itself for any other value. A
    link past the table or into a deleted record is refused."""
    if not 0 <= dim <= 3:
        return d
    a = g.records[d][dim]
    if a >= g.size() or g.records[a] is None:
        raise Refused("matching", *UNKNOWN)
    return a


def _propagate(g, rule, row, stack, visited):
    left = rule["left"]
    while stack:
        x = stack.pop()
        dx = row["left"][x]
        for d in range(4):
            a = left[x]["arcs"][d]
            if a == NONE:
                continue
            t = _step(g, dx, d)
            if t in visited:
                continue
            row["left"][a] = t
            visited.add(t)
            stack.append(a)


def _match(g, rule, hooks, hook_nodes, k):
    left, nleft, nright = rule["left"], len(rule["left"]), len(rule["right"])
    visited = set()
    rows = []
    row0 = _new_row(0, k, nleft, nright)
    for i, h in enumerate(hook_nodes):
        row0["left"][h] = hooks[i]
        visited.add(hooks[i])
    row0["found"] = [row0["left"][h] for h in hook_nodes]
    _propagate(g, rule, row0, list(hook_nodes), visited)
    rows.append(row0)
    if nleft == 0:
        return rows

    first = hook_nodes[0]
    first_hook = {row0["left"][first]: 0}
    stack = [0]
    while stack:
        r = stack.pop()
        row = rows[r]
        for p in range(k):
            cand = _new_row(len(rows), k, nleft, nright)
            cand["opp"][p] = r
            got = 0
            for h in hook_nodes:
                dim, d = left[h]["orbit"][p], row["left"][h]
                if d == NONE or dim == -1:
                    continue
                t = _step(g, d, dim)
                if t in visited:
                    continue
                cand["left"][h] = t
                visited.add(t)
                got += 1
            if got == len(hook_nodes):
                row["opp"][p] = cand["rowid"]
                first_hook.setdefault(cand["left"][first], cand["rowid"])
                cand["found"] = [cand["left"][h] for h in hook_nodes]
                _propagate(g, rule, cand, list(hook_nodes), visited)
                rows.append(cand)
                stack.append(cand["rowid"])
            elif got == 0:
                if row["opp"][p] != NONE:
                    continue
                dim0, d0 = left[first]["orbit"][p], row["left"][first]
                if dim0 == -1 or d0 == NONE:
                    continue
                t0 = _step(g, d0, dim0)
                if t0 in first_hook:
                    row["opp"][p] = first_hook[t0]
            else:
                raise Refused("matching", *UNKNOWN, stderr=[NOT_ISOMORPH_HOOKS])
    return rows


def relink_steps(rule, rows, k):
    """The links of the relinking, in order: (dim, x, y)."""
    right = rule["right"]
    for row in rows:
        for i, node in enumerate(right):
            x = row["right"][i]
            for d in range(4):
                b = node["arcs"][d]
                if b != NONE:
                    yield d, x, row["right"][b]
            for j in range(k):
                dim = node["orbit"][j]
                if 0 <= dim <= 3:
                    yield dim, x, rows[row["opp"][j]]["right"][i]


def _relink(g, rule, rows, k):
    for d, x, y in relink_steps(rule, rows, k):
        g.link(d, x, y)


def _relinks_in_table(g, rule, rows, k):
    """Whether the relinking reads no link past the table, run on a copy."""
    scratch = g.copy()
    try:
        _relink(scratch, rule, rows, k)
    except PastTable:
        return False
    return True


def _check(rule, hooks, g):
    """The checks before the matching; returns (hook nodes, k)."""
    left, right = rule["left"], rule["right"]
    hook_nodes = [i for i, n in enumerate(left) if n["hook"]]
    if len(hooks) != len(hook_nodes):
        raise Refused("hooks", *UNKNOWN, stderr=[NOT_ENOUGH_HOOKS])
    if not rule["compiled"]:
        raise Refused("rule", "RuntimeError", "the rule is not compiled")
    if left and not hook_nodes:
        raise Refused("rule", "RuntimeError", "a rule with left nodes needs a hook node")
    k = len(left[hook_nodes[0]]["orbit"]) if hook_nodes else 0
    for h in hook_nodes:
        if len(left[h]["orbit"]) < k:
            raise Refused("rule", "RuntimeError",
                          "the orbit of hook node '%s' is shorter than the first hook node's" % left[h]["name"])
    for n in right:
        if len(n["orbit"]) < k:
            raise Refused("rule", "RuntimeError",
                          "the orbit of right node '%s' is shorter than the first hook node's" % n["name"])
    for side, nodes in (("left", left), ("right", right)):
        for n in nodes:
            for d in range(4):
                if n["arcs"][d] != NONE and n["arcs"][d] >= len(nodes):
                    raise Refused("rule", "RuntimeError",
                                  "%s node '%s' has an arc to no %s node" % (side, n["name"], side))
    for d in hooks:
        if not g.exists(d):
            raise Refused("hook darts", *UNKNOWN)
    return hook_nodes, k


def _check_rows(rule, rows, k, assoc):
    right, left = rule["right"], rule["left"]
    kept = [i for i in range(len(right)) if assoc[i] != NONE]
    linking = []
    for j in range(k):
        linking.append(next((i for i, n in enumerate(right) if 0 <= n["orbit"][j] <= 3), None))
    for row in rows:
        for i in kept:
            if row["left"][assoc[i]] == NONE:
                raise Refused("rows", "RuntimeError", "left node '%s' of kept right node '%s' is unmatched in row %d"
                              % (left[assoc[i]]["name"], right[i]["name"], row["rowid"]))
        for j in range(k):
            if linking[j] is not None and row["opp"][j] == NONE:
                raise Refused("rows", "RuntimeError", "row %d reaches no row at position %d, where right node '%s' links"
                              % (row["rowid"], j, right[linking[j]]["name"]))


def _evaluate(g, rule, rows, assoc, evaluate, out):
    """Every engaged slot of every right node of every row, in order. Each
    expression gets its own context dict."""
    for row in rows:
        for i, node in enumerate(rule["right"]):
            for s in range(16):
                group = node["slots"][s]
                if not group:
                    continue
                values = {}
                for e in group:
                    ctx = {"rowid": row["rowid"], "rnodeid": i,
                           "lid": row["left"][assoc[i]] if assoc[i] != NONE else NONE,
                           "rid": row["right"][i], "leftpattern": list(row["left"])}
                    out.calls.append((e, ctx))
                    try:
                        values[e["name"]] = evaluate(e, ctx, g)
                    except ExprError as err:
                        raise Refused("expressions", err.type_name, err.message,
                                      stderr=[EXPR_ERROR_LINE + err.type_name + ": " + err.message])
                row["computed"][i][s] = values


def _run(g, rule, hooks, evaluate, out):
    hook_nodes, k = _check(rule, hooks, g)
    rows = _match(g, rule, hooks, hook_nodes, k)
    out.rows = rows
    assoc = associations(rule)
    _check_rows(rule, rows, k, assoc)

    created = [i for i in range(len(rule["right"])) if assoc[i] == NONE]
    c, m = g.size(), len(rows) * len(created)
    for row in rows:
        r = row["rowid"]
        for j, i in enumerate(created):
            row["right"][i] = c + r * len(created) + j
        for i in range(len(rule["right"])):
            if assoc[i] != NONE:
                row["right"][i] = row["left"][assoc[i]]

    # Judged on the table as it will be once the new darts are added.
    ahead = g.copy()
    ahead.add_darts(m)
    if not _relinks_in_table(ahead, rule, rows, k):
        raise Refused("relink plan", *UNKNOWN)

    g.add_darts(m)
    lost = g.lost
    _evaluate(g, rule, rows, assoc, evaluate, out)

    if g.lost != lost:
        raise Refused("after expressions", "RuntimeError", "the G-map lost darts while the expressions of the rule ran")
    for row in rows:
        if any(not g.exists(x) for x in row["right"]):
            raise Refused("after expressions", "RuntimeError",
                          "a dart of the rule application was deleted while the expressions of the rule ran")
    if not _relinks_in_table(g, rule, rows, k):
        raise Refused("after expressions", *UNKNOWN)

    _relink(g, rule, rows, k)
    for row in rows:
        for i in range(len(rule["right"])):
            for s in range(16):
                if row["computed"][i][s] is not None:
                    g.ebd[row["right"][i]][s] = dict(row["computed"][i][s])


def apply(g, rule, hooks, evaluate):
    """Applies `rule` to the G-map `g` (changed in place) from `hooks`.

    evaluate(expression, context, g) gives an expression's value; it may
    change g, and raises ExprError for an expression that fails. A context
    is a dict with "rowid", "rnodeid", "lid", "rid" and "leftpattern".
    Returns an Outcome."""
    out = Outcome()
    try:
        _run(g, rule, hooks, evaluate, out)
    except Refused as e:
        out.error = (e.type_name, e.message)
        out.stage = e.stage
        out.stderr = e.stderr
    else:
        out.stage = "done"
    return out
