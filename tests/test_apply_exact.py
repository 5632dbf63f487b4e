"""Rule applications whose links were worked out by hand, one step at a
time: the matching into rows, the relinking through the one linking rule,
and what the application does with links past the table.

They are the cases where taking a short cut in the relinking goes wrong: a
hook node's dart replaced while its row's explicit arcs are followed, rows
that reach one another one way only, several right nodes kept from one left
node, a link past the table read late."""

import json
import textwrap

import pytest

from orvanepy_bin import Modeler3D, Rule3D
from invariants import link_faults
from probe import ON_PATH, UNKNOWN, links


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
def one_way(created):
    """The path above after the rule whose created node is `created`."""
    g = gmap(4, (0, 0, 1), (1, 1, 2), (0, 2, 3))
    r = Rule3D("r")
    a = r.make_leftnode("a", [0], True)
    r.linkLeftNodes(1, a)
    r.make_rightnode("a", [-1])
    r.make_rightnode(*created)
    r.compile()
    g.apply(r, [0])
    return g


@pytest.mark.parametrize(
    "created, expected",
    [
        (("q", [0]), [[1, 0, 0, 0], [0, 2, 1, 1], [3, 1, 2, 2], [2, 3, 3, 3], [4, 4, 4, 4], [6, 5, 5, 5], [5, 6, 6, 6]]),
        (("x", [2]), [[1, 0, 0, 0], [0, 2, 1, 1], [3, 1, 2, 2], [2, 3, 3, 3], [4, 4, 4, 4], [5, 5, 6, 5], [6, 6, 5, 6]]),
    ],
    ids=["along 0", "along 2"],
)
def test_created_node_on_rows_that_reach_one_way(created, expected):
    g = one_way(created)
    assert links(g) == expected
    assert link_faults(g) == []


def test_link_after_created_node_on_rows_that_reach_one_way():
    # The G-map of "along 2" above, then a rule linking darts 4 and 5 along
    # 2: dart 4 is free, dart 5's old neighbour 6 is freed.
    g = one_way(("x", [2]))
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

PAST = ON_PATH + '''
import json
import orvanepy_bin as ob
from probe import links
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
before = links(g)
try:
    g.apply(r, [0])
    outcome = "ok"
except Exception as e:
    outcome = type(e).__name__ + ": " + str(e)
print("RESULT " + json.dumps([outcome, before, links(g)]))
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
        UNKNOWN, [[1, 0, 0, 0], [0, 1, 9, 1]]),
    # Dart 0 names dart 1 along 2, one-sided. Row 0's arc along 2 links 0
    # with 2 and frees dart 1 first, so row 1 reads 1, not 9.
    "overwritten before it is read": (
        dict(far=9, more="g.get(0).dart()[2] = 1",
             right='c = r.make_rightnode("c", [0])\nr.linkRightNodes(2, a, c)'),
        "ok", [[1, 0, 2, 0], [0, 1, 3, 1], [3, 2, 0, 2], [2, 3, 1, 3]]),
    # Dart 1's alpha2 is 5, row 1's dart of c: inside the table once the
    # darts are added, and free; row 1 links 1 and 5 along 2.
    "a created dart's id": (
        dict(far=5, more="", right=B_AND_C),
        "ok", [[1, 2, 3, 0], [0, 4, 5, 1], [4, 0, 2, 2], [5, 3, 0, 3], [2, 1, 4, 4], [3, 5, 1, 5]]),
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

