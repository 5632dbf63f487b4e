"""Orbit and Islet values, and the orbit traversal (Orbit.__call__, the
module function orbit)."""

import os

import pytest

import orvanepy_bin as ob
import passes_model as pm
from conftest import run_python
from invariants import assert_valid_gmap
from probe import UNKNOWN, expect, ok_set

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ERR = list(pm.UNEXISTENT)


def S(*ids):
    return ok_set(ids)


@pytest.fixture
def gmap():
    """Five darts: 0-1 along 0, 1-2 along 1, 2-3 along 0, dart 4 free."""
    m = ob.Modeler3D()
    g = m.make_gmap()
    g.make_darts(5)
    g.linkAlpha(0, 0, 1)
    g.linkAlpha(1, 1, 2)
    g.linkAlpha(0, 2, 3)
    assert_valid_gmap(g, components=2)
    return g


# --------------------------------------------------------------------------
# Values


@pytest.mark.parametrize(
    "cls, dims, text",
    [
        (ob.Orbit, [0, 1], "<0 1 >"),
        (ob.Orbit, [], "<>"),
        (ob.Orbit, [-42], "<-42 >"),
        (ob.Orbit, [2, 2], "<2 2 >"),
        (ob.Orbit, [-2147483648, 2147483647], "<-2147483648 2147483647 >"),
        (ob.Islet, [0, 1, 3], "islet<0 1 3 >"),
        (ob.Islet, [], "islet<>"),
        (ob.Islet, [-1], "islet<-1 >"),
    ],
)
def test_text_forms(cls, dims, text):
    value = cls(dims)
    assert str(value) == text
    assert repr(value) == text


@pytest.mark.parametrize("cls", [ob.Orbit, ob.Islet])
def test_equality_compares_elements_in_order(cls):
    a = cls([0, 1])
    assert (a == cls([0, 1])) is True
    assert (a != cls([0, 1])) is False
    for other in ([1, 0], [0, 1, 1], [0], []):
        assert (a == cls(other)) is False
        assert (a != cls(other)) is True
    assert cls([]) == cls([])


@pytest.mark.parametrize(
    "value, other",
    [
        (ob.Orbit([0]), 0),
        (ob.Orbit([0]), [0]),
        (ob.Orbit([0]), ob.Islet([0])),
        (ob.Orbit([0]), None),
        (ob.Islet([0]), ob.Orbit([0])),
        (ob.Islet([0]), [0]),
        (ob.Islet([0]), "x"),
    ],
)
def test_comparison_with_another_class_raises_type_error(value, other):
    with pytest.raises(TypeError):
        value == other  # noqa: B015
    with pytest.raises(TypeError):
        value != other  # noqa: B015


@pytest.mark.parametrize("cls", [ob.Orbit, ob.Islet])
def test_values_are_unhashable(cls):
    with pytest.raises(TypeError):
        hash(cls([0]))
    with pytest.raises(TypeError):
        {cls([0])}  # noqa: B018


@pytest.mark.parametrize("cls", [ob.Orbit, ob.Islet])
def test_sequence_protocol(cls):
    v = cls([3, 1])
    assert len(v) == 2 and v.size() == 2
    assert v[0] == 3 and v[1] == 1
    with pytest.raises(IndexError, match=r"^Index out of range$"):
        v[2]
    with pytest.raises(IndexError, match=r"^Index out of range$"):
        cls([])[0]
    for bad in (-1, 2**64, "0", 1.0):
        with pytest.raises(TypeError):
            v[bad]
    assert (1 in v) is True and v.contains(1) is True
    assert (2 in v) is False and v.contains(2) is False
    assert (0 in cls([])) is False
    for bad in (2**31, -(2**31) - 1):
        with pytest.raises(TypeError):
            v.contains(bad)
        with pytest.raises(TypeError):
            bad in v  # noqa: B015
    assert list(v) == [3, 1]
    assert list(cls([-42, 7, -42])) == [-42, 7, -42]


@pytest.mark.parametrize("cls", [ob.Orbit, ob.Islet])
def test_construction(cls):
    src = [0, 2]
    v = cls(src)
    src.append(3)
    assert list(v) == [0, 2]
    assert cls((1, 2)) == cls([1, 2])
    assert cls(x for x in (5, 6)) == cls([5, 6])
    assert list(cls([-(2**31), 2**31 - 1])) == [-(2**31), 2**31 - 1]
    for bad in ([2**31], [-(2**31) - 1], ["a"], [1.0], None, 0, "01"):
        with pytest.raises(TypeError):
            cls(bad)


def test_orbit_from_orbit_is_an_equal_copy():
    a = ob.Orbit([4, 5])
    b = ob.Orbit(a)
    assert b == a and b is not a
    assert ob.Orbit(orbit=a) == a
    assert ob.Orbit(items=[1]) == ob.Orbit([1])


def test_methods_called_with_none_as_self_raise_type_error():
    expect(run_python, """
        returned = []
        m = ob.Modeler3D()
        g = m.make_gmap()
        g.make_darts(2)
        calls = {
            "__len__": (), "size": (), "__contains__": (0,), "contains": (0,),
            "__getitem__": (0,), "__iter__": (), "__str__": (), "__repr__": (),
        }
        for cls in (ob.Orbit, ob.Islet):
            for name, args in list(calls.items()) + [
                ("__eq__", (cls([]),)), ("__ne__", (cls([]),)), ("__call__", (g,)),
            ]:
                try:
                    getattr(cls, name)(None, *args)
                    returned.append((cls.__name__, name))
                except TypeError:
                    pass
        for call in (
            lambda: ob.Orbit.__call__(None, g, 0),
            lambda: ob.Orbit.sub(None, [0], g, 0),
            lambda: ob.Orbit.sub(None, [0], g.get(0)),
            lambda: ob.Islet.__call__(None, g, [0]),
            lambda: ob.GMap3D.extractFaces2D(None),
            lambda: ob.GMap3D.extractFaces3D(None),
            lambda: ob.GMap3D.extractGeometryCompacted3D(None),
            lambda: ob.Orbit.size(ob.Islet([1])),
            lambda: ob.Islet.contains(ob.Orbit([1]), 1),
        ):
            try:
                call()
                returned.append(call)
            except TypeError:
                pass
    """, [("returned", "ok []")])


def test_iterators_keep_their_temporary_alive():
    expect(run_python, """
        def walk(cls):
            v = cls([5, -42, 7])
            ref = weakref.ref(v)
            it = iter(v)
            del v
            gc.collect()
            junk = [cls([99] * 40) for _ in range(200)]
            kept = (ref() is not None, list(it))
            del it
            gc.collect()
            freed = ref() is None
            it = iter(cls([1, 2]))
            gc.collect()
            junk = [cls([98] * 40) for _ in range(200)]
            return kept, freed, (next(it), next(it), list(it))
    """, [
        ("walk(ob.Orbit)", "ok ((True, [5, -42, 7]), True, (1, 2, []))"),
        ("walk(ob.Islet)", "ok ((True, [5, -42, 7]), True, (1, 2, []))"),
    ])


# --------------------------------------------------------------------------
# Orbit traversal


@pytest.mark.parametrize(
    "dims, start, expected",
    [
        ([], 2, {2}),
        ([0], 0, {0, 1}),
        ([0], 1, {0, 1}),
        ([0, 0], 0, {0, 1}),
        ([1], 1, {1, 2}),
        ([0, 1], 0, {0, 1, 2, 3}),
        ([1, 0, 1], 3, {0, 1, 2, 3}),
        ([2, 3], 1, {1}),
        ([4], 2, {2}),
        ([7, -1], 2, {2}),
        ([0, 1, 2, 3], 4, {4}),
        ([0, 1, 2, 3, 4], 0, {0, 1, 2, 3}),
    ],
)
def test_orbit_of_a_dart(gmap, dims, start, expected):
    got = ob.Orbit(dims)(gmap, start)
    assert type(got) is set and got == expected
    assert ob.Orbit(dims)(gmap=gmap, dart=start) == expected
    assert ob.orbit(gmap, ob.Orbit(dims), start) == expected
    assert ob.orbit(ob.Orbit(dims), gmap.get(start)) == expected


def test_handle_form_uses_the_handles_own_gmap():
    m = ob.Modeler3D()
    free = m.make_gmap()
    free.make_darts(3)
    linked = m.make_gmap()
    linked.make_darts(3)
    linked.linkAlpha(2, 0, 2)
    assert ob.orbit(ob.Orbit([2]), linked.get(0)) == {0, 2}
    assert ob.orbit(ob.Orbit([2]), free.get(0)) == {0}


def test_whole_gmap_marker():
    expect(run_python, """
        m = ob.Modeler3D()
        g = m.make_gmap()
        g.make_darts(5)
        g.linkAlpha(0, 1, 2)
        g.get(2).delete()
        empty = m.make_gmap()
    """, [
        ("ob.Orbit([-42])(g, 0)", S(0, 1, 3, 4)),
        ("ob.Orbit([2, -42])(g, 1)", S(0, 1, 3, 4)),
        ("ob.Orbit([0, -42, 5])(g, 2)", S(0, 1, 3, 4)),
        ("ob.Orbit([-42])(g, 5)", S(0, 1, 3, 4)),
        ("ob.Orbit([-42])(g, 4294967295)", S(0, 1, 3, 4)),
        ("ob.orbit(g, ob.Orbit([-42]), 100)", S(0, 1, 3, 4)),
        ("ob.orbit(ob.Orbit([-42]), g.get(2))", S(0, 1, 3, 4)),
        ("ob.Orbit([-42])(empty, 0)", S()),
        ("ob.Orbit([-42, 0])(empty, 7)", S()),
    ])


def test_unexistent_start_and_links():
    expect(run_python, """
        m = ob.Modeler3D()
        g = m.make_gmap()
        g.make_darts(4)
        g.linkAlpha(0, 0, 1)
        g.get(1).delete()
        g.get(2).dart()[0] = 3      # one-sided: 3 stays free
        g.get(2).dart()[1] = 4      # past the table
        g.get(3).dart()[3] = 4294967295
        empty = m.make_gmap()
    """, [
        # a start equal to the dart count, for orbits without -42
        ("ob.Orbit([])(g, 4)", UNKNOWN),
        ("ob.Orbit([0])(g, 4)", UNKNOWN),
        ("ob.Orbit([4])(g, 4)", UNKNOWN),
        ("ob.Orbit([0, 1, 2, 3])(g, 4)", UNKNOWN),
        ("ob.orbit(g, ob.Orbit([]), 4)", UNKNOWN),
        ("ob.Orbit([])(g, 4294967295)", UNKNOWN),
        ("ob.Orbit([])(empty, 0)", UNKNOWN),
        # a deleted start: its none links are not below the dart count
        ("ob.Orbit([0])(g, 1)", UNKNOWN),
        ("ob.Orbit([])(g, 1)", S(1)),
        ("ob.Orbit([9, -1])(g, 1)", S(1)),
        ("ob.orbit(ob.Orbit([0]), g.get(1))", UNKNOWN),
        # a live dart linked to the deleted one
        ("ob.Orbit([0])(g, 0)", UNKNOWN),
        ("ob.Orbit([1, 2])(g, 0)", S(0)),
        # one-sided links are followed in their own direction only
        ("ob.Orbit([0])(g, 2)", S(2, 3)),
        ("ob.Orbit([0])(g, 3)", S(3)),
        ("ob.Orbit([1])(g, 2)", UNKNOWN),
        ("ob.Orbit([0, 3])(g, 2)", UNKNOWN),
        ("ob.Orbit([0, 2])(g, 2)", S(2, 3)),
    ])


def test_argument_conversion_errors(gmap):
    o = ob.Orbit([0])
    for call in (
        lambda: o(gmap, -1),
        lambda: o(gmap, 2**32),
        lambda: o(None, 0),
        lambda: o(gmap, 1.0),
        lambda: ob.orbit(gmap, [0], 0),
        lambda: ob.orbit(gmap, ob.Islet([0]), 0),
        lambda: ob.orbit(ob.Islet([0]), gmap.get(0)),
        lambda: ob.orbit(o, None),
        lambda: ob.orbit(o, dart=gmap.get(0)),
        lambda: ob.orbit(gmap, o),
    ):
        with pytest.raises(TypeError):
            call()


def test_orbits_match_the_model_on_random_gmaps():
    def make(rng):
        t = pm.random_any_table(rng)
        return {"op": "orbit", "table": t, "dims": pm.random_dims(rng),
                "start": pm.random_start(rng, len(t))}

    cases = pm.random_cases(1108, make)
    # the sample reaches every kind of outcome
    results = [r[0][1] for r in pm.assert_matches_model(run_python, TESTS_DIR, cases)]
    assert ERR in results
    assert sum(1 for r in results if r[0] == "set" and len(r[1]) > 2) > 40


# The cost of an orbit against the size of its G-map is measured in
# bench/bench_traversal.py, out of the test run.
