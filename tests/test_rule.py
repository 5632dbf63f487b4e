"""Rule3D: node creation, copies against views, explicit links, compile and
associations, match, the grouping of expressions into slots, the limits of
indexes and node ids (tested in a subprocess), and the rule engine's
refusal, when compiled, of a modeler of another dimension than 3."""

import gc
import os
import shutil
import subprocess

import pytest

from orvanepy_bin import (
    Expr3DEbd0, Expr3DEbd01, Expr3DEbd02, Expr3DEbd12, Expr3DEbdDart, Expression3D, InputHooks,
    RuleNodeLeft3D, RuleNodeMultiplicity, Rule3D,
)

from probe import NONE, UNKNOWN, expect


def arcs(node):
    return [node[d] for d in range(4)]


def test_new_rule_and_text_form():
    r = Rule3D("r")
    assert (r.name, r.category, r.isCompiled, r.leftsize, r.rightsize) == ("r", "", False, 0, 0)
    assert repr(r) == str(r) == "Rule<name=r;cat=;compiled=0;hooks=0;leftsize=0;rightsize=0>"
    s = Rule3D("split", "ops")
    s.make_leftnode("a", [0], True)
    s.make_leftnode("b", [0])
    for n in "abc":
        s.make_rightnode(n, [0])
    assert repr(s) == "Rule<name=split;cat=ops;compiled=0;hooks=1;leftsize=2;rightsize=3>"
    s.compile()
    assert str(s) == "Rule<name=split;cat=ops;compiled=1;hooks=1;leftsize=2;rightsize=3>"
    assert Rule3D(name="k", category="c").category == "c"


def test_undecodable_rule_names_raise_when_read():
    r = Rule3D(b"\xff", b"ok")
    for read in (lambda: r.name, lambda: repr(r), lambda: str(r)):
        with pytest.raises(UnicodeDecodeError):
            read()
    assert r.category == "ok"
    with pytest.raises(UnicodeDecodeError):
        Rule3D("r", b"\xfe").category


def test_made_nodes_carry_ids_orbits_hooks_and_the_given_multiplicity():
    r = Rule3D("r")
    a = r.make_leftnode("a", [0, 1], True)
    b = r.make_leftnode("b", [-1], mult=RuleNodeMultiplicity(3, 0))
    c = r.make_rightnode("c", [0, 2])
    assert repr(a) == "RuleNodeLeft<id=0;hook;name=a;orbit=<0 1 >>"
    assert (b.id, b.isHook, b.multiplicity) == (1, False, RuleNodeMultiplicity(0, 3))
    assert r.leftnode(1).multiplicity == RuleNodeMultiplicity(0, 3)
    assert c.multiplicity == RuleNodeMultiplicity(1, 1)
    assert (r.countHooks, r.hooks) == (1, [0])
    d = r.make_leftnode("d", [], True)
    assert (d.id, arcs(d), r.hooks) == (2, [NONE] * 4, [0, 2])


def test_copies_leave_the_rule_unchanged_views_change_it():
    r = Rule3D("r")
    for n in "abc":
        r.make_leftnode(n, [0])
    made = r.make_leftnode("d", [0])
    made[0] = 1
    listed = r.leftnodes[3]
    listed[1] = 2
    assert arcs(r.leftnode(3)) == [NONE] * 4
    assert made is not r.leftnode(3) and listed is not r.leftnodes[3]

    view = r.leftnode(3)
    view[2] = 0
    assert r.leftnode(3)[2] == 0 and r.leftnode("d")[2] == 0 and r.leftnodes[3][2] == 0
    assert r.leftnode("d") is view  # the one view of that node
    r.make_rightnode("x", [0])
    r.rightnode(0)[3] = 0
    assert r.rightnodes[0][3] == 0


def test_a_view_keeps_its_rule_alive():
    r = Rule3D("r")
    r.make_leftnode("a", [0])
    view = r.leftnode(0)
    del r
    gc.collect()
    assert view.name == "a" and view.id == 0
    view[1] = 0
    assert view[1] == 0


def test_lookup_by_name_takes_the_first_and_fails_without_one():
    r = Rule3D("r")
    r.make_leftnode("a", [0])
    r.make_leftnode("a", [1])
    r.make_rightnode("a", [2])
    assert r.leftnode("a").id == 0 and r.leftnode("a") is r.leftnode(0)
    assert r.rightnode("a").id == 0
    for call in (lambda: r.leftnode("nope"), lambda: r.rightnode("A")):
        with pytest.raises(RuntimeError, match="^Caught an unknown exception!$"):
            call()


# --- links -------------------------------------------------------------------


def left_rule(n=4):
    r = Rule3D("r")
    return r, [r.make_leftnode(c, [0]) for c in "abcd"[:n]]


def test_link_left_nodes_frees_former_partners():
    r, (a, b, c, d) = left_rule()
    r.linkLeftNodes(0, a, b)
    assert (r.leftnode(0)[0], r.leftnode(1)[0]) == (1, 0)
    assert arcs(a) == arcs(b) == [NONE] * 4  # the copies are only read
    r.linkLeftNodes(0, a, c)
    assert [r.leftnode(i)[0] for i in range(4)] == [2, 1, 0, NONE]
    r.linkLeftNodes(1, a, b)
    r.linkLeftNodes(1, a)  # a loop frees b too
    assert (r.leftnode(0)[1], r.leftnode(1)[1]) == (0, 1)
    r.linkLeftNodes(3, d, d)  # a node linked to itself is a loop
    assert r.leftnode(3)[3] == 3
    # Node objects from anywhere: only their ids are read.
    r.linkLeftNodes(2, RuleNodeLeft3D("any", 1, []), r.leftnode(3))
    assert (r.leftnode(1)[2], r.leftnode(3)[2]) == (3, 1)


def test_link_right_nodes_reads_the_second_partner_after_the_first_reset():
    # a -> b written by hand while b <-> c: the left form frees c, the right
    # form finds b already reset and leaves c pointing at b.
    left, right = Rule3D("l"), Rule3D("r")
    for n in "abc":
        left.make_leftnode(n, [0])
        right.make_rightnode(n, [0])
    left.linkLeftNodes(0, left.leftnode(1), left.leftnode(2))
    right.linkRightNodes(0, right.rightnode(1), right.rightnode(2))
    left.leftnode(0)[0] = 1
    right.rightnode(0)[0] = 1
    left.linkLeftNodes(0, left.leftnode(0), left.leftnode(1))
    right.linkRightNodes(0, right.rightnode(0), right.rightnode(1))
    assert [left.leftnode(i)[0] for i in range(3)] == [1, 0, 2]
    assert [right.rightnode(i)[0] for i in range(3)] == [1, 0, 1]
    right.linkRightNodes(3, right.rightnode(2))
    assert right.rightnode(2)[3] == 2


def test_link_along_a_fifth_dimension_changes_nothing():
    r, (a, b, c, d) = left_rule()
    r.linkLeftNodes(3, a, b)
    r.make_rightnode("x", [0])
    r.make_rightnode("y", [0])
    before = [arcs(n) for n in r.leftnodes + r.rightnodes]
    for call in (lambda: r.linkLeftNodes(4, a, c), lambda: r.linkLeftNodes(4, a),
                 lambda: r.linkRightNodes(4, r.rightnode(0), r.rightnode(1)),
                 lambda: r.linkRightNodes(2**32 - 1, r.rightnode(0))):
        with pytest.raises(RuntimeError, match="^Caught an unknown exception!$"):
            call()
    assert [arcs(n) for n in r.leftnodes + r.rightnodes] == before
    r.linkRightNodes(3, r.rightnode(0), r.rightnode(1))
    assert r.rightnode(0)[3] == 1


# --- compile -----------------------------------------------------------------


def ab_ac_rule():
    r = Rule3D("r")
    r.make_leftnode("a", [0], True)
    r.make_leftnode("b", [0])
    r.make_rightnode("a", [0])
    r.make_rightnode("c", [0])
    return r


def test_associations_before_and_after_compile():
    r = ab_ac_rule()
    assert r.isCompiled is False
    assert (r.sizeCreated, r.sizeKept, r.sizeDeleted, r.assoc(0)) == (0, 0, 0, NONE)
    assert (r.createdRightNodesID, r.keptRightNodesID, r.deletedLeftNodesID) == ([], [], [])
    r.compile()
    assert r.isCompiled is True
    assert [r.assoc(i) for i in (0, 1, 7, NONE)] == [0, NONE, NONE, NONE]
    assert (r.createdRightNodesID, r.keptRightNodesID, r.deletedLeftNodesID) == ([1], [0], [1])
    assert (r.sizeCreated, r.sizeKept, r.sizeDeleted) == (1, 1, 1)
    assert (r.isCreated(1), r.isKept(0), r.isDeleted(1)) == (True, True, True)
    assert (r.isCreated(0), r.isKept(1), r.isDeleted(0)) == (False, False, False)
    assert (r.countHooks, r.hooks) == (1, [0])


def test_compile_associates_by_first_exactly_equal_name():
    r = Rule3D("r")
    r.make_leftnode("a", [0])
    r.make_leftnode("a", [0])
    for n in ["a", "A", "a ", ""]:
        r.make_rightnode(n, [0])
    r.compile()
    assert [r.assoc(i) for i in range(4)] == [0, NONE, NONE, NONE]
    assert (r.deletedLeftNodesID, r.sizeKept, r.createdRightNodesID) == ([], 1, [1, 2, 3])


def test_compiled_rule_refuses_new_nodes_and_compiles_once():
    r = ab_ac_rule()
    r.compile()
    for call in (lambda: r.make_leftnode("a", [0, 1]),
                 lambda: r.make_rightnode("z", [0], [Expr3DEbd0("e", len)])):
        with pytest.raises(RuntimeError, match="^Caught an unknown exception!$"):
            call()
    assert (r.leftsize, r.rightsize) == (2, 2)
    r.compile()
    assert (r.createdRightNodesID, r.keptRightNodesID, r.deletedLeftNodesID) == ([1], [0], [1])
    r.linkRightNodes(0, r.rightnode(0), r.rightnode(1))  # links stay open
    assert r.rightnode(1)[0] == 0


def test_copy_of_a_rule_is_independent():
    r = ab_ac_rule()
    young = Rule3D(r)
    young.make_leftnode("z", [0])
    young.leftnode(0)[0] = 1
    assert (r.leftsize, r.leftnode(0)[0], young.leftsize) == (2, NONE, 3)
    r.compile()
    old = Rule3D(rule=r)
    assert old.isCompiled and [old.assoc(i) for i in range(2)] == [0, NONE]
    assert (old.createdRightNodesID, old.deletedLeftNodesID) == ([1], [1])


def test_match_counts_hooks_and_reads_multiplicities():
    r = Rule3D("r")
    r.make_leftnode("h", [0], True)
    assert r.match(InputHooks([5])) is True
    assert r.match(InputHooks()) is False and r.match(InputHooks([5, 6])) is False
    assert Rule3D("empty").match(InputHooks()) is True
    for mult, ok in [((2, 2), False), ((0, 0), False), ((0, 1), True), ((1, 9), True)]:
        q = Rule3D("q")
        q.make_leftnode("h", [0], True)
        q.make_leftnode("x", [0], False, RuleNodeMultiplicity(*mult))
        assert q.match(hooks=InputHooks([5])) is ok, mult


# --- grouping of expressions ---------------------------------------------------


def callables(holder):
    """The callables a rule or an owned right node holds, as the cycle
    collector sees them: slot by slot, each slot in list order."""
    return [o for o in gc.get_referents(holder) if not isinstance(o, type)]


def fn(tag):
    def f(ctx):
        return tag
    f.__name__ = tag
    return f


def test_expressions_are_grouped_by_orbit_bitmask_in_list_order():
    f = {t: fn(t) for t in ["k5", "k3a", "k0", "k3b", "k1", "out4", "outm1", "k6", "k3c"]}
    exprs = [
        Expression3D("k5", [2, 0, 2], f["k5"]),
        Expr3DEbd01("k3a", f["k3a"]),
        Expr3DEbdDart("k0", f["k0"]),
        Expression3D("k3b", [1, 0], f["k3b"]),
        Expression3D("k1", [0], f["k1"]),
        Expression3D("out4", [4], f["out4"]),
        Expression3D("outm1", [0, -1], f["outm1"]),
        Expr3DEbd12("k6", f["k6"]),
        Expression3D("k3c", [0, 1, 1, 0], f["k3c"]),
    ]
    r = Rule3D("r")
    # The node's own orbit plays no part.
    node = r.make_rightnode("n", [3, 3], exprs)
    order = ["k0", "k1", "k3a", "k3b", "k3c", "k5", "k6"]
    assert [g.__name__ for g in callables(r)] == order
    assert [g.__name__ for g in callables(node)] == order  # the copy has its own
    assert callables(r.rightnode(0)) == [r]  # a view owns no callable, only keeps its rule
    # A slot of two expressions of one name keeps both, in order.
    twin = Rule3D("t")
    twin.make_rightnode("n", [0], [Expr3DEbd02("v", f["k5"]), Expression3D("v", [2, 0], f["k6"])])
    assert [g.__name__ for g in callables(twin)] == ["k5", "k6"]


def test_right_node_keeps_copies_of_its_expressions():
    f = fn("f")
    e = Expr3DEbd0("e", f)
    r = Rule3D("r")
    r.make_rightnode("n", [0], [e, e])
    del e
    gc.collect()
    assert callables(r) == [f, f]
    r2 = Rule3D(r)
    assert callables(r2) == [f, f]
    assert [callables(n) for n in r.rightnodes] == [[f, f]]


def test_compiled_rule_drops_the_slots_it_grouped():
    import sys
    f = fn("f")
    r = ab_ac_rule()
    r.compile()
    before = sys.getrefcount(f)
    with pytest.raises(RuntimeError):
        r.make_rightnode("z", [0], [Expr3DEbd0("e", f)])
    gc.collect()
    assert sys.getrefcount(f) == before and callables(r) == []


# --- limits, in a subprocess -----------------------------------------------------


def test_views_stay_valid_as_the_node_lists_grow(run_py):
    expect(run_py, '''
        r = ob.Rule3D("r")
        r.make_leftnode("a0", [0], True); r.make_rightnode("b0", [1])
        lv, rv = r.leftnode(0), r.rightnode("b0")
        lv[1] = 0
        views = [lv]
        made = []
        for i in range(1, 3000):
            made.append(r.make_leftnode("a%d" % i, [0]))
            r.make_rightnode("b%d" % i, [1])
            if i % 97 == 0:
                views.append(r.leftnode(i))
    ''', [
        ("(lv.name, lv.id, lv[1], repr(rv))", "ok ('a0', 0, 0, 'RuleNodeRight<id=0;name=b0;exprs=16;orbit=<1 >>')"),
        ("all(v.name == 'a%d' % v.id for v in views)", "ok True"),
        ("all(m.name == 'a%d' % m.id and all(m is not v for v in views) for m in made)", "ok True"),
        ("[m.id for m in made][-1], r.leftsize, r.rightsize", "ok (2999, 3000, 3000)"),
        ("lv.__setitem__(2, 5)", "ok None"),
        ("r.leftnodes[0][2]", "ok 5"),
        ("new = r.make_leftnode('z', [0])", "ok"),
        ("new is r.leftnode(new.id), new.id", "ok (False, 3000)"),
    ])


def test_indexes_past_the_lists_raise_index_error(run_py):
    expect(run_py, '''
        r = ob.Rule3D("r")
        r.make_leftnode("a", [0], True); r.make_rightnode("b", [0])
    ''', [
        ("r.leftnode(1)", "IndexError: Index out of range"),
        ("r.rightnode(1)", "IndexError: Index out of range"),
        ("r.leftnode(2**64 - 1)", "IndexError: Index out of range"),
        ("r.isCreated(0)", "IndexError: Index out of range"),  # not compiled: no associations
        ("r.isDeleted(0)", "IndexError: Index out of range"),
        ("r.compile()", "ok None"),
        ("r.isCreated(0), r.isDeleted(0), r.isKept(0)", "ok (True, True, False)"),
        ("r.isCreated(1)", "IndexError: Index out of range"),
        ("r.isKept(4294967295)", "IndexError: Index out of range"),
        ("r.isDeleted(1)", "IndexError: Index out of range"),
        ("r.assoc(4294967295)", f"ok {NONE}"),
        ("r.leftnode(-1)", "TypeError: " + '''leftnode(): incompatible function arguments. The following argument types are supported:
    1. (self: orvanepy_bin.Rule3D, arg0: typing.SupportsInt | typing.SupportsIndex) -> orvanepy_bin.RuleNodeLeft3D
    2. (self: orvanepy_bin.Rule3D, arg0: str) -> orvanepy_bin.RuleNodeLeft3D

Invoked with: Rule<name=r;cat=;compiled=1;hooks=1;leftsize=1;rightsize=1>, -1'''),
    ])


def test_links_with_ids_past_the_lists_change_nothing(run_py):
    expect(run_py, '''
        r = ob.Rule3D("r")
        a, b = r.make_leftnode("a", [0]), r.make_leftnode("b", [0])
        x, y = r.make_rightnode("x", [0]), r.make_rightnode("y", [0])
        far = ob.RuleNodeLeft3D("far", 2, [])
        nowhere = ob.RuleNodeLeft3D("nowhere", 4294967295, [])
        r.linkLeftNodes(0, a, b); r.linkRightNodes(0, x, y)
        def state():
            return [[n[d] for d in range(4)] for n in r.leftnodes + r.rightnodes]
        before = state()
        rfar = ob.Rule3D("other"); [rfar.make_rightnode(str(i), [0]) for i in range(3)]
        rfar_node = rfar.rightnode(2)
    ''', [
        ("r.linkLeftNodes(0, a, far)", "IndexError: Index out of range"),
        ("r.linkLeftNodes(0, far, a)", "IndexError: Index out of range"),
        ("r.linkLeftNodes(1, nowhere)", "IndexError: Index out of range"),
        ("r.linkRightNodes(0, x, rfar_node)", "IndexError: Index out of range"),
        ("r.linkRightNodes(2, rfar_node)", "IndexError: Index out of range"),
        ("r.linkLeftNodes(5, a, far)", UNKNOWN),  # the dimension is checked first
        ("state() == before", "ok True"),
        # A former partner written by hand past the list is not reset.
        ("r.leftnode(0)[3] = 9; r.rightnode(1)[3] = 4294967294", "ok"),
        ("r.linkLeftNodes(3, a, b)", "ok None"),
        ("r.linkRightNodes(3, x, y)", "ok None"),
        ("[r.leftnode(0)[3], r.leftnode(1)[3], r.rightnode(0)[3], r.rightnode(1)[3]]", "ok [1, 0, 1, 0]"),
        ("r.leftnode(0)[2] = 7", "ok"),
        ("r.linkLeftNodes(2, a)", "ok None"),
        ("r.leftnode(0)[2]", "ok 0"),
    ])


# --- the dimension, when compiled ---------------------------------------------

SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)

# A rule made and applied on a plain instance of the kernel and the rule
# engine (int embeddings, no Python header) of the given dimension.
ENGINE_UNIT = r"""
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/ebd_kinds.hpp"
#include "kernel/modeler.hpp"
#include "rules/apply.hpp"

template <class... Ebds>
using ModelerOf = orvane::IModeler<%d, Ebds...>;
using Modeler = orvane::AllEbdKinds<ModelerOf, int>;

struct Expr {
    std::vector<std::int32_t> d;
    const std::vector<std::int32_t> &dims() const { return d; }
};

struct Group {
    Group(std::vector<Expr>, std::size_t) {}
    int operator()(const orvane::ExprContext<Modeler> &) const { return 0; }
};

void copyFace(const Modeler &m, Modeler::GMap &g) {
    orvane::IRule<Modeler> r("copy face");
    r.make_leftnode("a", {0, 1}, true);
    r.make_rightnode<Group>("a", {0, 1}, std::vector<Expr>{});
    r.make_rightnode<Group>("b", {0, 1}, std::vector<Expr>{Expr{}});
    r.linkRightNodes(2, 0, 1);
    r.compile();
    orvane::applyRuleCore(m, g, r, orvane::AtomicInputHooks<Modeler>({0}));
}
"""

DIMENSION_REFUSAL = ("the rule engine is built for dimension 3: its matching, its right nodes' links and its "
                     "relinking are written for four links per dart (dimensions 0 to 3)")


@pytest.mark.parametrize("dim", [2, 3], ids=["dimension 2", "dimension 3"])
def test_the_rule_engine_compiles_for_dimension_3_alone(dim):
    # A rule node keeps one arc per dimension while the matching and the
    # relinking read four: on another dimension they read past the arcs.
    # The rule class refuses such a modeler when compiled, with that check
    # alone (the rest of the engine compiles, were it not there), and
    # compiles cleanly for dimension 3.
    if not os.path.exists(os.path.join(SOURCES, "rules", "rule.hpp")):
        pytest.skip("the module's C++ sources are not beside its tests (an installed wheel)")
    cxx = shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler (c++ or g++) on the PATH")
    command = [cxx, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-x", "c++",
               "-I", os.path.abspath(SOURCES), "-"]
    proc = subprocess.run(command, input=ENGINE_UNIT % dim, capture_output=True, text=True, timeout=300)
    if dim == 3:
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    else:
        assert proc.returncode != 0
        assert DIMENSION_REFUSAL in proc.stderr
        assert proc.stderr.count("error:") == 1
