"""GeometryCommon: construction from a dict of numpy arrays, sharing of the
caller's arrays, validation messages, alignment flags and text form."""

import sys

import numpy as np
import pytest

from orvanepy_bin import GeometryCommon
from probe import expect

KEYS = ("orient", "colors", "texcoords", "normals", "positions")
WIDTH = {"positions": 3, "normals": 3, "texcoords": 2, "colors": 4}

POSITIONS = "Positions array must be of shape (n, 3) and dtype float32"
NORMALS = "Normals array must be of shape (n, 3) and dtype float32"
TEXCOORDS = "Texcoords array must be of shape (n, 2) and dtype float32"
COLORS = "Colors array must be of shape (n, 4) and dtype float32"
ORIENT = "Orient array must be of shape (n,) and dtype bool"
COUNT = "All geometry arrays must share the same vertex count n"
WRITABLE = "All geometry arrays must be writable for bidirectional C++/Python updates"


def arrays(n=2):
    d = {k: np.zeros((n, w), np.float32) for k, w in WIDTH.items()}
    d["orient"] = np.zeros(n, bool)
    return d


def text(n, a16, a32):
    flag = {True: "true", False: "false"}
    return f"GeometryCommon(vertex_count={n}, simd_aligned_16={flag[a16]}, simd_aligned_32={flag[a32]})"


def placed(shape, offset, dtype=np.float32):
    """A C-contiguous array of `shape` whose data sits `offset` bytes past a
    64-byte boundary, cut out of a larger buffer."""
    item = np.dtype(dtype).itemsize
    count = int(np.prod(shape))
    buf = np.zeros(count + 256 // item, dtype)
    skip = (-buf.ctypes.data) % 64 + offset
    assert skip % item == 0
    start = skip // item
    arr = buf[start : start + count].reshape(shape)
    assert arr.flags.c_contiguous and arr.ctypes.data % 64 == offset
    return arr


def placed_arrays(n=3, **offsets):
    d = {k: placed((n, w), offsets.get(k, 0)) for k, w in WIDTH.items()}
    d["orient"] = placed((n,), offsets.get("orient", 0), bool)
    return d


# --- construction and text form ---------------------------------------------


def test_empty_object():
    g = GeometryCommon()
    assert repr(g) == text(0, False, False)
    assert str(g) == text(0, False, False)


@pytest.mark.parametrize("n", [0, 1, 5])
def test_from_dict_counts_vertices(n):
    g = GeometryCommon(arrays(n))
    assert repr(g).startswith(f"GeometryCommon(vertex_count={n}, ")
    assert str(g) == repr(g)


def test_keyword_and_dict_subclass():
    class Sub(dict):
        pass

    g = GeometryCommon(ebds=Sub(arrays(4)))
    assert repr(g).startswith("GeometryCommon(vertex_count=4, ")


def test_keys_are_looked_up_in_order_through_the_dicts_own_lookup():
    seen = []

    class Recording(dict):
        def __getitem__(self, key):
            seen.append(key)
            return super().__getitem__(key)

    GeometryCommon(Recording(arrays(1)))
    assert seen == list(KEYS)

    class Defaulting(dict):
        def __missing__(self, key):
            seen.append("missing " + key)
            return arrays(3)[key]

    seen.clear()
    g = GeometryCommon(Defaulting({"normals": np.ones((3, 3), np.float32)}))
    assert repr(g).startswith("GeometryCommon(vertex_count=3, ")
    assert seen == ["missing orient", "missing colors", "missing texcoords", "missing positions"]


def test_copy_keeps_text_and_shares_arrays():
    d = placed_arrays(n=2, colors=16)
    before = [sys.getrefcount(d[k]) for k in KEYS]
    g = GeometryCommon(d)
    for copy in (lambda: GeometryCommon(g), lambda: GeometryCommon(geometry=g)):
        c = copy()
        assert repr(c) == repr(g) == text(2, True, False)
        assert [sys.getrefcount(d[k]) for k in KEYS] == [b + 2 for b in before]
        del c
    del g
    assert [sys.getrefcount(d[k]) for k in KEYS] == before


def test_copy_of_the_empty_object():
    c = GeometryCommon(GeometryCommon())
    assert repr(c) == text(0, False, False)
    assert repr(GeometryCommon(geometry=c)) == text(0, False, False)


def test_no_array_is_exposed():
    g = GeometryCommon(arrays(1))
    for name in KEYS + ("vertex_count", "simd_aligned_16", "simd_aligned_32", "positions_data"):
        with pytest.raises(AttributeError):
            getattr(g, name)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {}),
        (([],), {}),
        ((1,), {}),
        ((list(arrays(1).items()),), {}),
        ((), {"ebds": None}),
        ((), {"geometry": None}),
        ((), {"geometry": arrays(1)}),
        ((), {"ebd": arrays(1)}),
        ((arrays(1), arrays(1)), {}),
    ],
)
def test_arguments_that_match_no_constructor(args, kwargs):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        GeometryCommon(*args, **kwargs)


def test_mapping_that_is_not_a_dict_is_refused():
    from types import MappingProxyType

    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        GeometryCommon(MappingProxyType(arrays(1)))


# --- missing keys and numpy's conversion ------------------------------------


@pytest.mark.parametrize("missing", [KEYS, KEYS[1:], ("orient", "positions"), ("texcoords", "normals"), ("positions",)])
def test_missing_key_raises_key_error_for_the_first_in_key_order(missing):
    d = arrays(2)
    for k in missing:
        del d[k]
    with pytest.raises(KeyError) as ei:
        GeometryCommon(d)
    assert ei.value.args == (missing[0],)


def test_keys_as_the_docstring_spells_them_do_not_construct():
    d = {
        "position": [[0, 0, 0]],
        "normal": [[0, 0, 1]],
        "color": [[1, 1, 1, 1]],
        "texcoord": [[0, 0]],
        "orient": [True],
    }
    with pytest.raises(KeyError) as ei:
        GeometryCommon(d)
    assert ei.value.args == ("colors",)


@pytest.mark.parametrize(
    "key, value, exc, message",
    [
        ("positions", np.zeros((2, 3)), TypeError, "Cannot cast array data from dtype('float64') to dtype('float32')"),
        ("normals", np.zeros((2, 3), np.int32), TypeError, "Cannot cast array data from dtype('int32') to dtype('float32')"),
        ("orient", np.zeros(2, np.int8), TypeError, "Cannot cast array data from dtype('int8') to dtype('bool')"),
        ("colors", "abc", ValueError, "could not convert string to float: 'abc'"),
    ],
)
def test_numpy_conversion_errors_pass_through(key, value, exc, message):
    d = arrays(2)
    d[key] = value
    with pytest.raises(exc) as ei:
        GeometryCommon(d)
    assert type(ei.value) is exc
    assert str(ei.value).startswith(message)


def test_error_raised_by_a_value_conversion_passes_through():
    # numpy converts the value once, and the value's own error is raised.
    calls = []

    class Refusing:
        def __array__(self, dtype=None, copy=None):
            calls.append(dtype)
            raise ZeroDivisionError("refused")

    d = arrays(2)
    d["texcoords"] = Refusing()
    with pytest.raises(ZeroDivisionError, match="^refused$"):
        GeometryCommon(d)
    assert len(calls) == 1


def test_conversion_stops_at_the_first_failing_key():
    # orient is converted before colors is even looked up.
    d = arrays(2)
    d["orient"] = np.zeros(2, np.int8)
    del d["colors"]
    with pytest.raises(TypeError, match="Cannot cast"):
        GeometryCommon(d)
    # A bad value under positions is converted after every other key was read.
    d = arrays(2)
    d["positions"] = np.zeros((2, 3))
    del d["colors"]
    with pytest.raises(KeyError):
        GeometryCommon(d)


@pytest.mark.parametrize(
    "key, value",
    [
        ("positions", [[1, 2, 3], [4, 5, 6]]),
        ("positions", [[1.5, 2.0, 3.0], [4.0, 5.0, 6.0]]),
        ("normals", np.zeros((2, 3), np.float16)),
        ("texcoords", np.zeros((2, 2), ">f4")),
        ("colors", np.asfortranarray(np.zeros((2, 4), np.float32))),
        ("colors", np.zeros((2, 8), np.float32)[:, ::2]),
        ("orient", [True, False]),
        ("orient", (0, 1)),
    ],
)
def test_values_numpy_converts_safely_are_accepted(key, value):
    d = arrays(2)
    d[key] = value
    assert repr(GeometryCommon(d)).startswith("GeometryCommon(vertex_count=2, ")


# --- validation messages ---------------------------------------------------


def with_changes(**changes):
    d = arrays(2)
    for k, v in changes.items():
        if isinstance(v, str) and v == "readonly":
            d[k].flags.writeable = False
        else:
            d[k] = v
    return d


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"positions": np.zeros((2, 4), np.float32)}, POSITIONS),
        ({"positions": np.zeros(6, np.float32)}, POSITIONS),
        ({"positions": np.zeros((2, 3, 1), np.float32)}, POSITIONS),
        ({"positions": np.float32(1.0)}, POSITIONS),
        ({"normals": np.zeros((2, 2), np.float32)}, NORMALS),
        ({"normals": np.zeros(2, np.float32)}, NORMALS),
        ({"texcoords": np.zeros((2, 3), np.float32)}, TEXCOORDS),
        ({"colors": np.zeros((2, 3), np.float32)}, COLORS),
        ({"colors": np.zeros((2, 4, 1), np.float32)}, COLORS),
        ({"orient": np.zeros((2, 1), bool)}, ORIENT),
        ({"orient": np.bool_(True)}, ORIENT),
        ({"normals": np.zeros((3, 3), np.float32)}, COUNT),
        ({"texcoords": np.zeros((1, 2), np.float32)}, COUNT),
        ({"colors": np.zeros((3, 4), np.float32)}, COUNT),
        ({"orient": np.zeros(3, bool)}, COUNT),
        ({"positions": np.zeros((3, 3), np.float32)}, COUNT),
        ({"positions": "readonly"}, WRITABLE),
        ({"normals": "readonly"}, WRITABLE),
        ({"texcoords": "readonly"}, WRITABLE),
        ({"colors": "readonly"}, WRITABLE),
        ({"orient": "readonly"}, WRITABLE),
        # Only the first failure in check order is reported.
        ({"positions": np.zeros(6, np.float32), "orient": np.zeros((2, 1), bool)}, POSITIONS),
        ({"normals": np.zeros((2, 2), np.float32), "texcoords": np.zeros((2, 1), np.float32)}, NORMALS),
        ({"texcoords": np.zeros((2, 1), np.float32), "colors": np.zeros((2, 1), np.float32)}, TEXCOORDS),
        ({"colors": np.zeros((2, 1), np.float32), "orient": np.zeros((2, 2), bool)}, COLORS),
        ({"orient": np.zeros((3, 1), bool), "normals": np.zeros((5, 3), np.float32)}, ORIENT),
        ({"normals": np.zeros((3, 3), np.float32), "positions": "readonly"}, COUNT),
    ],
)
def test_validation_messages(changes, message):
    d = with_changes(**changes)
    with pytest.raises(RuntimeError) as ei:
        GeometryCommon(d)
    assert type(ei.value) is RuntimeError
    assert str(ei.value) == message


def test_readonly_array_that_needs_a_copy_is_accepted():
    # The conversion copies a non-contiguous array into a new, writable one.
    d = arrays(2)
    src = np.zeros((2, 4), np.float32)
    src.flags.writeable = False
    d["texcoords"] = src[:, ::2]
    assert not d["texcoords"].flags.c_contiguous
    assert repr(GeometryCommon(d)).startswith("GeometryCommon(vertex_count=2, ")


def test_failed_construction_keeps_nothing():
    d = with_changes(orient=np.zeros(3, bool))
    before = [sys.getrefcount(d[k]) for k in KEYS]
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^All geometry arrays must share"):
            GeometryCommon(d)
    assert [sys.getrefcount(d[k]) for k in KEYS] == before


# --- sharing the caller's arrays ---------------------------------------------


def test_contiguous_arrays_of_the_right_type_are_held_not_copied():
    d = arrays(3)
    before = [sys.getrefcount(d[k]) for k in KEYS]
    g = GeometryCommon(d)
    assert [sys.getrefcount(d[k]) for k in KEYS] == [b + 1 for b in before]
    del d["positions"]  # the object keeps its own reference
    assert repr(g).startswith("GeometryCommon(vertex_count=3, ")
    del g
    assert [sys.getrefcount(d[k]) for k in KEYS[:-1]] == before[:-1]


def test_one_array_under_two_keys_is_held_twice():
    d = arrays(2)
    shared = np.zeros((2, 3), np.float32)
    d["positions"] = d["normals"] = shared
    before = sys.getrefcount(shared)
    g = GeometryCommon(d)
    assert sys.getrefcount(shared) == before + 2
    del g
    assert sys.getrefcount(shared) == before


@pytest.mark.parametrize(
    "key, make, held",
    [
        # Already C-contiguous float32: used as is.
        ("positions", lambda: np.zeros((2, 3), np.float32), True),
        ("positions", lambda: placed((2, 3), 4), True),
        ("colors", lambda: np.zeros((2, 8), np.float32)[:, ::2], False),
        ("texcoords", lambda: np.asfortranarray(np.zeros((2, 2), np.float32)), False),
        ("texcoords", lambda: np.zeros((2, 2), np.float64).astype(np.float16), False),
        ("texcoords", lambda: np.zeros((2, 2), ">f4"), False),
        ("orient", lambda: np.zeros(2, bool), True),
        ("orient", lambda: np.zeros(4, bool)[::2], False),
        ("orient", lambda: [True, False], False),
        ("positions", lambda: [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]], False),
    ],
)
def test_only_values_needing_no_conversion_are_held(key, make, held):
    value = make()
    d = arrays(2)
    d[key] = value
    before = sys.getrefcount(value)
    g = GeometryCommon(d)
    assert sys.getrefcount(value) == before + (1 if held else 0)
    del g
    assert sys.getrefcount(value) == before


# --- alignment flags ------------------------------------------------------------


@pytest.mark.parametrize(
    "offsets, a16, a32",
    [
        ({}, True, True),
        ({k: 32 for k in WIDTH}, True, True),
        ({"positions": 32, "colors": 0}, True, True),
        ({"positions": 16}, True, False),
        ({"normals": 48}, True, False),
        ({"texcoords": 16, "colors": 32}, True, False),
        ({"colors": 4}, False, False),
        ({"texcoords": 8}, False, False),
        ({"normals": 12, "positions": 16}, False, False),
        ({"positions": 36}, False, False),
        # orient is left out of the flags.
        ({"orient": 1}, True, True),
        ({"orient": 3, "positions": 16}, True, False),
    ],
)
def test_alignment_flags(offsets, a16, a32):
    d = placed_arrays(**offsets)
    before = [sys.getrefcount(d[k]) for k in KEYS]
    g = GeometryCommon(d)
    assert repr(g) == text(3, a16, a32)
    assert str(g) == text(3, a16, a32)
    # The misaligned views were used in place, not copied to aligned memory.
    assert [sys.getrefcount(d[k]) for k in KEYS] == [b + 1 for b in before]
    assert repr(GeometryCommon(g)) == repr(g)


def test_foreign_self_is_refused(run_py):
    expect(run_py, """
out = []
for f in (ob.GeometryCommon.__repr__, ob.GeometryCommon.__str__):
    for bad in (None, 5, ob.Ebd("w", [0])):
        try:
            f(bad)
        except TypeError:
            out.append("TypeError")
""", [("len(out)", "ok 6")])


def test_numpy_is_loaded_at_the_first_array_and_again_after_a_failed_load(run_py):
    # Importing the module loads no numpy. The first array loads it: a
    # failed load raises numpy's import error and keeps nothing, so that
    # the next array loads it.
    expect(run_py, """
import sys
loaded = "numpy" in sys.modules
sys.modules["numpy"] = None
D = {"orient": [False], "colors": [[0, 0, 0, 0]], "texcoords": [[0, 0]], "normals": [[0, 0, 0]],
     "positions": [[0, 0, 0]]}
""", [
        ("loaded", "ok False"),
        ("ob.GeometryCommon()", "ModuleNotFoundError: import of numpy halted; None in sys.modules"),
        ("ob.GeometryCommon(D)", "ModuleNotFoundError: import of numpy halted; None in sys.modules"),
        ("del sys.modules['numpy']", "ok"),
        ("str(ob.GeometryCommon())", "ok 'GeometryCommon(vertex_count=0, simd_aligned_16=false, simd_aligned_32=false)'"),
        ("str(ob.GeometryCommon(D))[:31]", "ok 'GeometryCommon(vertex_count=1, '"),
        ("'numpy' in sys.modules", "ok True"),
    ])
