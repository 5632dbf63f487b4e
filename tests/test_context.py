"""Context3D built from Python: its fields, its handles (through the G-map's
own modeler), its text form, and what it keeps alive (in a subprocess)."""

import pytest

from orvanepy_bin import Context3D, Dart3D, Modeler3D, Rule3D

from probe import NONE, expect


@pytest.fixture
def world():
    m = Modeler3D()
    g = m.make_gmap()
    g.make_darts(8)
    return m, Rule3D("r"), g


def test_context_fields_and_handles(world):
    m, r, g = world
    ctx = Context3D(m, r, g, [5, 6], 0, 1, NONE, 7)
    assert (ctx.rowid, ctx.rnodeid) == (0, 1)
    assert ctx.modeler is m and ctx.rule is r and ctx.gmap is g
    pattern = ctx.leftpattern
    assert [type(h) for h in pattern] == [Dart3D, Dart3D]
    assert [(h.modeler is m, h.gmapid, h.id) for h in pattern] == [(True, 0, 5), (True, 0, 6)]
    assert ctx.leftpattern is not pattern
    assert (ctx.leftdart.id, ctx.leftdart.gmapid) == (NONE, 0)
    assert ctx.rightdart == g[7]
    assert repr(ctx) == str(ctx) == "ExprContext<orvanemodeler>"


def test_context_owns_a_copy_of_its_left_pattern(world):
    m, r, g = world
    lp = [5, 7]
    ctx = Context3D(modeler=m, rule=r, gmap=g, leftpattern=lp, rowid=3, rnodeid=0, lid=1, rid=2)
    lp[0] = 1
    del lp
    assert [h.id for h in ctx.leftpattern] == [5, 7]
    assert Context3D(m, r, g, (), 0, 0, 0, 0).leftpattern == []


def test_handles_resolve_through_the_gmaps_own_modeler(world):
    m, r, _ = world
    m2 = Modeler3D("second")
    m2.make_gmap()
    g2 = m2.make_gmap()
    ctx = Context3D(m, r, g2, [1], 0, 0, 2, 3)
    assert ctx.modeler is m and str(ctx) == "ExprContext<orvanemodeler>"
    handles = ctx.leftpattern + [ctx.leftdart, ctx.rightdart]
    assert [(h.modeler is m2, h.gmapid, h.id) for h in handles] == [(True, 1, 1), (True, 1, 2), (True, 1, 3)]


@pytest.mark.parametrize("args", [
    lambda m, r, g: (None, r, g, [], 0, 0, 0, 0),
    lambda m, r, g: (m, None, g, [], 0, 0, 0, 0),
    lambda m, r, g: (m, r, None, [], 0, 0, 0, 0),
    lambda m, r, g: (m, g, r, [], 0, 0, 0, 0),
    lambda m, r, g: (m, r, g, [-1], 0, 0, 0, 0),
    lambda m, r, g: (m, r, g, [2**32], 0, 0, 0, 0),
    lambda m, r, g: (m, r, g, [], 0, 0, -1, 0),
    lambda m, r, g: (m, r, g, [], 0, 2**32, 0, 0),
    lambda m, r, g: (m, r, g, 5, 0, 0, 0, 0),
])
def test_context_type_errors(world, args):
    with pytest.raises(TypeError):
        Context3D(*args(*world))


def test_context_is_read_only(world):
    ctx = Context3D(*world, [], 0, 0, 0, 0)
    with pytest.raises(AttributeError):
        ctx.rowid = 3
    with pytest.raises(AttributeError):
        ctx.lid


def test_context_keeps_what_it_names(run_py):
    expect(run_py, '''
        m = ob.Modeler3D("kept"); r = ob.Rule3D("r"); g = m.make_gmap(); g.make_darts(3)
        wm, wr, wg = weakref.ref(m), weakref.ref(r), weakref.ref(g)
        lp = [2, 1]
        ctx = ob.Context3D(m, r, g, lp, 4, 5, 0, 1)
        del m, r, g, lp
        gc.collect()
    ''', [
        ("wm() is not None and wr() is not None and wg() is not None", "ok True"),
        ("ctx.modeler is wm() and ctx.rule is wr() and ctx.gmap is wg()", "ok True"),
        ("str(ctx), [h.id for h in ctx.leftpattern], ctx.rightdart.id", "ok ('ExprContext<kept>', [2, 1], 1)"),
        ("ctx.leftpattern[0].exists(), ctx.rule.name", "ok (True, 'r')"),
        ("del ctx", "ok"),
        ("gc.collect()", "ok 0"),
        ("wm(), wr()", "ok (None, None)"),
    ])
