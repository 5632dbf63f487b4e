"""Rule applications whose links were worked out by hand, one step at a
time: the matching into rows, the relinking through the one linking rule,
and what the application does with links past the table and with
expressions that change the G-map.

They are the cases where taking a short cut in the relinking goes wrong: a
hook node's dart replaced while its row's explicit arcs are followed, rows
that reach one another one way only, several right nodes kept from one left
node, a link past the table read late."""

import json
import os
import textwrap

import pytest

from orvanepy_bin import Modeler3D, Rule3D
from invariants import link_faults

UNKNOWN = "RuntimeError: Caught an unknown exception!"


def links(g):
    return [[g.a(i, d).id for d in range(4)] for i in range(len(g))]


def gmap(n, *pairs):
    g = Modeler3D().make_gmap()
    g.make_darts(n)
    for d, a, b in pairs:
        g.linkAlpha(d, a, b)
    return g


# A path 0 -0- 1 -1- 2 -0- 3. The hook node's loop arc along 1 moves a row
# from the dart it was found at: row 0 stays at dart 0 (free along 1), row
# 1 is found at dart 1 and moves on to dart 2, row 2 is found at dart 3.
# At position 0, row 0 reaches row 1, row 1 reaches row 2 and row 2 row 1:
# row 1 does not reach row 0 back. The created node's darts 4, 5, 6 (rows
# 0, 1, 2) are linked 4-5 in row 0, then 5-6 in row 1, which frees 4; row
# 2 links 6-5 again.
@pytest.mark.parametrize(
    "created, expected",
    [
        (("q", [0]), [[1, 0, 0, 0], [0, 2, 1, 1], [3, 1, 2, 2], [2, 3, 3, 3], [4, 4, 4, 4], [6, 5, 5, 5], [5, 6, 6, 6]]),
        (("x", [2]), [[1, 0, 0, 0], [0, 2, 1, 1], [3, 1, 2, 2], [2, 3, 3, 3], [4, 4, 4, 4], [5, 5, 6, 5], [6, 6, 5, 6]]),
    ],
    ids=["along 0", "along 2"],
)
def test_created_node_on_rows_that_reach_one_way(created, expected):
    g = gmap(4, (0, 0, 1), (1, 1, 2), (0, 2, 3))
    r = Rule3D("r")
    a = r.make_leftnode("a", [0], True)
    r.linkLeftNodes(1, a)
    r.make_rightnode("a", [-1])
    r.make_rightnode(*created)
    r.compile()
    g.apply(r, [0])
    assert links(g) == expected
    assert link_faults(g) == []


def test_link_after_created_node_on_rows_that_reach_one_way():
    # As above along 2; then a rule linking darts 4 and 5 along 2: dart 4 is
    # free, dart 5's old neighbour 6 is freed.
    g = gmap(4, (0, 0, 1), (1, 1, 2), (0, 2, 3))
    r = Rule3D("r")
    a = r.make_leftnode("a", [0], True)
    r.linkLeftNodes(1, a)
    r.make_rightnode("a", [-1])
    r.make_rightnode("x", [2])
    r.compile()
    g.apply(r, [0])
    assert [g.a(i, 2).id for i in range(7)] == [0, 1, 2, 3, 4, 6, 5]

    s = Rule3D("s")
    s.make_leftnode("p", [], True)
    s.make_leftnode("q", [], True)
    s.linkRightNodes(2, s.make_rightnode("p", []), s.make_rightnode("q", []))
    s.compile()
    g.apply(s, [4, 5])
    assert links(g) == [[1, 0, 0, 0], [0, 2, 1, 1], [3, 1, 2, 2], [2, 3, 3, 3], [4, 4, 5, 4], [5, 5, 4, 5], [6, 6, 6, 6]]
    assert link_faults(g) == []


def test_kept_orbit_link_after_the_hook_dart_was_replaced():
    # 0 -1- 1 -3- 2. The loop arc along 3 moves row 1 from dart 1, where it
    # was found along 1, to dart 2. The kept node then links 0 and 2 along
    # 1, which frees dart 1: the link the matching found is not the one the
    # rule makes.
    g = gmap(3, (1, 0, 1), (3, 1, 2))
    r = Rule3D("r")
    a = r.make_leftnode("a", [1], True)
    r.linkLeftNodes(3, a)
    r.make_rightnode("a", [1])
    r.compile()
    g.apply(r, [0])
    assert links(g) == [[0, 2, 0, 0], [1, 1, 1, 2], [2, 0, 2, 1]]
    assert link_faults(g) == []


def test_second_right_node_kept_from_the_hook_node():
    # Rows 0 (dart 0) and 1 (dart 1), c's darts 2 and 3. Row 0: the first a
    # links 0-1 (in place), the second a links 0 to 2, freeing 1. Row 1: the
    # first a links 1-0 again, freeing 2; the second a links 1 to 3,
    # freeing 0.
    g = gmap(2, (0, 0, 1))
    r = Rule3D("r")
    r.make_leftnode("a", [0], True)
    r.make_rightnode("a", [0])
    a2 = r.make_rightnode("a", [-1])
    c = r.make_rightnode("c", [-1])
    r.linkRightNodes(0, a2, c)
    r.compile()
    g.apply(r, [0])
    assert links(g) == [[0, 0, 0, 0], [3, 1, 1, 1], [2, 2, 2, 2], [1, 3, 3, 3]]
    assert link_faults(g) == []


def test_two_right_nodes_kept_from_the_hook_node_on_a_face():
    # A square face 0 -0- 1 -1- 2 -0- 3 -1- 0; rows 0, 1, 2, 3 at darts 0,
    # 1, 3, 2. The nodes link along 0 at positions 1 and 0 in turn, each
    # undoing the other's link: in the end 2 and 3 are linked, 0 and 1 free.
    g = gmap(4, (0, 0, 1), (0, 2, 3), (1, 1, 2), (1, 3, 0))
    r = Rule3D("r")
    r.make_leftnode("a", [0, 1], True)
    r.make_rightnode("a", [-1, 0])
    r.make_rightnode("a", [0, -1])
    r.compile()
    g.apply(r, [0])
    assert [g.a(i, 0).id for i in range(4)] == [0, 1, 3, 2]
    assert [g.a(i, 1).id for i in range(4)] == [3, 2, 1, 0]
    assert link_faults(g) == []


# --- links past the table, each in a fresh interpreter ----------------------

PAST = '''
import json
import orvanepy_bin as ob
g = ob.Modeler3D().make_gmap()
g.make_darts(10)
g.linkAlpha(0, 0, 1)
g.linkAlpha(2, 1, {far})
g.resize(2)
{more}
r = ob.Rule3D("r")
r.make_leftnode("a", [0], True)
a = r.make_rightnode("a", [0])
{right}
r.compile()
def state():
    return [len(g)] + [[g.get(i).dart()(d) for d in range(4)] if g.exists(i) else None for i in range(len(g))]
before = state()
try:
    g.apply(r, [0])
    outcome = "ok"
except Exception as e:
    outcome = type(e).__name__ + ": " + str(e)
print("RESULT " + json.dumps([outcome, before, state()]))
'''

B_AND_C = '''
b = r.make_rightnode("b", [0])
c = r.make_rightnode("c", [0])
r.linkRightNodes(1, a, b)
r.linkRightNodes(2, a, c)
'''

# Rows 0 (dart 0) and 1 (dart 1); created b and c get darts 2, 3 in row 0
# and 4, 5 in row 1.
PAST_CASES = {
    # Row 1's arc along 2 reads dart 1's alpha2, 9, past the six darts the
    # table will hold: refused before any dart is added.
    "read past the table": (
        dict(far=9, more="", right=B_AND_C),
        UNKNOWN, [2, [1, 0, 0, 0], [0, 1, 9, 1]]),
    # Dart 0 names dart 1 along 2, one-sided. Row 0's arc along 2 links 0
    # with 2 and frees dart 1 first, so row 1 reads 1, not 9.
    "overwritten before it is read": (
        dict(far=9, more="g.get(0).dart()[2] = 1",
             right='c = r.make_rightnode("c", [0])\nr.linkRightNodes(2, a, c)'),
        "ok", [4, [1, 0, 2, 0], [0, 1, 3, 1], [3, 2, 0, 2], [2, 3, 1, 3]]),
    # Dart 1's alpha2 is 5, row 1's dart of c: inside the table once the
    # darts are added, and free; row 1 links 1 and 5 along 2.
    "a created dart's id": (
        dict(far=5, more="", right=B_AND_C),
        "ok", [6, [1, 2, 3, 0], [0, 4, 5, 1], [4, 0, 2, 2], [5, 3, 0, 3], [2, 1, 4, 4], [3, 5, 1, 5]]),
}


@pytest.mark.parametrize("case", list(PAST_CASES), ids=list(PAST_CASES))
def test_link_past_the_table(run_py, case):
    fmt, outcome, after = PAST_CASES[case]
    proc = run_py(PAST.format(**{k: textwrap.dedent(str(v)) for k, v in fmt.items()}), timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    got, before, state = json.loads(proc.stdout.split("RESULT ", 1)[1])
    assert (got, state) == (outcome, after)
    if outcome != "ok":
        assert state == before
    assert proc.stderr == ""


# --- expressions that change the G-map, each in a fresh interpreter ---------

DURING = '''
import json
import orvanepy_bin as ob
from invariants import link_faults
g = ob.Modeler3D().make_gmap()
g.make_darts(3)
g.linkAlpha(0, 0, 1)
calls = []
def w(c):
    calls.append(c.rowid)
    if len(calls) == 1:
        {change}
    return "w"
r = ob.Rule3D("split")
r.make_leftnode("a", [0], True)
a = r.make_rightnode("a", [-1], [ob.Expr3DEbdDart("v", lambda c: "v")])
b = r.make_rightnode("b", [1], [ob.Expr3DEbd0("w", w)])
r.linkRightNodes(0, a, b)
r.compile()
try:
    g.apply(r, [0])
    outcome = "ok"
except Exception as e:
    outcome = type(e).__name__ + ": " + str(e)
state = [[g.get(i).dart()(d) for d in range(4)] if g.exists(i) else None for i in range(len(g))]
values = [[dict(g.ebd(i)), dict(g.ebd0(i))] for i in range(len(g))]
print("RESULT " + json.dumps([outcome, calls, state, values, link_faults(g) == []]))
'''

# Rows 0 (dart 0) and 1 (dart 1), b's darts 3 and 4. Left alone, the rule
# links 0-3 and 1-4 along 0 and 3-4 along 1, freeing 0 and 1 along 0. The
# change is made at the first call of b's expression, in row 0, after a's.
NORMAL = [[3, 0, 0, 0], [4, 1, 1, 1], [2, 2, 2, 2], [0, 4, 3, 3], [1, 3, 4, 4]]
WRITTEN = [[{"v": "v"}, {}], [{"v": "v"}, {}], [{}, {}], [{}, {"w": "w"}], [{}, {"w": "w"}]]
NOTHING_WRITTEN = [[{}, {}]] * 5
LOST = "RuntimeError: the G-map lost darts while the expressions of the rule ran"
DELETED = "RuntimeError: a dart of the rule application was deleted while the expressions of the rule ran"
NEW_FREE = [[1, 0, 0, 0], [0, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3], [4, 4, 4, 4]]

DURING_CASES = {
    "a link that changes nothing": ("g.linkAlpha(0, 0, 1)", "ok", NORMAL, WRITTEN, True),
    "new darts": ("g.make_darts(2)", "ok", NORMAL + [[5, 5, 5, 5], [6, 6, 6, 6]], WRITTEN + [[{}, {}]] * 2, True),
    "a link the rule keeps": (
        "g.linkAlpha(1, 0, 2)", "ok",
        [[3, 2, 0, 0], [4, 1, 1, 1], [2, 0, 2, 2], [0, 4, 3, 3], [1, 3, 4, 4]], WRITTEN, True),
    # Dart 4 names dart 0 along 0: row 1's link of 1 and 4 frees dart 0,
    # linked to 3 in row 0, and leaves 3 -> 0 one-sided.
    "a one-sided write the relinking reads": (
        "g.get(4).dart()[0] = 0", "ok",
        [[0, 0, 0, 0], [4, 1, 1, 1], [2, 2, 2, 2], [0, 4, 3, 3], [1, 3, 4, 4]], WRITTEN, False),
    "a dart no row names deleted": (
        "g.get(2).delete()", "ok", [NORMAL[0], NORMAL[1], None, NORMAL[3], NORMAL[4]], WRITTEN, True),
    # Refused once all expressions have run: the new darts and the change
    # stay, and nothing else is written.
    "a link past the table": (
        "g.get(3).dart()[1] = 9", UNKNOWN,
        [[1, 0, 0, 0], [0, 1, 1, 1], [2, 2, 2, 2], [3, 9, 3, 3], [4, 4, 4, 4]], NOTHING_WRITTEN, False),
    "a created dart deleted": (
        "g.get(3).delete()", DELETED, [NEW_FREE[0], NEW_FREE[1], NEW_FREE[2], None, NEW_FREE[4]], NOTHING_WRITTEN, True),
    "a kept dart deleted": (
        "g.get(0).delete()", DELETED, [None] + NEW_FREE[1:], NOTHING_WRITTEN, False),
    "shrunk": ("g.resize(4)", LOST, NEW_FREE[:4], NOTHING_WRITTEN[:4], True),
    "shrunk and grown again": ("g.resize(4); g.resize(5)", LOST, NEW_FREE, NOTHING_WRITTEN, True),
    "cleared": ("g.clear()", LOST, [], [], True),
}


@pytest.mark.parametrize("case", list(DURING_CASES), ids=list(DURING_CASES))
def test_expression_that_changes_the_gmap(run_py, case):
    change, outcome, state, values, two_sided = DURING_CASES[case]
    code = "import sys\nsys.path.insert(0, %r)\n" % os.path.dirname(os.path.abspath(__file__)) + DURING.format(change=change)
    proc = run_py(code, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    got = json.loads(proc.stdout.split("RESULT ", 1)[1])
    # b's expression runs in both rows whatever the outcome.
    assert got == [outcome, [0, 1], state, values, two_sided]
    assert proc.stderr == ""
