"""The cycle collector sees the callables that rules, right nodes and
expressions hold and the objects a context keeps, so cycles through them
are collected. Each case runs in a subprocess: a traversal that miscounts
can crash the interpreter."""

from probe import expect

SETUP = '''
gc.disable()

class Tag:
    """A callable that can be weakly referenced and can refer back."""
    def __init__(self):
        self.back = None
    def __call__(self, ctx):
        return self.back

def collected(*refs):
    gc.collect()
    return [r() is None for r in refs]
'''


def test_cycles_through_the_rule_engine_are_collected(run_py):
    expect(run_py, SETUP, [
        # A rule whose expression refers to the rule itself.
        ("r = ob.Rule3D('r'); t = Tag(); t.back = r", "ok"),
        ("n = r.make_rightnode('n', [0], [ob.Expr3DEbd0('x', t), ob.Expression3D('y', [1, 0], t)])", "ok"),
        ("wr, wt = weakref.ref(r), weakref.ref(t)", "ok"),
        ("del r, t, n", "ok"),
        ("wr() is not None", "ok True"),
        ("collected(wr, wt)", "ok [True, True]"),
        # An expression whose callable refers to the expression.
        ("t = Tag(); e = ob.Expr3DEbd12('x', t); t.back = e; we, wt = weakref.ref(e), weakref.ref(t)", "ok"),
        ("del e, t", "ok"),
        ("collected(we, wt)", "ok [True, True]"),
        ("t = Tag(); e = ob.Expression3D('x', [0], t); t.back = e; we = weakref.ref(e)", "ok"),
        ("del e, t", "ok"),
        ("collected(we)", "ok [True]"),
        # A right node held as a copy, whose expression refers to the copy.
        ("r = ob.Rule3D('r'); t = Tag()", "ok"),
        ("n = r.make_rightnode('n', [0], [ob.Expr3DEbdDart('x', t)]); t.back = [n]", "ok"),
        ("wn, wt = weakref.ref(n), weakref.ref(t)", "ok"),
        ("del n, r, t", "ok"),
        ("collected(wn, wt)", "ok [True, True]"),
        # A context kept by an expression of the rule it names.
        ("m = ob.Modeler3D(); g = m.make_gmap(); r = ob.Rule3D('r'); t = Tag()", "ok"),
        ("n = r.make_rightnode('n', [0], [ob.Expr3DEbd0('x', t)])", "ok"),
        ("t.back = ob.Context3D(m, r, g, [0], 0, 0, 0, 0)", "ok"),
        ("wm, wr, wc = weakref.ref(m), weakref.ref(r), weakref.ref(t.back)", "ok"),
        ("del m, g, r, t, n", "ok"),
        ("wc() is not None and wr() is not None", "ok True"),
        ("collected(wc, wr, wm)", "ok [True, True, True]"),
        # An expression that holds a view of its own rule's nodes (a view
        # keeps its rule alive).
        ("r = ob.Rule3D('r'); t = Tag(); r.make_leftnode('a', [0])", "ok"),
        ("n = r.make_rightnode('n', [0], [ob.Expr3DEbd0('x', t)])", "ok"),
        ("t.back = [r.leftnode(0), r.rightnode(0)]; wr, wv = weakref.ref(r), weakref.ref(t.back[1])", "ok"),
        ("del r, t, n", "ok"),
        ("collected(wr, wv)", "ok [True, True]"),
        # A Python subclass of Rule3D in a cycle.
        ("Sub = type('Sub', (ob.Rule3D,), {}); s = Sub('s'); t = Tag(); t.back = s", "ok"),
        ("s.make_rightnode('n', [0], [ob.Expr3DEbd0('x', t)]); ws = weakref.ref(s)", "ok"),
        ("del s, t", "ok"),
        ("collected(ws)", "ok [True]"),
    ])


def test_collection_leaves_live_objects_and_views_intact(run_py):
    expect(run_py, SETUP, [
        ("r = ob.Rule3D('r'); t = Tag()", "ok"),
        ("copy = r.make_rightnode('n', [0], [ob.Expr3DEbd0('x', t), ob.Expr3DEbd1('y', t)])", "ok"),
        ("view = r.rightnode(0); views = [r.rightnode(0) for _ in range(3)]", "ok"),
        ("before = sys.getrefcount(t)", "ok"),
        # A view owns no callable; it reports the rule it keeps alive.
        ("[o for o in gc.get_referents(view) if not isinstance(o, type)] == [r]", "ok True"),
        ("len([o for o in gc.get_referents(r) if o is t]), len([o for o in gc.get_referents(copy) if o is t])",
         "ok (2, 2)"),
        ("gc.collect(); gc.collect()", "ok"),
        ("sys.getrefcount(t) == before, view.name, repr(copy)",
         "ok (True, 'n', 'RuleNodeRight<id=0;name=n;exprs=16;orbit=<0 >>')"),
        ("wt = weakref.ref(t); del t", "ok"),
        ("wt() is not None", "ok True"),
        # Without a cycle the callables go with their last holder.
        ("del copy", "ok"),
        ("wt() is not None", "ok True"),
        ("left = r.make_leftnode('a', [0]); lview = r.leftnode('a'); wr = weakref.ref(r)", "ok"),
        ("del r, views, left", "ok"),
        # Views alone still hold their rule through a collection.
        ("gc.collect()", "ok 0"),
        ("wr() is not None, wt() is not None, lview.name, view.name", "ok (True, True, 'a', 'n')"),
        ("del view", "ok"),
        ("gc.collect()", "ok 0"),
        ("wr() is not None, lview.id", "ok (True, 0)"),
        ("del lview", "ok"),
        ("wr() is None, wt() is None", "ok (True, True)"),
    ])


def never_built(name):
    return f"TypeError: this orvanepy_bin.{name} object was never initialized: its __init__ did not run"


def test_rule_model_objects_never_built_are_refused(run_py):
    # Each class refuses such an object as `self` and as an argument, and
    # the collector passes over it.
    expect(run_py, SETUP + '''
def unbuilt(cls):
    return cls.__new__(cls)
m = ob.Modeler3D(); g = m.make_gmap(); r = ob.Rule3D("r"); r.make_leftnode("a", [0])
R, L, N, X, E, C, H, Q, A = (unbuilt(c) for c in (
    ob.Rule3D, ob.RuleNodeLeft3D, ob.RuleNodeRight3D, ob.Expr3DEbd01, ob.Expression3D,
    ob.Context3D, ob.InputHooks, ob.RuleResult, ob.AllExpressions3D))
M = unbuilt(ob.RuleNodeMultiplicity)
class Early(ob.Rule3D):          # a base method before the base init
    def __init__(self):
        self.compile()
        super().__init__("early")
''', [
        ("R.name", never_built("Rule3D")),
        ("repr(R)", never_built("Rule3D")),
        ("R.make_leftnode('a', [0])", never_built("Rule3D")),
        ("Early()", never_built("Rule3D")),
        ("L[0]", never_built("RuleNodeLeft3D")),
        ("r.linkLeftNodes(0, L, r.leftnode(0))", never_built("RuleNodeLeft3D")),
        ("N.name", never_built("RuleNodeRight3D")),
        ("X.fct", never_built("Expr3DEbd01")),
        ("str(X)", never_built("Expr3DEbd01")),
        ("E.orbit", never_built("Expression3D")),
        ("r.make_rightnode('n', [0], [E])", never_built("Expression3D")),
        ("C.modeler", never_built("Context3D")),
        ("H.sizeCol()", never_built("InputHooks")),
        ("r.match(H)", never_built("InputHooks")),
        ("Q(0, 0)", never_built("RuleResult")),
        ("A[0]", never_built("AllExpressions3D")),
        ("M.min()", never_built("RuleNodeMultiplicity")),
        ("ob.RuleNodeLeft3D('a', 0, [], False, M)", never_built("RuleNodeMultiplicity")),
        ("gc.collect() >= 0", "ok True"),
        ("del R, L, N, X, E, C, H, Q, A, M", "ok"),
        ("gc.collect() >= 0", "ok True"),
        ("r.leftsize, str(r)", "ok (1, 'Rule<name=r;cat=;compiled=0;hooks=0;leftsize=1;rightsize=0>')"),
    ])
