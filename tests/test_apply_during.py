"""What expressions may meet while they run, each in a fresh interpreter: an
expression that changes the G-map (the application goes on from the G-map
as it was left, or is refused, with no arc and no value written, when darts
it needs are gone), one that changes the rule (the application goes on
with the rule as it stood), one that itself applies a rule with
expressions, and two threads whose expressions sleep or compute."""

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

# Changes an expression makes to the G-map G it runs on (once, at its first
# call), and how the application ends: refused with a message, or carried
# out on the G-map as the expression left it. `plain` is a rule without
# expressions. Where the application goes on ("ok"), the change touches no
# link the relinking reads, so the outcome is the application's own result
# with the change made after it; "undone" is a change the relinking
# overwrites.
CHANGES = {
    "clear": ("G.clear()", LOST),
    "resize": ("G.resize(1)", LOST),
    "resize, then grown again": ("G.resize(1); G.make_darts(6)", LOST),
    "delete a matched dart": ("G.get(1).delete()", DELETED),
    "delete a created dart": ("G.get(4).delete()", DELETED),
    "delete another dart": ("G.get(2).delete()", "ok"),
    "make_darts": ("G.make_darts(1)", "ok"),
    "linkAlpha": ("G.linkAlpha(2, 0, 1)", "ok"),
    "one-sided link": ("G.get(2).dart()[3] = 0", "ok"),
    "apply": ("G.apply(plain, [2])", "ok"),
    # Dart 0 is relinked along 0 first, its old neighbour read: past the
    # table, it is refused before anything is written.
    "a link read past the table": ("G.get(0).dart()[0] = 99", UNKNOWN),
    # Dart 1's link along 0 is past the table, but row 0 frees dart 1 (dart
    # 0's old neighbour) before row 1 reads it: the application goes on,
    # and its result is the application's alone.
    "a link past the table overwritten first": ("G.get(1).dart()[0] = 99", "undone"),
}


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_expression_that_changes_the_gmap(run_py, change):
    # Every expression runs. A refused application leaves the two new free
    # darts and the expression's change, and nothing else; one carried out
    # equals the application followed by the change.
    action, outcome = CHANGES[change]
    code = COMMON + textwrap.dedent(
        '''
        plain = Rule3D("plain")
        plain.make_leftnode("a", [], True)
        plain.make_rightnode("a", [])
        plain.make_rightnode("n", [])
        plain.linkRightNodes(3, plain.rightnode(0), plain.rightnode(1))
        plain.compile()

        def act(G):
            %s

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
            if %r != "undone":
                act(h)
        else:
            h.resize(len(h) + 2)
            act(h)
        print("RESULT " + json.dumps([outcome, calls, state(g) == state(h)]))
        '''
        % (action, outcome)
    )
    proc = run_py(code, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("RESULT "), proc.stdout + proc.stderr
    assert json.loads(proc.stdout[len("RESULT "):]) == ["ok" if outcome == "undone" else outcome, [0, 1], True]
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
