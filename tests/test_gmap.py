"""GMap3D: the dart table (growth, shrinking, clearing), the linking rule,
lookups and paths, deletion, the dart iterator, and the limits that must
raise instead of crashing. What the table's embedding dicts are and when
they go is in test_storage.py."""


import pytest

import orvanepy_bin as ob
from orvanepy_bin import Modeler3D
from invariants import assert_valid_gmap
from probe import NONE, UNKNOWN, expect, links
from slots import row


@pytest.fixture
def gmap():
    m = Modeler3D()
    g = m.make_gmap()
    g.make_darts(4)
    return g


# --- creation, size, text form --------------------------------------------


def test_new_gmap_is_empty():
    m = Modeler3D()
    g0, g1 = m.make_gmap(), m.make_gmap()
    assert (g0.id, g1.id) == (0, 1)
    assert len(g0) == g0.size() == 0
    assert g0.toDarts() == []
    assert list(g0) == []
    assert repr(g0) == str(g0) == "GMap<0 - size: 0>"
    assert repr(g1) == str(g1) == "GMap<1 - size: 0>"


def test_make_darts_numbers_new_free_darts_in_order():
    m = Modeler3D()
    g = m.make_gmap()
    hs = g.make_darts(3)
    assert [(h.gmapid, h.id) for h in hs] == [(0, 0), (0, 1), (0, 2)]
    assert len(g) == 3 and repr(g) == "GMap<0 - size: 3>"
    assert links(g) == [[i] * 4 for i in range(3)]
    assert [g.a(i, d).id for i in range(3) for d in range(4)] == [i for i in range(3) for _ in range(4)]
    more = g.make_darts(2)
    assert [h.id for h in more] == [3, 4]
    assert g.make_darts(0) == [] and len(g) == 5
    assert_valid_gmap(g, vertices=5, edges=5, faces=5, volumes=5, components=5)


def test_id_is_read_only(gmap):
    with pytest.raises(AttributeError):
        gmap.id = 3


def test_gmap_has_no_constructor():
    with pytest.raises(TypeError) as exc:
        ob.GMap3D()
    assert str(exc.value) == "orvanepy_bin.GMap3D: No constructor defined!"


# --- growing, shrinking, clearing, reserving -------------------------------


def test_resize_shrinks_grows_and_keeps_an_unchanged_size(gmap):
    g = gmap
    g.linkAlpha(1, 0, 1)
    kept = row(g, 0)
    g.resize(4)
    assert links(g) == [[0, 1, 0, 0], [1, 0, 1, 1], [2] * 4, [3] * 4]
    assert all(a is b for a, b in zip(row(g, 0), kept))
    g.resize(2)
    assert len(g) == 2 and repr(g) == "GMap<0 - size: 2>"
    assert [h.id for h in g.toDarts()] == [0, 1]
    g.resize(3)
    assert links(g) == [[0, 1, 0, 0], [1, 0, 1, 1], [2] * 4]
    assert [h.id for h in g.make_darts(2)] == [3, 4]
    # 0 and 1, linked along 1, share every cell but their edge
    assert_valid_gmap(g, vertices=4, edges=5, faces=4, volumes=4, components=4)


def test_clear_then_make_darts_restarts_at_zero(gmap):
    gmap.clear()
    assert len(gmap) == 0 and gmap.toDarts() == [] and repr(gmap) == "GMap<0 - size: 0>"
    assert [h.id for h in gmap.make_darts(2)] == [0, 1]
    assert_valid_gmap(gmap, vertices=2, edges=2, faces=2, volumes=2, components=2)


def test_reserve_changes_nothing_visible(gmap):
    gmap.linkAlpha(0, 1, 2)
    before = links(gmap), [row(gmap, i) for i in range(4)]
    gmap.reserve(1000)
    gmap.reserve(2)
    assert len(gmap) == 4 and repr(gmap) == "GMap<0 - size: 4>"
    after = links(gmap), [row(gmap, i) for i in range(4)]
    assert after[0] == before[0]
    assert all(a is b for ra, rb in zip(after[1], before[1]) for a, b in zip(ra, rb))


def test_more_than_the_largest_table_is_a_length_error(run_py):
    calls = ["g.resize(2**32)", "g.resize(2**64 - 1)", "g.reserve(2**32)", "g.reserve(2**64 - 1)",
             "g.make_darts(2**32)", "g.make_darts(2**64 - 1)",
             "g.make_darts(2**32 - 3)"]          # one past the limit from 3 darts
    unchanged = [("len(g)", "ok 3"), ("links(g)", "ok [[1, 0, 0, 0], [0, 1, 1, 1], [2, 2, 2, 2]]"),
                 ("g.ebd(2) is d", "ok True"), ("repr(g)", "ok 'GMap<0 - size: 3>'")]
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(3); g.linkAlpha(0, 0, 1)
        d = g.ebd(2); d["x"] = 1
    ''', [case for call in calls
          for case in [(call, "ValueError: a G-map holds at most 4294967295 darts")] + unchanged])


# --- the linking rule ------------------------------------------------------


@pytest.mark.parametrize("ops, expected", [
    # Linking 1 to 2 frees 1's old neighbour 0.
    ([(0, 0, 1), (0, 1, 2)], [[0, 0, 0, 0], [2, 1, 1, 1], [1, 2, 2, 2], [3, 3, 3, 3]]),
    # Old neighbours of both sides are freed.
    ([(2, 0, 1), (2, 2, 3), (2, 1, 2)], [[0, 0, 0, 0], [1, 1, 2, 1], [2, 2, 1, 2], [3, 3, 3, 3]]),
    # Linking two darts already linked leaves them linked.
    ([(3, 0, 3), (3, 3, 0), (3, 0, 3)], [[0, 0, 0, 3], [1] * 4, [2] * 4, [3, 3, 3, 0]]),
    # A dart linked to itself: it and its former neighbour become free.
    ([(2, 1, 3), (2, 1, 1)], [[0] * 4, [1] * 4, [2] * 4, [3] * 4]),
    # The unlink form does the same.
    ([(2, 1, 3), (2, 3)], [[0] * 4, [1] * 4, [2] * 4, [3] * 4]),
    # Dimensions above 3 change nothing.
    ([(0, 0, 1), (4, 0, 2), (7, 1), (NONE, 2, 3)], [[1, 0, 0, 0], [0, 1, 1, 1], [2] * 4, [3] * 4]),
])
def test_link_alpha(gmap, ops, expected):
    for op in ops:
        assert gmap.linkAlpha(*op) is None
    assert links(gmap) == expected
    assert_valid_gmap(gmap)


def test_link_resets_only_the_old_neighbour_of_a_one_sided_link(run_py):
    # 2 is reset to itself; 3 keeps its now one-sided link to 2.
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(4)
        g.linkAlpha(0, 2, 3)
        g.get(0).dart()[0] = 2             # 0 -> 2, while 2 <-> 3
    ''', [
        ("g.linkAlpha(0, 0, 1)", "ok None"),
        ("links(g)", "ok [[1, 0, 0, 0], [0, 1, 1, 1], [2, 2, 2, 2], [2, 3, 3, 3]]"),
    ])


def test_link_frees_a_deleted_neighbour_it_still_points_to(run_py):
    # The deleted record's link is reset to itself; it stays deleted.
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(4)
        g.linkAlpha(1, 0, 1)
        h1 = g.get(1); h1.delete()
    ''', [
        ("g.linkAlpha(1, 0, 2)", "ok None"),
        ("links(g)", "ok [[0, 2, 0, 0], None, [2, 0, 2, 2], [3, 3, 3, 3]]"),
        ("(h1.dart().id, h1.dart()(1), h1.dart()(0))", "ok (4294967295, 1, 4294967295)"),
    ])


# --- lookups and paths -----------------------------------------------------


def test_lookups_and_paths(gmap):
    g = gmap
    g.linkAlpha(0, 0, 1)
    g.linkAlpha(1, 1, 2)
    assert g.a(0, 0) == g.alpha(0, 0) == g.get(1)
    assert g.a(0, 1).id == 0
    assert [g.a(2, d).id for d in (4, 7, NONE)] == [2, 2, 2]
    assert g.path(0, [0, 1]).id == 2
    assert g.path(0, [0, 1, 1, 0]).id == 0
    assert g.path(0, [0, 0]).id == 0 and g.path(3, [0, 0]).id == 3
    assert g.path(2, [9]).id == 2
    assert repr(g.path(0, [0, 1])) == "Dart(0, 2)"
    assert g.path(1, []).id == 1


def test_get_accepts_a_handle_as_dart_id(gmap):
    h = gmap.get(2)
    assert gmap.get(h) == h and gmap[h] == h
    assert gmap[3].id == 3


# --- deletion --------------------------------------------------------------


def test_deletion_keeps_the_record_and_leaves_one_sided_links(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(4)
        g.linkAlpha(0, 0, 1)
        g.get(1).delete()
    ''', [
        ("g.get(0).dart()(0)", "ok 1"),
        ("(g.get(1).id, repr(g[1]))", "ok (4294967295, 'Dart(0, 4294967295)')"),
        ("(g.a(0, 0).id, g.path(0, [0]).id)", "ok (4294967295, 4294967295)"),
        ("(g.exists(1), g.exists(0), len(g), repr(g))", "ok (False, True, 4, 'GMap<0 - size: 4>')"),
        ("[h.id for h in g.toDarts()]", "ok [0, 4294967295, 2, 3]"),
        ("[h.id for h in g]", "ok [0, 4294967295, 2, 3]"),
    ])


@pytest.mark.parametrize("call", [
    lambda g: g.get(-1), lambda g: g.get(2**32), lambda g: g[-1], lambda g: g.a(0, -1),
    lambda g: g.alpha(2**32, 0), lambda g: g.path(0, [-1]), lambda g: g.path(-1, []),
    lambda g: g.linkAlpha(0, -1, 1), lambda g: g.linkAlpha(2**32, 0), lambda g: g.exists(-1),
    lambda g: g.resize(-1), lambda g: g.resize(2**64), lambda g: g.reserve(-1),
    lambda g: g.make_darts(-1), lambda g: g.get(1.0), lambda g: g.get(None),
])
def test_out_of_range_integers_match_no_overload(gmap, call):
    with pytest.raises(TypeError):
        call(gmap)
    assert len(gmap) == 4 and links(gmap) == [[i] * 4 for i in range(4)]


def test_type_error_message_lists_the_signature(gmap):
    with pytest.raises(TypeError) as exc:
        gmap.get(-1)
    assert str(exc.value) == (
        "get(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (self: orvanepy_bin.GMap3D, id: typing.SupportsInt | typing.SupportsIndex)"
        " -> orvanepy_bin.Dart3D\n\nInvoked with: GMap<0 - size: 4>, -1")


# --- ids that name no record, deleted records, broken links -----------------


def test_ids_past_the_table_raise(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(3); g.linkAlpha(0, 0, 1)
    ''', [
        ("g.get(3)", UNKNOWN),
        ("g[3]", UNKNOWN),
        ("g.get(4294967295)", UNKNOWN),
        ("g.a(3, 0)", UNKNOWN),
        ("g.alpha(3, 7)", UNKNOWN),
        ("g.path(3, [0])", UNKNOWN),
        ("g.path(4294967295, [5])", UNKNOWN),
        ("g.linkAlpha(0, 3, 0)", UNKNOWN),
        ("g.linkAlpha(0, 0, 3)", UNKNOWN),
        ("g.linkAlpha(1, 3)", UNKNOWN),
        # checks and no-ops that look at no record
        ("g.exists(3)", "ok False"),
        ("g.exists(4294967295)", "ok False"),
        ("g.linkAlpha(4, 100, 200)", "ok None"),
        ("g.linkAlpha(9, 100)", "ok None"),
        ("g.linkAlpha(4294967295, 4294967295, 0)", "ok None"),
        ("[g.path(i, []).id for i in (3, 99, 4294967295)]", "ok [3, 99, 4294967295]"),
        ("links(g)", "ok [[1, 0, 0, 0], [0, 1, 1, 1], [2, 2, 2, 2]]"),
    ])


def test_reading_or_linking_a_deleted_dart_raises(run_py):
    # The walk may end on the deleted dart; nothing was written by the failures.
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(3)
        g.linkAlpha(0, 0, 1); g.linkAlpha(1, 1, 2)
        h1 = g.get(1); h1.delete()
    ''', [
        ("g.a(1, 0)", UNKNOWN),
        ("g.a(1, 7)", UNKNOWN),
        ("g.path(1, [0])", UNKNOWN),
        ("g.path(0, [0, 0])", UNKNOWN),
        ("g.path(1, [9])", UNKNOWN),
        ("g.linkAlpha(0, 1, 2)", UNKNOWN),
        ("g.linkAlpha(0, 2, 1)", UNKNOWN),
        ("g.linkAlpha(1, 1)", UNKNOWN),
        # A one-sided write gives the deleted record a link; it is still deleted.
        ("h1.dart().__setitem__(1, 2)", "ok Dart<4294967295>"),
        ("g.a(1, 1)", UNKNOWN),
        ("g.path(1, [1])", UNKNOWN),
        ("g.linkAlpha(1, 1, 0)", UNKNOWN),
        ("g.linkAlpha(1, 1)", UNKNOWN),
        ("g.path(0, [0])", "ok Dart(0, 4294967295)"),
        ("links(g)", "ok [[1, 0, 0, 0], None, [2, 1, 2, 2]]"),
    ])


def test_links_past_a_shrinking_resize_raise_without_writing(run_py):
    before = "ok [[3, 0, 0, 0], [1, 1, 2, 1]]"
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(4)
        g.linkAlpha(0, 0, 3); g.linkAlpha(2, 1, 2)
        g.resize(2)
    ''', [
        ("links(g)", before),
        ("g.a(0, 0)", UNKNOWN),
        ("g.alpha(1, 2)", UNKNOWN),
        ("g.path(0, [1, 0])", UNKNOWN),
        ("g.linkAlpha(0, 0, 1)", UNKNOWN),
        ("g.linkAlpha(0, 1, 0)", UNKNOWN),
        ("g.linkAlpha(2, 1)", UNKNOWN),
        ("g.get(0)(0)", UNKNOWN),
        ("links(g)", before),
        ("g.linkAlpha(1, 0, 1)", "ok None"),
        ("links(g)", "ok [[3, 1, 0, 0], [1, 0, 2, 1]]"),
    ])


def test_links_set_to_any_value_raise_when_followed(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(3)
        r = g.get(0).dart()
        r[1] = 99; r[2] = 4294967295; r[3] = 3
    ''', [
        ("g.a(0, 1)", UNKNOWN),
        ("g.a(0, 2)", UNKNOWN),
        ("g.a(0, 3)", UNKNOWN),
        ("g.path(0, [0, 1])", UNKNOWN),
        ("g.linkAlpha(1, 0, 2)", UNKNOWN),
        ("g.linkAlpha(2, 1, 0)", UNKNOWN),
        ("g.linkAlpha(3, 0)", UNKNOWN),
        ("links(g)", "ok [[0, 99, 4294967295, 3], [1, 1, 1, 1], [2, 2, 2, 2]]"),
        ("g.a(0, 0)", "ok Dart(0, 0)"),
    ])


# --- embedding rows released by shrinking and clearing ---------------------


def test_released_rows_may_call_back_into_the_gmap(run_py):
    # Each release grows the G-map again while the dropped rows go away.
    expect(run_py, '''
        calls = []
        class Grower:
            def __del__(self):
                calls.append(len(g)); g.make_darts(40)
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(3)
        for k in range(16):
            g.e(1, Orbit(SLOT_DIMS[k]))["t"] = Grower()
        g.ebd(2)["u"] = Grower()
    ''', [
        ("g.resize(1)", "ok None"),
        ("calls", "ok %r" % [1 + 40 * i for i in range(17)]),
        ("len(g)", "ok %d" % (1 + 40 * 17)),
        ("len(g.toDarts())", "ok 681"),
        ("all(g.get(i).id == i and g.ebd(i) == {} for i in range(1, len(g)))", "ok True"),
        ("g.clear()", "ok None"),
        ("len(g)", "ok 0"),
    ])


def test_collector_running_while_darts_are_made_cannot_break_the_table(run_py):
    # make_darts makes its list of handles once the table has grown, and
    # making the list may run the collector, and with it a finalizer that
    # clears the G-map. The call still returns the handles of the darts it
    # made, which name no dart of the emptied table, and the table grows
    # again from dart 0. 3.10 and 3.11 collect at the allocation, inside the
    # call; later versions only schedule the collection there, and it runs
    # once the call has returned (the call runs no Python code).
    import sys
    collected_inside = sys.version_info < (3, 12)
    expect(run_py, '''
        class Count(int): pass
        class Clearer:
            def __del__(self):
                # The call holds a reference to its argument while it runs.
                inside.append(sys.getrefcount(n) > free)
                g.clear()
        m = Modeler3D(); g = m.make_gmap()
        make_darts = g.make_darts
        inside, made = [], []
        for before, count in [(0, 1), (4, 3), (1, 2)]:
            g.resize(before)
            n = Count(count); free = sys.getrefcount(n)
            # The collector is off while the garbage is made, which is thus still
            # young at the call whatever the thresholds, and on for the call.
            gc.disable(); gc.collect()
            parked = Clearer(); parked.me = parked
            gc.set_threshold(1); gc.enable()
            del parked
            hs = make_darts(n)
            gc.set_threshold(700, 10, 10)
            made.append((hs, len(g), [h.exists() for h in hs], g.make_darts(2),
                         g.ebd(0) == g.ebd(1) == {} and g.ebd(0) is not g.ebd(1)))
    ''', [
        ("inside", "ok %r" % ([collected_inside] * 3)),
        ("made[0]", "ok ([Dart(0, 0)], 0, [False], [Dart(0, 0), Dart(0, 1)], True)"),
        ("made[1]", "ok ([Dart(0, 4), Dart(0, 5), Dart(0, 6)], 0, [False, False, False], "
                    "[Dart(0, 0), Dart(0, 1)], True)"),
        ("made[2]", "ok ([Dart(0, 1), Dart(0, 2)], 0, [False, False], [Dart(0, 0), Dart(0, 1)], True)"),
        ("[h.id for h in g.toDarts()]", "ok [0, 1]"),
    ])


# --- the dart iterator -----------------------------------------------------


def test_iterator_yields_every_record_then_stops_for_good(gmap):
    gmap.get(2).delete()
    it = iter(gmap)
    assert iter(it) is it
    assert repr(next(it)) == "Dart(0, 0)"
    assert [h.id for h in it] == [1, NONE, 3]
    for _ in range(2):
        with pytest.raises(StopIteration) as exc:
            next(it)
        assert str(exc.value) == ""
    assert [h.id for h in gmap] == [h.id for h in gmap.toDarts()] == [0, 1, NONE, 3]
    with pytest.raises(StopIteration):
        next(iter(Modeler3D().make_gmap()))


def test_iterator_has_no_constructor():
    with pytest.raises(TypeError) as exc:
        ob.GMapDart3DIterator()
    assert str(exc.value) == "orvanepy_bin.GMapDart3DIterator: No constructor defined!"


def test_iterator_keeps_its_gmap_and_modeler_alive(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(2)
        wm, wg = weakref.ref(m), weakref.ref(g)
        it = iter(g); del m, g; gc.collect()
    ''', [
        ("wm() is not None and wg() is not None", "ok True"),
        ("[h.id for h in it]", "ok [0, 1]"),
        ("del it; gc.collect()", "ok"),
        ("(wm(), wg())", "ok (None, None)"),
    ])


def test_iterator_follows_the_table_by_position(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(3)
        grown = iter(g); next(grown)
        shrunk = iter(g); next(shrunk)
        cleared = iter(g)
        g.make_darts(3)
    ''', [
        # the end stays where it was
        ("[h.id for h in grown]", "ok [1, 2]"),
        ("g.resize(1)", "ok None"),
        ("[h.id for h in shrunk]", "ok []"),
        ("g.resize(6)", "ok None"),
        # stopped for good
        ("next(shrunk)", "StopIteration: "),
        ("g.clear()", "ok None"),
        ("[h.id for h in cleared]", "ok []"),
        ("g.make_darts(2)", "ok [Dart(0, 0), Dart(0, 1)]"),
        ("next(cleared)", "StopIteration: "),
    ])


def test_iterator_stops_at_the_current_size_mid_walk(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(4)
        it = iter(g)
    ''', [
        ("next(it).id", "ok 0"),
        ("g.resize(2)", "ok None"),
        ("next(it).id", "ok 1"),
        ("next(it)", "StopIteration: "),
        ("g.resize(4)", "ok None"),
        ("next(it)", "StopIteration: "),
    ])


class _Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class _IntSub(int):
    pass


@pytest.mark.parametrize(
    "value, accepted",
    [
        (0, True), (1, True), (2**30 - 1, True), (2**30, True), (2**32 - 1, True),
        (True, True), (_IntSub(2**31), True), (_Index(7), True),
        (-1, False), (-(2**30), False), (2**32, False), (2**64, False), (1.0, False), ("1", False),
        (None, False), (_Index(-3), False), (_Index(2**32), False),
    ],
)
def test_dart_id_arguments_accept_exactly_the_unsigned_32_bit_ints(value, accepted):
    import operator
    g = Modeler3D().make_gmap()
    g.make_darts(2)
    if accepted:
        assert g.exists(value) is (operator.index(value) < 2)
        g.linkAlpha(4, value, value)  # a dimension above 3 does nothing
        assert g.a(0, 0) == 0 and g.a(1, 0) == 1
    else:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            g.exists(value)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            g.linkAlpha(0, value, 0)


def test_dart_id_arguments_take_a_handle_through_its_int():
    g = Modeler3D().make_gmap()
    hs = g.make_darts(3)
    assert g.get(hs[2]) == hs[2]
    assert g.exists(hs[1]) is True
    g.linkAlpha(0, hs[0], hs[1])
    assert g.a(hs[0], 0) == hs[1]
    assert g.ebd0(hs[2]) is hs[2].ebd0
