"""What expressions may meet while they run, each in a fresh interpreter: an
expression that changes the G-map (the application goes on from the G-map
as it was left, or is refused, with no arc and no value written, when darts
it needs are gone or a link it reads lies past the table), one that changes
the rule (the application goes on with the rule as it stood), one that
itself applies a rule with expressions, and two threads whose expressions
sleep or compute."""

import json
import textwrap

import pytest

from probe import ON_PATH, UNKNOWN, expect

COMMON = ON_PATH + '''
import json, threading, time
import orvanepy_bin as ob
from orvanepy_bin import InputHooks, Modeler3D, Rule3D
from slots import state

def build():
    m = Modeler3D()
    g = m.make_gmap()
    g.make_darts(3)
    g.linkAlpha(0, 0, 1)
    g.ebd(2)["old"] = True
    return m, g

def split_rule(fn):
    r = Rule3D("split")
    r.make_leftnode("a", [0], True)
    a = r.make_rightnode("a", [-1], [ob.Expr3DEbdDart("v", lambda c: "a")])
    b = r.make_rightnode("b", [1], [ob.Expr3DEbd0("w", fn)])
    r.linkRightNodes(0, a, b)
    r.compile()
    return r
'''

LOST = "RuntimeError: the G-map lost darts while the expressions of the rule ran"
DELETED = "RuntimeError: a dart of the rule application was deleted while the expressions of the rule ran"

# An expression of the split rule changes the G-map it runs on, at its
# first call: in row 0 (dart 0), after a's expression and before row 1's
# (dart 1). b's darts are 3 (row 0) and 4 (row 1). `plain` is a rule
# without expressions, which the change may apply.
CHANGE_SCRIPT = COMMON + """
from probe import links
from invariants import link_faults

plain = Rule3D("plain")
plain.make_leftnode("a", [], True)
plain.make_rightnode("a", [])
plain.make_rightnode("n", [])
plain.linkRightNodes(3, plain.rightnode(0), plain.rightnode(1))
plain.compile()

def act(G):
    {change}

def then(G):
    {then}

m, g = build()
calls = []
def fn(c):
    calls.append(c.rowid)
    if len(calls) == 1:
        act(g)
    return "w"
try:
    g.apply(split_rule(fn), [0])
    outcome = "ok"
except Exception as e:
    outcome = type(e).__name__ + ": " + str(e)
m2, h = build()
if outcome == "ok":
    h.apply(split_rule(lambda c: "w"), [0])
else:
    h.resize(len(h) + 2)
then(h)
values = [[dict(g.ebd(i)), dict(g.ebd0(i))] for i in range(len(g))]
print("RESULT " + json.dumps([outcome, calls, links(g), values, link_faults(g) == [], state(g) == state(h)]))
"""

# Left alone, the rule links 0-3 and 1-4 along 0 and 3-4 along 1, freeing
# 0 and 1 along 0, and writes a's value on darts 0 and 1 and b's on 3 and 4.
NORMAL = [[3, 0, 0, 0], [4, 1, 1, 1], [2, 2, 2, 2], [0, 4, 3, 3], [1, 3, 4, 4]]
OLD = {"old": True}
WRITTEN = [[{"v": "a"}, {}], [{"v": "a"}, {}], [OLD, {}], [{}, {"w": "w"}], [{}, {"w": "w"}]]
# A refused application leaves its two new darts free, the change, and
# nothing else: no arc, no value.
NEW_FREE = [[1, 0, 0, 0], [0, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3], [4, 4, 4, 4]]
UNWRITTEN = [[{}, {}], [{}, {}], [OLD, {}], [{}, {}], [{}, {}]]
EMPTY = [{}, {}]

# The last column is what makes a second G-map equal to the first: run on
# it after the application without expressions when the application was
# carried out, after two new free darts when it was refused. CHANGE is the
# change itself; NOTHING, a change the relinking overwrote or one that
# changed nothing.
CHANGE = "act(G)"
NOTHING = "pass"

# change, outcome, links, values <>/<0> of every dart, whether every link
# is two-sided, and what gives the same G-map.
CHANGES = {
    # Carried out on the G-map as the expression left it.
    "make_darts": (
        "G.make_darts(2)", "ok", NORMAL + [[5, 5, 5, 5], [6, 6, 6, 6]], WRITTEN + [EMPTY] * 2, True, CHANGE),
    "a link the rule keeps": (
        "G.linkAlpha(1, 0, 2)", "ok",
        [[3, 2, 0, 0], [4, 1, 1, 1], [2, 0, 2, 2], [0, 4, 3, 3], [1, 3, 4, 4]], WRITTEN, True, CHANGE),
    "a link between the hook darts": (
        "G.linkAlpha(2, 0, 1)", "ok",
        [[3, 0, 1, 0], [4, 1, 0, 1], [2, 2, 2, 2], [0, 4, 3, 3], [1, 3, 4, 4]], WRITTEN, True, CHANGE),
    "a one-sided link the relinking does not read": (
        "G.get(2).dart()[3] = 0", "ok",
        [[3, 0, 0, 0], [4, 1, 1, 1], [2, 2, 2, 0], [0, 4, 3, 3], [1, 3, 4, 4]], WRITTEN, False, CHANGE),
    "a dart no row names deleted": (
        "G.get(2).delete()", "ok", [NORMAL[0], NORMAL[1], None, NORMAL[3], NORMAL[4]], WRITTEN, True, CHANGE),
    # plain adds dart 5 and links it to dart 2 along 3.
    "apply": (
        "G.apply(plain, [2])", "ok", NORMAL[:2] + [[2, 2, 2, 5]] + NORMAL[3:] + [[5, 5, 5, 2]],
        WRITTEN + [EMPTY], True, CHANGE),
    "a link that changes nothing": ("G.linkAlpha(0, 0, 1)", "ok", NORMAL, WRITTEN, True, NOTHING),
    # Dart 1's link along 0 is past the table, but row 0 frees dart 1 (dart
    # 0's old neighbour) before row 1 reads it.
    "a link past the table overwritten first": ("G.get(1).dart()[0] = 99", "ok", NORMAL, WRITTEN, True, NOTHING),
    # Dart 4 names dart 0 along 0: row 1's link of 1 and 4 frees dart 0,
    # linked to 3 in row 0, and leaves 3 -> 0 one-sided.
    "a one-sided link the relinking reads": (
        "G.get(4).dart()[0] = 0", "ok",
        [[0, 0, 0, 0], [4, 1, 1, 1], [2, 2, 2, 2], [0, 4, 3, 3], [1, 3, 4, 4]], WRITTEN, False,
        "G.get(0).dart()[0] = 0"),
    # Refused once all expressions have run. Row 0 first relinks dart 0
    # along 0, then b's darts along 1: a neighbour read past the table is
    # refused before anything is written.
    "a kept dart's link read past the table": (
        "G.get(0).dart()[0] = 99", UNKNOWN, [[99, 0, 0, 0]] + NEW_FREE[1:], UNWRITTEN, False, CHANGE),
    "a created dart's link read past the table": (
        "G.get(3).dart()[1] = 9", UNKNOWN, NEW_FREE[:3] + [[3, 9, 3, 3], [4, 4, 4, 4]], UNWRITTEN, False, CHANGE),
    # Darts of this row, whose expressions ran, and of the next row, whose
    # expressions run after the change.
    "this row's kept dart deleted": (
        "G.get(0).delete()", DELETED, [None] + NEW_FREE[1:], UNWRITTEN, False, CHANGE),
    "the next row's kept dart deleted": (
        "G.get(1).delete()", DELETED, [NEW_FREE[0], None] + NEW_FREE[2:], UNWRITTEN, False, CHANGE),
    "this row's created dart deleted": (
        "G.get(3).delete()", DELETED, NEW_FREE[:3] + [None, NEW_FREE[4]], UNWRITTEN, True, CHANGE),
    "the next row's created dart deleted": (
        "G.get(4).delete()", DELETED, NEW_FREE[:4] + [None], UNWRITTEN, True, CHANGE),
    "shrunk by one dart": ("G.resize(4)", LOST, NEW_FREE[:4], UNWRITTEN[:4], True, CHANGE),
    "shrunk to one dart": ("G.resize(1)", LOST, [[1, 0, 0, 0]], UNWRITTEN[:1], False, CHANGE),
    "shrunk and grown back to its size": ("G.resize(4); G.resize(5)", LOST, NEW_FREE, UNWRITTEN, True, CHANGE),
    "shrunk and grown past its size": (
        "G.resize(1); G.make_darts(6)", LOST, [[1, 0, 0, 0]] + [[i] * 4 for i in range(1, 7)], [EMPTY] * 7,
        False, CHANGE),
    "cleared": ("G.clear()", LOST, [], [], True, CHANGE),
}


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_expression_that_changes_the_gmap(run_py, change):
    action, outcome, after, values, two_sided, same = CHANGES[change]
    proc = run_py(CHANGE_SCRIPT.format(change=action, then=same), timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("RESULT "), proc.stdout + proc.stderr
    # b's expression runs in both rows whatever the outcome.
    assert json.loads(proc.stdout[len("RESULT "):]) == [outcome, [0, 1], after, values, two_sided, True]
    assert proc.stderr == ""


def test_links_found_in_place_are_read_again_after_a_change(run_py):
    # The kept node's link along 0 is found in place when matched; an
    # expression then gives dart 1 a link past the table along 0, which the
    # relinking would read: refused before any arc or value is written.
    expect(
        run_py,
        COMMON
        + textwrap.dedent(
            """
        m, g = build()
        r = Rule3D("edge")
        r.make_leftnode("a", [0], True)
        r.make_rightnode("a", [0])
        def fn(c):
            c.gmap.get(1).dart()[0] = 99
            return 1
        r.make_rightnode("n", [0], [ob.Expr3DEbdDart("v", fn)])
        r.compile()
        """
        ),
        [
            ("g.apply(r, [0])", UNKNOWN),
            ("[g.get(i).dart()(0) for i in range(len(g))]", "ok [1, 99, 2, 3, 4]"),
            ("[g.ebd(i) for i in (3, 4)]", "ok [{}, {}]"),
        ],
    )


@pytest.mark.parametrize(
    "change",
    ["R.linkRightNodes(1, R.rightnode(0), R.rightnode(1))", "R.rightnode(1)[1] = 0", "R.rightnode(0)[0] = 0"],
)
def test_expression_that_changes_the_rule(run_py, change):
    # The application relinks from the right nodes as they stood before the
    # expressions ran; the changed rule serves the next application.
    code = COMMON + textwrap.dedent(
        '''
        def fn(c):
            R = c.rule
            %s
            return "w"
        m, g = build()
        r = split_rule(fn)
        g.apply(r, [0])
        m2, h = build()
        h.apply(split_rule(lambda c: "w"), [0])
        print("RESULT " + json.dumps([state(g) == state(h), [list(r.rightnode(i)) for i in range(2)]]))
        '''
        % change
    )
    proc = run_py(code, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    same, arcs = json.loads(proc.stdout[len("RESULT "):])
    assert same
    none = 4294967295
    assert arcs != [[1, none, none, none], [0, none, none, none]]


def test_expression_that_applies_a_rule_with_expressions(run_py):
    expect(
        run_py,
        """
        import threading
        m = Modeler3D()
        g, g2 = m.make_gmap(), m.make_gmap()
        inner = ob.Rule3D("inner")
        inner.make_rightnode("x", [], [ob.Expr3DEbdDart("k", lambda c: "inner " + str(c.rightdart.id))])
        inner.compile()

        def nested(c):
            g2.apply(inner)
            return len(g2)

        outer = ob.Rule3D("outer")
        outer.make_rightnode("y", [], [ob.Expr3DEbdDart("k", nested), ob.Expr3DEbdDart("j", nested)])
        outer.compile()

        def in_thread():
            t = threading.Thread(target=lambda: g.apply(outer))
            t.start()
            t.join(20)
            return t.is_alive()
        """,
        [
            ("g.apply(outer)", "ok None"),
            ("(g.ebd(0), [g2.ebd(i) for i in range(2)])", "ok ({'k': 1, 'j': 2}, [{'k': 'inner 0'}, {'k': 'inner 1'}])"),
            # the lock is free again, for this thread and for another
            ("g.apply(outer)", "ok None"),
            ("in_thread()", "ok False"),
            ("(len(g), len(g2), g.ebd(2))", "ok (3, 6, {'k': 5, 'j': 6})"),
        ],
        timeout=60,
    )


@pytest.mark.parametrize("work", ["time.sleep(0.002)", "sum(range(30000))"], ids=["sleep", "compute"])
def test_two_threads_apply_rules_with_expressions(run_py, work):
    # Each slot holds two expressions, "start" and "end"; only one slot is
    # evaluated at a time in the process, so the log pairs them up.
    code = COMMON + textwrap.dedent(
        '''
        log = []
        def start(c):
            log.append(("start", threading.get_ident()))
            %s
            return 1
        def end(c):
            log.append(("end", threading.get_ident()))
            %s
            return 2

        def worker():
            m = Modeler3D()
            g = m.make_gmap()
            r = Rule3D("r")
            for i in range(5):
                r.make_rightnode("n%%d" %% i, [], [ob.Expr3DEbdDart("s", start), ob.Expr3DEbdDart("e", end)])
            r.compile()
            for _ in range(6):
                g.apply(r)
            ob.applyRule(m, g, r, InputHooks())
            done.append(len(g))

        done = []
        threads = [threading.Thread(target=worker) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(40)
        pairs = [(log[i][0], log[i + 1][0], log[i][1] == log[i + 1][1]) for i in range(0, len(log), 2)]
        print("RESULT " + json.dumps([[t.is_alive() for t in threads], done, len(log),
                                      sorted(set(pairs)), len({t for _, t in log})]))
        '''
        % (work, work)
    )
    proc = run_py(code, timeout=90)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    result = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert json.loads(result[0][len("RESULT "):]) == [[False, False], [35, 35], 140, [["start", "end", True]], 2]
    assert proc.stdout.count("<0 1 2 3 > -> oid=15\n") == 2


def test_contexts_kept_past_the_application(run_py):
    # A context an expression keeps still reads its row's left darts and
    # keeps its modeler, rule and G-map objects alive.
    expect(
        run_py,
        """
        m = Modeler3D("kept")
        g = m.make_gmap()
        g.make_darts(2)
        g.linkAlpha(0, 0, 1)
        kept = []
        r = ob.Rule3D("r")
        r.make_leftnode("a", [0], True)
        r.make_rightnode("a", [0], [ob.Expr3DEbdDart("k", lambda c: kept.append(c))])
        r.compile()
        g.apply(r, [1])
        wm, wr = weakref.ref(m), weakref.ref(r)
        del m, r, g
        gc.collect()
        """,
        [
            ("[[d.id for d in c.leftpattern] for c in kept]", "ok [[1], [0]]"),
            ("[(c.rowid, c.rnodeid, c.leftdart.id, c.rightdart.id) for c in kept]", "ok [(0, 0, 1, 1), (1, 0, 0, 0)]"),
            ("(wm() is kept[0].modeler, wr() is kept[1].rule, kept[0].modeler.name, kept[0].gmap.id)", "ok (True, True, 'kept', 0)"),
            ("kept.clear()", "ok None"),
            ("(gc.collect(), wm(), wr())[1:]", "ok (None, None)"),
        ],
    )


def test_each_call_gets_a_context_object_of_its_own(run_py):
    # Two expressions of one slot, over two rows: four distinct Context3D
    # objects, each a plain instance of the class. A context kept in a list
    # the callable itself holds forms a cycle (context -> rule -> expression
    # -> callable -> list -> context) that the collector frees.
    expect(
        run_py,
        """
        m = Modeler3D("own")
        g = m.make_gmap()
        g.make_darts(2)
        g.linkAlpha(0, 0, 1)
        def keep(c):
            keep.seen.append(c)
            return c.rowid
        keep.seen = []
        r = ob.Rule3D("r")
        r.make_leftnode("a", [0], True)
        r.make_rightnode("a", [0], [ob.Expr3DEbdDart("x", keep), ob.Expr3DEbdDart("y", keep)])
        r.compile()
        g.apply(r, [0])
        seen = keep.seen
        wr, wc = weakref.ref(r), weakref.ref(seen[0])
        """,
        [
            ("len({id(c) for c in seen}), [type(c) is ob.Context3D for c in seen]", "ok (4, [True, True, True, True])"),
            ("[(c.rowid, c.leftdart.id, repr(c)) for c in seen]",
             "ok [(0, 0, 'ExprContext<own>'), (0, 0, 'ExprContext<own>'), (1, 1, 'ExprContext<own>'), (1, 1, 'ExprContext<own>')]"),
            ("[g.ebd(0), g.ebd(1)]", "ok [{'x': 0, 'y': 0}, {'x': 1, 'y': 1}]"),
            ("del r, keep, seen", "ok"),
            ("(gc.collect(), wr(), wc())[1:]", "ok (None, None)"),
        ],
    )


def test_contexts_kept_by_some_calls_only(run_py):
    # Over the eight rows of a face, the expression keeps the context of
    # every third row, and holds each even row's until its next call: a
    # context still held reads the row it was made for, whatever calls
    # came after, and those read their own rows.
    expect(
        run_py,
        """
        m = Modeler3D("some")
        g = m.make_gmap()
        g.make_darts(8)
        for a in (0, 2, 4, 6):
            g.linkAlpha(0, a, a + 1)
            g.linkAlpha(1, a + 1, (a + 2) % 8)
        kept, held, seen = [], [None], []
        def f(c):
            p = held[0]
            seen.append((c.rowid, c.leftdart.id, c.rightdart.id, None if p is None else (p.rowid, p.leftdart.id)))
            if c.rowid % 3 == 0:
                kept.append(c)
            held[0] = c if c.rowid % 2 == 0 else None
            return c.rowid
        r = ob.Rule3D("r")
        r.make_leftnode("a", [0, 1], True)
        r.make_rightnode("a", [0, 1], [ob.Expr3DEbdDart("k", f)])
        r.compile()
        g.apply(r, [0])
        """,
        [
            ("seen",
             "ok [(0, 0, 0, None), (1, 1, 1, (0, 0)), (2, 7, 7, None), (3, 6, 6, (2, 7)), (4, 5, 5, None), "
             "(5, 4, 4, (4, 5)), (6, 3, 3, None), (7, 2, 2, (6, 3))]"),
            ("[(c.rowid, c.rnodeid, [d.id for d in c.leftpattern], c.leftdart.id, c.rightdart.id) for c in kept]",
             "ok [(0, 0, [0], 0, 0), (3, 0, [6], 6, 6), (6, 0, [3], 3, 3)]"),
            ("(held[0], [g.ebd(d)['k'] for d in range(8)])", "ok (None, [0, 1, 7, 6, 5, 4, 3, 2])"),
        ],
    )
