"""RawDart3D: views of dart records and detached copies, their reads,
one-sided writes, linking, comparisons, and stale or broken views."""

import gc
import weakref

import pytest

import orvanepy_bin as ob
from orvanepy_bin import Modeler3D
from probe import NONE, UNKNOWN, expect, links


@pytest.fixture
def model():
    m = Modeler3D()
    g = m.make_gmap()
    hs = g.make_darts(6)
    return g, hs


# --- reading a record ------------------------------------------------------


def test_view_of_a_fresh_dart(model):
    hs = model[1]
    r = hs[3].dart()
    assert type(r) is ob.RawDart3D
    assert str(r) == repr(r) == "Dart<3>"
    assert int(r) == 3 and r.id == 3 and r.exists()
    for d in (0, 1, 2, 3, 4, 7, NONE):
        assert (r.isFree(d), r(d), r[d], r.alpha(d)) == (True, 3, 3, 3)
    assert r(dim=2) == 3
    with pytest.raises(TypeError):
        r.isFree(dim=0)                # its parameter has no name
    with pytest.raises(AttributeError):
        r.id = 4


def test_view_of_a_deleted_record(model):
    g, hs = model
    g.linkAlpha(0, 2, 3)
    r = hs[2].dart()
    assert r.delete() is None
    assert str(r) == repr(r) == "Dart<4294967295>"
    assert (r.id, int(r), r.exists()) == (NONE, -1, False)
    # Free along every dimension: each link equals the (none) id.
    assert all(r.isFree(d) for d in (0, 1, 2, 3, 4, 9))
    # A lookup outside 0 to 3 yields the record's own id field.
    assert [r(d) for d in (0, 3, 4, 7)] == [NONE] * 4 and r[5] == r.alpha(6) == NONE
    assert r == NONE and r > hs[5].dart() and r >= NONE
    assert hs[3].dart()(0) == 2            # the neighbour keeps its link
    assert g.exists(2) is False and len(g) == 6


def test_rawdart_has_no_constructor():
    with pytest.raises(TypeError) as exc:
        ob.RawDart3D()
    assert str(exc.value) == "orvanepy_bin.RawDart3D: No constructor defined!"


# --- one-sided writes and detached copies ----------------------------------


def test_setitem_writes_one_link_of_this_record_only(model):
    g, hs = model
    r = hs[1].dart()
    r[1] = 5
    assert links(g)[1] == [1, 5, 1, 1] and links(g)[5] == [5] * 4
    r[0] = 99                              # nothing is checked
    r[4] = 2                               # no link along 4
    assert links(g)[1] == [99, 5, 1, 1] and r(4) == 1


def test_setitem_returns_a_detached_copy(model):
    g, hs = model
    r = hs[1].dart()
    copy = r.__setitem__(0, 5)
    assert type(copy) is ob.RawDart3D and copy is not r
    assert repr(copy) == "Dart<1>" and [copy(d) for d in range(4)] == [5, 1, 1, 1]
    r[1] = 2
    assert copy(1) == 1                    # the copy does not follow the table
    copy[2] = 3
    copy.delete()
    assert (copy.id, int(copy)) == (NONE, -1)
    assert r.exists() and links(g)[1] == [5, 2, 1, 1]


def test_a_detached_copy_reaches_the_table_through_its_gmap(model):
    g, hs = model
    copy = hs[1].dart().__setitem__(0, 4)  # table: 1 -> 4 along 0
    assert copy.a(0) is hs[4].dart()
    copy.set(2, hs[3].dart())
    assert links(g)[1] == [4, 1, 3, 1] and links(g)[3] == [3, 3, 1, 3]
    assert copy(2) == 1                    # its own fields are unchanged


# --- neighbours and linking ------------------------------------------------


def test_a_returns_the_view_of_the_neighbour(model):
    g, hs = model
    g.linkAlpha(0, 1, 5)
    r = hs[1].dart()
    n = r.a(0)
    assert n is hs[5].dart() and n.id == 5
    assert r.a(1) is r and r.a(4) is r and r.a(NONE) is r


def test_a_keeps_its_origin_alive(model):
    g, hs = model
    g.linkAlpha(0, 1, 5)
    r = hs[1].dart()
    wr = weakref.ref(r)
    n = r.a(0)
    del r
    gc.collect()
    assert wr() is not None and n.id == 5


def test_set_links_by_id_and_returns_self(model):
    g, hs = model
    g.linkAlpha(0, 0, 1)
    g.linkAlpha(0, 2, 3)
    r1, r2 = hs[1].dart(), hs[2].dart()
    assert r1.set(0, r2) is r1
    assert [links(g)[i][0] for i in range(4)] == [0, 2, 1, 3]
    assert r2.set(0, r2) is r2             # the dart and its neighbour become free
    assert [links(g)[i][0] for i in range(4)] == [0, 1, 2, 3]
    assert r1.set(4, r2) is r1 and r1.set(NONE, r1) is r1
    assert links(g) == [[i] * 4 for i in range(6)]


def test_set_does_not_consult_the_argument_gmap(model):
    g, hs = model
    foreign_gmap = Modeler3D().make_gmap()
    foreign = foreign_gmap.make_darts(3)[2].dart()
    hs[0].dart().set(1, foreign)           # links 0 and 2 of this G-map
    assert links(g)[0] == [0, 2, 0, 0] and links(g)[2] == [2, 0, 2, 2]
    assert links(foreign_gmap) == [[i] * 4 for i in range(3)]


# --- comparisons -----------------------------------------------------------


@pytest.mark.parametrize("op, expected", [
    ("__eq__", [False, True, False]),
    ("__ne__", [True, False, True]),
    ("__lt__", [True, False, True]),
    ("__le__", [True, True, True]),
    ("__gt__", [False, False, False]),
    ("__ge__", [False, True, False]),
])
def test_comparisons_order_ids_as_unsigned(model, op, expected):
    hs = model[1]
    hs[5].delete()
    r = hs[2].dart()
    views = [hs[4].dart(), hs[2].dart(), hs[5].dart()]   # ids 4, 2 and none
    assert [getattr(r, op)(v) for v in views] == expected
    assert [getattr(r, op)(v) for v in (4, 2, NONE)] == expected


def test_deleted_records_sort_last_and_gmaps_do_not_matter(model):
    hs = model[1]
    hs[5].delete()
    dead = hs[5].dart()
    assert all(dead > hs[i].dart() and hs[i].dart() < NONE for i in range(5))
    # Records of different G-maps with equal ids are equal.
    m2 = Modeler3D()
    other = m2.make_gmap().make_darts(2)[1].dart()
    assert other == hs[1].dart() and not other != hs[1].dart()


@pytest.mark.parametrize("operand", [-1, 2**32, None, "1", 1.0, [1]])
@pytest.mark.parametrize("op", ["__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"])
def test_comparisons_with_other_values_raise_type_error(model, op, operand):
    r = model[1][1].dart()
    with pytest.raises(TypeError):
        getattr(r, op)(operand)


def test_comparison_type_error_message(model):
    r = model[1][1].dart()
    with pytest.raises(TypeError) as exc:
        r == -1
    assert str(exc.value) == (
        "__eq__(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (self: orvanepy_bin.RawDart3D, arg0: orvanepy_bin.RawDart3D) -> bool\n"
        "    2. (self: orvanepy_bin.RawDart3D, arg0: typing.SupportsInt | typing.SupportsIndex)"
        " -> bool\n\nInvoked with: Dart<1>, -1")


def test_comparison_with_a_handle_goes_through_its_int(model):
    g, hs = model
    r = hs[2].dart()
    assert r == hs[2] and r != hs[3] and r < hs[3] and r >= hs[0]
    dead = g.get(4)
    dead.delete()
    assert r < g.get(4)                    # the handle of a deleted record converts to none


def test_views_are_unhashable(model):
    with pytest.raises(TypeError):
        hash(model[1][0].dart())


@pytest.mark.parametrize("call", [
    lambda r, o: r.isFree(-1), lambda r, o: r(2**32), lambda r, o: r[-1], lambda r, o: r.alpha(None),
    lambda r, o: r.__setitem__(0, -1), lambda r, o: r.__setitem__(-1, 0), lambda r, o: r.a(-1),
    lambda r, o: r.set(-1, o), lambda r, o: r.set(0, 3), lambda r, o: r.set(0, None),
])
def test_out_of_range_arguments_match_no_overload(model, call):
    g, hs = model
    with pytest.raises(TypeError):
        call(hs[1].dart(), hs[2].dart())
    assert links(g) == [[i] * 4 for i in range(6)]


# --- identity --------------------------------------------------------------


def test_one_python_object_per_record_while_it_lives(model):
    g, hs = model
    r = hs[3].dart()
    assert hs[3].dart() is r and g.get(3).dart() is r and r.a(2) is r
    assert hs[3].dart() is not hs[4].dart()


# --- limits that must raise ------------------------------------------------


def test_a_and_set_on_broken_or_deleted_links_raise(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(4)
        r0, r1, r2, r3 = [h.dart() for h in hs]
        g.linkAlpha(1, 2, 3)
        r0[0] = 99                         # past the table
        r1.delete()
        r3.delete(); r3[1] = 2             # deleted, with a link written afterwards
    ''', [
        ("r0.a(0)", UNKNOWN),
        ("r1.a(0)", UNKNOWN),
        ("r1.a(3)", UNKNOWN),
        ("r0.set(0, r2)", UNKNOWN),
        ("r2.set(0, r0)", UNKNOWN),
        ("r1.set(2, r2)", UNKNOWN),
        ("r2.set(2, r1)", UNKNOWN),
        ("r3.set(1, r2)", UNKNOWN),
        ("r2.set(1, r3)", UNKNOWN),
        ("links(g)", "ok [[99, 0, 0, 0], None, [2, 3, 2, 2], None]"),
        ("r1.a(4) is r1", "ok True"),
        ("r3.a(9) is r3", "ok True"),
        ("r2.a(1).id", "ok 4294967295"),
        ("r1.set(5, r2) is r1", "ok True"),
        # `a` follows the link value alone: a deleted record whose link was
        # rewritten to a record of the table leads there.
        ("r3.a(1) is r2", "ok True"),
    ])


def test_views_dropped_by_shrinking_or_clearing_read_as_deleted(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(4)
        g.linkAlpha(0, 0, 1); g.linkAlpha(2, 2, 3)
        r0, r1, r2, r3 = [h.dart() for h in hs]
        g.resize(2)
    ''', [
        ("(repr(r2), r2.id, int(r2), r2.exists(), r2(0), r3(2))",
         "ok ('Dart<4294967295>', 4294967295, -1, False, 4294967295, 4294967295)"),
        ("r2.a(0)", UNKNOWN),
        ("r3.a(2)", UNKNOWN),
        ("r2.set(0, r0)", UNKNOWN),
        ("r0.set(0, r3)", UNKNOWN),
        ("r2.__setitem__(0, 1)", "ok Dart<4294967295>"),
        ("links(g)", "ok [[1, 0, 0, 0], [0, 1, 1, 1]]"),
        ("r0.a(0) is r1", "ok True"),
        ("g.clear()", "ok None"),
        ("(r0.id, r1.exists(), repr(r1))", "ok (4294967295, False, 'Dart<4294967295>')"),
        ("r0.a(0)", UNKNOWN),
        ("r0.set(1, r1)", UNKNOWN),
        ("len(g)", "ok 0"),
    ])


def test_views_keep_reading_their_record_while_the_table_grows(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(3)
        r = hs[2].dart()
        g.make_darts(5000); g.reserve(100000); g.resize(70000)
        g.linkAlpha(1, 2, 69999)
    ''', [
        ("(r.id, r(1), r.exists())", "ok (2, 69999, True)"),
        ("r.a(1).id", "ok 69999"),
        ("r.a(1) is g.get(69999).dart()", "ok True"),
        ("hs[2].dart() is r", "ok True"),
    ])


def test_views_after_the_table_is_rebuilt_read_the_current_record(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(3)
        old = [h.dart() for h in hs]
        g.clear(); new = g.make_darts(2); g.linkAlpha(3, 0, 1)
    ''', [
        ("[(v.id, v(3)) for v in old]", "ok [(0, 1), (1, 0), (4294967295, 4294967295)]"),
        ("[(h.dart().id, h.dart()(3)) for h in new]", "ok [(0, 1), (1, 0)]"),
        ("old[2].a(0)", UNKNOWN),
    ])
