"""Embedding rows: access by orbit and by user embedding, the rows of
separate G-maps, and the accessors' limits. Which dicts darts share, and
that every accessor gives the same one, is in test_storage.py."""

import pytest

import orvanepy_bin as ob
from orvanepy_bin import Ebd, Orbit
from probe import DEAD, UNKNOWN, expect
from slots import GETTERS, SLOT_DIMS, row, slot


@pytest.fixture
def model():
    m = ob.Modeler3D()
    g = m.make_gmap()
    handles = g.make_darts(3)
    return m, g, handles


# --- one slot of a row ----------------------------------------------------


def test_key_added_through_one_holder_is_seen_by_all(model):
    _, g, hs = model
    g.ebd2(2)["k"] = 1
    assert hs[2].ebd2 == {"k": 1}
    assert g.get(2).ebd2 == {"k": 1}
    assert hs[2].dart().ebd2 == {"k": 1}
    assert g.e(2, Ebd("k", [2])) == 1
    assert hs[2].get(Ebd("k", [2])) == 1
    # Only that slot of that dart changed.
    assert [d for d in row(g, 2) if d] == [{"k": 1}]
    assert all(d == {} for i in (0, 1) for d in row(g, i))


@pytest.mark.parametrize(
    "dims",
    [[1, 0], [2, 2, 0], [3, 0, 3], [3, 2, 1, 0, 0], [1, 1, 1], [2, 1, 2, 3], []],
    ids=str,
)
def test_slot_selection_ignores_order_and_repetition(model, dims):
    _, g, hs = model
    target = slot(g, 0, SLOT_DIMS.index(sorted(set(dims))))
    assert g.e(0, Orbit(dims)) is target
    value = object()
    hs[0].set(Ebd("w", dims), value)
    assert target == {"w": value}
    ordered = sorted(set(dims))
    assert hs[0].get(Ebd("w", ordered)) is value
    assert g.e(0, Ebd("w", ordered)) is value
    assert g.e(0, Ebd("w", list(reversed(dims)))) is value


# --- invalid orbits -----------------------------------------------------


INVALID = [[4], [0, -1], [-1], [0, 1, 2, 3, 4], [-42], [2147483647], [-2147483648], [5, 0]]


@pytest.mark.parametrize("dims", INVALID, ids=str)
def test_invalid_orbit_selects_no_slot(model, dims):
    _, g, hs = model
    with pytest.raises(RuntimeError, match="^Invalid orbit ID$"):
        g.e(0, Orbit(dims))
    bad = Ebd("w", dims)
    with pytest.raises(RuntimeError, match="^Invalid orbit ID$"):
        g.e(0, bad)
    h = hs[0]
    # The name is present in every slot: still nothing is read.
    for d in row(g, 0):
        d["w"] = "present"
    assert h.get(bad) is None
    assert h.e(bad) is None
    assert h.set(bad, 1) is None
    assert h.e(bad, 2) is None
    assert all(d == {"w": "present"} for d in row(g, 0))


def test_invalid_orbit_writes_nothing_on_a_fresh_dart(model):
    _, g, hs = model
    hs[1].set(Ebd("w", [4]), 1)
    hs[1].e(Ebd("w", [0, 7]), 1)
    assert all(d == {} for d in row(g, 1))


# --- user embeddings ------------------------------------------------------


def test_value_written_on_one_orbit_is_read_through_equivalent_orbits(model):
    _, g, hs = model
    h = hs[0]
    assert h.set(Ebd("w", [0, 1]), 7) is None
    assert h.get(Ebd("w", [1, 0])) == 7
    assert h.e(Ebd("w", [1, 0, 0])) == 7
    assert g.ebd01(0) == {"w": 7}
    assert g.e(0, Ebd("w", [0, 1, 1])) == 7
    assert g.e(0, Ebd("w", Orbit([1, 0]))) == 7
    # Another dart of the same G-map is untouched.
    assert hs[1].get(Ebd("w", [0, 1])) is None
    assert g.ebd01(1) == {}


def test_only_the_one_slot_of_the_orbit_is_consulted(model):
    _, g, hs = model
    h = hs[0]
    # The name sits in every slot except slot 1 (orbit [0]).
    for k, dims in enumerate(SLOT_DIMS):
        if dims != [0]:
            slot(g, 0, k)["w"] = GETTERS[k]
    assert h.get(Ebd("w", [0])) is None
    assert h.e(Ebd("w", [0])) is None
    assert g.e(0, Ebd("w", [0])) is None
    # Each other slot answers with its own value.
    for k, dims in enumerate(SLOT_DIMS):
        if dims != [0]:
            assert h.get(Ebd("w", dims)) == GETTERS[k]
            assert g.e(0, Ebd("w", dims)) == GETTERS[k]


def test_write_goes_to_the_one_slot_only(model):
    _, g, hs = model
    hs[2].set(Ebd("w", [1]), "x")
    assert [d for d in row(g, 2) if d] == [{"w": "x"}]
    assert g.ebd1(2) == {"w": "x"}


def test_stored_object_is_returned_itself(model):
    _, g, hs = model
    h, e = hs[0], Ebd("w", [2, 3])
    value = [1, 2]
    h.set(e, value)
    assert h.get(e) is value
    assert h.e(e) is value
    assert g.e(0, e) is value
    assert g.ebd23(0)["w"] is value
    h.get(e).append(3)
    assert value == [1, 2, 3]
    value.append(4)
    assert g.e(0, e) == [1, 2, 3, 4]


def test_two_argument_e_writes_like_set(model):
    _, g, hs = model
    h, e = hs[0], Ebd("w", [3])
    assert h.e(e, "first") is None
    assert g.ebd3(0) == {"w": "first"}
    h.e(e, "second")
    assert g.ebd3(0) == {"w": "second"}
    h.set(e, "third")
    assert h.e(e) == "third"
    # With an Ebd first, a Dart3D argument is a value to store, not a link.
    h.set(e, hs[1])
    assert h.get(e) is hs[1]
    assert h(0) == h and hs[1](0) == hs[1]


def test_none_is_stored_as_a_key(model):
    _, g, hs = model
    h, e = hs[0], Ebd("w", [])
    h.set(e, None)
    assert g.ebd(0) == {"w": None}
    assert "w" in g.ebd(0)
    assert h.get(e) is None
    assert g.e(0, e) is None


def test_missing_key_reads_none(model):
    _, g, hs = model
    g.ebd0(0)["other"] = 1
    assert hs[0].get(Ebd("w", [0])) is None
    assert g.e(0, Ebd("w", [0])) is None


def test_key_is_the_whole_name(model):
    _, g, hs = model
    h = hs[0]
    h.set(Ebd("a\x00b", [0]), 1)
    h.set(Ebd("a\x00c", [0]), 2)
    h.set(Ebd("a", [0]), 3)
    assert g.ebd0(0) == {"a\x00b": 1, "a\x00c": 2, "a": 3}
    assert h.get(Ebd("a\x00b", [0])) == 1
    assert g.e(0, Ebd("a\x00c", [0])) == 2


def test_keys_put_by_python_are_found(model):
    _, g, hs = model
    g.ebd13(1)["name"] = "python"
    assert hs[1].get(Ebd("name", [3, 1])) == "python"
    hs[1].set(Ebd("name", [1, 3]), "kernel")
    assert g.ebd13(1)["name"] == "kernel"
    assert list(g.ebd13(1)) == ["name"]


class ClashingKey:
    """Hashes like the str "w" and refuses to be compared."""

    def __hash__(self):
        return hash("w")

    def __eq__(self, other):
        raise ValueError("no comparison")


@pytest.mark.parametrize(
    "access",
    [
        lambda g, h, e: h.get(e),
        lambda g, h, e: h.e(e),
        lambda g, h, e: h.set(e, 1),
        lambda g, h, e: h.e(e, 1),
        lambda g, h, e: g.e(0, e),
    ],
    ids=["get", "e-read", "set", "e-write", "gmap-e"],
)
def test_error_of_a_key_comparison_reaches_the_caller(model, access):
    _, g, hs = model
    g.ebd0(0)[ClashingKey()] = 0
    with pytest.raises(ValueError, match="^no comparison$"):
        access(g, hs[0], Ebd("w", [0]))
    assert len(g.ebd0(0)) == 1


# --- rows of separate G-maps ----------------------------------------------


def test_rows_of_each_gmap_are_separate():
    m = ob.Modeler3D()
    g0, g1 = m.make_gmap(), m.make_gmap()
    h0, h1 = g0.make_darts(1)[0], g1.make_darts(1)[0]
    e = Ebd("w", [0])
    h1.set(e, 1)
    assert h0.get(e) is None
    assert g1.ebd0(0) == {"w": 1}
    assert g0.ebd0(0) == {}
    assert h1.ebd0 is g1.ebd0(0)
    assert h0.ebd0 is not h1.ebd0


# --- argument kinds --------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda g, h: g.e(0, [0]),
        lambda g, h: g.e(0, (0, 1)),
        lambda g, h: g.e(0, None),
        lambda g, h: g.e(-1, Orbit([0])),
        lambda g, h: g.e(4294967296, Ebd("w", [0])),
        lambda g, h: g.e(0, "w"),
        lambda g, h: g.ebd0(-1),
        lambda g, h: g.ebd0123(4294967296),
        lambda g, h: g.ebd(None),
        lambda g, h: h.get("w"),
        lambda g, h: h.get(None),
        lambda g, h: h.e(Orbit([0])),
        lambda g, h: h.set("w", 1),
        lambda g, h: h.e("w", 1),
        lambda g, h: h.get(Ebd("w", [0]), 1, 2),
    ],
)
def test_arguments_that_match_no_overload(model, call):
    _, g, hs = model
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(g, hs[0])
    assert all(d == {} for d in row(g, 0))


# --- limits: every call below runs in its own interpreter -------------------

PROLOGUE = """
import orvanepy_bin as ob
from orvanepy_bin import Ebd, Orbit
m = ob.Modeler3D()
g = m.make_gmap()
hs = g.make_darts(3)
e = Ebd("w", [0, 1])
"""

PAST_TABLE = [
    ("", "g.ebd(3)"),
    ("", "g.ebd0123(3)"),
    ("", "g.ebd12(4294967295)"),
    ("", "g.e(3, Orbit([0]))"),
    ("", "g.e(4294967295, Orbit([]))"),
    ("", "g.e(3, e)"),
    # A handle naming a deleted dart holds the none id.
    ("hs[1].delete()\nh = g.get(1)", "h.ebd0"),
    ("hs[1].delete()\nh = g.get(1)", "h.get(e)"),
    ("hs[1].delete()\nh = g.get(1)", "h.e(e)"),
    ("hs[1].delete()\nh = g.get(1)", "h.set(e, 1)"),
    ("hs[1].delete()\nh = g.get(1)", "h.e(e, 1)"),
    # Handles left past the table by a shrinking resize or by clear.
    ("g.resize(1)", "hs[2].ebd023"),
    ("g.resize(1)", "hs[1].get(e)"),
    ("g.resize(1)", "hs[2].set(e, 1)"),
    ("g.clear()", "hs[0].ebd"),
    ("g.clear()", "hs[0].e(e)"),
    ("g.clear()", "hs[0].e(e, 5)"),
    ("g.clear()", "g.ebd01(0)"),
    ("g.clear()", "g.e(0, e)"),
    # Raw records that are deleted, directly or by dropping them.
    ("r = hs[0].dart()\nr.delete()", "r.ebd"),
    ("r = hs[0].dart()\nr.delete()", "r.ebd0123"),
    ("r = hs[2].dart()\ng.resize(2)", "r.ebd3"),
    ("r = hs[0].dart()\ng.clear()", "r.ebd01"),
]


@pytest.mark.parametrize("setup, expr", PAST_TABLE, ids=[f"{s!r}-{x}" for s, x in PAST_TABLE])
def test_accessor_past_the_rows_raises_unexistent_dart(run_py, setup, expr):
    expect(run_py, PROLOGUE + setup, [(expr, UNKNOWN)])


def test_failed_accessors_write_nothing(run_py):
    expect(run_py, PROLOGUE + """
hs[1].delete()
""", [
        ("g.get(1).set(e, 1)", UNKNOWN),
        ("g.ebd(7)", UNKNOWN),
        ("g.resize(2)", "ok None"),
        ("hs[2].set(e, 1)", UNKNOWN),
        ("g.size()", "ok 2"),
        ('all(getattr(g, n)(i) == {} for i in range(2) for n in ("ebd", "ebd01", "ebd0123"))',
         "ok True"),
        ("g.make_darts(1)", "ok [Dart(0, 2)]"),
        ("g.ebd01(2)", "ok {}"),
    ])


def test_rows_of_deleted_darts_stay_readable_and_writable(run_py):
    expect(run_py, PROLOGUE + """
h = hs[1]
h.set(e, "before")
d01 = g.ebd01(1)
h.delete()
""", [
        ("h.exists()", "ok False"),
        # Through the G-map, by id.
        ("(g.ebd01(1) is d01, d01)", "ok (True, {'w': 'before'})"),
        ("g.e(1, e)", "ok 'before'"),
        ("g.e(1, Orbit([1, 0])) is d01", "ok True"),
        # Through the handle that still holds the id.
        ("h.ebd01 is d01", "ok True"),
        ("h.get(e)", "ok 'before'"),
        ('h.set(e, "after")', "ok None"),
        ("g.e(1, e)", "ok 'after'"),
        ('h.e(Ebd("z", [3]), 9)', "ok None"),
        ("g.ebd3(1)", "ok {'z': 9}"),
        ('[getattr(h, n) is getattr(g, n)(1) for n in ("ebd", "ebd0", "ebd0123")]',
         "ok [True, True, True]"),
        # A record deleted through its raw view keeps its row too.
        ("r = hs[2].dart()", "ok"),
        ('g.ebd(2)["k"] = 1', "ok"),
        ("r.delete()", "ok None"),
        ("hs[2].ebd", "ok {'k': 1}"),
    ])


def test_view_made_before_growth_does_not_crash(run_py):
    # Records never move, so the view still reads its own row.
    expect(run_py, PROLOGUE + """
r = hs[0].dart()
d = g.ebd0(0)
g.make_darts(5000)
g.reserve(100000)
""", [("r.ebd0 is d", "ok True")])


def test_handle_of_a_destroyed_modeler_raises(run_py):
    expect(run_py, PROLOGUE + """
h = hs[0]
del g, hs, m
gc.collect()
""", [("h.ebd0", DEAD), ("h.get(e)", DEAD), ("h.set(e, 1)", DEAD)])


def test_accessors_refuse_a_self_of_another_class(run_py):
    expect(run_py, PROLOGUE + """
members = [
    lambda bad: ob.GMap3D.e(bad, 0, Orbit([0])),
    lambda bad: ob.GMap3D.e(bad, 0, e),
    lambda bad: ob.GMap3D.ebd(bad, 0),
    lambda bad: ob.GMap3D.ebd0123(bad, 0),
    lambda bad: ob.Dart3D.get(bad, e),
    lambda bad: ob.Dart3D.e(bad, e),
    lambda bad: ob.Dart3D.set(bad, e, 1),
    lambda bad: ob.Dart3D.e(bad, e, 1),
    lambda bad: ob.Dart3D.ebd01.fget(bad),
    lambda bad: ob.RawDart3D.ebd01.fget(bad),
    lambda bad: ob.Ebd.name.fget(bad),
    lambda bad: ob.Ebd.orbit.fget(bad),
    lambda bad: ob.Ebd.__repr__(bad),
]
refused = total = 0
for bad in (None, 5, Orbit([0]), m):
    for call in members:
        total += 1
        try:
            call(bad)
        except TypeError as x:
            refused += "incompatible function arguments" in str(x)
""", [("(refused, total)", "ok (52, 52)")])


@pytest.mark.parametrize("access", ["h.get(e)", "h.e(e)", "h.set(e, 2)", "g.e(0, e)"])
def test_key_comparison_that_releases_the_row_does_not_crash(run_py, access):
    # A key whose hash collides with the embedding's name and whose comparison
    # clears the G-map, releasing the very dict being searched.
    expect(
        run_py,
        """
        g = ob.Modeler3D().make_gmap()
        h = g.make_darts(1)[0]
        e = ob.Ebd("w", [0])

        class Clearing:
            def __hash__(self):
                return hash("w")

            def __eq__(self, other):
                g.clear()
                return False

        h.ebd0[Clearing()] = 1
        """,
        [(access, "ok None"), ("len(g)", "ok 0")],
        # freed memory is overwritten at once, so a use after free shows
        env={"PYTHONMALLOC": "debug"},
    )
