"""Expression3D, the sixteen expression kind classes and AllExpressions3D."""

import pytest

import orvanepy_bin as ob
from orvanepy_bin import AllExpressions3D, Expression3D, Orbit

from probe import UNKNOWN, expect

# Class name, dimensions, embedding kind (the slot it fills).
KINDS = [
    ("Expr3DEbdDart", [], 0), ("Expr3DEbd0", [0], 1), ("Expr3DEbd1", [1], 2), ("Expr3DEbd2", [2], 4),
    ("Expr3DEbd3", [3], 8), ("Expr3DEbd01", [0, 1], 3), ("Expr3DEbd02", [0, 2], 5),
    ("Expr3DEbd03", [0, 3], 9), ("Expr3DEbd12", [1, 2], 6), ("Expr3DEbd13", [1, 3], 10),
    ("Expr3DEbd23", [2, 3], 12), ("Expr3DEbd012", [0, 1, 2], 7), ("Expr3DEbd013", [0, 1, 3], 11),
    ("Expr3DEbd023", [0, 2, 3], 13), ("Expr3DEbd123", [1, 2, 3], 14), ("Expr3DEbd0123", [0, 1, 2, 3], 15),
]  # fmt: skip


def f(ctx):
    return ctx


@pytest.mark.parametrize("name, dims, kind", KINDS, ids=[k[0] for k in KINDS])
def test_expression_kind_class(name, dims, kind):
    cls = getattr(ob, name)
    assert cls.__mro__[1] is Expression3D
    e = cls("color", f)
    assert isinstance(e, Expression3D)
    assert e.name == "color" and e.fct is f
    assert e.orbit == Orbit(dims) and list(e.orbit) == dims
    assert e.orbit is not e.orbit
    assert sum(1 << d for d in dims) == kind
    text = "Expression3D: name=color, orbit=<" + "".join(f"{d} " for d in dims) + ">"
    assert repr(e) == str(e) == text
    k = cls(fct=len, name="")
    assert (k.name, k.fct) == ("", len)


@pytest.mark.parametrize("make", [
    lambda: ob.Expr3DEbd2("a", 5),
    lambda: ob.Expr3DEbd2("a", None),
    lambda: ob.Expr3DEbd2(3, f),
    lambda: ob.Expr3DEbd2("a", [2], f),
    lambda: ob.Expr3DEbd2("a"),
    lambda: Expression3D("a", [0], 5),
    lambda: Expression3D("a", [2**31], f),
    lambda: Expression3D("a", None, f),
    lambda: Expression3D("a", ["x"], f),
    lambda: Expression3D(arg0="a", arg1=[0], arg2=f),
    lambda: Expression3D("a", f),
])
def test_constructors_refuse(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("orbit", [[3, 0, 3], (7, -1), Orbit([1, 0]), [], [-2**31, 2**31 - 1]])
def test_expression3d_keeps_its_orbit_as_given(orbit):
    e = Expression3D("n", orbit, len)
    assert list(e.orbit) == list(orbit) and e.name == "n"
    assert e.orbit == e.orbit and e.orbit is not e.orbit


def test_expression3d_has_no_fct_and_no_text_form_of_its_own():
    e = Expression3D("n", [0], len)
    with pytest.raises(AttributeError):
        e.fct
    assert repr(e).startswith("<orvanepy_bin.Expression3D object at 0x")
    with pytest.raises(AttributeError):
        ob.Expr3DEbd0("n", len).fct = f


def test_any_callable_will_do():
    class Call:
        def __call__(self, ctx):
            return 1

    c = Call()
    for fct in (len, Call, c, lambda ctx: None):
        assert ob.Expr3DEbd1("n", fct).fct is fct
        Expression3D("n", [1], fct)


def test_names_round_trip_and_undecodable_names_raise():
    e = ob.Expr3DEbd0("été ✓", f)
    assert e.name == "été ✓" and str(e) == "Expression3D: name=été ✓, orbit=<0 >"
    bad = ob.Expr3DEbd0(b"\xff", f)
    for read in (lambda: bad.name, lambda: repr(bad), lambda: Expression3D(b"\xfe", [0], f).name):
        with pytest.raises(UnicodeDecodeError):
            read()


def test_all_expressions_has_sixteen_empty_slots():
    a = AllExpressions3D()
    assert len(a) == 16
    assert [a[i] for i in range(16)] == [None] * 16
    with pytest.raises(TypeError):
        a[-1]
    assert repr(a).startswith("<orvanepy_bin.AllExpressions3D object at 0x")


def test_all_expressions_past_its_slots(run_py):
    expect(run_py, "a = ob.AllExpressions3D()", [
        ("a[16]", UNKNOWN),
        ("a[2**64 - 1]", UNKNOWN),
        ("list(a)", UNKNOWN),
        ("[x for _, x in zip(range(16), iter(a))]", "ok " + repr([None] * 16)),
        ("len(a), a[15]", "ok (16, None)"),
    ])


# --- a name that cannot become a key ----------------------------------------

UNDECODABLE = ("UnicodeDecodeError", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte")


@pytest.mark.parametrize(
    "names, called",
    [([b"\xff"], [0]), ([b"a", b"\xff", b"c"], [0, 1]), ([b"\xff", b"c"], [0])],
    ids=["alone", "second of three", "first of two"],
)
def test_undecodable_name_fails_once_its_callable_has_run(capfd, names, called):
    # The callable runs, then its result cannot be stored under the name:
    # the expressions after it do not run, and nothing is written.
    g = ob.Modeler3D().make_gmap()
    g.make_darts(1)
    ran = []
    r = ob.Rule3D("r")
    r.make_leftnode("a", [], True)
    r.make_rightnode("a", [], [ob.Expr3DEbdDart(n, lambda c, i=i: ran.append(i)) for i, n in enumerate(names)])
    r.compile()
    before = g.ebd(0)
    for _ in range(2):  # a key that could not be made is tried again
        ran.clear()
        with pytest.raises(UnicodeDecodeError) as info:
            g.apply(r, [0])
        assert (type(info.value).__name__, str(info.value)) == UNDECODABLE
        assert ran == called
        out, err = capfd.readouterr()
        assert out == ""
        assert err == "[ERROR] Exception occurred while evaluating expressions: %s: %s\n" % UNDECODABLE
    assert g.ebd(0) is before and before == {}


# --- the line of a failed expression ----------------------------------------


class _NoText(Exception):
    def __str__(self):
        raise ValueError("no text either")


class _NoName(type):
    # The name cannot be read while the rule applies (pytest reads it too).
    hidden = False

    @property
    def __name__(cls):
        if _NoName.hidden:
            raise RuntimeError("no name")
        return type.__dict__["__name__"].__get__(cls)


class _Nameless(Exception, metaclass=_NoName):
    pass


@pytest.mark.parametrize("error, text", [
    (ValueError("two\nlines\r"), "ValueError: two lines "),
    (KeyError("k"), "KeyError: 'k'"),
    (ValueError(""), "ValueError: "),
    # A message that cannot be encoded as it stands is written escaped.
    (ValueError("\udc80\u00e9"), "ValueError: \\udc80\u00e9"),
    # Where str() of the error fails, a fixed text stands for the message;
    # where its class's name cannot be read, the class's own name stands.
    (_NoText(), "_NoText: <MESSAGE UNAVAILABLE DUE TO ANOTHER EXCEPTION>"),
    (_Nameless("m"), "_Nameless: m"),
], ids=["newlines", "str of the error", "empty", "unencodable", "str fails", "name fails"])
def test_a_failed_expression_writes_one_line_and_passes_its_error_on(capfd, error, text):
    g = ob.Modeler3D().make_gmap()
    g.make_darts(1)
    r = ob.Rule3D("r")
    r.make_leftnode("a", [], True)

    def fail(c):
        raise error

    r.make_rightnode("a", [], [ob.Expr3DEbdDart("v", fail)])
    r.compile()
    with pytest.raises(type(error)) as info:
        _NoName.hidden = True
        try:
            g.apply(r, [0])
        finally:
            _NoName.hidden = False
    assert info.value is error
    out, err = capfd.readouterr()
    assert (out, err.encode("utf-8")) == (
        "", ("[ERROR] Exception occurred while evaluating expressions: " + text + "\n").encode("utf-8"))
