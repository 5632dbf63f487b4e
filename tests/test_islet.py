"""Islet labelling (Islet.__call__, the module function islet) and sub-orbits
(Orbit.sub, the module function sorbit)."""

import os
import textwrap

import pytest

import orvanepy_bin as ob
import passes_model as pm
from conftest import run_python
from invariants import assert_valid_gmap
from probe import UNKNOWN, expect, ok_set

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ERR = list(pm.UNEXISTENT)
NONE = pm.NONE


def S(*ids):
    return ok_set(ids)


def L(labels):
    return "ok %r" % (list(labels),)


def forms(dims, outcome, labels=None):
    """The two whole-G-map forms, or the two caller-label forms, on `g`, each
    with the outcome expected of it."""
    if labels is None:
        calls = [f"ob.Islet({dims})(g)", f"ob.islet(ob.Orbit({dims}), g)"]
    else:
        calls = [f"ob.Islet({dims})(g, {labels})", f"ob.islet(g, ob.Orbit({dims}), {labels})"]
    return [(call, outcome) for call in calls]


def new_gmap(n):
    m = ob.Modeler3D()
    g = m.make_gmap()
    g.make_darts(n)
    return m, g


@pytest.fixture
def two_pairs():
    """Four darts: 0-1 and 2-3 linked along 0."""
    m, g = new_gmap(4)
    g.linkAlpha(0, 0, 1)
    g.linkAlpha(0, 2, 3)
    return g


def square(g, base):
    """A square face on darts base .. base+7, free along 2 and 3."""
    for k in range(0, 8, 2):
        g.linkAlpha(0, base + k, base + k + 1)
        g.linkAlpha(1, base + k + 1, base + (k + 2) % 8)


SQUARE_SETUP = """
m = ob.Modeler3D()
g = m.make_gmap()
g.make_darts(8)
for k in range(0, 8, 2):
    g.linkAlpha(0, k, k + 1)
    g.linkAlpha(1, k + 1, (k + 2) % 8)
"""


# --------------------------------------------------------------------------
# Islets


@pytest.mark.parametrize(
    "dims, labels, expected",
    [
        ([0], None, [0, 0, 2, 2]),
        ([1], None, [0, 1, 2, 3]),
        ([0, 1], None, [0, 0, 2, 2]),
        ([1, 0, 0], None, [0, 0, 2, 2]),
        ([], None, [0, 1, 2, 3]),
        ([4, -1, -42], None, [0, 1, 2, 3]),
        ([-42], None, [0, 1, 2, 3]),
        ([0, -42], None, [0, 0, 2, 2]),
        ([0], [7, 5, 9, 9], [5, 5, 9, 9]),
        ([0, 2], [7, 5, 9, 9], [5, 5, 9, 9]),
        ([1], [7, 5, 9, 9], [7, 5, 9, 9]),
        ([4, -1, -42], [7, 5, 9, 9], [7, 5, 9, 9]),
        ([], [7, 5, 9, 9], [7, 5, 9, 9]),
        ([], [], []),
        ([0], [], []),
        ([0], [NONE, 3, 0, NONE], [3, 3, 0, 0]),
        ([0], [NONE, NONE - 1, 5, 6], [NONE - 1, NONE - 1, 5, 5]),
    ],
)
def test_islet_labels(two_pairs, dims, labels, expected):
    g = two_pairs
    if labels is None:
        results = [ob.Islet(dims)(g), ob.Islet(dims)(gmap=g), ob.islet(ob.Orbit(dims), g)]
    else:
        given = list(labels)
        results = [ob.Islet(dims)(g, labels), ob.Islet(dims)(gmap=g, darts=labels),
                   ob.islet(g, ob.Orbit(dims), labels)]
        assert labels == given
    for got in results:
        assert type(got) is list and got == expected
    assert len(g) == 4 and ob.Orbit([0])(g, 0) == {0, 1}


def test_labels_propagate_over_several_passes():
    # 0 -0- 1 -1- 2 -0- 3 -1- 4: the smallest caller label sits at the end
    m, g = new_gmap(5)
    g.linkAlpha(0, 0, 1)
    g.linkAlpha(1, 1, 2)
    g.linkAlpha(0, 2, 3)
    g.linkAlpha(1, 3, 4)
    assert_valid_gmap(g, components=1, faces=1)
    assert ob.Islet([0, 1])(g, [9, 8, 7, 6, 1]) == [1] * 5
    assert ob.Islet([0, 1])(g, [9, 8, 7, 6]) == [6] * 4
    assert ob.Islet([0])(g, [9, 8, 7, 6, 1]) == [8, 8, 6, 6, 1]
    assert ob.Islet([0, 1])(g) == [0] * 5


def test_islet_length_follows_the_table_or_the_callers_list():
    m, g = new_gmap(6)
    g.get(4).delete()
    assert ob.Islet([0])(g) == [0, 1, 2, 3, 4, 5]
    assert ob.Islet([0])(g, [3, 2]) == [3, 2]
    empty = m.make_gmap()
    assert ob.Islet([0])(empty) == [] and ob.islet(ob.Orbit([]), empty) == []


def test_callers_list_longer_than_the_gmap():
    labels = [5, 4, 3, 2, 1, 0]
    expect(run_python, """
        m = ob.Modeler3D()
        g = m.make_gmap()
        g.make_darts(4)
        g.linkAlpha(0, 0, 1)
        empty = m.make_gmap()
    """, forms([0], UNKNOWN, labels)
        + forms([4], UNKNOWN, labels)
        + forms([-42], UNKNOWN, labels)
        + forms([0], UNKNOWN, [1, 2, 3, 4, 5])
        + [("ob.Islet([0])(empty, [0])", UNKNOWN)]
        + forms([], L(labels), labels)
        + [("ob.Islet([])(empty, [7, 7])", L([7, 7]))])


def test_one_sided_links_are_followed_in_their_own_direction():
    expect(run_python, """
        m = ob.Modeler3D()
        g = m.make_gmap()
        g.make_darts(5)
        g.get(2).dart()[0] = 0      # 2 -> 0; 0 stays free
        g.get(3).dart()[1] = 4      # 3 -> 4
        g.get(4).dart()[1] = 1      # 4 -> 1; so 3 reaches 1 through 4
    """, forms([0], L([0, 1, 0, 3, 4]))
        + forms([1], L([0, 1, 2, 1, 1]))
        + forms([0, 1], L([0, 1, 0, 1, 1]))
        + forms([1], L([9, 0, 9, 0, 0]), [9, 0, 9, 8, 7])
        + forms([0], L([9, 0, 1, 8, 7]), [9, 0, 1, 8, 7])
        + forms([1], L([9, 0, 9, 8]), [9, 0, 9, 8]))  # 3 -> 4 lies past the list


def test_two_darts_linking_to_one_are_not_taken_as_mutual():
    # 0 <-> 2 and 1 -> 2 along 0: every link read from its later end finds
    # its reverse, yet 1's link has none; 1 still reaches 2 and through it 0.
    expect(run_python, """
        m = ob.Modeler3D()
        g = m.make_gmap()
        g.make_darts(3)
        g.linkAlpha(0, 0, 2)
        g.get(1).dart()[0] = 2
    """, forms([0], L([0, 0, 0])) + forms([0, 1], L([0, 0, 0]))
        + forms([0], L([3, 3, 3]), [9, 8, 3]) + forms([1, 0], L([3, 3, 3]), [9, 8, 3]))


@pytest.mark.parametrize(
    "one_way, both_ways, dims",
    [
        (0, 1, [0, 1]),
        (1, 2, [1, 2, 3]),
        (3, 0, [0, 1, 3]),
        (2, 3, [0, 1, 2, 3]),
        (2, 1, [2, 1, 0]),
        (0, 3, [3, 3, 0]),
    ],
)
def test_a_one_sided_link_ahead_is_followed(one_way, both_ways, dims):
    # 1 -> 3 one way only, read from its earlier end; 3 <-> 0 both ways. 1
    # reaches 0 through 3, which a labelling that took the links as mutual
    # would miss: nothing at 3 links back to 1.
    m, g = new_gmap(4)
    g.linkAlpha(both_ways, 0, 3)
    g.get(1).dart()[one_way] = 3
    for got in (ob.Islet(dims)(g), ob.islet(ob.Orbit(dims), g)):
        assert got == [0, 0, 2, 0]
    for got in (ob.Islet(dims)(g, [5, 9, 7, 8]), ob.islet(g, ob.Orbit(dims), [5, 9, 7, 8])):
        assert got == [5, 5, 7, 5]
    # Without the one-sided link's dimension every listed link is mutual.
    rest = [d for d in dims if d != one_way]
    assert ob.Islet(rest)(g) == [0, 1, 2, 0]
    assert ob.Islet(rest)(g, [5, 9, 7, 8]) == [5, 9, 7, 5]


def test_links_past_the_table_are_no_edge():
    expect(run_python, """
        m = ob.Modeler3D()
        g = m.make_gmap()
        g.make_darts(3)
        g.linkAlpha(0, 1, 2)
        g.get(2).dart()[1] = 3
        g.get(1).dart()[2] = 4294967295
        g.get(0).dart()[3] = 4294967294
    """, forms([0, 1, 2, 3], L([0, 1, 1])) + forms([1, 2, 3], L([0, 1, 2]))
        + forms([0, 1, 2, 3], L([9, 7, 7]), [9, 8, 7]) + forms([1, 2, 3], L([9, 8]), [9, 8]))


def test_deleted_darts_keep_their_label_and_can_be_reached():
    expect(run_python, """
        m = ob.Modeler3D()
        g = m.make_gmap()
        g.make_darts(4)
        g.linkAlpha(0, 1, 2)
        g.linkAlpha(1, 0, 3)
        view = g.get(1).dart()
        g.get(1).delete()           # 2 still links to 1 along 0
        g.get(3).delete()           # 0 still links to 3 along 1
        view[1] = 0                 # a deleted dart's links are never read
    """, forms([0], L([0, 1, 1, 3])) + forms([0, 1], L([0, 1, 1, 3]))
        + forms([0, 1], L([2, 0, 0, 2]), [4, 0, 6, 2])
        + forms([0, 1], L([0, 5, 1, 0]), [4, 5, 1, 0])
        + forms([0, 1], L([4, 5, 1]), [4, 5, 1]))


def test_islet_argument_errors(two_pairs):
    g = two_pairs
    for call in (
        lambda: ob.islet(ob.Islet([0]), g),
        lambda: ob.islet(g, ob.Islet([0]), [0, 1, 2, 3]),
        lambda: ob.islet([0], g),
        lambda: ob.islet(ob.Orbit([0]), None),
        lambda: ob.islet(ob.Orbit([0]), gmap=g),
        lambda: ob.Islet([0])(None),
        lambda: ob.Islet([0])(g, [0, -1, 2, 3]),
        lambda: ob.Islet([0])(g, [0, 2**32, 2, 3]),
        lambda: ob.Islet([0])(g, [0, 1.5, 2, 3]),
        lambda: ob.islet(g, ob.Orbit([0]), [-1]),
    ):
        with pytest.raises(TypeError):
            call()


def test_islets_match_the_model_on_random_gmaps():
    def make(rng):
        t = pm.random_any_table(rng)
        return {"op": "islet", "table": t, "dims": pm.random_dims(rng),
                "labels": pm.random_labels(rng, len(t))}

    cases = pm.random_cases(1109, make)
    results = pm.assert_matches_model(run_python, TESTS_DIR, cases)
    assert sum(r[2][1] == ERR for r in results) > 10
    assert sum(r[0][1][1] != list(range(len(c["table"]))) for r, c in zip(results, cases)) > 100


def test_links_reaching_thousands_of_darts_back():
    # Links further back than the labelling keeps recent links of. On g:
    # mutual ones, and one-sided ones along 1 (9990 -> 300, and 400 -> 9995
    # the other way, so that as many one-sided links go ahead as back). On
    # h: a link to a deleted dart (9000 -> 150).
    expect(run_python, """
        n = 10_000
        m = ob.Modeler3D()
        g, h = m.make_gmap(), m.make_gmap()
        g.resize(n)
        g.linkAlpha(0, 100, 9900)
        g.linkAlpha(1, 9900, 9901)
        g.get(9990).dart()[1] = 300
        g.get(400).dart()[1] = 9995
        h.resize(n)
        h.linkAlpha(0, 150, 9000)
        h.get(150).delete()
        L = [n - i for i in range(n)]
        whole = list(range(n))
        whole[9900] = whole[9901] = 100
        whole[9990] = 300
        mine = list(L)
        mine[100] = mine[9900] = mine[9901] = 99
        mine[400] = L[9995]
        hwhole = list(range(n))
        hwhole[9000] = 150
    """, [
        ("ob.Islet([0, 1])(g) == whole", "ok True"),
        ("ob.islet(ob.Orbit([1, 0]), g) == whole", "ok True"),
        ("ob.Islet([0, 1])(g, L) == mine", "ok True"),
        ("ob.islet(g, ob.Orbit([0, 1, 2, 3]), L) == mine", "ok True"),
        ("ob.Islet([0, 1])(g, L)[300]", "ok 9700"),
        ("ob.Islet([0])(h) == hwhole", "ok True"),
        ("ob.Islet([0, 3])(h, L) == L", "ok True"),
    ])


def test_labels_cross_a_long_chain_against_the_id_order():
    # A chain whose smallest caller label sits at its far end: label passes
    # in id order would move it one dart per pass. (Its time is measured in
    # bench/bench_traversal.py.)
    expect(run_python, """
        n = 200_000
        g = Modeler3D().make_gmap()
        g.resize(n)
        for i in range(n - 1):
            g.linkAlpha(i % 2, i, i + 1)
        labels = list(range(n, 0, -1))
    """, [
        ("ob.Islet([0, 1])(g, labels) == [1] * n", "ok True"),
        # one way only: i -> i + 1 along the chain, and n - 1 -> 0 along 3
        ("for i in range(n - 1): g.get(i + 1).dart()[i % 2] = i + 1", "ok"),
        ("g.get(n - 1).dart()[3] = 0", "ok"),
        ("ob.Islet([0, 1, 3])(g) == [0] * n", "ok True"),
    ], timeout=60)


@pytest.mark.parametrize("dims", [[0], [0, 1], [0, 1, 2], [1, 2, 3], [0, 1, 2, 3]])
def test_whole_gmap_list_values_and_references(dims):
    # Islets of every size on 6000 darts: runs of one label, labels coming
    # back after others, trees several levels deep (darts joined one by one
    # from both ends towards the middle), a deleted dart.
    # Each int object of the list (above the small ints) is referenced once
    # per position holding it, and by nothing else.
    import random
    import sys
    n = 6000
    m = ob.Modeler3D()
    g = m.make_gmap()
    g.resize(n)
    rng = random.Random(1204)
    free = {d: list(range(n)) for d in range(4)}
    for d in range(4):
        rng.shuffle(free[d])
    for d in range(4):
        ids = free[d][: n // 3]
        for k in range(0, len(ids) - 1, 2):
            g.linkAlpha(d, ids[k], ids[k + 1])
    for k in range(40):
        g.linkAlpha(0, 3000 - k, 3000 + k + 1)
        g.linkAlpha(1, 3000 + k + 1, 3000 - k - 1)
    links = [[g.alpha(i, d).id for d in range(4)] for i in range(n)]
    lone = next(i for i in range(n // 2, n) if links[i] == [i] * 4)
    g.get(lone).delete()
    # the model: every link is mutual, so a dart's label is the smallest id
    # of its connected component
    parent = list(range(n))

    def root(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for i in range(n):
        for d in dims:
            j = links[i][d]
            a, b = root(i), root(j)
            if a != b:
                parent[max(a, b)] = min(a, b)
    expected = [root(i) for i in range(n)]

    out = ob.Islet(dims)(g)
    assert type(out) is list and out == expected
    assert all(type(x) is int for x in out)
    counts, objects = {}, {}
    for x in out:
        counts[id(x)] = counts.get(id(x), 0) + 1
        objects[id(x)] = x
    assert len(objects) >= len(set(expected)) - 1
    # a fresh int held only by `objects`, to tell what the count reads
    # besides the list's references
    control = int("7777777")
    objects[id(control)] = control
    counts[id(control)] = 0
    del x, control
    extra = {sys.getrefcount(objects[k]) - counts[k] for k in objects if objects[k] > 256}
    assert len(extra) == 1
    del out
    assert {sys.getrefcount(objects[k]) for k in objects if objects[k] > 256} == extra


# --------------------------------------------------------------------------
# Sub-orbits


@pytest.mark.parametrize(
    "base, sdims, expected",
    [
        (0, [0], {0, 2, 4, 6}),
        (0, [1], {0, 1, 3, 5}),
        (0, [0, 1], {0}),
        (0, [1, 0, 1], {0}),
        (0, [], set(range(8))),
        (0, [2, 3], set(range(8))),
        (0, [4, -1, -42], set(range(8))),
        (10, [0], {10, 12, 14, 16}),
        (10, [1], {10, 11, 13, 15}),
        (10, [0, 1], {10}),
    ],
)
def test_sub_orbits_of_a_square(base, sdims, expected):
    m = ob.Modeler3D()
    m.make_gmap()
    g = m.make_gmap()
    g.make_darts(base + 8)
    square(g, base)
    o = ob.Orbit([0, 1])
    for start in (base, base + 5):
        for got in (o.sub(sdims, g, start), o.sub(sorbit=sdims, gmap=g, dart=start),
                    ob.sorbit([0, 1], sdims, g, start),
                    ob.sorbit(orbit=[0, 1], sorbit=sdims, gmap=g, dart=start)):
            assert type(got) is set and got == expected
        h = g.get(start)
        for got in (o.sub(sdims, h), o.sub(sorbit=sdims, dart=h), ob.sorbit([0, 1], sdims, h),
                    ob.sorbit(orbit=[0, 1], sorbit=sdims, dart=h)):
            assert type(got) is list
            assert [d.id for d in got] == sorted(expected)
            assert all(type(d) is ob.Dart3D and d.modeler is m and d.gmapid == 1 for d in got)


def test_sub_orbits_of_the_whole_gmap():
    m, g = new_gmap(17)
    square(g, 0)
    square(g, 8)
    g.get(16).delete()
    g2 = m.make_gmap()
    g2.make_darts(1)
    for start in (0, 9, 16, 17, 2**32 - 1):
        assert ob.sorbit([-42], [0, 1], g, start) == {0, 8}
        assert ob.Orbit([3, -42]).sub([1], g, start) == {0, 1, 3, 5, 8, 9, 11, 13}
        assert ob.sorbit([-42], [], g, start) == set(range(16))
    assert [d.id for d in ob.sorbit([-42], [0, 1], g.get(16))] == [0, 8]
    assert ob.sorbit([-42], [0, 1], g2, 5) == {0}
    assert ob.sorbit([-42], [0, 1], m.make_gmap(), 0) == set()


def test_sub_orbit_limits():
    expect(run_python, SQUARE_SETUP + textwrap.dedent("""
        g.make_darts(2)             # 8 free, 9 deleted
        g.get(9).delete()
        g.get(0).dart()[2] = 50     # past the table, one-sided
        g.get(8).dart()[0] = 9      # a live dart linked to a deleted one
    """), [
        # neighbours outside the orbit are no edge
        ("ob.Orbit([0]).sub([1], g, 0)", S(0, 1)),
        ("ob.Orbit([0]).sub([0, 1], g, 3)", S(2)),
        ("ob.sorbit([0], [2], g, 0)", S(0, 1)),
        ("ob.sorbit([1], [0], g, 7)", S(0, 7)),
        ("ob.Orbit([]).sub([0, 1, 2, 3], g, 4)", S(4)),
        ("ob.Orbit([]).sub([0], g, 9)", S(9)),
        ("ob.Orbit([-42]).sub([0], g, 9)", S(0, 2, 4, 6, 8)),
        # the orbit traversal's errors pass through
        ("ob.Orbit([0, 1]).sub([0], g, 10)", UNKNOWN),
        ("ob.sorbit([], [], g, 10)", UNKNOWN),
        ("ob.sorbit([0, 2], [0], g, 0)", UNKNOWN),
        ("ob.sorbit([0], [], g, 8)", UNKNOWN),
        ("ob.Orbit([1]).sub([0], g, 9)", UNKNOWN),
        ("ob.sorbit([0, 1], [0], g.get(9))", UNKNOWN),
    ])


def test_sorbit_argument_errors():
    m, g = new_gmap(2)
    for call in (
        lambda: ob.sorbit([0], [0], g, -1),
        lambda: ob.sorbit([0], [2**31], g, 0),
        lambda: ob.sorbit([0], [0], None, 0),
        lambda: ob.sorbit([0], [0], None),
        lambda: ob.sorbit([0], [0], 0),
        lambda: ob.Orbit([0]).sub([0], g, 2**32),
        lambda: ob.Orbit([0]).sub([0.5], g.get(0)),
        lambda: ob.Orbit([0]).sub([0], None),
    ):
        with pytest.raises(TypeError):
            call()


def test_sub_orbits_match_the_model_on_random_gmaps():
    def make(rng):
        t = pm.random_any_table(rng)
        return {"op": "sorbit", "table": t, "dims": pm.random_dims(rng),
                "sdims": pm.random_dims(rng), "start": pm.random_start(rng, len(t))}

    cases = pm.random_cases(3109, make)
    results = [r[0][1] for r in pm.assert_matches_model(run_python, TESTS_DIR, cases)]
    assert sum(r == ERR for r in results) > 10
    # cases where the sub-orbit labelling merges darts of the orbit
    merged = [c for c, r in zip(cases, results) if r != ERR
              and len(r[1]) < len(pm.collect_orbit(c["dims"], c["table"], c["start"]))]
    assert len(merged) > 40
