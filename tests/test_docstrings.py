"""The module's registrations against the expected table in docstrings_data:
every docstring and signature text, the order in which each class receives
its attributes, and that nothing is registered beyond the table."""

import difflib
import types

import pytest

import orvanepy_bin

import docstrings_data as data

# What CPython and pybind11 put into every class dict of their own accord.
ALWAYS_PRESENT = {"__doc__", "__module__"}


def _mismatch(what, expected, actual):
    lines = [f"{what} differs", f"  expected: {expected!r}", f"  actual:   {actual!r}"]
    if isinstance(expected, str) and isinstance(actual, str):
        diff = difflib.unified_diff(expected.splitlines(), actual.splitlines(), "expected", "actual", lineterm="")
        lines += ["  diff:"] + ["    " + d for d in diff]
    elif isinstance(expected, list) and isinstance(actual, list):
        diff = difflib.unified_diff(expected, actual, "expected", "actual", lineterm="", n=2)
        lines += ["  diff:"] + ["    " + d for d in diff]
    return "\n".join(lines)


def _qualified(owner, name):
    return f"{owner or data.MODULE}.{name}"


def _own_attr(owner, name):
    """The attribute as the class (or module) itself holds it, not inherited."""
    scope = vars(getattr(orvanepy_bin, owner)) if owner else vars(orvanepy_bin)
    if name not in scope:
        pytest.fail(f"{_qualified(owner, name)} is not registered")
    return scope[name]


def _has_no_constructor(table, value):
    # A class without constructor keeps the `__init__` slot wrapper that the
    # type received when it was made; it answers calls with
    # "No constructor defined!".
    return "__init__" not in table.names and isinstance(value, types.WrapperDescriptorType)


def _added_by_pybind11(table, name, value):
    if name in ALWAYS_PRESENT:
        return True
    if name == "__init__":
        return _has_no_constructor(table, value)
    if name == "__hash__":
        # Attaching `__eq__` makes the class unhashable.
        return value is None and "__eq__" in table.names
    return False


def _registered_names(table):
    """The class's own attribute names, in the order of its dict, without
    those CPython and pybind11 add themselves."""
    cls_dict = vars(getattr(orvanepy_bin, table.name))
    return [n for n, v in cls_dict.items() if not _added_by_pybind11(table, n, v)]


ATTRS = data.all_attrs()
PROPERTIES = [a for a in ATTRS if a.kind == "property"]


def test_module_doc():
    assert orvanepy_bin.__doc__ == data.MODULE_DOC, _mismatch(
        "orvanepy_bin.__doc__", data.MODULE_DOC, orvanepy_bin.__doc__
    )


@pytest.mark.parametrize("table", data.CLASSES, ids=lambda t: t.name)
def test_class_doc(table):
    actual = getattr(orvanepy_bin, table.name).__doc__
    assert actual == table.doc, _mismatch(f"{table.name}.__doc__", table.doc, actual)


@pytest.mark.parametrize("attr", ATTRS, ids=lambda a: _qualified(a.owner, a.name))
def test_attribute_doc(attr):
    value = _own_attr(attr.owner, attr.name)
    where = _qualified(attr.owner, attr.name)
    if attr.kind == "disabled":
        assert value is None, f"{where} should be None, is {value!r}"
        return
    if attr.kind == "property":
        assert isinstance(value, property), f"{where} should be a read-only property, is {value!r}"
        assert value.fset is None and value.fdel is None, f"{where} should be read-only"
    else:
        assert not isinstance(value, property), f"{where} should be a method, is a property"
    assert value.__doc__ == attr.doc, _mismatch(f"{where}.__doc__", attr.doc, value.__doc__)


@pytest.mark.parametrize("attr", PROPERTIES, ids=lambda a: _qualified(a.owner, a.name))
def test_property_getter_signature(attr):
    # The getter's text shows the property's result kind.
    value = _own_attr(attr.owner, attr.name)
    where = _qualified(attr.owner, attr.name)
    assert isinstance(value, property), f"{where} should be a read-only property, is {value!r}"
    actual = value.fget.__doc__
    assert actual == attr.getter_doc, _mismatch(f"{where}.fget.__doc__", attr.getter_doc, actual)


@pytest.mark.parametrize("table", data.CLASSES, ids=lambda t: t.name)
def test_registration_order(table):
    # `__init__` holds the first place in every class dict from the moment the
    # class is made, whenever its constructors are registered, so its place
    # tells nothing and is left out on both sides.
    expected = [n for n in table.names if n != "__init__"]
    actual = [n for n in _registered_names(table) if n != "__init__"]
    assert actual == expected, _mismatch(f"attribute order of {table.name}", expected, actual)


@pytest.mark.parametrize("table", data.CLASSES, ids=lambda t: t.name)
def test_class_attributes_complete(table):
    actual = set(_registered_names(table))
    expected = set(table.names)
    missing = sorted(expected - actual)
    unexpected = sorted(actual - expected)
    assert not missing and not unexpected, (
        f"{table.name}: registered but not expected: {unexpected}; expected but not registered: {missing}"
    )
    if "__eq__" in expected:
        # Attaching `__eq__` sets `__hash__` to None: instances are unhashable.
        cls_dict = vars(getattr(orvanepy_bin, table.name))
        assert "__hash__" in cls_dict and cls_dict["__hash__"] is None, f"{table.name}.__hash__ should be None"


def test_module_public_names_complete():
    actual = {n for n in vars(orvanepy_bin) if not n.startswith("_")}
    expected = set(data.module_names())
    assert actual == expected, (
        f"module: registered but not expected: {sorted(actual - expected)}; "
        f"expected but not registered: {sorted(expected - actual)}"
    )


def test_module_public_names_order():
    # Main classes in creation order, then the descriptor classes, then the
    # functions.
    actual = [n for n in vars(orvanepy_bin) if not n.startswith("_")]
    expected = data.module_names()
    assert actual == expected, _mismatch("order of the module's names", expected, actual)
