"""The sixteen embedding descriptor classes, as Python sees them: classes
without a constructor whose instances never reach Python."""

import pytest

import orvanepy_bin as ob
from probe import expect

# Registration order: by number of dimensions, then by the dimensions.
NAMES = [
    "EbdDart",
    "Ebd0",
    "Ebd1",
    "Ebd2",
    "Ebd3",
    "Ebd01",
    "Ebd02",
    "Ebd03",
    "Ebd12",
    "Ebd13",
    "Ebd23",
    "Ebd012",
    "Ebd013",
    "Ebd023",
    "Ebd123",
    "Ebd0123",
]

CLASSES = [getattr(ob, n) for n in NAMES]


def test_classes_are_created_in_order_right_after_the_main_classes():
    keys = list(vars(ob))
    start = keys.index("EbdDart")
    assert keys[start : start + 16] == NAMES
    # The main classes are all created first; GeometryCommon is the last.
    assert keys[start - 1] == "GeometryCommon"


@pytest.mark.parametrize("cls", CLASSES, ids=NAMES)
def test_class_shape(cls):
    assert cls.__name__ == cls.__qualname__
    assert cls.__module__ == "orvanepy_bin"
    assert cls.__doc__ is None
    # Only pybind11's own base.
    assert cls.__bases__ == (ob.Modeler3D.__bases__[0],)
    assert cls.__bases__[0].__module__ == "pybind11_builtins"
    assert list(vars(cls)) == [
        "__init__",
        "__doc__",
        "__module__",
        "_pybind11_conduit_v1_",
        "name",
        "orbit",
        "defValue",
        "__repr__",
        "__str__",
    ]


@pytest.mark.parametrize("cls", CLASSES, ids=NAMES)
def test_members_read_only_properties_and_plain_methods(cls):
    qual = "orvanepy_bin." + cls.__name__
    for prop, result in (("name", "str"), ("orbit", "orvanepy_bin.Orbit"), ("defValue", "dict")):
        p = vars(cls)[prop]
        assert isinstance(p, property)
        assert getattr(cls, prop) is p
        assert p.fset is None and p.fdel is None
        assert p.fget.__doc__ == f"(arg0: {qual}) -> {result}\n"
    assert cls.__repr__.__doc__ == f"__repr__(self: {qual}) -> str\n"
    assert cls.__str__.__doc__ == f"__str__(self: {qual}) -> str\n"


def test_classes_are_unrelated():
    others = [ob.Ebd] + [getattr(ob, n) for n in ("Expression3D",) if hasattr(ob, n)]
    for a in CLASSES:
        for b in CLASSES + others:
            if a is not b:
                assert not issubclass(a, b)
                assert not issubclass(b, a)
    assert len(set(CLASSES)) == 16


@pytest.mark.parametrize("cls", CLASSES, ids=NAMES)
@pytest.mark.parametrize("args", [(), (ob.Modeler3D(),), ("N8pybind114dictE",)], ids=["no-arg", "modeler", "str"])
def test_calling_a_class_raises(cls, args):
    with pytest.raises(TypeError) as ei:
        cls(*args)
    assert str(ei.value) == f"orvanepy_bin.{cls.__name__}: No constructor defined!"


# OTHER is the next descriptor class of the list, as a class object.
SELF_CASES = ["None", "5", "ob.Ebd('w', [0])", "ob.Modeler3D()", "OTHER"]


@pytest.mark.parametrize("self_expr", SELF_CASES)
def test_members_refuse_a_self_of_another_class(run_py, self_expr):
    # Runs in a fresh interpreter: a member that took a foreign self would
    # read memory it does not own.
    expect(run_py, f"""
names = {NAMES!r}
out = []
for i, n in enumerate(names):
    cls = getattr(ob, n)
    OTHER = getattr(ob, names[(i + 1) % 16])
    calls = [vars(cls)[p].fget for p in ("name", "orbit", "defValue")]
    calls += [cls.__repr__, cls.__str__]
    for f in calls:
        try:
            f({self_expr})
        except TypeError as x:
            out.append("incompatible function arguments" in str(x))
        else:
            out.append("accepted")
""", [("(out.count(True), len(out))", "ok (80, 80)")])
