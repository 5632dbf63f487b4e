"""The user embedding `Ebd`: construction, properties and text form."""

import pytest

import orvanepy_bin as ob
from orvanepy_bin import Ebd, Orbit


@pytest.fixture
def gmap():
    m = ob.Modeler3D()
    g = m.make_gmap()
    g.make_darts(2)
    yield g
    del m


def test_both_constructors_hold_the_same_value(gmap):
    from_orbit = Ebd("pos", Orbit([0, 1]))
    from_list = Ebd("pos", [0, 1])
    for e in (from_orbit, from_list):
        assert e.name == "pos"
        assert e.orbit == Orbit([0, 1])
        assert repr(e) == "Ebd: name=pos, orbit=<0 1 >"
        assert str(e) == "Ebd: name=pos, orbit=<0 1 >"
    # Both address one value: written through one, read through the other.
    gmap.get(0).set(from_orbit, "v")
    assert gmap.get(0).get(from_list) == "v"
    assert gmap.ebd01(0) == {"pos": "v"}


def test_orbit_argument_is_copied_at_construction():
    o = Orbit([2, 3])
    e = Ebd("a", o)
    del o
    assert e.orbit == Orbit([2, 3])


@pytest.mark.parametrize(
    "dims, text",
    [
        ([], "Ebd: name=w, orbit=<>"),
        ([1, 0, 1], "Ebd: name=a, orbit=<1 0 1 >"),
        ((3,), "Ebd: name=a, orbit=<3 >"),
        ([4], "Ebd: name=a, orbit=<4 >"),
        ([-42], "Ebd: name=a, orbit=<-42 >"),
        ([-2147483648, 2147483647], "Ebd: name=a, orbit=<-2147483648 2147483647 >"),
    ],
)
def test_dimensions_are_kept_as_given(dims, text):
    name = "w" if not dims else "a"
    e = Ebd(name, dims)
    assert repr(e) == text
    assert str(e) == text
    assert list(e.orbit) == list(dims)


def test_list_constructor_takes_any_int_sequence():
    assert list(Ebd("a", range(3)).orbit) == [0, 1, 2]
    assert list(Ebd("a", (2, 0)).orbit) == [2, 0]
    # An Orbit given where a list would also do selects the Orbit constructor.
    assert list(Ebd("a", Orbit([3, 3])).orbit) == [3, 3]


def test_name_is_written_byte_for_byte():
    e = Ebd("x y, orbit=<>", [2])
    assert e.name == "x y, orbit=<>"
    assert repr(e) == "Ebd: name=x y, orbit=<>, orbit=<2 >"
    u = Ebd("pos\u00e9\u4e2d", [0])
    assert u.name == "pos\u00e9\u4e2d"
    assert repr(u) == "Ebd: name=pos\u00e9\u4e2d, orbit=<0 >"
    assert Ebd("", []).name == ""
    assert repr(Ebd("", [])) == "Ebd: name=, orbit=<>"


def test_each_orbit_read_is_a_new_orbit():
    e = Ebd("a", [0, 2])
    first = e.orbit
    assert isinstance(first, Orbit)
    assert e.orbit == first
    assert e.orbit is not e.orbit
    # Nothing written into the returned orbit reaches the embedding: the
    # value has no setter and the orbit is a copy.
    del first
    assert list(e.orbit) == [0, 2]


def test_compares_and_hashes_by_identity():
    a, b = Ebd("a", [0]), Ebd("a", [0])
    assert a != b
    assert a == a
    assert len({a, b}) == 2
    assert hash(a) != hash(b)


def test_properties_are_read_only():
    e = Ebd("a", [0])
    with pytest.raises(AttributeError):
        e.name = "b"
    with pytest.raises(AttributeError):
        e.orbit = Orbit([1])
    assert e.name == "a"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("a",), {}),
        (("a", None), {}),
        ((None, [0]), {}),
        (("a", [2147483648]), {}),
        (("a", [-2147483649]), {}),
        (("a", [0.5]), {}),
        (("a", "01"), {}),
        (("a", 5), {}),
        ((), {"name": "a", "orbit": [0]}),
        (("a",), {"arg1": [0]}),
    ],
)
def test_arguments_that_match_no_constructor(args, kwargs):
    with pytest.raises(TypeError) as ei:
        Ebd(*args, **kwargs)
    assert str(ei.value).startswith("__init__(): incompatible constructor arguments.")


def test_constructor_signatures():
    doc = Ebd.__init__.__doc__
    assert "1. __init__(self: orvanepy_bin.Ebd, arg0: str, arg1: orvanepy_bin.Orbit) -> None" in doc
    assert (
        "2. __init__(self: orvanepy_bin.Ebd, arg0: str, "
        "arg1: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> None"
    ) in doc


def test_bytes_name_is_stored_unchanged(gmap):
    e = Ebd(b"abc", [0])
    assert e.name == "abc"
    assert repr(e) == "Ebd: name=abc, orbit=<0 >"
    gmap.get(0).set(e, 4)
    assert gmap.ebd0(0) == {"abc": 4}
    assert gmap.get(0).get(Ebd("abc", [0])) == 4
    assert Ebd(bytearray(b"xy"), [1]).name == "xy"


def test_name_that_is_not_utf8_raises_on_decoding(gmap):
    e = Ebd(b"ab\xff", [0])
    for read in (lambda: e.name, lambda: repr(e), lambda: str(e)):
        with pytest.raises(UnicodeDecodeError):
            read()
    h = gmap.get(0)
    for access in (
        lambda: h.get(e),
        lambda: h.e(e),
        lambda: h.set(e, 1),
        lambda: h.e(e, 1),
        lambda: gmap.e(0, e),
    ):
        with pytest.raises(UnicodeDecodeError):
            access()
    # Nothing was written, and the embedding keeps its orbit.
    assert gmap.ebd0(0) == {}
    assert e.orbit == Orbit([0])


def test_name_keeps_embedded_nul():
    e = Ebd("a\x00b", [3])
    assert e.name == "a\x00b"
    assert repr(e) == "Ebd: name=a\x00b, orbit=<3 >"
