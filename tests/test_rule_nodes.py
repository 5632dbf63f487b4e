"""Rule node multiplicities and the two node classes: construction, arcs,
text forms, and the arcs' limits (tested in a subprocess)."""

import pytest

from orvanepy_bin import Rule3D, RuleNodeLeft3D, RuleNodeMultiplicity, RuleNodeRight3D

from probe import NONE, expect


# --- multiplicity ----------------------------------------------------------


@pytest.mark.parametrize("a, b, lo, hi", [(5, 2, 2, 5), (2, 5, 2, 5), (0, 0, 0, 0), (0, NONE, 0, NONE)])
def test_multiplicity_orders_its_bounds(a, b, lo, hi):
    m = RuleNodeMultiplicity(a, b)
    assert (m.min(), m.max()) == (lo, hi)
    assert repr(m) == str(m) == f"Multiplicity<min={lo};max={hi}>"
    assert m == RuleNodeMultiplicity(b, a)
    assert not (m != RuleNodeMultiplicity(b, a))


def test_multiplicity_compares_both_bounds():
    assert RuleNodeMultiplicity(1, 2) != RuleNodeMultiplicity(1, 3)
    assert not (RuleNodeMultiplicity(1, 2) == RuleNodeMultiplicity(0, 2))
    assert RuleNodeMultiplicity(min=3, max=1) == RuleNodeMultiplicity(1, 3)


@pytest.mark.parametrize("action", [
    lambda: RuleNodeMultiplicity(1, 1) == 1,
    lambda: RuleNodeMultiplicity(1, 1) != None,  # noqa: E711
    lambda: hash(RuleNodeMultiplicity(1, 1)),
    lambda: RuleNodeMultiplicity(-1, 0),
    lambda: RuleNodeMultiplicity(0, 2**32),
    lambda: RuleNodeMultiplicity(1),
])
def test_multiplicity_type_errors(action):
    with pytest.raises(TypeError):
        action()


# --- free-standing left nodes ----------------------------------------------


def test_new_left_node():
    n = RuleNodeLeft3D("n", 7, [0, 1])
    assert (n.name, n.id, n.isHook, int(n)) == ("n", 7, False, 7)
    assert n.multiplicity == RuleNodeMultiplicity(1, 1)
    assert [n[d] for d in range(4)] == [NONE] * 4
    assert list(n) == [NONE] * 4  # iteration by index stops at dimension 4
    assert repr(n) == str(n) == "RuleNodeLeft<id=7;name=n;orbit=<0 1 >>"


def test_left_node_keeps_what_it_was_given():
    mult = RuleNodeMultiplicity(0, 2)
    n = RuleNodeLeft3D("h", 0, [0, -1, 2], True, mult)
    assert n.multiplicity.max() == 2 and n.multiplicity == mult
    assert n.multiplicity is not n.multiplicity
    assert repr(n) == "RuleNodeLeft<id=0;hook;name=h;orbit=<0 -1 2 >>"
    k = RuleNodeLeft3D(name="k", rid=3, list=(), isHook=False, mult=mult)
    assert str(k) == "RuleNodeLeft<id=3;name=k;orbit=<>>"


def test_node_with_none_id_reads_minus_one_as_int():
    n = RuleNodeLeft3D("n", NONE, [])
    assert n.id == NONE and int(n) == -1
    assert int(RuleNodeLeft3D("n", 2**31, [])) == -(2**31)


def test_setting_an_arc_changes_that_arc_only():
    n = RuleNodeLeft3D("n", 0, [0])
    n[2] = 7
    assert [n[d] for d in range(4)] == [NONE, NONE, 7, NONE]
    n[2] = NONE
    assert list(n) == [NONE] * 4


@pytest.mark.parametrize("action", [
    lambda n: n.__setitem__(2, -1),
    lambda n: n.__setitem__(-1, 0),
    lambda n: n.__getitem__(2**32),
    lambda n: RuleNodeLeft3D("n", 0, [2**31]),
    lambda n: RuleNodeLeft3D("n", -1, []),
    lambda n: RuleNodeLeft3D("n", 0, [], False, None),
    lambda n: RuleNodeRight3D(),
])
def test_node_type_errors(action):
    n = RuleNodeLeft3D("n", 0, [0])
    with pytest.raises(TypeError):
        action(n)
    assert list(n) == [NONE] * 4


def test_right_node_text_and_fields():
    r = Rule3D("r")
    r.make_rightnode("a", [1])
    c = r.make_rightnode("c", [0, 2], [], RuleNodeMultiplicity(2, 0))
    assert repr(c) == str(c) == "RuleNodeRight<id=1;name=c;exprs=16;orbit=<0 2 >>"
    assert (c.name, c.id, int(c)) == ("c", 1, 1)
    assert c.multiplicity == RuleNodeMultiplicity(0, 2)
    assert list(c) == [NONE] * 4


def test_right_node_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        RuleNodeRight3D("a", 0, [])


def test_names_are_not_utf8_checked_until_read():
    n = RuleNodeLeft3D(b"\xff", 0, [])
    for read in (lambda: n.name, lambda: repr(n), lambda: str(n)):
        with pytest.raises(UnicodeDecodeError):
            read()
    assert RuleNodeLeft3D("é", 0, []).name == "é"


# --- the limits of the arcs --------------------------------------------------


def test_arcs_beyond_dimension_3_raise_index_error(run_py):
    expect(run_py, '''
        r = ob.Rule3D("r")
        r.make_leftnode("a", [0]); r.make_rightnode("b", [0])
        free = ob.RuleNodeLeft3D("n", 0, [0])
        views = [r.leftnode(0), r.rightnode(0)]
        copies = [r.leftnodes[0], r.rightnodes[0]]
    ''', [
        ("free[4]", "IndexError: Index out of range"),
        ("free[4294967295]", "IndexError: Index out of range"),
        ("free.__setitem__(4, 1)", "IndexError: Index out of range"),
        ("views[0][4]", "IndexError: Index out of range"),
        ("views[1].__setitem__(4, 0)", "IndexError: Index out of range"),
        ("copies[1][5]", "IndexError: Index out of range"),
        ("[list(n) for n in [free] + views + copies]", "ok " + repr([[NONE] * 4] * 5)),
        ("list(r.leftnode(0)), list(r.rightnode(0))", "ok " + repr(([NONE] * 4, [NONE] * 4))),
    ])
