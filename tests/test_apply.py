"""Rule application, worked by hand: matching into rows (depth-first), new
darts numbered row by row, contexts, the order of evaluation, relinking,
write-back, the dict form of the hooks, applyRule's lines and the
expression-failure path."""

import pytest

import orvanepy_bin as ob
from orvanepy_bin import Modeler3D, Orbit, Rule3D
from invariants import assert_valid_gmap
from probe import NONE, links
from slots import SLOT_DIMS, row, slot

ORBIT_LINES = (
    "<> -> oid=0\n<0 > -> oid=1\n<1 > -> oid=2\n<2 > -> oid=4\n<3 > -> oid=8\n"
    "<0 1 > -> oid=3\n<0 2 > -> oid=5\n<0 3 > -> oid=9\n<1 2 > -> oid=6\n<1 3 > -> oid=10\n"
    "<2 3 > -> oid=12\n<0 1 2 > -> oid=7\n<0 1 3 > -> oid=11\n<0 2 3 > -> oid=13\n"
    "<1 2 3 > -> oid=14\n<0 1 2 3 > -> oid=15\n"
)

def square(g):
    """A square face of 8 darts: alpha0 pairs (0,1) (2,3) (4,5) (6,7),
    alpha1 pairs (1,2) (3,4) (5,6) (7,0)."""
    g.make_darts(8)
    for a in (0, 2, 4, 6):
        g.linkAlpha(0, a, a + 1)
        g.linkAlpha(1, a + 1, (a + 2) % 8)


def edge(g):
    g.make_darts(2)
    g.linkAlpha(0, 0, 1)


def context_row(ctx):
    return {
        "row": ctx.rowid,
        "node": ctx.rnodeid,
        "left": [d.id for d in ctx.leftpattern],
        "lid": ctx.leftdart.id,
        "rid": ctx.rightdart.id,
    }


# --- splitting an edge ------------------------------------------------------


def test_split_edge(capfd):
    m = Modeler3D()
    g = m.make_gmap()
    edge(g)
    old_a = row(g, 0)
    old_a[0]["keep"] = 1
    log, contexts = [], []

    def expr(tag, value):
        def f(ctx):
            contexts.append(ctx)
            entry = dict(context_row(ctx), tag=tag)
            # What the expression sees: the new darts there and free, with
            # their default values, and nothing of this application written.
            entry["links"] = links(g)
            entry["new ebd"] = [dict(g.ebd(i)) for i in range(2, len(g))]
            entry["ids"] = (ctx.modeler is m, ctx.gmap is g, ctx.rule is r)
            log.append(entry)
            return value(ctx)
        return f

    r = Rule3D("split")
    r.make_leftnode("a", [0], True)
    a = r.make_rightnode("a", [-1], [ob.Expr3DEbdDart("kind", expr("a", lambda c: "old"))])
    b = r.make_rightnode(
        "b",
        [1],
        [
            ob.Expr3DEbd0("x", expr("b0", lambda c: c.rowid * 10)),
            ob.Expr3DEbdDart("n", expr("b-first", lambda c: "first")),
            ob.Expr3DEbdDart("n", expr("b-second", lambda c: "second")),
        ],
    )
    r.linkRightNodes(0, a, b)
    r.compile()

    assert g.apply(r, [0]) is None

    before = [[1, 0, 0, 0], [0, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3]]
    expected_log = [
        # row 0: node a, then node b slot 0 (two expressions, in list order),
        # then slot 1; then row 1 likewise
        ({"row": 0, "node": 0, "left": [0], "lid": 0, "rid": 0}, "a"),
        ({"row": 0, "node": 1, "left": [0], "lid": NONE, "rid": 2}, "b-first"),
        ({"row": 0, "node": 1, "left": [0], "lid": NONE, "rid": 2}, "b-second"),
        ({"row": 0, "node": 1, "left": [0], "lid": NONE, "rid": 2}, "b0"),
        ({"row": 1, "node": 0, "left": [1], "lid": 1, "rid": 1}, "a"),
        ({"row": 1, "node": 1, "left": [1], "lid": NONE, "rid": 3}, "b-first"),
        ({"row": 1, "node": 1, "left": [1], "lid": NONE, "rid": 3}, "b-second"),
        ({"row": 1, "node": 1, "left": [1], "lid": NONE, "rid": 3}, "b0"),
    ]
    assert [({k: e[k] for k in ("row", "node", "left", "lid", "rid")}, e["tag"]) for e in log] == expected_log
    for e in log:
        assert e["links"] == before
        assert e["new ebd"] == [{}, {}]
        assert e["ids"] == (True, True, True)
    # a new Python context per call
    assert len({id(c) for c in contexts}) == len(contexts) == 8

    # 0 -0- 2 -1- 3 -0- 1
    assert links(g) == [[2, 0, 0, 0], [3, 1, 1, 1], [0, 3, 2, 2], [1, 2, 3, 3]]
    assert_valid_gmap(g, vertices=3, edges=2, components=1)

    # Write-back: the kept dart's slot 0 gets a new dict; the old one is
    # left as it was. Its other slots are the same objects.
    new_a = row(g, 0)
    assert new_a[0] == {"kind": "old"} and new_a[0] is not old_a[0]
    assert old_a[0] == {"keep": 1}
    assert all(new_a[k] is old_a[k] for k in range(1, 16))
    # The new darts: the computed slots have dicts of their own, the later
    # expression of a name wins; every other slot is one default dict shared
    # by both new darts, and by no older dart.
    assert (g.ebd(2), g.ebd(3)) == ({"n": "second"}, {"n": "second"})
    assert (g.ebd0(2), g.ebd0(3)) == ({"x": 0}, {"x": 10})
    assert g.ebd(2) is not g.ebd(3) and g.ebd0(2) is not g.ebd0(3)
    n2, n3 = row(g, 2), row(g, 3)
    for k in range(2, 16):
        assert n2[k] is n3[k] and n2[k] == {}
        assert all(n2[k] is not d for d in row(g, 0) + row(g, 1))
    assert len({id(n2[k]) for k in range(2, 16)}) == 14

    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


# --- matching ---------------------------------------------------------------


@pytest.mark.parametrize("dim", [0, 4, -7])
def test_free_hook_dart_row_names_itself(dim):
    # A free hook dart steps onto itself (so does any dart along a value
    # outside 0 to 3 but -1), which is taken: no hook found a new dart, and
    # the known row whose first hook dart is that neighbour is row 0 itself.
    # The right nodes' implicit links along 0 then go from each dart to
    # itself.
    m = Modeler3D()
    g = m.make_gmap()
    g.make_darts(1)
    r = Rule3D("r")
    r.make_leftnode("a", [dim], True)
    a = r.make_rightnode("a", [0])
    c = r.make_rightnode("c", [0])
    r.linkRightNodes(1, a, c)
    r.compile()
    g.apply(r, [0])
    assert links(g) == [[0, 1, 0, 0], [1, 0, 1, 1]]


def face_copy_rule(exprs=()):
    r = Rule3D("copy face")
    r.make_leftnode("a", [0, 1], True)
    a = r.make_rightnode("a", [0, 1])
    b = r.make_rightnode("b", [0, 1], list(exprs))
    r.linkRightNodes(2, a, b)
    r.compile()
    return r


def test_duplicate_face_rows_depth_first():
    m = Modeler3D()
    g = m.make_gmap()
    square(g)
    order = []
    r = face_copy_rule([ob.Expr3DEbdDart("row", lambda c: order.append((c.rowid, c.leftpattern[0].id)) or c.rowid)])
    g.apply(r, [0])
    # Depth-first from dart 0: rows in the order 0 1 7 6 5 4 3 2 (a
    # breadth-first walk would give 0 1 7 2 6 3 5 4).
    dfs = [0, 1, 7, 6, 5, 4, 3, 2]
    assert order == list(enumerate(dfs))
    copy = {x: 8 + row for row, x in enumerate(dfs)}
    assert len(g) == 16
    assert [g.a(x, 2).id for x in range(8)] == [copy[x] for x in range(8)]
    # The copy has the square's links.
    for x in range(8):
        for dim in (0, 1):
            assert g.a(copy[x], dim).id == copy[g.a(x, dim).id]
        assert g.a(copy[x], 3).id == copy[x]
        assert g.ebd(copy[x]) == {"row": dfs.index(x)}
    assert sorted(ob.orbit(g, Orbit([0, 1]), 8)) == list(range(8, 16))
    assert_valid_gmap(g, vertices=4, edges=4, faces=2, components=1)


def quad_mesh(g, w, h):
    """w x h squares of 8 darts each (as in `square`), sewn along 2."""
    base = len(g)
    g.make_darts(8 * w * h)
    for q in range(w * h):
        b = base + 8 * q
        for a in (0, 2, 4, 6):
            g.linkAlpha(0, b + a, b + a + 1)
            g.linkAlpha(1, b + a + 1, b + (a + 2) % 8)
    for i in range(h):
        for j in range(w):
            b = base + 8 * (i * w + j)
            if j + 1 < w:
                g.linkAlpha(2, b + 2, b + 15)
                g.linkAlpha(2, b + 3, b + 14)
            if i + 1 < h:
                t = b + 8 * w
                g.linkAlpha(2, b + 4, t + 1)
                g.linkAlpha(2, b + 5, t + 0)
    return base


@pytest.mark.parametrize("pad", [0, 2000, 100000])
def test_copy_every_face_of_a_mesh(pad):
    # 128 rows, one per dart of the mesh, among `pad` free darts: the rows
    # found and the rows reached are the same however the G-map is padded.
    m = Modeler3D()
    g = m.make_gmap()
    g.resize(pad)
    base = quad_mesh(g, 4, 4)
    r = Rule3D("copy faces")
    r.make_leftnode("a", [0, 1, 2], True)
    a = r.make_rightnode("a", [0, 1, 2])
    b = r.make_rightnode("b", [0, 1, -1])
    r.linkRightNodes(3, a, b)
    r.compile()
    g.apply(r, [base])
    n = 128
    assert len(g) == pad + 2 * n
    copies = [pad + n + row for row in range(n)]
    originals = [g.a(x, 3).id for x in copies]
    assert sorted(originals) == list(range(base, base + n))
    copy_of = dict(zip(originals, copies))
    for x in originals:
        for dim in (0, 1):
            assert g.a(copy_of[x], dim).id == copy_of[g.a(x, dim).id]
        assert g.a(copy_of[x], 2).id == copy_of[x]
    # the first rows: the hook dart, then depth-first along 0 and 1
    assert originals[:4] == [base, base + 1, base + 7, base + 6]
    # each copy joins its original's cells through alpha3
    assert_valid_gmap(g, vertices=25 + pad, edges=40 + pad, faces=16 + pad, components=1 + pad)


def test_two_created_nodes_per_row_numbered_row_by_row():
    m = Modeler3D()
    g = m.make_gmap()
    edge(g)
    g.make_darts(1)  # c = 3
    seen = []
    rid = ob.Expr3DEbdDart("rid", lambda c: seen.append((c.rowid, c.rnodeid, c.rightdart.id)) or c.rightdart.id)
    r = Rule3D("r")
    r.make_leftnode("a", [0], True)
    # created right nodes b and c around the kept node a: created list [0, 2]
    r.make_rightnode("b", [-1], [rid])
    r.make_rightnode("a", [-1])
    r.make_rightnode("c", [0], [rid])
    r.compile()
    assert r.createdRightNodesID == [0, 2]
    g.apply(r, [0])
    assert seen == [(0, 0, 3), (0, 2, 4), (1, 0, 5), (1, 2, 6)]
    assert [g.ebd(i) for i in range(3, 7)] == [{"rid": i} for i in range(3, 7)]
    # c's implicit links along 0 join row 0's c with row 1's c
    assert links(g)[3:] == [[3, 3, 3, 3], [6, 4, 4, 4], [5, 5, 5, 5], [4, 6, 6, 6]]


def test_explicit_arcs_propagate_through_a_non_hook_node():
    # Left pattern a -1- b -0- c, only a a hook. Row 0 starts at dart 0 and
    # reaches b = 7, c = 6 through the arcs; row 1 (dart 1) reaches 2, 3.
    m = Modeler3D()
    g = m.make_gmap()
    square(g)
    r = Rule3D("r")
    la = r.make_leftnode("a", [0], True)
    lb = r.make_leftnode("b", [-1])
    lc = r.make_leftnode("c", [-1])
    r.linkLeftNodes(1, la, lb)
    r.linkLeftNodes(0, lb, lc)
    for name in "abc":
        r.make_rightnode(name, [-1])
    seen = []
    n = r.make_rightnode("n", [0], [ob.Expr3DEbdDart("l", lambda c: seen.append(context_row(c)))])
    r.linkRightNodes(3, r.rightnode("c"), n)
    r.compile()
    g.apply(r, [0])
    assert seen == [
        {"row": 0, "node": 3, "left": [0, 7, 6], "lid": NONE, "rid": 8},
        {"row": 1, "node": 3, "left": [1, 2, 3], "lid": NONE, "rid": 9},
    ]
    assert links(g)[8:] == [[9, 8, 8, 6], [8, 9, 9, 3]]
    assert g.a(6, 3).id == 8 and g.a(3, 3).id == 9


def test_kept_node_without_expressions_and_no_created_node():
    # Unsews an edge: the kept node loops along 0 in every row.
    m = Modeler3D()
    g = m.make_gmap()
    edge(g)
    g.ebd0(1)["v"] = 5
    before = [row(g, i) for i in range(2)]
    r = Rule3D("unsew")
    r.make_leftnode("a", [0], True)
    a = r.make_rightnode("a", [-1])
    r.linkRightNodes(0, a)
    r.compile()
    g.apply(r, [1])
    assert links(g) == [[0, 0, 0, 0], [1, 1, 1, 1]]
    after = [row(g, i) for i in range(2)]
    assert all(x is y for row_b, row_a in zip(before, after) for x, y in zip(row_b, row_a))
    assert g.ebd0(1) == {"v": 5}


def test_two_right_nodes_on_one_dart_the_later_value_stays():
    # Both right nodes named a are kept with the dart of left node a.
    m = Modeler3D()
    g = m.make_gmap()
    g.make_darts(1)
    r = Rule3D("r")
    r.make_leftnode("a", [], True)
    r.make_rightnode("a", [], [ob.Expr3DEbdDart("k", lambda c: "first"), ob.Expr3DEbd0("o", lambda c: 0)])
    r.make_rightnode("a", [], [ob.Expr3DEbdDart("k", lambda c: "second")])
    r.compile()
    assert r.keptRightNodesID == [0, 1]
    g.apply(r, [0])
    assert (g.ebd(0), g.ebd0(0)) == ({"k": "second"}, {"o": 0})


def test_rule_without_left_nodes_links_by_explicit_arcs_only():
    m = Modeler3D()
    g = m.make_gmap()
    g.make_darts(2)
    r = Rule3D("r")
    x = r.make_rightnode("x", [])
    y = r.make_rightnode("y", [])
    r.linkRightNodes(1, x, y)
    r.compile()
    g.apply(r)
    g.apply(r, {})
    assert links(g)[2:] == [[2, 3, 2, 2], [3, 2, 3, 3], [4, 5, 4, 4], [5, 4, 5, 5]]


# --- hooks ------------------------------------------------------------------

def test_links_are_made_in_order_an_arc_back_after_an_orbit_link_along_its_dimension():
    # Row by row, node by node: a's arc 2 to b, a's orbit link 2 to the other
    # row's a (which frees b), then b's arc 2 back to a, which links again.
    # In row 1 the same steps free dart 0 and leave b of row 0 free.
    m = Modeler3D()
    g = m.make_gmap()
    g.make_darts(2)
    g.linkAlpha(0, 0, 1)
    r = Rule3D("r")
    r.make_leftnode("a", [0], True)
    a = r.make_rightnode("a", [2])
    b = r.make_rightnode("b", [0])
    r.linkRightNodes(2, a, b)
    r.compile()
    g.apply(r, [0])
    assert links(g) == [[1, 0, 0, 0], [0, 1, 3, 1], [3, 2, 2, 2], [2, 3, 1, 3]]




# --- links that lack their reverse -------------------------------------------
#
# While every link of a G-map has its reverse, the relinking leaves out what
# the matching found in place. A one-sided write or a shrinking of the table
# ends that; the same application must then give what the linking rule
# gives link by link.


def sides_rule():
    r = Rule3D("r")
    r.make_leftnode("a", [0], True)
    r.make_rightnode("a", [0])
    r.compile()
    return r


def one_sided_by_a_view(g):
    # 0 -> 1 along 0 but 1 free: the link 0-1 is not in place
    g.make_darts(2)
    g.linkAlpha(0, 0, 1)
    g.get(1).dart()[0] = 1
    return 0


def one_sided_by_shrinking(g):
    # 1 -> 3 along 0, then 3 removed and added again, free
    g.make_darts(4)
    g.linkAlpha(0, 1, 3)
    g.resize(3)
    g.resize(4)
    return 1


@pytest.mark.parametrize(
    "build, expected",
    [
        (one_sided_by_a_view, [[1, 0, 0, 0], [0, 1, 1, 1]]),
        (one_sided_by_shrinking, [[0, 0, 0, 0], [3, 1, 1, 1], [2, 2, 2, 2], [1, 3, 3, 3]]),
    ],
    ids=["view", "shrink"],
)
def test_a_link_without_its_reverse_is_linked_again(build, expected):
    m = Modeler3D()
    g = m.make_gmap()
    hook = build(g)
    g.apply(sides_rule(), [hook])
    assert links(g) == expected


def test_created_darts_paired_along_a_link_without_its_reverse():
    # 0 -0- 1, then 1's link along 0 made to name 2 alone: the rows reached
    # from 0 are 1, then 2, which takes row 1 at the place it was reached
    # along. The linking rule in row order links 3-4, then 4-5 (freeing 3),
    # then 5-4 again; pairing each new dart with its row's would not.
    m = Modeler3D()
    g = m.make_gmap()
    g.make_darts(3)
    g.linkAlpha(0, 0, 1)
    view = g.get(1).dart()
    view[0] = 2
    r = Rule3D("pair")
    r.make_leftnode("a", [0], True)
    r.make_rightnode("a", [-1])
    r.make_rightnode("b", [0])
    r.compile()
    g.apply(r, [0])
    assert links(g) == [[1, 0, 0, 0], [2, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3], [5, 4, 4, 4], [4, 5, 5, 5]]


@pytest.mark.parametrize("arcs", ["both ways", "kept to created", "created to kept"])
@pytest.mark.parametrize("one_sided", [False, True], ids=["two-sided", "one-sided"])
def test_copy_arc_to_darts_linked_before(arcs, one_sided):
    # The square's darts 0 -2- 4 and 1 -2- 8 are linked along the copy's arc
    # dimension, and with `one_sided` 3 names 5 along 2 alone. Rows 0 1 7 6
    # 5 4 3 2, copies 10 + row. The linking rule in row order: row 0 links
    # 0-10 and frees 4, row 1 links 1-11 and frees 8, row 5 links 4 (freed)
    # to 15; with `one_sided`, row 6 links 3-16 and frees 5, which row 4 had
    # linked to 14: 14 is left naming 5.
    m = Modeler3D()
    g = m.make_gmap()
    square(g)
    g.make_darts(2)
    g.linkAlpha(2, 0, 4)
    g.linkAlpha(2, 1, 8)
    if one_sided:
        g.get(3).dart()[2] = 5
    r = Rule3D("copy face")
    r.make_leftnode("a", [0, 1], True)
    a = r.make_rightnode("a", [0, 1])
    b = r.make_rightnode("b", [0, 1])
    if arcs == "both ways":
        r.linkRightNodes(2, a, b)
    r.compile()
    if arcs == "kept to created":
        r.rightnode(0)[2] = 1
    elif arcs == "created to kept":
        r.rightnode(1)[2] = 0
    g.apply(r, [0])
    copy = {x: 10 + row for row, x in enumerate([0, 1, 7, 6, 5, 4, 3, 2])}
    expected = copy | {c: x for x, c in copy.items()} | {8: 8, 9: 9}
    if one_sided:
        expected[5] = 5
    assert [g.a(x, 2).id for x in range(18)] == [expected[x] for x in range(18)]
    for x in range(8):
        for dim in (0, 1):
            assert g.a(copy[x], dim).id == copy[g.a(x, dim).id]


def test_two_arcs_along_one_dimension_from_a_kept_node():
    # a <-2-> c, and b -2-> a alone: in each row, x-c, then b-x (freeing
    # c), then c-x (freeing b).
    m = Modeler3D()
    g = m.make_gmap()
    square(g)
    r = Rule3D("two arcs")
    r.make_leftnode("a", [0, 1], True)
    a = r.make_rightnode("a", [0, 1])
    r.make_rightnode("b", [0, 1])
    c = r.make_rightnode("c", [0, 1])
    r.linkRightNodes(2, a, c)
    r.compile()
    r.rightnode(1)[2] = 0
    g.apply(r, [0])
    for row, x in enumerate([0, 1, 7, 6, 5, 4, 3, 2]):
        b, c = 8 + 2 * row, 9 + 2 * row
        assert [g.a(x, 2).id, g.a(c, 2).id, g.a(b, 2).id] == [c, x, b]


def mesh_rules():
    """Rules on a quad mesh whose kept node's orbit links are in place or
    not, and whose created nodes' orbit links pair new darts or not, with
    explicit arcs along the hook's dimensions and reordered orbits."""
    rules = {}

    def rule(name, left, rights, arcs=(), hooks=None, one_sided=()):
        r = Rule3D(name)
        for i, orbit in enumerate(left):
            r.make_leftnode("abc"[i], orbit, hooks is None or i in hooks)
        nodes = [r.make_rightnode(n, orbit) for n, orbit in rights]
        for dim, x, y in arcs:
            r.linkRightNodes(dim, nodes[x], nodes[y])
        r.compile()
        for dim, x, y in one_sided:
            r.rightnode(x)[dim] = y
        rules[name] = r

    rule("copy faces", [[0, 1, 2]], [("a", [0, 1, 2]), ("b", [0, 1, -1])], [(3, 0, 1)])
    rule("kept node arcs along a hook dimension", [[0, 1, 2]], [("a", [0, 1, 2]), ("b", [0, 1, -1])], [(2, 0, 1)])
    rule("created node arcs into it", [[0, 1, 2]], [("a", [0, 1, 2]), ("b", [0, 1, -1])], [(1, 1, 0)])
    rule("created node's one-sided arc into it", [[0, 1, 2]], [("a", [0, 1, 2]), ("b", [0, 1, -1])],
         one_sided=[(2, 1, 0)])
    rule("loop along a hook dimension", [[0, 1, 2]], [("a", [0, 1, 2])], [(0, 0, 0)])
    rule("orbit reordered", [[0, 1, 2]], [("a", [1, 0, 2]), ("b", [0, 1, 2])], [(3, 0, 1)])
    rule("a dimension given twice", [[0, 1, 2]], [("a", [0, 0, 2]), ("b", [0, 1, 2])], [(3, 0, 1)])
    rule("positions dropped", [[0, 1, 2]], [("a", [0, -1, 2]), ("b", [-1, 1, 2])], [(3, 1, 0)])
    rule("created node's dimension given twice", [[0, 1, 2]], [("a", [0, 1, 2]), ("b", [0, 0, -1])], [(3, 0, 1)])
    rule("created node reordered", [[0, 1, 2]], [("a", [0, 1, 2]), ("b", [1, 0, 2])], [(3, 0, 1)])
    rule("arc between created nodes along their orbit", [[0, 1, 2]],
         [("a", [0, 1, 2]), ("b", [0, 1, -1]), ("c", [0, 1, -1])], [(3, 0, 1), (0, 1, 2)])
    rule("two hooks", [[0, 1], [0, 1]], [("a", [0, 1]), ("b", [0, 1]), ("c", [1, 0])], [(3, 0, 2)], hooks=[0, 1])
    rule("kept from the second hook", [[0, 1], [0, 1]], [("b", [0, 1]), ("a", [1, 0])], [], hooks=[0, 1])
    return rules


MESH_RULES = mesh_rules()


@pytest.mark.parametrize("name", list(MESH_RULES))
def test_links_in_place_or_not_the_same_result(name):
    # The same application on two equal meshes, the second given a one-sided
    # write that changes nothing: the relinking then reads every link.
    rule = MESH_RULES[name]
    hooks = [0, 64] if name in ("two hooks", "kept from the second hook") else [0]
    results = []
    for one_sided in (False, True):
        m = Modeler3D()
        g = m.make_gmap()
        quad_mesh(g, 4, 2)
        quad_mesh(g, 4, 2)
        if one_sided:
            view = g.get(5).dart()
            view[2] = view(2)
        before = links(g)
        g.apply(rule, hooks)
        results.append(links(g))
    assert results[0] == results[1]
    # the loop unlinks each dart along 0, which its orbit link links again
    assert (results[0] == before) == (name == "loop along a hook dimension")

@pytest.mark.parametrize(
    "hooks, left",
    [
        ({"b": 5, "a": 2}, [2, 5]),
        ({"a": 2, "b": 5}, [2, 5]),
        ([5, 2], [5, 2]),
        (ob.InputHooks([2, 5]), [2, 5]),
    ],
)
def test_hook_forms(hooks, left):
    m = Modeler3D()
    g = m.make_gmap()
    g.make_darts(6)
    seen = []
    r = Rule3D("r")
    r.make_leftnode("a", [], True)
    r.make_leftnode("b", [], True)
    r.make_rightnode("a", [], [ob.Expr3DEbdDart("k", lambda c: seen.append([d.id for d in c.leftpattern]))])
    r.compile()
    g.apply(r, hooks)
    assert seen == [left]


def test_apply_without_hooks_uses_empty_hooks():
    m = Modeler3D()
    g = m.make_gmap()
    got = []
    r = Rule3D("r")
    r.make_rightnode("x", [], [ob.Expr3DEbdDart("k", lambda c: got.append(len(c.leftpattern)))])
    r.compile()
    g.apply(r)
    g.apply(rule=r)
    assert got == [0, 0] and len(g) == 2


# --- applyRule --------------------------------------------------------------


def test_apply_rule_triangle_from_nothing_with_another_modeler(capfd):
    m = Modeler3D("own")
    g = m.make_gmap()
    other = Modeler3D("other")
    seen = []

    def pos(c):
        seen.append((c.modeler is other, c.modeler.name, c.gmap is g, c.rightdart.modeler.name))
        return c.rnodeid

    r = Rule3D("triangle")
    nodes = [r.make_rightnode(f"d{i}", [], [ob.Expr3DEbd0("pos", pos)]) for i in range(6)]
    for i in (0, 2, 4):
        r.linkRightNodes(0, nodes[i], nodes[i + 1])
        r.linkRightNodes(1, nodes[i + 1], nodes[(i + 2) % 6])
    r.compile()
    assert ob.applyRule(other, g, r, ob.InputHooks()) is None
    out, err = capfd.readouterr()
    assert out == ORBIT_LINES and err == ""
    assert seen == [(True, "other", True, "own")] * 6
    assert links(g) == [[1, 5, 0, 0], [0, 2, 1, 1], [3, 1, 2, 2], [2, 4, 3, 3], [5, 3, 4, 4], [4, 0, 5, 5]]
    assert [g.ebd0(i) for i in range(6)] == [{"pos": i} for i in range(6)]
    assert all(g.ebd(i) is g.ebd(0) for i in range(6))
    assert sorted(ob.islet(Orbit([0, 1]), g)) == [0] * 6
    assert_valid_gmap(g, vertices=3, edges=3, faces=1, components=1)


def test_apply_rule_hooks_must_be_input_hooks():
    m = Modeler3D()
    g = m.make_gmap()
    r = Rule3D("r")
    r.compile()
    with pytest.raises(TypeError, match=r"^applyRule\(\): incompatible function arguments"):
        ob.applyRule(m, g, r, [])
    with pytest.raises(TypeError, match=r"^apply\(\): incompatible function arguments"):
        g.apply(r, None)


def test_row_pattern_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        ob.RowPattern3D()


# --- expression failure -----------------------------------------------------


class Boom(Exception):
    pass


@pytest.mark.parametrize("entry", ["apply", "applyRule"])
def test_expression_failure(capfd, entry):
    m = Modeler3D()
    g = m.make_gmap()
    edge(g)
    boom = Boom("no value for row 1")
    calls = []

    def f(c):
        calls.append(c.rowid)
        if c.rowid == 1:
            raise boom
        return 1

    r = Rule3D("split")
    r.make_leftnode("a", [0], True)
    a = r.make_rightnode("a", [-1], [ob.Expr3DEbdDart("v", f)])
    b = r.make_rightnode("b", [1], [ob.Expr3DEbd1("w", f)])
    r.linkRightNodes(0, a, b)
    r.compile()
    ebd0 = g.ebd(0)
    with pytest.raises(Boom) as info:
        if entry == "apply":
            g.apply(r, [0])
        else:
            ob.applyRule(m, g, r, ob.InputHooks([0]))
    assert info.value is boom
    assert calls == [0, 0, 1]
    out, err = capfd.readouterr()
    assert out == ""
    assert err == "[ERROR] Exception occurred while evaluating expressions: Boom: no value for row 1\n"
    # The two new darts stay, free, with their defaults; nothing else moved.
    assert links(g) == [[1, 0, 0, 0], [0, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3]]
    assert g.ebd(0) is ebd0 and g.ebd(0) == {}
    assert g.ebd1(2) is g.ebd1(3) and g.ebd1(2) == {}
    # and the lock was released: the next application runs
    calls.clear()
    g2 = m.make_gmap()
    edge(g2)
    r2 = face_copy_rule([ob.Expr3DEbdDart("k", lambda c: 7)])
    g2.apply(r2, [0])
    assert g2.ebd(2) == {"k": 7}


# --- a slot computed by one expression -------------------------------------


def copy_edge_rule(expr):
    """Copies the edge of the hook; the copy's dart slot gets expr."""
    r = Rule3D("copy edge")
    r.make_leftnode("a", [0], True)
    a = r.make_rightnode("a", [0])
    b = r.make_rightnode("b", [0], [expr])
    r.linkRightNodes(3, a, b)
    r.compile()
    return r


class Value:
    """A value that can be watched for its release."""

    def __init__(self, n):
        self.n = n


READS = {
    "GMap3D.ebd": lambda g, d: g.ebd(d),
    "GMap3D.e": lambda g, d: g.e(d, Orbit([])),
    "Dart3D.ebd": lambda g, d: g.a(d, 1).ebd,
    "RawDart3D.ebd": lambda g, d: g.a(d, 1).dart().ebd,
}


@pytest.mark.parametrize("read", list(READS))
def test_one_expression_value_is_held_once_and_read_as_its_dict(read):
    import sys
    import weakref

    m = Modeler3D()
    g = m.make_gmap()
    edge(g)
    made = []

    def f(ctx):
        made.append(Value(ctx.rowid))
        return made[-1]

    g.apply(copy_edge_rule(ob.Expr3DEbdDart("v", f)), [0])
    held = [sys.getrefcount(v) for v in made]
    d2, d3 = READS[read](g, 2), READS[read](g, 3)
    assert type(d2) is dict and type(d3) is dict
    assert list(d2.items()) == [("v", made[0])] and list(d3.items()) == [("v", made[1])]
    assert d2["v"] is made[0] and d3["v"] is made[1]
    # The read neither took nor dropped a reference to the value.
    assert [sys.getrefcount(v) for v in made] == held
    # The dict the slot holds from then on.
    assert g.ebd(2) is d2 and g.e(2, Orbit([])) is d2 and d2 is not d3
    d2["w"] = 1
    assert g.ebd(2) == {"v": made[0], "w": 1}
    # The G-map alone keeps the values.
    refs = [weakref.ref(v) for v in made]
    del made[:], d2, d3
    assert [r().n for r in refs] == [0, 1]
    g.clear()
    assert [r() for r in refs] == [None, None]


def test_values_never_read_are_released_with_their_slot():
    m = Modeler3D()
    g = m.make_gmap()
    edge(g)
    released = []

    class Watched(Value):
        def __del__(self):
            # Released once the G-map is consistent again: the slot then
            # reads its new value.
            now = g.ebd(self.n[1])["v"].n if len(g) else None
            released.append((self.n, now))

    gen = [1]
    r = Rule3D("mark")
    r.make_leftnode("a", [0], True)
    r.make_rightnode("a", [0], [ob.Expr3DEbdDart("v", lambda c: Watched((gen[0], c.leftdart.id)))])
    r.compile()
    g.apply(r, [0])
    assert released == []
    gen[0] = 2
    g.apply(r, [0])
    assert released == [((1, 0), (2, 0)), ((1, 1), (2, 1))]
    g.clear()
    assert sorted(released[2:]) == [((2, 0), None), ((2, 1), None)]


class Tok:
    """Appends its name to `deaths` when it is released."""

    def __init__(self, deaths, name):
        self.deaths, self.name = deaths, name

    def __del__(self):
        self.deaths.append(self.name)


def _two_hooks_two_kinds(fail_at=None):
    """Darts 0-1 and 2-3, each pair linked along 0; a rule whose hooks a and
    b match them in two rows, (0, 2) and (1, 3), and whose right nodes a and
    b each compute kinds <> and <0>. Every dart's two slots hold a Tok named
    (dart, kind); each expression returns a Tok named ("new", row, node,
    kind), and the one named `fail_at` raises instead."""
    deaths = []
    g = Modeler3D().make_gmap()
    g.make_darts(4)
    g.linkAlpha(0, 0, 1)
    g.linkAlpha(0, 2, 3)
    for d in range(4):
        g.ebd(d)["t"] = Tok(deaths, (d, 0))
        g.ebd0(d)["t"] = Tok(deaths, (d, 1))

    def expr(node, kind):
        def f(c):
            name = ("new", c.rowid, node, kind)
            if name == fail_at:
                raise ValueError("no value")
            return Tok(deaths, name)
        return f

    r = Rule3D("r")
    r.make_leftnode("a", [0], True)
    r.make_leftnode("b", [0], True)
    for node in "ab":
        r.make_rightnode(node, [0], [ob.Expr3DEbd0("w", expr(node, 1)), ob.Expr3DEbdDart("v", expr(node, 0))])
    r.compile()
    return g, r, deaths


def test_replaced_values_are_released_in_the_order_of_the_steps():
    # Row by row, right node by right node, kind 0 to 15; all of them once
    # every value is written.
    g, r, deaths = _two_hooks_two_kinds()
    g.apply(r, [0, 2])
    assert deaths == [(0, 0), (0, 1), (2, 0), (2, 1), (1, 0), (1, 1), (3, 0), (3, 1)]
    assert [g.ebd(d)["v"].name for d in range(4)] == [("new", 0, "a", 0), ("new", 1, "a", 0),
                                                     ("new", 0, "b", 0), ("new", 1, "b", 0)]


def test_values_computed_before_a_failing_expression_are_released_in_the_order_of_the_steps(capfd):
    g, r, deaths = _two_hooks_two_kinds(fail_at=("new", 1, "a", 1))
    with pytest.raises(ValueError, match="^no value$"):
        g.apply(r, [0, 2])
    assert deaths == [("new", 0, "a", 0), ("new", 0, "a", 1), ("new", 0, "b", 0), ("new", 0, "b", 1),
                      ("new", 1, "a", 0)]
    assert capfd.readouterr().err == "[ERROR] Exception occurred while evaluating expressions: ValueError: no value\n"
    assert [g.ebd(d)["t"].name for d in range(4)] == [(0, 0), (1, 0), (2, 0), (3, 0)]


@pytest.mark.parametrize("seed", range(300))
def test_release_order_of_random_applications_is_the_order_of_the_steps(seed):
    # The release walks the values kind list by kind list, finding the
    # steps' order again from the kinds each node computes. Against a plain
    # walk of the steps (row, right node, kind 0 to 15, each slot's
    # expressions in list order): slots of several expressions, names given
    # twice in one slot (the earlier value goes at once), orbits with their
    # dimensions out of order or repeated, orbits that join no slot, nodes
    # that compute nothing, created darts linked or free, and on some seeds
    # an expression that fails at a random call (the dict of the slot it
    # fills goes first, then what the earlier steps computed).
    import random

    rnd = random.Random(seed)
    deaths = []
    n = 2 * rnd.randint(1, 6)
    g = Modeler3D().make_gmap()
    g.make_darts(n)
    for i in range(0, n, 2):
        g.linkAlpha(0, i, i + 1)
        g.linkAlpha(1, i + 1, (i + 2) % n)
    held = set()
    for d in range(n):
        for k in rnd.sample(range(16), rnd.randint(0, 16)):
            slot(g, d, k)["t"] = Tok(deaths, (d, k))
            held.add((d, k))

    def orbit_of(k):
        if k is None:  # joins no slot
            return orbit_of(rnd.randrange(16)) + [4]
        dims = SLOT_DIMS[k] + rnd.choices(SLOT_DIMS[k], k=rnd.randint(0, 2)) if k else []
        rnd.shuffle(dims)
        return dims

    # Per node, its expressions in list order: (kind, or None; name).
    nodes = [("a", [0, 1])] + [("c%d" % i, rnd.choice([[0, 1], [-1, -1]])) for i in range(rnd.randint(0, 2))]
    exprs = [[(None if rnd.random() < 0.1 else rnd.randrange(16), rnd.choice("vw"))
              for _ in range(rnd.randint(0, 5))] for _ in nodes]
    fail_at = rnd.randrange(40) if rnd.random() < 0.4 else None
    calls = [0]
    dart_of_row = {}

    def expr(name):
        def f(c):
            dart_of_row[c.rowid] = c.leftpattern[0].id
            calls[0] += 1
            if calls[0] - 1 == fail_at:
                raise ValueError("no value")
            return Tok(deaths, (c.rowid,) + name)
        return f

    r = Rule3D("r")
    r.make_leftnode("a", [0, 1], True)
    for (node, orbit), es in zip(nodes, exprs):
        r.make_rightnode(node, orbit, [ob.Expression3D(key, orbit_of(k), expr((node, k, j)))
                                       for j, (k, key) in enumerate(es)])
    r.compile()

    # The plain walk of the steps, each slot's dict as its expressions fill
    # it: the values that go while the expressions run, and the steps' dicts.
    gone, steps, call, failed = [], [], 0, False
    for row in range(n):
        for (node, _), es in zip(nodes, exprs):
            for k in sorted({k for k, _ in es if k is not None}):
                d = {}
                for j, (kj, key) in enumerate(es):
                    if kj != k or failed:
                        continue
                    if call == fail_at:
                        gone += d.values()
                        failed = True
                        continue
                    call += 1
                    if key in d:
                        gone.append(d[key])
                    d[key] = (row, node, k, j)
                if not failed:
                    steps.append((row, node, k, d))
    if failed:
        with pytest.raises(ValueError, match="^no value$"):
            g.apply(r, [0])
        assert deaths == gone + [v for *_, d in steps for v in d.values()]
    else:
        g.apply(r, [0])
        # Then the kept node's dart's values the application replaced.
        replaced = [(dart_of_row[row], k) for row, node, k, _ in steps if node == "a"]
        assert deaths == gone + [t for t in replaced if t in held]
        assert calls[0] == call


def test_an_expression_reads_values_an_earlier_application_computed():
    m = Modeler3D()
    g = m.make_gmap()
    edge(g)
    g.apply(copy_edge_rule(ob.Expr3DEbdDart("v", lambda c: c.leftpattern[0].id * 10)), [0])
    # Nothing has read the new darts' values when the next rule's
    # expressions do.
    r = Rule3D("read")
    r.make_leftnode("a", [0], True)
    r.make_rightnode("a", [0], [ob.Expr3DEbd0("w", lambda c: c.gmap.ebd(c.leftdart.id)["v"] + 1)])
    r.compile()
    g.apply(r, [2])
    assert (g.ebd0(2), g.ebd0(3)) == ({"w": 1}, {"w": 11})
    assert (g.ebd(2), g.ebd(3)) == ({"v": 0}, {"v": 10})


def test_rule_example(run_py):
    import pathlib

    source = (pathlib.Path(__file__).parent.parent / "examples" / "rule.py").read_text()
    proc = run_py(source, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "GMap<0 - size: 16>"
    assert lines[1] == "8 d0' alpha3 -> 0 alpha0 -> 9"
    assert lines[-1] == "faces: [[0, 2, 4, 6], [8, 15, 13, 11]]"
    assert proc.stderr == ""
