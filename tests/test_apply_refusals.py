"""Rule applications refused before any change: each runs in a fresh
interpreter, which reports the outcome, whether the G-map is exactly as
before (records, links and every dict, by identity and content), and what
reached standard output and standard error."""

import json
import textwrap

import pytest

from probe import DEAD, ON_PATH, UNKNOWN, expect

NOT_ENOUGH = "ERROR NOT ENOUGH HOOKS!!"
NOT_ISOMORPH = "ERROR NOT ISOMORPH HOOKS!!"
CAST = "RuntimeError: Unable to cast Python instance of type "

SCRIPT = '''
import json
import orvanepy_bin as ob
from orvanepy_bin import InputHooks, Modeler3D, Rule3D
from slots import state

m = Modeler3D()
g = m.make_gmap()
g.make_darts(4)
g.linkAlpha(0, 0, 1)
g.linkAlpha(1, 1, 2)
g.ebd0(0)["v"] = 1
r = Rule3D("r")
{setup}
before = state(g, identity=True)
try:
{action}
    outcome = "ok"
except Exception as e:
    outcome = type(e).__name__ + ": " + str(e)
print("RESULT " + json.dumps([outcome, state(g, identity=True) == before]), flush=True)
'''


def refuse(run_py, setup, action):
    code = ON_PATH + SCRIPT.format(setup=textwrap.dedent(setup), action=textwrap.indent(textwrap.dedent(action), "    "))
    proc = run_py(code, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout.splitlines()
    results = [line for line in out if line.startswith("RESULT ")]
    assert len(results) == 1, proc.stdout + proc.stderr
    outcome, unchanged = json.loads(results[0][len("RESULT "):])
    return outcome, unchanged, [line for line in out if not line.startswith("RESULT ")], proc.stderr.splitlines()


# A hook node a of orbit [0] and a kept right node a.
ONE_HOOK = '''
a = r.make_leftnode("a", [0], True)
ra = r.make_rightnode("a", [0], [ob.Expr3DEbdDart("k", lambda c: 1)])
n = r.make_rightnode("n", [0])
'''

CASES = {
    # hook count: the line, then the library's exception
    "too few hooks": (ONE_HOOK + "r.compile()", "g.apply(r)", UNKNOWN, [NOT_ENOUGH]),
    "too many hooks": (ONE_HOOK + "r.compile()", "g.apply(r, [0, 1])", UNKNOWN, [NOT_ENOUGH]),
    "hooks for a rule without left nodes": ("r.compile()", "g.apply(r, [0])", UNKNOWN, [NOT_ENOUGH]),
    "applyRule, too few hooks": (
        ONE_HOOK + "r.compile()", "ob.applyRule(m, g, r, InputHooks())", UNKNOWN, [NOT_ENOUGH]),
    # a candidate found in part: a steps onto dart 1, b stays on free dart 3
    "not isomorph": (
        '''
        r.make_leftnode("a", [0], True)
        r.make_leftnode("b", [0], True)
        r.compile()
        ''',
        "g.apply(r, [0, 3])", UNKNOWN, [NOT_ISOMORPH]),
    "applyRule, not isomorph": (
        '''
        r.make_leftnode("a", [0], True)
        r.make_leftnode("b", [0], True)
        r.compile()
        ''',
        "ob.applyRule(m, g, r, InputHooks([0, 3]))", UNKNOWN, [NOT_ISOMORPH]),
    "rule never compiled": (ONE_HOOK, "g.apply(r, [0])", "RuntimeError: the rule is not compiled", []),
    "hook dart past the table": (ONE_HOOK + "r.compile()", "g.apply(r, [4])", UNKNOWN, []),
    "hook dart none": (ONE_HOOK + "r.compile()", "g.apply(r, [4294967295])", UNKNOWN, []),
    "hook dart deleted": (ONE_HOOK + "r.compile()\ng.get(3).delete()", "g.apply(r, [3])", UNKNOWN, []),
    "left nodes without hook node": (
        '''
        r.make_leftnode("a", [0])
        r.make_rightnode("a", [0])
        r.compile()
        ''',
        "g.apply(r)", "RuntimeError: a rule with left nodes needs a hook node", []),
    "hook orbit shorter than the first": (
        '''
        r.make_leftnode("a", [0, 1], True)
        r.make_leftnode("b", [0], True)
        r.compile()
        ''',
        "g.apply(r, [0, 3])",
        "RuntimeError: the orbit of hook node 'b' is shorter than the first hook node's", []),
    "right orbit shorter than the first hook's": (
        '''
        r.make_leftnode("a", [0, 1], True)
        r.make_rightnode("a", [0, 1])
        r.make_rightnode("n", [0])
        r.compile()
        ''',
        "g.apply(r, [0])",
        "RuntimeError: the orbit of right node 'n' is shorter than the first hook node's", []),
    "left arc to no left node": (
        ONE_HOOK + "r.compile()\nr.leftnode(0)[2] = 1",
        "g.apply(r, [0])", "RuntimeError: left node 'a' has an arc to no left node", []),
    "right arc to no right node": (
        ONE_HOOK + "r.compile()\nr.rightnode(1)[3] = 2",
        "g.apply(r, [0])", "RuntimeError: right node 'n' has an arc to no right node", []),
    # dict form
    "dict: a name of no left node": (ONE_HOOK + "r.compile()", "g.apply(r, {'zz': 0})", UNKNOWN, []),
    "dict: a left node that is no hook": (
        ONE_HOOK + 'r.make_leftnode("b", [0])\nr.compile()',
        "g.apply(r, {'a': 0, 'b': 1})", "RuntimeError: left node 'b' is not a hook node", []),
    "dict: a hook node unnamed": (
        ONE_HOOK + 'r.make_leftnode("b", [0], True)\nr.compile()',
        "g.apply(r, {'b': 2})", UNKNOWN, [NOT_ENOUGH]),
    "dict: a key that is no string": (ONE_HOOK + "r.compile()", "g.apply(r, {0: 0})", CAST, []),
    "dict: a value that is no dart id": (ONE_HOOK + "r.compile()", "g.apply(r, {'a': -1})", CAST, []),
    # found while matching
    "link into a deleted dart": (ONE_HOOK + "r.compile()\ng.get(1).delete()", "g.apply(r, [0])", UNKNOWN, []),
    # Dart 2, reached from dart 1 along 1, is deleted, then given links
    # through a view kept from before: its links lead on to live darts.
    "a path through a deleted dart given links since": (
        '''
        v = g.get(2).dart()
        g.get(2).delete()
        for d, x in enumerate([3, 1, 2, 2]):
            v[d] = x
        r.make_leftnode("a", [0, 1], True)
        r.make_rightnode("a", [0, 1])
        r.compile()
        ''',
        "g.apply(r, [0])", UNKNOWN, []),
    "link past the table": (ONE_HOOK + "r.compile()\ng.get(3).dart()[0] = 9", "g.apply(r, [3])", UNKNOWN, []),
    "explicit arc into a deleted dart": (
        '''
        a = r.make_leftnode("a", [], True)
        b = r.make_leftnode("b", [])
        r.linkLeftNodes(1, a, b)
        r.compile()
        g.get(2).delete()
        ''',
        "g.apply(r, [1])", UNKNOWN, []),
    "kept node's left node unmatched": (
        '''
        r.make_leftnode("a", [], True)
        r.make_leftnode("b", [])
        r.make_rightnode("b", [])
        r.compile()
        ''',
        "g.apply(r, [0])",
        "RuntimeError: left node 'b' of kept right node 'b' is unmatched in row 0", []),
    # Rows 1 and 3 (darts 5 and 7, free along 3) leave b unmatched; the
    # depth-first matching is done with row 3 before row 1, and row 1 is
    # the one named.
    "the first row in row order is named": (
        '''
        g.make_darts(6)
        g.linkAlpha(0, 4, 5)
        g.linkAlpha(1, 4, 6)
        g.linkAlpha(2, 4, 7)
        g.linkAlpha(3, 4, 8)
        g.linkAlpha(3, 6, 9)
        a = r.make_leftnode("a", [0, 1, 2], True)
        b = r.make_leftnode("b", [-1, -1, -1])
        r.linkLeftNodes(3, a, b)
        r.make_rightnode("a", [0, 1, 2])
        r.make_rightnode("b", [-1, -1, -1])
        r.compile()
        ''',
        "g.apply(r, [4])",
        "RuntimeError: left node 'b' of kept right node 'b' is unmatched in row 1", []),
    "no row reached where a right node links": (
        '''
        r.make_leftnode("a", [-1], True)
        r.make_rightnode("a", [0])
        r.compile()
        ''',
        "g.apply(r, [0])",
        "RuntimeError: row 0 reaches no row at position 0, where right node 'a' links", []),
    "applyRule, no row reached": (
        '''
        r.make_leftnode("a", [-1], True)
        r.make_rightnode("a", [0])
        r.compile()
        ''',
        "ob.applyRule(m, g, r, InputHooks([0]))",
        "RuntimeError: row 0 reaches no row at position 0, where right node 'a' links", []),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_refused_before_any_change(run_py, case):
    setup, action, outcome, err = CASES[case]
    got, unchanged, out, stderr = refuse(run_py, setup, action)
    assert got.startswith(outcome) if outcome == CAST else got == outcome
    assert unchanged
    assert out == []
    assert stderr == err


def test_gmap_whose_modeler_is_gone(run_py):
    # A copied modeler lists the G-maps of its source, which may go first.
    expect(
        run_py,
        """
        m = Modeler3D()
        m.make_gmap().make_darts(2)
        m2 = Modeler3D(m)
        del m
        gc.collect()
        g = m2.gmap(0)
        r = ob.Rule3D("r")
        r.make_rightnode("n", [], [ob.Expr3DEbdDart("k", lambda c: 1)])
        r.compile()
        gc.collect()
        """,
        [
            ("g.apply(r)", DEAD),
            ("g.apply(r, [])", DEAD),
            ("g.apply(r, {})", DEAD),
            ("ob.applyRule(m2, g, r, ob.InputHooks())", DEAD),
            ("len(g)", "ok 2"),
        ],
    )
