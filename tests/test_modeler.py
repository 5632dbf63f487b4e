"""Modeler3D: construction, text form, G-map creation and lookup, copies,
iteration over the G-map list, keep-alive, and G-maps that outlive the
modeler that made them."""

import gc
import weakref

import pytest

import orvanepy_bin as ob
from orvanepy_bin import Modeler3D
from probe import DEAD, expect
from slots import row


# --- construction and text form --------------------------------------------


def test_new_modeler():
    m = Modeler3D()
    assert (m.name, m.module) == ("orvanemodeler", "orvanepy")
    assert (m.dim, m.sizeEbds(), m.sizeGMaps(), len(m)) == (3, 16, 0, 0)
    assert not m and list(m) == []
    assert repr(m) == str(m) == "Modeler<dim: 3 - sizeGMap: 0 - sizeEbds: 16>(orvanemodeler,orvanepy)"
    for name in ("name", "module", "dim"):
        with pytest.raises(AttributeError):
            setattr(m, name, "x")


@pytest.mark.parametrize("args, kwargs, gmaps, text", [
    (("m", ""), {}, 2, "Modeler<dim: 3 - sizeGMap: 2 - sizeEbds: 16>(m,)"),
    (("a",), {}, 0, "Modeler<dim: 3 - sizeGMap: 0 - sizeEbds: 16>(a,orvanepy)"),
    ((), {"module": "mod"}, 1, "Modeler<dim: 3 - sizeGMap: 1 - sizeEbds: 16>(orvanemodeler,mod)"),
    (("", ""), {}, 0, "Modeler<dim: 3 - sizeGMap: 0 - sizeEbds: 16>(,)"),
    ((b"caf\xc3\xa9", bytearray(b"x y")), {}, 3, "Modeler<dim: 3 - sizeGMap: 3 - sizeEbds: 16>(café,x y)"),
    (("a,b", "<c>"), {}, 0, "Modeler<dim: 3 - sizeGMap: 0 - sizeEbds: 16>(a,b,<c>)"),
])
def test_text_form(args, kwargs, gmaps, text):
    m = Modeler3D(*args, **kwargs)
    for _ in range(gmaps):
        m.make_gmap()
    assert repr(m) == str(m) == text
    assert len(m) == m.sizeGMaps() == gmaps and bool(m) == (gmaps > 0)


def test_names_given_as_bytes():
    m = Modeler3D(name=b"abc", module="\u00e9t\u00e9")
    assert (m.name, m.module) == ("abc", "\u00e9t\u00e9")
    bad = Modeler3D(b"\xff\xfe", "ok")
    for read in (lambda: bad.name, lambda: repr(bad), lambda: str(bad)):
        with pytest.raises(UnicodeDecodeError):
            read()
    assert bad.module == "ok" and bad.make_gmap().id == 0


def test_two_modelers_of_one_name_stay_distinct():
    a, b = Modeler3D("x"), Modeler3D("x")
    a.make_gmap()
    assert a is not b and a != b and (len(a), len(b)) == (1, 0)


@pytest.mark.parametrize("make", [
    lambda: Modeler3D(1), lambda: Modeler3D(None), lambda: Modeler3D("a", 2),
    lambda: Modeler3D(name=None), lambda: Modeler3D(modeler="x"), lambda: Modeler3D("a", "b", "c"),
])
def test_constructor_rejects_other_arguments(make):
    with pytest.raises(TypeError):
        make()


def test_constructor_type_error_message():
    with pytest.raises(TypeError) as exc:
        Modeler3D(None)
    assert str(exc.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
        "    1. orvanepy_bin.Modeler3D(name: str = 'orvanemodeler', module: str = 'orvanepy')\n"
        "    2. orvanepy_bin.Modeler3D(modeler: orvanepy_bin.Modeler3D)\n\nInvoked with: None")


# --- G-maps: creation, lookup, iteration -------------------------------------


def test_make_gmap_lists_gmaps_by_position():
    m = Modeler3D()
    g0, g1 = m.make_gmap(), m.make_gmap()
    assert (g0.id, g1.id, len(m), m.sizeGMaps()) == (0, 1, 2, 2)
    assert type(g0) is ob.GMap3D
    assert m.gmap(1) is g1 and m[1] is g1 and m.gmap(gid=0) is m[0] is g0
    assert list(m) == [g0, g1] and [g.id for g in m] == [0, 1]
    m[0].make_darts(2)
    assert len(g0) == 2 and repr(m.gmap(0)) == "GMap<0 - size: 2>"


def test_the_same_gmap_object_while_the_first_lives():
    m = Modeler3D()
    m.make_gmap()
    first = m.gmap(0)
    assert m[0] is first and next(iter(m)) is first


@pytest.mark.parametrize("call", [
    lambda m: m.gmap(-1), lambda m: m[-1], lambda m: m[2**32], lambda m: m.gmap(0.0),
    lambda m: m["0"], lambda m: m[0:1], lambda m: m.gmap(None),
])
def test_gmap_positions_are_unsigned_32_bit(call):
    m = Modeler3D()
    m.make_gmap()
    with pytest.raises(TypeError):
        call(m)


def test_lookup_past_the_list_is_an_index_error(run_py):
    ie = "IndexError: Index out of range"
    expect(run_py, '''
        m = Modeler3D()
    ''', [
        ("m.gmap(0)", ie),
        ("m[0]", ie),
        ("m.make_gmap().id", "ok 0"),
        ("m.make_gmap().id", "ok 1"),
        ("m[2]", ie),
        ("m.gmap(4294967295)", ie),
        ("m[1].id", "ok 1"),
    ])


def test_iteration_walks_the_list_as_it_was(run_py):
    expect(run_py, '''
        m = Modeler3D(); m.make_gmap(); m.make_gmap()
        whole = iter(m)
        half = iter(m); next(half)
        m.make_gmap()
    ''', [
        ("[g.id for g in whole]", "ok [0, 1]"),
        ("[g.id for g in half]", "ok [1]"),
        ("[g.id for g in m]", "ok [0, 1, 2]"),
        ("next(half)", "StopIteration: "),
    ])


# --- copies ------------------------------------------------------------------


def test_copy_lists_the_source_gmaps_then_its_own():
    m = Modeler3D("src", "mod")
    g0, g1 = m.make_gmap(), m.make_gmap()
    c = Modeler3D(m)
    assert (c.name, c.module, len(c)) == ("src", "mod", 2)
    assert c[0] is g0 and c.gmap(1) is g1
    c[1].make_darts(3)
    assert len(m[1]) == 3
    mine = c.make_gmap()
    assert (mine.id, len(c), len(m)) == (2, 3, 2)
    theirs = m.make_gmap()
    assert theirs.id == 2 and theirs is not mine
    assert list(c) == [g0, g1, mine] and list(m) == [g0, g1, theirs]
    # Each G-map names the modeler that made it.
    assert c[0].make_darts(1)[0].modeler is m and mine.make_darts(1)[0].modeler is c
    # A copy of the copy: the list as it is now.
    cc = Modeler3D(modeler=c)
    assert list(cc) == [g0, g1, mine]
    assert repr(c) == "Modeler<dim: 3 - sizeGMap: 3 - sizeEbds: 16>(src,mod)"


def test_copy_made_before_any_gmap_lists_none():
    m = Modeler3D()
    c = Modeler3D(m)
    m.make_gmap()
    m.make_gmap()
    assert len(c) == 0 and list(c) == [] and c.make_gmap().id == 0


@pytest.mark.parametrize("copy_first", [True, False], ids=["copy of no G-map", "copy of a G-map"])
def test_new_darts_of_a_copy_get_their_own_dicts(copy_first):
    # A copy builds its rows as the source does: each dart of make_darts
    # its own, one row for the darts of one resize, none the source's.
    m = Modeler3D()
    early = Modeler3D(m)
    src = m.make_gmap()
    src.make_darts(3)
    g = (early if copy_first else Modeler3D(m)).make_gmap()
    assert g.id == (0 if copy_first else 1)
    g.make_darts(2)
    g.resize(4)
    rows = [row(g, did) for did in range(4)]
    assert all(type(d) is dict and d == {} for r in rows for d in r)
    assert all(a is b for a, b in zip(rows[2], rows[3]))
    theirs = [d for did in range(3) for d in row(src, did)]
    assert len({id(d) for d in rows[0] + rows[1] + rows[2] + theirs}) == 96


def test_destroying_a_copy_destroys_none_of_its_gmaps():
    m = Modeler3D()
    m.make_gmap().make_darts(2)
    c = Modeler3D(m)
    c[0].ebd(1)["k"] = "v"
    wc = weakref.ref(c)
    del c
    gc.collect()
    assert wc() is None
    assert len(m) == 1 and len(m[0]) == 2 and m[0].ebd(1) == {"k": "v"}


# --- keep-alive ------------------------------------------------------------


@pytest.mark.parametrize("obtain, gmaps", [
    ("m.make_gmap()", 2), ("m.gmap(0)", 1), ("m[0]", 1), ("next(iter(m))", 1), ("iter(m)", 1),
])
def test_gmap_views_and_iterators_keep_the_modeler_alive(run_py, obtain, gmaps):
    expect(run_py, f'''
        m = Modeler3D(); m.make_gmap()
        wm = weakref.ref(m)
        held = {obtain}
        del m; gc.collect()
    ''', [
        ("wm() is not None", "ok True"),
        ("len(wm())", "ok %d" % gmaps),
        ("del held; gc.collect()", "ok"),
        ("wm()", "ok None"),
    ])


def test_a_yielded_gmap_keeps_the_iterator_alive(run_py):
    expect(run_py, '''
        m = Modeler3D(); m.make_gmap()
        it = iter(m); wit = weakref.ref(it)
        g = next(it)
        del it, m; gc.collect()
    ''', [
        ("wit() is not None", "ok True"),
        ("g.make_darts(1)[0].modeler.name", "ok 'orvanemodeler'"),
        ("del g; gc.collect()", "ok"),
        ("wit()", "ok None"),
    ])


def test_gmaps_outlive_the_modeler_that_made_them(run_py):
    # A G-map reached through a copy does not keep its making modeler alive.
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(3); g.linkAlpha(0, 0, 1)
        g.ebd(2)["k"] = "v"
        c = Modeler3D(m)
        wm = weakref.ref(m)
        del g, m; gc.collect()
        s = c[0]
        it = iter(s)
    ''', [
        ("wm()", "ok None"),
        ("(len(s), repr(s), s.id, s.exists(1), s.ebd(2))",
         "ok (3, 'GMap<0 - size: 3>', 0, True, {'k': 'v'})"),
        ("s.get(0)", DEAD),
        ("s[1]", DEAD),
        ("s.a(0, 0)", DEAD),
        ("s.path(0, [])", DEAD),
        ("s.toDarts()", DEAD),
        ("s.make_darts(1)", DEAD),
        ("s.resize(5)", DEAD),
        ("s.resize(1)", DEAD),
        ("next(it)", DEAD),
        ("hs[0].exists()", DEAD),
        ("hs[0].set(0, hs[2])", DEAD),
        ("(len(s), s.ebd(2))", "ok (3, {'k': 'v'})"),
        ("c.make_gmap().make_darts(2)", "ok [Dart(1, 0), Dart(1, 1)]"),
        ("list(c)", "ok [GMap<0 - size: 3>, GMap<1 - size: 2>]"),
    ])


def test_making_modeler_collected_while_its_gmap_grows(run_py):
    # The making modeler is held only by a garbage cycle, and make_darts
    # makes its list of handles, which may run the collector, once the
    # table has grown: the modeler dies there, the call still returns the
    # handles of the darts it made (which raise as any handle of a dead
    # modeler does), and the G-map keeps its darts and refuses to grow.
    # 3.10 and 3.11 collect at the allocation, inside the call; later
    # versions only schedule the collection there, and it runs once the call
    # has returned (the call runs no Python code).
    import sys
    collected_inside = sys.version_info < (3, 12)
    expect(run_py, '''
        class Count(int): pass
        class Holder:
            def __del__(self):
                # The call holds a reference to its argument while it runs.
                inside.append(sys.getrefcount(n) > free)
        inside, made = [], []
        for before, count in [(0, 1), (2, 3), (1, 2)]:
            m = Modeler3D(); m.make_gmap().make_darts(before)
            s = Modeler3D(m)[0]
            grow = s.make_darts
            wm = weakref.ref(m)
            n = Count(count); free = sys.getrefcount(n)
            # The collector is off while the garbage is made, which is thus still
            # young at the call whatever the thresholds, and on for the call.
            gc.disable(); gc.collect()
            holder = Holder(); holder.m = m; holder.me = holder
            del m
            gc.set_threshold(1); gc.enable()
            del holder
            try:
                hs = grow(n)
            except Exception as e:
                hs = type(e).__name__ + ": " + str(e)
            gc.set_threshold(700, 10, 10)
            made.append((hs, wm(), outcome(lambda: hs[0].exists()), len(s),
                         outcome(lambda: s.make_darts(1)), [s.ebd(k) for k in range(len(s))]))
    ''', [
        ("inside", "ok %r" % ([collected_inside] * 3)),
        ("made[0]", "ok ([Dart(0, 0)], None, %r, 1, %r, [{}])" % (DEAD, DEAD)),
        ("made[1]", "ok ([Dart(0, 2), Dart(0, 3), Dart(0, 4)], None, %r, 5, %r, [{}, {}, {}, {}, {}])"
                    % (DEAD, DEAD)),
        ("made[2]", "ok ([Dart(0, 1), Dart(0, 2)], None, %r, 3, %r, [{}, {}, {}])" % (DEAD, DEAD)),
    ])
