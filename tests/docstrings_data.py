"""Expected registrations of orvanepy_bin: names, signatures and docstrings.

Each class lists its registrations in the order the module init attaches
them, one `method(...)` or `prop(...)` call per registration; a name given
more than once is one overload chain, in that order.  From these rows the
helpers below build the `__doc__` texts pybind11 3.1.0 renders:

* a function with one overload:  "name(params) -> result\\n", then, when the
  registration carries a docstring, "\\n" + docstring + "\\n";
* an overload chain: "name(*args, **kwargs)\\nOverloaded function.\\n\\n",
  then the overloads numbered from 1, each "i. name(params) -> result\\n"
  (plus "\\n" + docstring + "\\n" when it has one), separated by "\\n";
* a method shows its instance as "self: orvanepy_bin.<Class>" (constructors
  included) and unnamed parameters as arg0, arg1, ... counted after self;
  `__init__` returns None;
* a read-only property's `__doc__` is its docstring, or "" without one; its
  getter is rendered before the property exists, so the getter's own
  `__doc__` is "(arg0: orvanepy_bin.<Class>) -> result\\n" with no name and
  no docstring;
* a class without docstring has `__doc__` None, and so has the conduit
  method `_pybind11_conduit_v1_` that pybind11 adds to every class.

Adding a class or a registration later means adding its rows here, in
place; the test file needs no change.
"""

from typing import NamedTuple, Optional

MODULE = "orvanepy_bin"
MODULE_DOC = "Python bindings for Orvane library."
CONDUIT = "_pybind11_conduit_v1_"

# Value kinds as pybind11 shows them.
INT = "typing.SupportsInt | typing.SupportsIndex"  # any integer parameter
RINT = "int"  # any integer result
BOOL = "bool"
STR = "str"
DICT = "dict"
OBJECT = "object"
NONE = "None"


def cls(name):
    """A class of the module, in a parameter or a result."""
    return f"{MODULE}.{name}"


def seq(kind):
    """A list parameter."""
    return f"collections.abc.Sequence[{kind}]"


def list_of(kind):
    """A list result."""
    return f"list[{kind}]"


def set_of(kind):
    return f"set[{kind}]"


def tuple_of(*kinds):
    return f"tuple[{', '.join(kinds)}]"


def iterator_of(kind):
    return f"collections.abc.Iterator[{kind}]"


def arg(name, kind, default=None):
    """One parameter: `name: kind`, and ` = default` (the default's text)."""
    text = f"{name}: {kind}"
    return text if default is None else f"{text} = {default}"


def unnamed(*kinds):
    """Parameters registered without names: arg0, arg1, ..."""
    return [arg(f"arg{i}", kind) for i, kind in enumerate(kinds)]


class Reg(NamedTuple):
    """One registration."""

    name: str
    params: tuple  # rendered parameters after self
    result: str
    doc: Optional[str]
    is_property: bool = False


def method(name, params, result, doc=None):
    return Reg(name, tuple(params), result, doc)


def prop(name, result, doc=None):
    return Reg(name, (), result, doc, is_property=True)


def signature(name, self_kind, params, result):
    shown = ([arg("self", self_kind)] if self_kind else []) + list(params)
    return f"{name}({', '.join(shown)}) -> {result}"


def _with_doc(line, doc):
    return line + "\n" + (f"\n{doc}\n" if doc else "")


def function_doc(name, overloads, self_kind=None):
    """`__doc__` of a function or method from its registrations, in order."""
    sigs = [signature(name, self_kind, r.params, r.result) for r in overloads]
    if len(overloads) == 1:
        return _with_doc(sigs[0], overloads[0].doc)
    entries = [_with_doc(f"{i}. {s}", r.doc) for i, (s, r) in enumerate(zip(sigs, overloads), 1)]
    return f"{name}(*args, **kwargs)\nOverloaded function.\n\n" + "\n".join(entries)


class Attr(NamedTuple):
    """What one attribute name of a class (or of the module) must show."""

    owner: str  # class name, or "" for the module
    name: str
    kind: str  # "method", "property", "conduit" or "disabled" (set to None)
    doc: Optional[str]  # expected __doc__
    getter_doc: Optional[str] = None  # properties: expected fget.__doc__


class ClassTable(NamedTuple):
    name: str
    doc: Optional[str]
    regs: tuple
    # Protocol names set to None after the registrations, so that Python
    # refuses the protocol instead of falling back to another one.
    disabled: tuple = ()

    @property
    def names(self):
        """Attribute names in the order they enter the class dict: the
        conduit method at creation, then each name at its first registration,
        then the disabled protocols."""
        out = [CONDUIT]
        for r in self.regs:
            if r.name not in out:
                out.append(r.name)
        return out + list(self.disabled)

    def attrs(self):
        self_kind = cls(self.name)
        out = [Attr(self.name, CONDUIT, "conduit", None)]
        for name in self.names[1:]:
            if name in self.disabled:
                out.append(Attr(self.name, name, "disabled", None))
                continue
            regs = [r for r in self.regs if r.name == name]
            if regs[0].is_property:
                assert len(regs) == 1 and regs[0].params == (), name
                r = regs[0]
                out.append(
                    Attr(self.name, name, "property", r.doc or "", f"(arg0: {self_kind}) -> {r.result}\n")
                )
            else:
                assert not any(r.is_property for r in regs), name
                out.append(Attr(self.name, name, "method", function_doc(name, regs, self_kind)))
        return out


def ebd_getters(make):
    """The sixteen fixed-slot embedding getters, in registration order;
    `make(name, dims)` gets the getter name and its dimensions as "0,1"."""
    dims = ["", "0", "1", "2", "3", "01", "02", "03", "12", "13", "23", "012", "013", "023", "123", "0123"]
    return [make("ebd" + d, ",".join(d)) for d in dims]


# ---------------------------------------------------------------------------
# Classes

GEOMETRY_COMMON = ClassTable(
    "GeometryCommon",
    "A class representing common geometry data for a GMap3D - contains user-defined embeddings "
    "for position, normal, color, texture coordinates, and orientation",
    (
        method("__init__", [], NONE, "creates an empty GeometryCommon object"),
        method("__init__", [arg("geometry", cls("GeometryCommon"))], NONE, "creates a copy of a GeometryCommon object"),
        method(
            "__init__",
            [arg("ebds", DICT)],
            NONE,
            "creates a GeometryCommon object from a dictionary of embeddings: { 'position': "
            "[[x1,y1,z1], [x2,y2,z2]], 'normal': [[nx1,ny1,nz1], [nx2,ny2,nz2]], 'color': "
            "[[r1,g1,b1, a1], [r2,g2,b2, a2]], 'texcoord': [[u1, v1], [u2, v2]], 'orient': "
            "[orient1, orient2] }",
        ),
        method("__str__", [], STR, "returns a string representation of the GeometryCommon"),
        method("__repr__", [], STR, "returns a string representation of the GeometryCommon"),
    ),
)

ORBIT = ClassTable(
    "Orbit",
    "A class representing an orbit in a GMap - a set of darts that are connected through "
    "specific involutions",
    (
        method("__init__", [arg("items", seq(INT))], NONE, "creates an orbit from a list of items"),
        method("__init__", [arg("orbit", cls("Orbit"))], NONE, "creates a copy of an orbit"),
        method("__len__", [], RINT, "returns the size of the orbit"),
        method("size", [], RINT, "returns the size of the orbit"),
        method("__str__", [], STR, "returns a string representation of the orbit"),
        method("__repr__", [], STR, "returns a string representation of the orbit"),
        method("__eq__", unnamed(cls("Orbit")), BOOL, "compare two orbits for equality"),
        method("__ne__", unnamed(cls("Orbit")), BOOL, "compare two orbits for inequality"),
        method(
            "__call__",
            [arg("gmap", cls("GMap3D")), arg("dart", INT)],
            set_of(RINT),
            "returns the orbit in a gmap starting of a dart",
        ),
        method(
            "sub",
            [arg("sorbit", seq(INT)), arg("gmap", cls("GMap3D")), arg("dart", INT)],
            set_of(RINT),
            "returns the suborbit in a gmap starting of a dart",
        ),
        method(
            "sub",
            [arg("sorbit", seq(INT)), arg("dart", cls("Dart3D"))],
            list_of(cls("Dart3D")),
            "returns the suborbit in a gmap starting of a dart",
        ),
        method(
            "sub",
            [arg("sorbit", seq(INT)), arg("dart", cls("Dart3D"))],
            set_of(RINT),
            "returns the suborbit in a gmap starting of a dart",
        ),
        method("__contains__", unnamed(INT), BOOL, "check if the orbit contains a dimension"),
        method("contains", unnamed(INT), BOOL, "check if the orbit contains an dimension"),
        method("__getitem__", unnamed(INT), RINT, "get the i-th dimension in the orbit"),
        method("__iter__", [], iterator_of(RINT), "returns an iterator over dimension of the orbit"),
    ),
)

ISLET = ClassTable(
    "Islet",
    "A class representing an islet in a GMap - a list of representative darts for each connected "
    "component over a specific orbit",
    (
        method("__init__", unnamed(seq(INT)), NONE, "creates an islet from a list of items"),
        method("__len__", [], RINT, "returns the size of the islet"),
        method("size", [], RINT, "returns the size of the islet"),
        method("__str__", [], STR, "returns a string representation of the islet"),
        method("__repr__", [], STR, "returns a string representation of the islet"),
        method("__eq__", unnamed(cls("Islet")), BOOL, "compare two islets for equality"),
        method("__ne__", unnamed(cls("Islet")), BOOL, "compare two islets for inequality"),
        method(
            "__call__",
            [arg("gmap", cls("GMap3D")), arg("darts", seq(INT))],
            list_of(RINT),
            "returns the islet in a gmap starting of a dart",
        ),
        method("__call__", [arg("gmap", cls("GMap3D"))], list_of(RINT), "returns the islet of a whole gmap"),
        method("__contains__", unnamed(INT), BOOL, "check if the islet contains a dimension"),
        method("contains", unnamed(INT), BOOL, "check if the islet contains a dimension"),
        method("__getitem__", unnamed(INT), RINT, "get the i-th dimension in the islet"),
        method("__iter__", [], iterator_of(RINT), "returns an iterator over dimension of the islet"),
    ),
)


def _descriptor(name):
    # Every descriptor class registers the same members, none with a
    # docstring, and has no class docstring.
    return ClassTable(
        name,
        None,
        (
            prop("name", STR),
            prop("orbit", cls("Orbit")),
            prop("defValue", DICT),
            method("__repr__", [], STR),
            method("__str__", [], STR),
        ),
    )


# In creation order (by number of dimensions, then by digits).
DESCRIPTOR_NAMES = [
    "EbdDart", "Ebd0", "Ebd1", "Ebd2", "Ebd3", "Ebd01", "Ebd02", "Ebd03",
    "Ebd12", "Ebd13", "Ebd23", "Ebd012", "Ebd013", "Ebd023", "Ebd123", "Ebd0123",
]  # fmt: skip
DESCRIPTORS = [_descriptor(n) for n in DESCRIPTOR_NAMES]


def _rawdart_comparisons():
    rows = []
    for op, what in [
        ("__eq__", "equality"),
        ("__ne__", "inequality"),
        ("__lt__", "less than"),
        ("__le__", "less than or equal to"),
        ("__gt__", "greater than"),
        ("__ge__", "greater than or equal to"),
    ]:
        rows.append(method(op, unnamed(cls("RawDart3D")), BOOL, f"compare two darts for {what}"))
        rows.append(method(op, unnamed(INT), BOOL, f"compare a dart and a dart id for {what}"))
    return rows


RAW_DART = ClassTable(
    "RawDart3D",
    "A class representing a raw dart in a GMap - contains the basic information about a dart "
    "without any additional functionality or safety checks (be careful of references)",
    (
        method("__repr__", [], STR, "returns a string representation of the dart"),
        method("__str__", [], STR, "returns a string representation of the dart"),
        method("__int__", [], RINT, "returns the id of the dart as an integer"),
        method(
            "isFree", unnamed(INT), BOOL, "returns true if the dart is free along the given dimension (make a loop)"
        ),
        prop("id", RINT, "returns the id of the dart (read-only)"),
        method("exists", [], BOOL, "returns true if the dart exists, false otherwise"),
        method("delete", [], NONE, "deletes the current dart, making loop for all dimensions"),
        *_rawdart_comparisons(),
        method(
            "__call__", [arg("dim", INT)], RINT, "returns the dart id of the neighbor dart for a given dimension"
        ),
        method(
            "__getitem__", [arg("dim", INT)], RINT, "returns the dart id of the neighbor dart for a given dimension"
        ),
        method(
            "__setitem__",
            [arg("dim", INT), arg("did", INT)],
            cls("RawDart3D"),
            "sets the given dart id as the neighbor dart for a given dimension",
        ),
        method("alpha", unnamed(INT), RINT, "returns the dart id of the neighbor dart for a given dimension"),
        method("a", [arg("dim", INT)], cls("RawDart3D"), "returns the neighbor dart object for a given dimension"),
        method(
            "set",
            [arg("dim", INT), arg("dart", cls("RawDart3D"))],
            cls("RawDart3D"),
            "sets the given dart object as the neighbor dart for a given dimension",
        ),
        *ebd_getters(
            lambda name, dims: prop(
                name,
                DICT,
                f"returns the ebd <{dims}> of the dart" if dims else "returns the ebd of the dart for a given dimension",
            )
        ),
    ),
    # Indexing past dimension 3 never fails, so the fallback sequence
    # protocol would never end: a record is not iterable.
    disabled=("__iter__",),
)

DART = ClassTable(
    "Dart3D",
    "Handle to a dart in a GMap - allows manipulation without copying the whole GMap",
    (
        method("__init__", [arg("hdart", cls("Dart3D"))], NONE, "Copy constructor"),
        method("delete", [], NONE, "Deletes the dart, making loop for all dimensions"),
        prop("modeler", cls("Modeler3D"), "Returns the modeler (read-only)"),
        prop("gmapid", RINT, "Returns the GMap ID (read-only)"),
        prop("id", RINT, "Returns the dart ID (read-only)"),
        method("__str__", [], STR),
        method("__repr__", [], STR),
        method("dart", [], cls("RawDart3D"), "Returns the dart object"),
        method("__call__", [arg("dim", INT)], cls("Dart3D"), "Returns Dart3D neighbor in given dimension"),
        method("alpha", [arg("dim", INT)], cls("Dart3D"), "Returns Dart3D neighbor in given dimension"),
        method("a", [arg("dim", INT)], cls("Dart3D"), "Returns Dart3D neighbor in given dimension (short form)"),
        method(
            "setAlpha", [arg("dim", INT), arg("hdart", cls("Dart3D"))], NONE, "Sets the neighbor Dart3D in given dimension"
        ),
        method("set", [arg("dim", INT), arg("hdart", cls("Dart3D"))], NONE, "Sets the neighbor Dart3D in given dimension"),
        method("exists", [], BOOL, "Returns true if the dart exists"),
        method("isFree", [arg("dim", INT)], BOOL, "Returns true if the dart is free in given dimension"),
        method("e", [arg("ebd", cls("Ebd"))], OBJECT, "Returns the ebd of the dart for a given user ebd"),
        method("get", [arg("ebd", cls("Ebd"))], OBJECT, "Returns the ebd of the dart for a given user ebd"),
        method("e", [arg("ebd", cls("Ebd")), arg("value", OBJECT)], NONE, "Sets the ebd of the dart for a given user ebd"),
        method(
            "set", [arg("ebd", cls("Ebd")), arg("value", OBJECT)], NONE, "Sets the ebd of the dart for a given user ebd"
        ),
        *ebd_getters(lambda name, dims: prop(name, DICT, f"Returns the ebd <{dims}> of the Dart3D")),
        method("__eq__", [arg("other", cls("Dart3D"))], BOOL, "Equality comparison with another Dart3D"),
        method("__eq__", [arg("other", INT)], BOOL, "Equality comparison with another DartID"),
        method("__ne__", [arg("other", cls("Dart3D"))], BOOL, "Inequality comparison with another Dart3D"),
        method("__repr__", [], STR, "String representation of Dart3D"),
        method("__str__", [], STR, "String representation of Dart3D"),
        method("__int__", [], RINT, "returns the id of the dart as an integer"),
    ),
)

DART_ITERATOR = ClassTable(
    "GMapDart3DIterator",
    "An iterator for traversing darts in a GMap3D structure in lazy evaluation style (in order to "
    "avoid memory issues with pybind11 and Python)",
    (
        method("__iter__", [], cls("GMapDart3DIterator")),
        method("__next__", [], cls("Dart3D")),
    ),
)

GMAP = ClassTable(
    "GMap3D",
    "A 3D generalized map - a combinatorial structure used to represent 3D objects and their relationships",
    (
        prop("id", RINT, "returns the id of the gmap (read-only)"),
        method("resize", [arg("size", INT)], NONE, "resize the gmap to the given size (add or remove darts if needed)"),
        method("clear", [], NONE, "clear the gmap (remove all darts)"),
        method(
            "linkAlpha",
            [arg("dim", INT), arg("a", INT), arg("b", INT)],
            NONE,
            "link two darts ids in the gmap along a given dimension. This function impact old neighbors of the darts",
        ),
        method(
            "linkAlpha",
            [arg("dim", INT), arg("a", INT)],
            NONE,
            "make a loop for dart id in the gmap along a given dimension. This function impact old neighbors of the dart",
        ),
        method("__len__", [], RINT, "returns the size of the gmap"),
        method("size", [], RINT, "returns the size of the gmap"),
        method("get", [arg("id", INT)], cls("Dart3D"), "returns the dart object for a given dart id"),
        method("__getitem__", [arg("id", INT)], cls("Dart3D"), "returns the dart object for a given dart id"),
        method(
            "a",
            [arg("id", INT), arg("dim", INT)],
            cls("Dart3D"),
            "returns the dart id of the neighbor dart for a given dimension",
        ),
        method(
            "alpha",
            [arg("id", INT), arg("dim", INT)],
            cls("Dart3D"),
            "returns the dart id of the neighbor dart for a given dimension",
        ),
        method(
            "path",
            [arg("id", INT), arg("dims", seq(INT))],
            cls("Dart3D"),
            "returns the dart id of the neighbor dart for a given path of dimensions",
        ),
        method("reserve", unnamed(INT), NONE, "reserve space for the given number of darts"),
        method("make_darts", [arg("n", INT)], list_of(cls("Dart3D")), "make n darts in the gmap"),
        method("toDarts", [], list_of(cls("Dart3D")), "returns a list of Dart3D objects in the gmap"),
        method("exists", unnamed(INT), BOOL, "returns true if the dart exists, false otherwise"),
        method("__iter__", [], cls("GMapDart3DIterator")),
        method("__str__", [], STR),
        method("__repr__", [], STR),
        method(
            "e", [arg("did", INT), arg("orbit", cls("Orbit"))], DICT, "returns the e of the dart id for an orbit"
        ),
        method(
            "e", [arg("did", INT), arg("uebd", cls("Ebd"))], OBJECT, "returns the e of the dart id for a user embedding"
        ),
        *ebd_getters(lambda name, dims: method(name, [arg("did", INT)], DICT, f"returns the ebd <{dims}> of the dart id")),
        # `apply` (three overloads) is registered here once rules are bound.
        method("extractFaces2D", [], list_of(list_of(RINT)), "extracts 2D faces from the given list of dart ids"),
        method("extractFaces3D", [], list_of(list_of(RINT)), "extracts 3D faces from the given list of dart ids"),
        method(
            "extractGeometryCompacted3D",
            [],
            tuple_of(list_of(RINT), list_of(list_of(RINT))),
            "extracts compacted 3D geometry from the given gmap, it gives a map of dart ids to indices "
            "and a vector of faces represented by dart ids in new vertices indices",
        ),
    ),
)

MODELER = ClassTable(
    "Modeler3D",
    "The main class for creating and manipulating 3D models using the Orvane library",
    (
        method("__init__", [arg("name", STR, "'orvanemodeler'"), arg("module", STR, "'orvanepy'")], NONE),
        method("__init__", [arg("modeler", cls("Modeler3D"))], NONE),
        method("__repr__", [], STR),
        method("__str__", [], STR),
        prop("name", STR, "returns the name of the modeler"),
        prop("module", STR, "returns the module of the modeler"),
        method("sizeEbds", [], RINT, "returns the size of the ebds"),
        method("sizeGMaps", [], RINT, "returns the size of the gmaps"),
        method("gmap", [arg("gid", INT)], cls("GMap3D"), "returns the gmap object for a given gmap id"),
        method("make_gmap", [], cls("GMap3D"), "creates a new gmap and returns it"),
        prop("dim", RINT, "returns the dimension of the modeler"),
        method("__len__", [], RINT, "returns the size of the modeler"),
        method("__getitem__", [arg("gid", INT)], cls("GMap3D"), "returns the gmap object for a given gmap id"),
        method("__iter__", [], iterator_of(cls("GMap3D"))),
    ),
)

EBD = ClassTable(
    "Ebd",
    "A class representing an embedding in the context of 3D modeling - allows associating data "
    "with darts in a GMap",
    (
        method("__init__", unnamed(STR, cls("Orbit")), NONE),
        method("__init__", unnamed(STR, seq(INT)), NONE),
        prop("name", STR),
        prop("orbit", cls("Orbit")),
        method("__repr__", [], STR),
    ),
)

INPUT_HOOKS = ClassTable(
    "InputHooks",
    "A class representing atomic input hooks for the Modeler3D - allows users to define where an "
    "operation should be applied in the model by specifying darts",
    (
        method("__init__", [], NONE, "Constructor for a rule with no hook"),
        method("__init__", [arg("darts", seq(cls("Dart3D")))], NONE, "Constructor for a rule with a list of hooks"),
        method("__init__", [arg("dartIDs", seq(INT))], NONE, "Constructor for a rule with a list of hooks"),
        method("__repr__", [], STR),
        method("__str__", [], STR),
        method(
            "__getitem__",
            [arg("pair", tuple_of(INT, INT))],
            RINT,
            "returns the dart at index col=pair.first and row=pair.second",
        ),
        method("sizeCol", [], RINT, "returns the number of col in the hooks"),
        method("sizeRow", unnamed(INT), RINT, "returns the number of row in the hooks"),
    ),
)

CONTEXT = ClassTable(
    "Context3D",
    "A class representing the context in which 3D expressions are evaluated - contains information "
    "about the current state of the model and the gmap",
    (
        method(
            "__init__",
            [
                arg("modeler", cls("Modeler3D")),
                arg("rule", cls("Rule3D")),
                arg("gmap", cls("GMap3D")),
                arg("leftpattern", seq(INT)),
                arg("rowid", INT),
                arg("rnodeid", INT),
                arg("lid", INT),
                arg("rid", INT),
            ],
            NONE,
        ),
        method("__repr__", [], STR),
        method("__str__", [], STR),
        prop("modeler", cls("Modeler3D")),
        prop("gmap", cls("GMap3D")),
        prop("rule", cls("Rule3D")),
        prop("rowid", RINT),
        prop("rnodeid", RINT),
        prop("leftpattern", list_of(cls("Dart3D")), "returns the left pattern as a list of Dart3D"),
        prop("leftdart", cls("Dart3D"), "returns the left dart of the context"),
        prop("rightdart", cls("Dart3D"), "returns the right dart of the context"),
    ),
)

MULTIPLICITY_DEFAULT = "Multiplicity<min=1;max=1>"

MULTIPLICITY = ClassTable(
    "RuleNodeMultiplicity",
    "A class representing the multiplicity of a rule node in the context of 3D modeling",
    (
        method("__init__", [arg("min", INT), arg("max", INT)], NONE, "Multiplicity of a rule node"),
        method("__repr__", [], STR),
        method("__str__", [], STR),
        method("__eq__", unnamed(cls("RuleNodeMultiplicity")), BOOL, "compare two multiplicity for equality"),
        method("__ne__", unnamed(cls("RuleNodeMultiplicity")), BOOL, "compare two multiplicity for inequality"),
        method("min", [], RINT, "returns the minimum"),
        method("max", [], RINT, "returns the maximum"),
    ),
)


def _node_tail():
    return (
        method("__getitem__", [arg("dim", INT)], RINT, "returns the value of the rule node for a given name"),
        method(
            "__setitem__",
            [arg("dim", INT), arg("rulenodeID", INT)],
            NONE,
            "sets the value of the rule node for a given name",
        ),
        method("__int__", [], RINT, "returns the id of the rule node as an integer"),
    )


RULE_NODE_LEFT = ClassTable(
    "RuleNodeLeft3D",
    "A class representing the left-hand side of a rule node in the context of 3D modeling",
    (
        method(
            "__init__",
            [
                arg("name", STR),
                arg("rid", INT),
                arg("list", seq(INT)),
                arg("isHook", BOOL, "False"),
                arg("mult", cls("RuleNodeMultiplicity"), MULTIPLICITY_DEFAULT),
            ],
            NONE,
            "Rule node left for 3D",
        ),
        method("__repr__", [], STR),
        method("__str__", [], STR),
        prop("name", STR, "returns the name of the rule node (read-only)"),
        prop("id", RINT, "returns the id of the rule node (read-only)"),
        prop("isHook", BOOL, "returns true if the rule node is a hook (read-only)"),
        prop("multiplicity", cls("RuleNodeMultiplicity"), "returns the multiplicity of the rule node (read-only)"),
        *_node_tail(),
    ),
)

RULE_NODE_RIGHT = ClassTable(
    "RuleNodeRight3D",
    "A class representing the right-hand side of a rule node in the context of 3D modeling",
    (
        method("__repr__", [], STR),
        method("__str__", [], STR),
        prop("name", STR, "returns the name of the rule node (read-only)"),
        prop("id", RINT, "returns the id of the rule node (read-only)"),
        prop("multiplicity", cls("RuleNodeMultiplicity"), "returns the multiplicity of the rule node (read-only)"),
        *_node_tail(),
    ),
)

RULE_RESULT = ClassTable(
    "RuleResult",
    "A class representing the result of applying a rule in the context of 3D modeling",
    (
        method("__init__", [arg("rows", INT), arg("cols", INT)], NONE),
        method("__repr__", [], STR),
        method("__str__", [], STR),
        method("__call__", [arg("row", INT), arg("col", INT)], RINT, "returns the value of the rule result for a given id"),
        method("sizeCol", [], RINT, "returns the number of columns"),
        method("sizeRow", [], RINT, "returns the number of rows"),
    ),
)

CALLABLE = "collections.abc.Callable"

EXPRESSION = ClassTable(
    "Expression3D",
    "A class representing a computational expression of a specific embedding",
    (
        method("__init__", unnamed(STR, cls("Orbit"), CALLABLE), NONE),
        method("__init__", unnamed(STR, seq(INT), CALLABLE), NONE),
        prop("name", STR),
        prop("orbit", cls("Orbit")),
    ),
)


def _expression_kind(name):
    # Every expression class registers the same members.
    return ClassTable(
        name,
        "expression for a specific orbit.",
        (
            method(
                "__init__",
                [arg("name", STR), arg("fct", CALLABLE)],
                NONE,
                "creates an expression with an ebdname and a function",
            ),
            prop("name", STR, "returns the ebdname of the expression (read-only)"),
            prop("orbit", cls("Orbit"), "returns the orbit of the expression (read-only)"),
            prop("fct", CALLABLE, "returns the function of the expression (read-only)"),
            method("__repr__", [], STR),
            method("__str__", [], STR),
        ),
    )


# In creation order, the order of the descriptor classes.
EXPRESSION_NAMES = ["Expr3D" + n for n in DESCRIPTOR_NAMES]
EXPRESSIONS = [_expression_kind(n) for n in EXPRESSION_NAMES]

RULE = ClassTable(
    "Rule3D",
    "A class representing a 3D transformation rule - defines how to transform topology and geometry "
    "in accordance with a specific modeling operation",
    (
        method("__init__", [arg("name", STR), arg("category", STR, "''")], NONE, "Constructor for a rule"),
        method("__init__", [arg("rule", cls("Rule3D"))], NONE, "copy constructor"),
        method("__repr__", [], STR),
        method("__str__", [], STR),
        prop("name", STR, "returns the name of the rule (read-only)"),
        prop("category", STR, "returns the module of the rule (read-only)"),
        prop("isCompiled", BOOL, "returns true if the rule is compiled (read-only)"),
        prop("createdRightNodesID", list_of(RINT), "returns right node corresponding to created darts (read-only)"),
        prop("keptRightNodesID", list_of(RINT), "returns right node corresponding to kept darts (read-only)"),
        prop("deletedLeftNodesID", list_of(RINT), "returns left node corresponding to deleted darts (read-only)"),
        prop("countHooks", RINT, "returns the number of hooks in the rule (read-only)"),
        prop("hooks", list_of(RINT), "returns the list of hooks in the rule (read-only)"),
        prop("sizeCreated", RINT, "returns the size of the created darts (read-only)"),
        prop("sizeKept", RINT, "returns the size of the kept darts (read-only)"),
        prop("sizeDeleted", RINT, "returns the size of the deleted darts (read-only)"),
        method("isCreated", unnamed(INT), BOOL, "returns true if the rule is created (read-only)"),
        method("isKept", unnamed(INT), BOOL, "returns true if the rule is kept (read-only)"),
        method("isDeleted", unnamed(INT), BOOL, "returns true if the rule is deleted (read-only)"),
        method("assoc", unnamed(INT), RINT, "returns the association right node to left node of the rule (read-only)"),
        method("leftnode", unnamed(INT), cls("RuleNodeLeft3D"), "returns the left node of the rule (read-only)"),
        method("rightnode", unnamed(INT), cls("RuleNodeRight3D"), "returns the right node of the rule (read-only)"),
        method("leftnode", unnamed(STR), cls("RuleNodeLeft3D"), "returns the left node of the rule (read-only)"),
        method("rightnode", unnamed(STR), cls("RuleNodeRight3D"), "returns the right node of the rule (read-only)"),
        prop("leftnodes", list_of(cls("RuleNodeLeft3D")), "returns the list of left nodes of the rule (read-only)"),
        prop("rightnodes", list_of(cls("RuleNodeRight3D")), "returns the list of right nodes of the rule (read-only)"),
        prop("leftsize", RINT, "returns the size of the left nodes (read-only)"),
        prop("rightsize", RINT, "returns the size of the right nodes (read-only)"),
        method(
            "linkLeftNodes",
            [arg("dim", INT), arg("lid1", cls("RuleNodeLeft3D")), arg("lid2", cls("RuleNodeLeft3D"))],
            NONE,
            "link two left nodes along dimension dim",
        ),
        method(
            "linkLeftNodes",
            [arg("dim", INT), arg("lid", cls("RuleNodeLeft3D"))],
            NONE,
            "make a loop on a left node along dimension dim",
        ),
        method(
            "linkRightNodes",
            [arg("dim", INT), arg("rid1", cls("RuleNodeRight3D")), arg("rid2", cls("RuleNodeRight3D"))],
            NONE,
            "link two right nodes along dimension dim",
        ),
        method(
            "linkRightNodes",
            [arg("dim", INT), arg("rightnode", cls("RuleNodeRight3D"))],
            NONE,
            "make a loop on a right node along dimension dim",
        ),
        method("match", [arg("hooks", cls("InputHooks"))], BOOL, "returns the match of the rule with the given hooks"),
        method("compile", [], NONE, "compiles the rule"),
        method(
            "make_leftnode",
            [
                arg("name", STR),
                arg("list", seq(INT)),
                arg("isHook", BOOL, "False"),
                arg("mult", cls("RuleNodeMultiplicity"), MULTIPLICITY_DEFAULT),
            ],
            cls("RuleNodeLeft3D"),
            "creates a left node",
        ),
        method(
            "make_rightnode",
            [
                arg("name", STR),
                arg("orbit", seq(INT)),
                arg("exprs", seq(cls("Expression3D")), "[]"),
                arg("mult", cls("RuleNodeMultiplicity"), MULTIPLICITY_DEFAULT),
            ],
            cls("RuleNodeRight3D"),
            "creates a right node",
        ),
    ),
)

# Its members are registered with the rule application.
ROW_PATTERN = ClassTable(
    "RowPattern3D",
    "A class representing a row pattern in the context of rule transformation - used to define "
    "explicit ith instances of rule nodes (topological variables)",
    (),
)

ALL_EXPRESSIONS = ClassTable(
    "AllExpressions3D",
    "A class representing a collection of all 3D expressions (internal use)",
    (
        method("__init__", [], NONE),
        method("__len__", [], RINT),
        method("__getitem__", unnamed(INT), f"{CALLABLE}[[{cls('Context3D')}], {DICT}] | None"),
    ),
)

# The main classes, in creation order.
MAIN_CLASSES = [
    ORBIT, ISLET, INPUT_HOOKS, RAW_DART, DART, DART_ITERATOR, GMAP, MODELER, CONTEXT, MULTIPLICITY,
    RULE_NODE_LEFT, RULE_NODE_RIGHT, RULE_RESULT, EBD, EXPRESSION, RULE, ROW_PATTERN, ALL_EXPRESSIONS,
    GEOMETRY_COMMON,
]  # fmt: skip

# Every class, in the order its name enters the module: the main classes
# first, then the descriptor classes, then the expression classes.
CLASSES = MAIN_CLASSES + DESCRIPTORS + EXPRESSIONS


# ---------------------------------------------------------------------------
# Module functions, in registration order (`applyRule` comes first once rules
# are bound).

FUNCTION_REGS = (
    method("orbit", unnamed(cls("Orbit"), cls("Dart3D")), set_of(RINT)),
    method("orbit", unnamed(cls("GMap3D"), cls("Orbit"), INT), set_of(RINT)),
    method("islet", unnamed(cls("Orbit"), cls("GMap3D")), list_of(RINT)),
    method("islet", unnamed(cls("GMap3D"), cls("Orbit"), seq(INT)), list_of(RINT)),
    method(
        "sorbit",
        [arg("orbit", seq(INT)), arg("sorbit", seq(INT)), arg("dart", cls("Dart3D"))],
        list_of(cls("Dart3D")),
        "returns the suborbit in a gmap starting of a dart",
    ),
    method(
        "sorbit",
        [arg("orbit", seq(INT)), arg("sorbit", seq(INT)), arg("gmap", cls("GMap3D")), arg("dart", INT)],
        set_of(RINT),
        "returns the suborbit in a gmap starting of a dart",
    ),
)


def function_names():
    out = []
    for r in FUNCTION_REGS:
        if r.name not in out:
            out.append(r.name)
    return out


def function_attrs():
    return [
        Attr("", name, "method", function_doc(name, regs))
        for name in function_names()
        for regs in [[r for r in FUNCTION_REGS if r.name == name]]
    ]


def module_names():
    """Public names of the module, in the order they enter it."""
    return [c.name for c in CLASSES] + function_names()


def all_attrs():
    return [a for c in CLASSES for a in c.attrs()] + function_attrs()
