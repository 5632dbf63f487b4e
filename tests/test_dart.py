"""Dart3D: the dart handle, resolved through its modeler at every use: text
forms, neighbours and linking, deletion, comparisons, keep-alive, and the
limits that must raise (missing or deleted darts, a destroyed modeler)."""

import gc
import os
import weakref

import pytest

from orvanepy_bin import Dart3D, Modeler3D
from invariants import assert_valid_gmap
from probe import DEAD, NONE, UNKNOWN, expect, links


@pytest.fixture
def model():
    m = Modeler3D()
    g = m.make_gmap()
    hs = g.make_darts(6)
    return m, g, hs


# --- fields, text form, equality ------------------------------------------


def test_handle_fields_and_text_form(model):
    m, g, _ = model
    h = g.get(5)
    assert str(h) == repr(h) == "Dart(0, 5)"
    assert (h.id, int(h), h.gmapid) == (5, 5, 0)
    assert h.modeler is m
    g1 = m.make_gmap()
    assert repr(g1.make_darts(1)[0]) == "Dart(1, 0)"
    for name in ("id", "gmapid", "modeler"):
        with pytest.raises(AttributeError):
            setattr(h, name, 1)


def test_copy_constructor_and_equality(model):
    _, g, hs = model
    h = g.get(5)
    c = Dart3D(h)
    assert c is not h and c == h and not c != h
    assert Dart3D(hdart=h) == hs[5]
    assert h == 5 and not h == 4 and h != hs[4]
    with pytest.raises(TypeError):
        hash(h)


def test_handles_compare_their_modeler_by_identity(model):
    m, _, hs = model
    m2 = Modeler3D()
    twin = m2.make_gmap().make_darts(6)[5]
    assert (twin.gmapid, twin.id) == (0, 5)
    assert not twin == hs[5] and twin != hs[5]
    assert m.make_gmap().make_darts(6)[5] != hs[5]    # another G-map of the same modeler


def test_ne_has_no_int_form(model):
    h = model[2][1]
    with pytest.raises(TypeError) as exc:
        h != 5
    assert str(exc.value) == (
        "__ne__(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (self: orvanepy_bin.Dart3D, other: orvanepy_bin.Dart3D) -> bool\n\n"
        "Invoked with: Dart(0, 1), 5")


@pytest.mark.parametrize("call", [
    lambda h: Dart3D(), lambda h: Dart3D(5), lambda h: Dart3D(None), lambda h: h == -1,
    lambda h: h == 2**32, lambda h: h == None, lambda h: h(-1), lambda h: h.alpha(2**32),  # noqa: E711
    lambda h: h.a(1.0), lambda h: h.isFree(-1), lambda h: h.set(0, 5), lambda h: h.setAlpha(-1, h),
    lambda h: h.set(0, None),
])
def test_bad_arguments_match_no_overload(model, call):
    _, g, hs = model
    with pytest.raises(TypeError):
        call(hs[1])
    assert links(g) == [[i] * 4 for i in range(6)]


def test_constructor_type_error_message():
    with pytest.raises(TypeError) as exc:
        Dart3D(5)
    assert str(exc.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
        "    1. orvanepy_bin.Dart3D(hdart: orvanepy_bin.Dart3D)\n\nInvoked with: 5")


def test_handle_and_view_compare_through_ints(model):
    hs = model[2]
    assert hs[2] == hs[2].dart() and not hs[2] == hs[3].dart()
    hs[3].delete()
    with pytest.raises(TypeError):
        hs[2] == hs[3].dart()      # the view's int is -1


# --- neighbours and linking ------------------------------------------------


def test_fresh_dart_is_its_own_neighbour(model):
    h = model[2][2]
    for d in (0, 1, 2, 3, 4, 7, NONE):
        assert h(d) == h.alpha(d) == h.a(d) == h and h.isFree(d)
    assert h.a(dim=1) == h


def test_set_links_two_darts_and_frees_their_old_neighbours(model):
    _, g, hs = model
    g.linkAlpha(0, 0, 1)
    g.linkAlpha(0, 2, 3)
    assert hs[1].set(0, hs[2]) is None
    assert (hs[1](0), hs[2](0), hs[0](0), hs[3](0)) == (hs[2], hs[1], hs[0], hs[3])
    assert not hs[1].isFree(0) and hs[0].isFree(0)
    hs[4].setAlpha(2, hs[5])
    assert hs[4].alpha(2) == hs[5] and hs[5].a(2) == hs[4]
    hs[4].set(2, hs[4])                    # the dart and its old neighbour become free
    assert hs[4].isFree(2) and hs[5].isFree(2)
    hs[1].set(4, hs[3])                    # no link along 4
    hs[1].set(NONE, hs[3])
    assert [links(g)[i][0] for i in range(6)] == [0, 2, 1, 3, 4, 5]
    assert all(links(g)[i][1:] == [i] * 3 for i in range(6))
    assert_valid_gmap(g, edges=5)


def test_set_uses_only_the_argument_dart_id(model):
    hs = model[2]
    m2 = Modeler3D()
    foreign = m2.make_gmap().make_darts(4)[3]
    hs[0].set(3, foreign)
    assert hs[0](3) == hs[3] and hs[3](3) == hs[0]


def test_handles_see_the_current_table(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(6)
        h = hs[5]
        g.make_darts(3000); g.linkAlpha(1, 5, 2999)
    ''', [
        ("(h(1).id, h.exists())", "ok (2999, True)"),
        ("g.resize(4)", "ok None"),
        ("h.exists()", "ok False"),
        ("g.resize(10)", "ok None"),
        # a new dart 5
        ("(h.exists(), h.isFree(1))", "ok (True, True)"),
    ])


# --- deletion --------------------------------------------------------------


def test_delete_leaves_the_handle_unchanged(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(6)
        g.linkAlpha(0, 4, 5)
        h = g.get(5)
    ''', [
        ("h.delete()", "ok None"),
        ("(h.exists(), g.exists(5))", "ok (False, False)"),
        ("(h.id, int(h), str(h), h == 5, h == hs[5])", "ok (5, 5, 'Dart(0, 5)', True, True)"),
        ("(h.dart().id, h.dart().exists())", "ok (4294967295, False)"),
        ("[h.isFree(d) for d in (0, 1, 2, 3, 4, 9)]",
         "ok [False, False, False, False, False, False]"),
        # the neighbour keeps its link
        ("(hs[4](0).id, links(g)[4])", "ok (4294967295, [5, 4, 4, 4])"),
        ("none = g.get(5)", "ok"),
        ("(none.id, int(none), repr(none), none.exists())",
         "ok (4294967295, 4294967295, 'Dart(0, 4294967295)', False)"),
        ("(none != h, none == 4294967295)", "ok (True, True)"),
        ("h.delete()", "ok None"),
        ("(len(g), links(g)[4])", "ok (6, [5, 4, 4, 4])"),
    ])


# --- identity and keep-alive -------------------------------------------------


def test_dart_returns_one_view_per_record_and_keeps_the_handle_alive(model):
    _, g, hs = model
    h = g.get(3)
    r = h.dart()
    assert h.dart() is r and hs[3].dart() is r
    wh = weakref.ref(h)
    del h
    gc.collect()
    assert wh() is not None and r.id == 3
    del r
    gc.collect()
    assert wh() is None


def test_a_handle_keeps_nothing_alive(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(2)
        r = hs[0].dart()
        wm = weakref.ref(m)
        del g, m; gc.collect()
    ''', [
        ("wm()", "ok None"),
        ("(repr(hs[1]), int(hs[1]), hs[1].id, hs[1].gmapid, hs[1] == 1, hs[1] == Dart3D(hs[1]))",
         "ok ('Dart(0, 1)', 1, 1, 0, True, True)"),
        ("hs[0].exists()", DEAD),
        ("hs[0].modeler", DEAD),
        ("hs[0].dart()", DEAD),
        ("hs[0](0)", DEAD),
        ("hs[0].isFree(0)", DEAD),
        ("hs[0].set(0, hs[1])", DEAD),
        ("hs[0].set(5, hs[1])", DEAD),
        ("hs[0].delete()", DEAD),
        # a view of a record reads its G-map, which outlives the modeler
        ("(r.id, r(0), r.a(0) is r)", "ok (0, 0, True)"),
    ])


# Every way the module hands out a handle, on darts 0-3 of a modeler's second
# G-map, 0-1 linked along alpha0 and 1-2 along alpha1: (call, expected id).
HANDLE_SOURCES = {
    "make_darts": (lambda ob, g, hs: g.make_darts(1)[0], 4),
    "toDarts": (lambda ob, g, hs: g.toDarts()[2], 2),
    "iteration": (lambda ob, g, hs: list(g)[2], 2),
    "g[i]": (lambda ob, g, hs: g[2], 2),
    "g.get": (lambda ob, g, hs: g.get(3), 3),
    "g.a": (lambda ob, g, hs: g.a(1, 1), 2),
    "g.alpha": (lambda ob, g, hs: g.alpha(0, 0), 1),
    "g.path": (lambda ob, g, hs: g.path(0, [0, 1]), 2),
    "h.a": (lambda ob, g, hs: hs[1].a(1), 2),
    "h.alpha": (lambda ob, g, hs: hs[1].alpha(0), 0),
    "h()": (lambda ob, g, hs: hs[2](1), 1),
    "Orbit.sub": (lambda ob, g, hs: ob.Orbit([0, 1]).sub([0], hs[0])[1], 2),
    "sorbit": (lambda ob, g, hs: ob.sorbit([0, 1], [1], hs[0])[1], 1),
}


@pytest.mark.parametrize("source", HANDLE_SOURCES)
def test_every_returned_handle_is_a_new_plain_handle(source):
    import orvanepy_bin as ob
    get, want = HANDLE_SOURCES[source]
    m = Modeler3D()
    m.make_gmap()
    g = m.make_gmap()
    hs = g.make_darts(4)
    g.linkAlpha(0, 0, 1)
    g.linkAlpha(1, 1, 2)
    x, y = get(ob, g, hs), g.get(want)
    assert type(x) is Dart3D and x is not y and x == y and not x != y
    assert (repr(x), x.gmapid, x.id, int(x), x.modeler is m) == ("Dart(1, %d)" % want, 1, want, want, True)
    assert x == Dart3D(x) and Dart3D(x) is not x and x != hs[3 if want != 3 else 0]
    with pytest.raises(TypeError):
        hash(x)
    # A second __init__ on a built handle changes nothing, as on any other.
    assert x.__init__(hs[3 if want != 3 else 0]) is None and x.id == want
    assert x.dart().id == want and x.exists()
    gone = []
    w = weakref.ref(x, gone.append)
    del x
    gc.collect()
    assert w() is None and gone == [w] and y.id == want


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="ASan keeps freed memory")
def test_handle_lists_cost_little_memory_and_give_it_back(run_py):
    proc = run_py('''
        import gc, os
        import orvanepy_bin as ob
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        N = 400_000
        g = ob.Modeler3D().make_gmap()
        gc.collect(); before = rss()
        hs = g.make_darts(N); gc.collect(); kept = (rss() - before) / N
        del hs; gc.collect(); dropped = (rss() - before) / N
        print(kept, dropped)
    ''')
    assert proc.returncode == 0, proc.stderr
    kept, dropped = map(float, proc.stdout.split())
    # Bytes per dart: the table's records and a list slot and an object per
    # handle while the list is held; the records alone once it is dropped.
    assert kept <= 130 and dropped <= 56, (kept, dropped)


# --- limits that must raise ------------------------------------------------


def test_handles_past_the_table_raise_where_they_read_a_record(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(3)
        g.linkAlpha(0, 0, 2)
        g.resize(2)
        gone = hs[2]
        far = g.make_darts(8)[-1]; g.resize(2)   # dart 9, then past the table
    ''', [
        ("gone.dart()", UNKNOWN),
        ("gone.isFree(0)", UNKNOWN),
        ("gone(0)", UNKNOWN),
        ("gone.alpha(7)", UNKNOWN),
        ("gone.set(0, hs[1])", UNKNOWN),
        ("hs[1].set(0, gone)", UNKNOWN),
        ("far.dart()", UNKNOWN),
        ("far.isFree(5)", UNKNOWN),
        # links past the table: dart 0's old neighbour along 0 is gone
        ("hs[0](0)", UNKNOWN),
        ("hs[0].set(0, hs[1])", UNKNOWN),
        ("hs[1].setAlpha(0, hs[0])", UNKNOWN),
        ("(gone.exists(), far.exists(), far.id)", "ok (False, False, 9)"),
        ("gone.delete()", "ok None"),
        ("gone.set(4, hs[1])", "ok None"),
        ("links(g)", "ok [[2, 0, 0, 0], [1, 1, 1, 1]]"),
    ])


def test_handle_of_no_dart_raises_where_it_reads_a_record(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(2)
        hs[1].delete()
        none = g.get(1)
    ''', [
        ("none.id", "ok 4294967295"),
        ("none.dart()", UNKNOWN),
        ("none.isFree(0)", UNKNOWN),
        ("none(0)", UNKNOWN),
        ("none.a(9)", UNKNOWN),
        ("none.set(0, hs[0])", UNKNOWN),
        ("none.exists()", "ok False"),
        ("none.delete()", "ok None"),
        ("len(g)", "ok 2"),
        ("links(g)", "ok [[0, 0, 0, 0], None]"),
    ])


def test_deleted_dart_has_no_links_to_follow_or_set(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(3)
        g.linkAlpha(0, 0, 1)
        hs[1].delete()
    ''', [
        ("hs[1](0)", UNKNOWN),
        ("hs[1].alpha(7)", UNKNOWN),
        ("hs[1].a(3)", UNKNOWN),
        ("hs[1].set(0, hs[2])", UNKNOWN),
        ("hs[2].set(0, hs[1])", UNKNOWN),
        ("hs[1].setAlpha(1, hs[1])", UNKNOWN),
        # a one-sided write into the deleted record
        ("hs[1].dart().__setitem__(0, 2)", "ok Dart<4294967295>"),
        ("hs[1](0)", UNKNOWN),
        ("hs[1].set(0, hs[2])", UNKNOWN),
        ("hs[0](0)", "ok Dart(0, 4294967295)"),
        ("hs[1].isFree(0)", "ok False"),
        ("hs[1].set(6, hs[2])", "ok None"),
        ("links(g)", "ok [[1, 0, 0, 0], None, [2, 2, 2, 2]]"),
    ])
