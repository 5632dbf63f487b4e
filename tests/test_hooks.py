"""InputHooks: the three constructors, indexing by (column, row), sizes and
the text form; the ids a hook list given to GMap3D.apply takes."""

import numpy
import pytest

from orvanepy_bin import Dart3D, Expr3DEbdDart, InputHooks, Modeler3D, Rule3D

from probe import NONE


def test_empty_hooks():
    for h in (InputHooks(), InputHooks([]), InputHooks(darts=[]), InputHooks(dartIDs=[])):
        assert (h.sizeCol(), h.sizeRow(0), h[0, 0]) == (0, 0, NONE)
        assert repr(h) == str(h) == "InputHooks<col=0>"


def test_hooks_from_dart_ids():
    h = InputHooks([5, 7])
    assert h.sizeCol() == 2
    assert [h.sizeRow(c) for c in (0, 1, 2, 2**64 - 1)] == [1, 1, 0, 0]
    assert [h[c, r] for c, r in [(0, 0), (1, 0), (1, 1), (2, 0), (0, 2**64 - 1)]] == [5, 7, NONE, NONE, NONE]
    assert h[[1, 0]] == h[(1, 0)] == h[1, 0] == 7
    assert h.__getitem__(pair=(0, 0)) == 5
    assert str(InputHooks([5, 9, 2])) == "InputHooks<col=3;row0=1;row1=1;row2=1>"


def test_hooks_keep_duplicates_and_the_none_value():
    assert [InputHooks([3, 3])[c, 0] for c in (0, 1)] == [3, 3]
    assert InputHooks([numpy.uint32(4), numpy.int64(6)])[1, 0] == 6
    h = InputHooks((NONE,))
    assert (h.sizeCol(), h[0, 0]) == (1, NONE)


def test_hooks_from_handles_keep_only_the_dart_ids():
    m1, m2 = Modeler3D(), Modeler3D("other")
    m1.make_gmap()
    g = m1.make_gmap()
    g.make_darts(4)
    m2.make_gmap().make_darts(9)
    d1, d2 = g[3], m2.gmap(0)[8]
    h = InputHooks([d1, d2, Dart3D(d1)])
    assert [h[c, 0] for c in range(3)] == [int(d1), int(d2), 3] == [3, 8, 3]
    assert str(h) == "InputHooks<col=3;row0=1;row1=1;row2=1>"


class _Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class _IntOnly:
    def __int__(self):
        return 3


@pytest.mark.parametrize("value, dart", [
    (True, 1), (_Index(7), 7), (numpy.uint32(2**32 - 1), 2**32 - 1), (type("I", (int,), {})(9), 9),
    # Objects with __int__ alone are refused, unlike in a dart id argument
    # of GMap3D: a Dart3D would otherwise pass as an id. (numpy's bool is
    # left out: whether it has __index__ depends on the numpy release.)
    (_IntOnly(), None), (numpy.float32(2), None), (_Index(-1), None),
])
def test_hook_ids_take_ints_and_index_objects_only(value, dart):
    if dart is None:
        with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
            InputHooks([value])
    else:
        assert InputHooks([value])[0, 0] == InputHooks(dartIDs=[value])[0, 0] == dart


@pytest.mark.parametrize("action", [
    lambda: InputHooks(3),
    lambda: InputHooks(None),
    lambda: InputHooks([-1]),
    lambda: InputHooks([2**32]),
    lambda: InputHooks([1.5]),
    lambda: InputHooks([None]),
    lambda: InputHooks([1, Modeler3D().make_gmap().make_darts(1)[0]]),
    lambda: InputHooks([Modeler3D().make_gmap().make_darts(1)[0], 1]),
    lambda: InputHooks([numpy.int64(-1)]),
    lambda: InputHooks([1])[0],
    lambda: InputHooks([1])[0, 0, 0],
    lambda: InputHooks([1])[-1, 0],
    lambda: InputHooks([1])[0.0, 0],
    lambda: InputHooks([1]).sizeRow(-1),
    lambda: len(InputHooks([1])),
    lambda: list(InputHooks([1])),
])
def test_hooks_type_errors(action):
    with pytest.raises(TypeError):
        action()


@pytest.mark.parametrize("value, dart", [
    (2, 2), (True, 1), (numpy.uint32(2), 2), (numpy.int64(3), 3), (_Index(2), 2),
    (type("I", (int,), {})(3), 3), (_IntOnly(), 3), ("handle", 2),
    (1.0, None), (-1, None), (2**32, None), ("1", None), (_Index(-1), None), (None, None),
], ids=["int", "bool", "numpy uint32", "numpy int64", "__index__", "int subclass", "__int__", "Dart3D",
        "float", "negative", "past 32 bits", "str", "negative __index__", "None"])
def test_a_hook_list_given_to_apply_takes_what_a_dart_id_argument_takes(value, dart):
    # As GMap3D.exists(id) takes its id: a Dart3D or an object with __int__
    # alone too, unlike InputHooks.
    g = Modeler3D().make_gmap()
    handles = g.make_darts(4)
    seen = []
    r = Rule3D("r")
    r.make_leftnode("a", [], True)
    r.make_rightnode("a", [], [Expr3DEbdDart("v", lambda c: seen.append(c.leftdart.id))])
    r.compile()
    if value == "handle":
        value = handles[2]
    if dart is None:
        with pytest.raises(TypeError, match=r"^apply\(\): incompatible function arguments"):
            g.apply(r, [value])
        with pytest.raises(TypeError, match=r"^exists\(\): incompatible function arguments"):
            g.exists(value)
    else:
        g.apply(r, [value])
        assert seen == [dart] and g.exists(value) is True
