"""What Python's object model lets a program change under the module's
objects: the class of an object (`__class__`), the bases of a class
(`__bases__`, a metaclass's `mro()`), the classes in the module's dict, a
constructor called with an object of another class or entered again while
its arguments convert, the class attributes pybind11's metaclass sets, the
`__new__` of pybind11's shared base class, pybind11's function records, and
a rule node's view cleared by the collector. Each case runs in a fresh
interpreter with freed and fresh memory filled (`PYTHONMALLOC=malloc_debug`),
so that a value read as another class's, or after it was freed, cannot pass
by chance; each used to crash the interpreter."""

import os
import textwrap

import pytest

from probe import probe

TIMEOUT = 60
MALLOC_DEBUG = {"PYTHONMALLOC": "malloc_debug"}

SETUP = '''
import abc, threading
m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(3)

def f(c):
    return 0

kept = []
def keep(c):
    kept.append(c)
    return 0

r = ob.Rule3D("r"); r.make_leftnode("a", [0], True)
r.make_rightnode("a", [0], [ob.Expr3DEbd0("x", keep)]); r.compile()

def move(x, *classes):
    """Gives x each class in turn; its class's name and text form after."""
    for cls in classes:
        x.__class__ = cls
    return (type(x).__name__, repr(x))

def layout(to, frm):
    return "TypeError: __class__ assignment: '%s' object layout differs from '%s'" % (to, frm)

WAYS = ["x.__class__ = cls", "setattr(x, '__class__', cls)", "object.__setattr__(x, '__class__', cls)",
        "super(type(x), x).__setattr__('__class__', cls)", "object.__dict__['__class__'].__set__(x, cls)"]

def ways(x, cls):
    """Gives x the class cls in every way Python assigns it, each from x's
    class before: how they ended, and the name of x's class after."""
    before, ended = type(x), set()
    for way in WAYS:
        ended.add(outcome(lambda: exec(way, {"x": x, "cls": cls})))
        if type(x) is not before:
            ended.add("moved to " + type(x).__name__)
            object.__dict__["__class__"].__set__(x, before)
    return (sorted(ended), type(x).__name__)

class Hide(type(Orbit)):
    """A metaclass whose classes' line of bases leaves the module's classes out."""
    def mro(cls):
        return [cls, Orbit.__mro__[-2], object]

KINDS = [c for c in vars(ob).values() if isinstance(c, type) and c.__name__.startswith("Expr3D")]
'''


def case(setup, rows, at_exit=(), prelude=""):
    """A row of the table: what runs first (`prelude`, then `setup`), then
    (action, outcome) pairs, then the lines the interpreter prints as it
    exits."""
    return (textwrap.dedent(prelude) + textwrap.dedent(setup), rows, list(at_exit))


def layout(to, frm):
    return "TypeError: __class__ assignment: '%s' object layout differs from '%s'" % (to, frm)


INVALID_SELF = "TypeError: __init__(self, ...) called with invalid or missing `self` argument"
ONLY_MUTABLE = "TypeError: __class__ assignment only supported for mutable types or ModuleType subclasses"


def immutable(attribute, cls):
    """CPython's refusal to set or delete an attribute of an immutable class."""
    return "TypeError: cannot set '%s' attribute of immutable type '%s'" % (attribute, cls)


def never_built(name):
    return "TypeError: this orvanepy_bin.%s object was never initialized: its __init__ did not run" % name


# --- `__class__` -------------------------------------------------------------

CLASS_CASES = {
    # Every way of assigning reaches the check, in a loop as well (where
    # CPython's interpreter specializes what it runs often); the object
    # stays as it was.
    "refused every way": case('''
        class OrbitD(Orbit):
            def become(self, cls):
                super().__setattr__("__class__", cls)
        o = OrbitD([0, 1])
        def tries(n, cls):
            refused = 0
            for _ in range(n):
                try:
                    o.__class__ = cls
                except TypeError:
                    refused += 1
            return refused
    ''', [
        ("o.__class__ = Dart3D", layout("orvanepy_bin.Dart3D", "OrbitD")),
        ("setattr(o, '__class__', ob.Islet)", layout("orvanepy_bin.Islet", "OrbitD")),
        ("object.__setattr__(o, '__class__', ob.Rule3D)", layout("orvanepy_bin.Rule3D", "OrbitD")),
        ("o.become(ob.Expression3D)", layout("orvanepy_bin.Expression3D", "OrbitD")),
        ("object.__dict__['__class__'].__set__(o, ob.Context3D)", layout("orvanepy_bin.Context3D", "OrbitD")),
        ("tries(500, ob.Modeler3D)", "ok 500"),
        ("(type(o).__name__, repr(o), len(o))", "ok ('OrbitD', '<0 1 >', 2)"),
    ]),
    # An object of every class of the module (iterators included) given
    # every other class: none is accepted, each object keeps its class.
    "refused between every two classes": case('''
        q = ob.Rule3D("q"); left = q.make_leftnode("b", [1]); right = q.make_rightnode("b", [1])
        made = [Orbit([0]), ob.Islet([0]), ob.InputHooks([0]), hs[0].dart(), hs[0], iter(g), g, m,
                ob.Context3D(m, r, g, [0], 0, 0, 0, 0), ob.RuleNodeMultiplicity(1, 1), left, right,
                ob.RuleResult(1, 1), ob.Ebd("e", [0]),
                ob.Expression3D("x", [0], f), r, ob.AllExpressions3D(), ob.GeometryCommon(),
                iter(Orbit([0])), iter(m)]
        made += [k("x", f) for k in KINDS]
        made += [c.__new__(c) for c in vars(ob).values() if isinstance(c, type) and c.__name__.startswith("Ebd")
                 and c is not ob.Ebd] + [ob.RowPattern3D.__new__(ob.RowPattern3D)]
        classes = sorted({type(x) for x in made}, key=lambda c: c.__name__)
        def pairs():
            refused = accepted = 0
            for x in made:
                before = type(x)
                for cls in classes:
                    if cls is before:
                        continue
                    try:
                        x.__class__ = cls
                        accepted += 1
                    except TypeError as e:
                        refused += str(e) == "__class__ assignment: '%s' object layout differs from '%s'" % (
                            cls.__module__ + "." + cls.__qualname__ if cls.__module__ == "orvanepy_bin"
                            else cls.__qualname__, before.__module__ + "." + before.__qualname__
                            if before.__module__ == "orvanepy_bin" else before.__qualname__)
                    assert type(x) is before
            return (len(classes), refused, accepted)
    ''', [
        ("len(made) == len({type(x) for x in made})", "ok True"),
        ("{c for c in vars(ob).values() if isinstance(c, type)} < set(classes)", "ok True"),
        ("pairs()", "ok (53, 2756, 0)"),
        ("(repr(made[0]), repr(made[4]), made[9].min(), repr(made[10]))",
         "ok ('<0 >', 'Dart(0, 0)', 1, 'RuleNodeLeft<id=0;name=b;orbit=<1 >>')"),
        ("del made; gc.collect() >= 0", "ok"),
    ]),
    # What keeps the bound classes, in the same order, is allowed both ways:
    # a class whose objects the collector tracks and its `__slots__ = ()`
    # subclasses, two such subclasses of one class, two subclasses with a
    # dict, contexts the module made in place. CPython's own checks still
    # refuse what differs for it: a dict, a class whose objects the
    # collector does not track and a Python class (Python classes' objects
    # always are tracked).
    "allowed when the bound classes stay": case('''
        class RS1(ob.Rule3D):
            __slots__ = ()
        class RS2(ob.Rule3D):
            __slots__ = ()
        class S1(Orbit):
            __slots__ = ()
        class S2(Orbit):
            __slots__ = ()
        class D1(Orbit):
            pass
        class D2(Orbit):
            pass
        class CS(ob.Context3D):
            __slots__ = ()
        class Ab(abc.ABC):
            pass
        Ab.register(Orbit)
        q = ob.Rule3D("q", "c"); o = S1([0, 1]); d = D1([2])
        g.apply(r, [0])
    ''', [
        ("move(q, RS1, RS2, ob.Rule3D, RS2)", "ok ('RS2', 'Rule<name=q;cat=c;compiled=0;hooks=0;leftsize=0;rightsize=0>')"),
        ("(q.make_leftnode('a', [0]), q.leftsize, move(q, ob.Rule3D)[0])",
         "ok (RuleNodeLeft<id=0;name=a;orbit=<0 >>, 1, 'Rule3D')"),
        ("move(o, S2, S1, S2)", "ok ('S2', '<0 1 >')"),
        ("(o.__class__ is S2, type(o) is S2, isinstance(o, Orbit), isinstance(o, Ab))", "ok (True, True, True, True)"),
        ("move(d, D2, D1, D2)", "ok ('D2', '<2 >')"),
        ("move(kept[0], CS)", "ok ('CS', 'ExprContext<orvanemodeler>')"),
        ("(kept[0].rowid, [x.id for x in kept[0].leftpattern], move(kept[0], ob.Context3D)[0])",
         "ok (0, [0], 'Context3D')"),
        ("o.__class__ = D1", layout("D1", "S2")),
        ("o.__class__ = Orbit", "TypeError: __class__ assignment: 'orvanepy_bin.Orbit' deallocator differs from 'S2'"),
        ("(type(o).__name__, repr(o), type(d).__name__)", "ok ('S2', '<0 1 >', 'D2')"),
        ("del o, d, q, kept[:]; gc.collect()", "ok"),
    ]),
    # Two bound classes in the other order, and expression classes bound to
    # C++ types deriving from another's, change what the values are read as.
    "refused when the bound classes change": case('''
        class OC(Orbit, ob.Context3D):
            def __init__(self):
                Orbit.__init__(self, [0, 2]); ob.Context3D.__init__(self, m, r, g, [1, 0], 7, 0, 0, 0)
        class CO(ob.Context3D, Orbit):
            pass
        class OCS(OC):
            __slots__ = ()
        class ES(ob.Expression3D):
            __slots__ = ()
        x = OC(); e = ob.Expr3DEbd0("y", f); p = ob.Expression3D("x", [1], f)
    ''', [
        ("x.__class__ = CO", layout("CO", "OC")),
        ("(Orbit.__repr__(x), ob.Context3D.rowid.fget(x))", "ok ('<0 2 >', 7)"),
        ("move(x, OCS, OC)", "ok ('OC', '<0 2 >')"),
        ("e.__class__ = ES", layout("ES", "orvanepy_bin.Expr3DEbd0")),
        ("e.__class__ = ob.Expression3D", layout("orvanepy_bin.Expression3D", "orvanepy_bin.Expr3DEbd0")),
        ("p.__class__ = ob.Expr3DEbd0", layout("orvanepy_bin.Expr3DEbd0", "orvanepy_bin.Expression3D")),
        ("(repr(e), p.name, [d for d in p.orbit])", "ok ('Expression3D: name=y, orbit=<0 >', 'x', [1])"),
    ]),
    # A metaclass's mro() that leaves the module's classes out of the line
    # of bases: the bound classes, which pybind11 finds among the bases,
    # still decide.
    "refused when a metaclass's mro() hides the bound classes": case('''
        class Both(Orbit, ob.Islet):
            __slots__ = ()
            def __init__(self):
                Orbit.__init__(self, [0, 1]); ob.Islet.__init__(self, [2])
        class X(Orbit, ob.Islet, metaclass=Hide):
            __slots__ = ()
        class Y(Orbit, ob.Modeler3D, metaclass=Hide):
            __slots__ = ()
        class Z(ob.Islet, Orbit, metaclass=Hide):
            __slots__ = ()
        # (Also pybind11's own base class left out.)
        class HideAll(type(Orbit)):
            def mro(cls):
                return [cls, object]
        class X2(Orbit, ob.Islet, metaclass=HideAll):
            __slots__ = ()
        class Y2(Orbit, ob.Modeler3D, metaclass=HideAll):
            __slots__ = ()
        b = Both()
    ''', [
        ("(move(b, X)[0], [c.__name__ for c in X.__mro__])", "ok ('X', ['X', 'pybind11_object', 'object'])"),
        ("ways(b, Y)", "ok ([%r], 'X')" % layout("Y", "X")),
        ("ways(b, Z)", "ok ([%r], 'X')" % layout("Z", "X")),
        ("ways(b, ob.Modeler3D)", "ok ([%r], 'X')" % layout("orvanepy_bin.Modeler3D", "X")),
        ("(move(b, X2)[0], [c.__name__ for c in X2.__mro__])", "ok ('X2', ['X2', 'object'])"),
        ("(ways(b, Y2), ways(b, Y))", "ok (([%r], 'X2'), ([%r], 'X2'))" % (layout("Y2", "X2"), layout("Y", "X2"))),
        ("move(b, X, X2, Both)[0]", "ok 'Both'"),
        ("(Orbit.__repr__(b), ob.Islet.__repr__(b))", "ok ('<0 1 >', 'islet<2 >')"),
        ("del b; gc.collect()", "ok"),
    ]),
    # An assignment made while the new class's metaclass's mro() runs,
    # before the class has a line of bases: what it will name is not known.
    "refused while a metaclass's mro() runs": case('''
        class V(Orbit):
            __slots__ = ()
            def become(self, cls):
                super().__setattr__("__class__", cls)
        victim = V([0, 1]); during = []
        class M(type(Orbit)):
            def mro(cls):
                during.append(ways(victim, cls))
                during.append(outcome(lambda: victim.become(cls)))
                return [cls, ob.Modeler3D] + type.mro(cls)[1:]
        class Z(Orbit, metaclass=M):
            __slots__ = ()
    ''', [
        ("during", "ok [([%r], 'V'), %r]" % (layout("Z", "V"), layout("Z", "V"))),
        ("(type(victim).__name__, repr(victim), [c.__name__ for c in Z.__mro__])",
         "ok ('V', '<0 1 >', ['Z', 'Modeler3D', 'Orbit', 'pybind11_object', 'object'])"),
        ("ways(victim, Z)", "ok ([%r], 'V')" % layout("Z", "V")),
        ("outcome(lambda: ob.Modeler3D.make_gmap(victim)).startswith('TypeError: make_gmap(): incompatible')",
         "ok True"),
    ]),
}


# --- a class deleted from the module -------------------------------------------

# (The class's own objects keep it alive, the handles `hs` and the
# prelude's names of classes among them: each case lets them go.)
DELETED_CASES = {
    "Dart3D deleted, in use": case('''
        del hs, Dart3D, ob.Dart3D
        gc.collect()
    ''', [
        ("g.make_darts(2)", "ok [Dart(0, 3), Dart(0, 4)]"),
        ("(type(g.get(4)).__name__, hasattr(ob, 'Dart3D'))", "ok ('Dart3D', False)"),
    ]),
    "Context3D deleted, in use": case('''
        g.apply(r, [0])
        del ob.Context3D, kept[:]
        gc.collect()
    ''', [
        ("g.apply(r, [1])", "ok None"),
        ("(type(kept[0]).__name__, kept[0].rowid, [x.id for x in kept[0].leftpattern])", "ok ('Context3D', 0, [1])"),
    ]),
    # Every class at once: what the module makes of each still works.
    "every class deleted, in use": case('''
        orbit_of, islet_of, sorbit, kind = ob.orbit, ob.islet, ob.sorbit, ob.Expr3DEbd01
        names = [n for n, c in vars(ob).items() if isinstance(c, type)]
        for n in names:
            delattr(ob, n)
        del hs, Dart3D, Orbit, Modeler3D, n
        gc.collect()
    ''', [
        ("(len(names), [n for n in vars(ob) if isinstance(getattr(ob, n), type)])", "ok (51, [])"),
        ("g.make_darts(1)", "ok [Dart(0, 3)]"),
        ("(g.apply(r, [2]), type(kept[-1]).__name__, [x.id for x in kept[-1].leftpattern])",
         "ok (None, 'Context3D', [2])"),
        ("(repr(r.leftnode(0)), repr(r.rightnode(0)))",
         "ok ('RuleNodeLeft<id=0;hook;name=a;orbit=<0 >>', 'RuleNodeRight<id=0;name=a;exprs=16;orbit=<0 >>')"),
        ("([d.id for d in g], repr(m.make_gmap()), sorbit([0, 1], [0], g, 0))",
         "ok ([0, 1, 2, 3], 'GMap<1 - size: 0>', {0})"),
        ("(repr(kind('x', f).orbit), orbit_of(g, kind('x', f).orbit, 1), islet_of(g, kind('x', f).orbit, [0, 1, 2]))",
         "ok ('<0 1 >', {1}, [0, 1, 2])"),
    ]),
    # The interpreter's last collections at exit run a finalizer that makes
    # objects of classes gone from the module's dict long before.
    "deleted, used by a finalizer at exit": case('''
        class Late:
            def __init__(self):
                self.me = self
            def __del__(self):
                print(json.dumps(outcome(lambda: (g.make_darts(1), g.apply(r, [1]), type(kept[-1]).__name__,
                                                  kept[-1].rowid))), flush=True)
        late = Late()
        del hs, Dart3D, ob.Dart3D, ob.Context3D
        gc.collect()
    ''', [
        ("hasattr(ob, 'Dart3D') or hasattr(ob, 'Context3D')", "ok False"),
    ], at_exit=["ok ([Dart(0, 3)], None, 'Context3D', 0)"]),
}


# --- a base class's `__init__` --------------------------------------------------

BASE_INIT_CASES = {
    # Each expression class is bound to a C++ type deriving from
    # Expression3D's: its objects hold no value of Expression3D.
    "on every expression kind": case('''
        built = [k("y", f) for k in KINDS]
        never = [k.__new__(k) for k in KINDS]
    ''', [
        ("len(KINDS)", "ok 16"),
        ("sorted({outcome(lambda: ob.Expression3D.__init__(e, 'x', [0], f)) for e in built + never})",
         "ok [%r]" % INVALID_SELF),
        ("sorted({outcome(lambda: ob.Expression3D.__init__(e)) for e in built})", "ok [%r]" % INVALID_SELF),
        ("[e.name for e in built] == ['y'] * 16", "ok True"),
        ("sorted({outcome(lambda: e.name) for e in never}) == sorted({%r %% k.__name__ for k in KINDS})"
         % never_built("%s"), "ok True"),
        ("[k.__init__(e, 'z', f) for k, e in zip(KINDS, never)] == [None] * 16", "ok True"),
        ("[(type(e).__name__, repr(e)) for e in (never[0], never[15])]",
         "ok [('Expr3DEbdDart', 'Expression3D: name=z, orbit=<>'), "
         "('Expr3DEbd0123', 'Expression3D: name=z, orbit=<0 1 2 3 >')]"),
    ]),
    # Through a Python class's own `__init__`, and through super().
    "from a subclass's own __init__": case('''
        class K(ob.Expr3DEbd3):
            def __init__(self):
                ob.Expression3D.__init__(self, "x", [0], f)
        class KS(ob.Expr3DEbd3):
            def __init__(self):
                super(ob.Expr3DEbd3, self).__init__("x", [0], f)
        class P(ob.Expression3D):
            def __init__(self):
                ob.Expression3D.__init__(self, "x", [0, 1], f)
        k = K.__new__(K)
    ''', [
        ("K()", INVALID_SELF),
        ("KS()", INVALID_SELF),
        ("k.__init__()", INVALID_SELF),
        ("k.name", never_built("Expr3DEbd3")),
        ("(P().name, [d for d in P().orbit])", "ok ('x', [0, 1])"),
        ("Orbit.__init__(ob.Islet([0]), [1])", INVALID_SELF),
    ]),
}


# --- an `__init__` entered again while its arguments convert -------------------

REENTER_SETUP = '''
class Again:
    """An argument whose conversion builds `target` through cls.__init__
    with other arguments, every time it is read."""
    def __init__(self, target, cls, args):
        self.target, self.cls, self.args = target, cls, args
    def __index__(self):
        self.cls.__init__(self.target, *self.args)
        return 1

class AgainDict(dict):
    def __getitem__(self, key):
        ob.GeometryCommon.__init__(target, {})
        return dict.__getitem__(self, key)

def reenter(cls, make_args, inner, show=repr):
    """Builds an object of cls whose argument's conversion builds it through
    cls.__init__ with `inner` meanwhile; what the object shows, then
    collects it."""
    global target
    target = cls.__new__(cls)
    cls.__init__(target, *make_args(Again(target, cls, inner)))
    shown = show(target)
    del target
    gc.collect()
    return shown
'''

# Per class: its arguments around the one whose conversion enters the
# constructor again, those of the inner call, and what the object shows
# after: the outer call's value.
REENTER = {
    "Orbit": ("lambda a: ([a, 2],)", "([5, 6, 7],)", "repr", "<1 2 >"),
    "Islet": ("lambda a: ([a],)", "([5, 6, 7],)", "repr", "islet<1 >"),
    "InputHooks": ("lambda a: ([a, 2],)", "([0, 0, 0],)", "repr", "InputHooks<col=2;row0=1;row1=1>"),
    "Ebd": ("lambda a: ('e', [a])", "('z', [2, 3])", "repr", "Ebd: name=e, orbit=<1 >"),
    "Expression3D": ("lambda a: ('x', [a, 3], f)", "('z', [2], f)", "lambda e: (e.name, list(e.orbit))",
                     ("x", [1, 3])),
    "RuleNodeMultiplicity": ("lambda a: (a, 5)", "(7, 8)", "repr", "Multiplicity<min=1;max=5>"),
    "RuleResult": ("lambda a: (a, 4)", "(7, 8)", "repr", "RuleResult<cols=4;rows=1>"),
    "RuleNodeLeft3D": ("lambda a: ('a', a, [0])", "('b', 9, [1, 2])", "repr", "RuleNodeLeft<id=1;name=a;orbit=<0 >>"),
    "Context3D": ("lambda a: (m, r, g, [a, 0], 4, 0, 0, 0)", "(m, r, g, [2, 2], 5, 0, 0, 0)",
                  "lambda c: (c.rowid, [x.id for x in c.leftpattern])", (4, [1, 0])),
}

REENTER_CASES = {
    name: case("", [("reenter(ob.%s, %s, %s, %s)" % (name, make, inner, show), "ok %r" % (shown,))],
               prelude=REENTER_SETUP)
    for name, (make, inner, show, shown) in REENTER.items()
}
REENTER_CASES.update({
    # GeometryCommon reads its dict while it builds its value.
    "GeometryCommon": case('''
        import numpy as np
        target = ob.GeometryCommon.__new__(ob.GeometryCommon)
        arrays = {k: np.zeros((2, w), np.float32) for k, w in
                  (("positions", 3), ("normals", 3), ("texcoords", 2), ("colors", 4))}
        arrays["orient"] = np.zeros(2, bool)
        ob.GeometryCommon.__init__(target, AgainDict(arrays))
    ''', [
        ("repr(target).startswith('GeometryCommon(vertex_count=2, simd_aligned_16=')", "ok True"),
        ("del target; gc.collect()", "ok"),
    ], prelude=REENTER_SETUP),
    # A Python class's own `__init__`, entered again through its argument.
    "a subclass's own __init__": case('''
        class OS(Orbit):
            def __init__(self, dims):
                super().__init__(dims)
    ''', [
        ("reenter(OS, lambda a: ([a, 4],), ([5, 6],))", "ok '<1 4 >'"),
    ], prelude=REENTER_SETUP),
    # Another thread's `__init__` of the object while the first one waits.
    "another thread": case('''
        class Slow:
            def __index__(self):
                started.set(); done.wait(10)
                return 3
        started, done = threading.Event(), threading.Event()
        target = Orbit.__new__(Orbit)
        t = threading.Thread(target=Orbit.__init__, args=(target, [Slow()])); t.start(); started.wait(10)
        other = Orbit.__init__(target, [8, 9]); done.set(); t.join()
    ''', [
        ("(other, repr(target))", "ok (None, '<3 >')"),
    ]),
})


# --- a node view after a collection ----------------------------------------------

VIEW_SETUP = '''
KEPT, DURING = [], []
class Trigger:
    def __del__(self):
        view = W()
        KEPT.append(view)
        DURING.append(outcome(lambda: repr(view)))
        DURING.append(outcome(lambda: (view[0], view.__setitem__(0, 7), view[0])))
class Holder:
    def __init__(self):
        self.trigger = None; self.me = self
    def __del__(self):
        global W
        W = weakref.ref(self.view); self.trigger = Trigger()
class Fct:
    def __call__(self, ctx):
        return 0
fct = Fct(); rule = ob.Rule3D("v"); rule.make_leftnode("a" * 80, [0])
rule.make_rightnode("n", [0], [ob.Expr3DEbd0("e", fct)])
wr = weakref.ref(rule)
view = rule.%s(0); h = Holder(); h.view = view; fct.target = h
del fct, rule, view, h
gc.collect()
'''

LEFT = "RuleNodeLeft<id=0;name=%s;orbit=<0 >>" % ("a" * 80)
RIGHT = "RuleNodeRight<id=0;name=n;exprs=16;orbit=<0 >>"

# (The collector lets go of the weak references to what it found
# unreachable, the rule among them, before the finalizers run: the rule
# kept is found through what its view reports to the collector.)
VIEW_CASES = {
    "%s view, during the collection and after" % kind: case(VIEW_SETUP % kind + '''
def kept_rule():
    return [x for x in gc.get_referents(KEPT[0]) if isinstance(x, ob.Rule3D)]
''', [
        # Read and written during the collection, by a finalizer.
        ("DURING", "ok [%r, 'ok (4294967295, None, 7)']" % ("ok %r" % text)),
        # Kept past it: the view still holds its rule.
        ("(repr(KEPT[0]), KEPT[0][0], KEPT[0].__setitem__(0, 3), KEPT[0][0])", "ok (%r, 7, None, 3)" % text),
        ("(wr(), len(kept_rule()), kept_rule()[0].%s(0) is KEPT[0])" % kind, "ok (None, 1, True)"),
        ("(kept_rule()[0].name, kept_rule()[0].leftsize, kept_rule()[0].rightsize)", "ok ('v', 1, 1)"),
        ("wr = weakref.ref(kept_rule()[0]); del KEPT[:]; gc.collect()", "ok"),
        ("wr() is None", "ok True"),
    ]) for kind, text in (("leftnode", LEFT), ("rightnode", RIGHT))
}
# (The automatic collector is off for the case: the first row shows that
# the cycle alone keeps the objects, and when that collector runs differs
# between builds of one Python version.)
VIEW_CASES["a cycle through views is collected"] = case('''
    gc.disable()
    class Back:
        def __call__(self, ctx):
            return 0
    class R(ob.Rule3D):
        pass
    back = Back(); rule = ob.Rule3D("v"); rule.make_leftnode("a", [0])
    rule.make_rightnode("n", [0], [ob.Expr3DEbd0("e", back)])
    back.views = [rule.leftnode(0), rule.rightnode(0)]
    sub = R("s"); sub.make_leftnode("a", [0]); sub.view = sub.leftnode(0)
    refs = [weakref.ref(x) for x in (rule, back.views[0], back.views[1], sub, sub.view)]
    del back, rule, sub
''', [
    ("[x() is None for x in refs]", "ok [False, False, False, False, False]"),
    ("gc.collect() > 0", "ok True"),
    ("[x() is None for x in refs]", "ok [True, True, True, True, True]"),
])


# --- the meta level ----------------------------------------------------------

META_CASES = {
    # The bases of a class stay when it, a class deriving from it or a new
    # base involves a class of the module; other classes' still change.
    "__bases__": case('''
        class S(Orbit):
            pass
        class Mix:
            pass
        class SM(Mix, Orbit):
            pass
        class A:
            pass
        class B:
            pass
        class C(A):
            pass
        class Mix2:
            pass
        class HM(Mix2, Orbit, metaclass=Hide):
            pass
        o, s, sm = Orbit([0]), S([1]), SM([2])
        def derives(name):
            return "TypeError: __bases__ assignment: '%s' is or derives from a class of orvanepy_bin" % name
    ''', [
        ("ob.Orbit.__bases__ = (ob.Modeler3D,)", "TypeError: __bases__ assignment: 'orvanepy_bin.Orbit' is or "
                                                   "derives from a class of orvanepy_bin"),
        ("S.__bases__ = (ob.Modeler3D,)", "TypeError: __bases__ assignment: 'S' is or derives from a class of "
                                            "orvanepy_bin"),
        ("S.__bases__ = (Mix, Orbit)", "TypeError: __bases__ assignment: 'S' is or derives from a class of "
                                         "orvanepy_bin"),
        ("Mix.__bases__ = (A,)", "TypeError: __bases__ assignment: 'SM' is or derives from a class of orvanepy_bin"),
        # (A metaclass's mro() that leaves the module's classes out changes
        # nothing.)
        ("HM.__bases__ = (Mix2, Orbit)", "TypeError: __bases__ assignment: 'HM' is or derives from a class of "
                                          "orvanepy_bin"),
        ("Mix2.__bases__ = (A,)", "TypeError: __bases__ assignment: 'HM' is or derives from a class of orvanepy_bin"),
        ("C.__bases__ = (Orbit,)", "TypeError: __bases__ assignment: 'orvanepy_bin.Orbit' is or derives from a "
                                     "class of orvanepy_bin"),
        ("Orbit.__mro__[1].__bases__ = (A,)", "TypeError: __bases__ assignment: 'orvanepy_bin.Orbit' is or "
                                                "derives from a class of orvanepy_bin"),
        ("(ob.Orbit.__bases__, S.__bases__, Mix.__bases__)",
         "ok ((<class 'pybind11_builtins.pybind11_object'>,), (<class 'orvanepy_bin.Orbit'>,), (<class 'object'>,))"),
        ("outcome(lambda: ob.Modeler3D.make_gmap(o)).startswith('TypeError: make_gmap(): incompatible function "
         "arguments')", "ok True"),
        ("(repr(o), repr(s), repr(sm))", "ok ('<0 >', '<1 >', '<2 >')"),
        ("C.__bases__ = (B,); C.__mro__", "ok"),
        ("C.__mro__", "ok (<class '__main__.C'>, <class '__main__.B'>, <class 'object'>)"),
        ("object.__bases__ = ()", "TypeError: cannot set '__bases__' attribute of immutable type 'object'"),
    ]),
    # A metaclass's mro() naming a class of the module the class does not
    # derive from: the class is made, its objects are not.
    "a metaclass's mro()": case('''
        class M(type(Orbit)):
            def mro(cls):
                return [cls, ob.Modeler3D] + type.mro(cls)[1:]
        class X(Orbit, metaclass=M):
            pass
        class Honest(type(Orbit)):
            pass
        class Y(Orbit, metaclass=Honest):
            pass
        o = Orbit([0, 1])
        stray = ("TypeError: cannot create 'X' instances: 'orvanepy_bin.Modeler3D' is in its __mro__, "
                 "but none of its bases derives from it")
    ''', [
        ("[c.__name__ for c in X.__mro__]", "ok ['X', 'Modeler3D', 'Orbit', 'pybind11_object', 'object']"),
        ("(outcome(lambda: X([0])) == stray, outcome(lambda: X.__new__(X)) == stray)", "ok (True, True)"),
        ("o.__class__ = X", layout("X", "orvanepy_bin.Orbit")),
        ("(repr(Y([3])), repr(o))", "ok ('<3 >', '<0 1 >')"),
    ]),
    # A class attribute whose value's class says it is something it is not.
    "class attributes": case('''
        class Lying:
            @property
            def __class__(self):
                raise RuntimeError("no class")
        class S(Orbit):
            pass
    ''', [
        ("ob.Orbit.extra = Lying(); ob.Orbit.extra = 3; ob.Orbit.extra", "ok"),
        ("(ob.Orbit.extra, Orbit([0]).extra)", "ok (3, 3)"),
        ("ob.Orbit.extra = 4; del ob.Orbit.extra; hasattr(ob.Orbit, 'extra')", "ok"),
        ("hasattr(ob.Orbit, 'extra')", "ok False"),
        ("S.extra = Lying(); S.extra = 5; (S.extra, S([1]).extra)", "ok"),
        ("(S.extra, S([1]).extra)", "ok (5, 5)"),
        ("ob.Orbit.__repr__ = lambda self: 'orbit'; repr(Orbit([0]))", "ok"),
        ("repr(Orbit([0]))", "ok 'orbit'"),
        ("del ob.Orbit.__repr__; ob.Orbit.__repr__ = ob.Orbit.__str__", "ok"),
        ("repr(Orbit([0, 2]))", "ok '<0 2 >'"),
        ("del S.extra; type(Orbit).__setattr__(S, 'extra', 6); S.extra", "ok"),
        ("S.extra", "ok 6"),
    ]),
    # pybind11's function records make no objects; their class takes no
    # attribute, a `__new__` of CPython's included.
    "function records": case('''
        Record = type(ob.orbit.__self__)
        refused = "TypeError: cannot create '%s.%s' instances" % (Record.__module__, Record.__qualname__)
        name = Record.__module__ + "." + Record.__qualname__
        def attempts(*sources):
            return sorted({outcome(lambda: exec(a)).replace(name, "Record") for a in sources})
    ''', [
        ("attempts('Record.__new__ = staticmethod(object.__new__)', 'del Record.__new__', "
         "'type.__setattr__(Record, \"__new__\", object.__new__)')", "ok [%r]" % immutable("__new__", "Record")),
        ("(outcome(Record) == refused, outcome(lambda: Record.__new__(Record)) == refused)", "ok (True, True)"),
        ("ob.orbit.__self__.__init__()", "ok None"),
        ("Orbit.__init__.__self__.__init__()", "ok None"),
        ("ob.orbit(g, Orbit([0]), 1)", "ok {1}"),
    ]),
    # The shared base class makes every object of the module: its `__new__`
    # stays; a class of the module's own goes through CPython's refusal.
    "the shared base's __new__": case('''
        base = Orbit.__mro__[-2]
        plain = staticmethod(lambda cls, *a, **k: object.__new__(cls))
        class Meta(type(Orbit)):
            pass
        class S(Orbit):
            pass
    ''', [
        # pybind11's metaclass, whose setattr guards it, takes no attribute,
        # nor can a class leave it or take it.
        ("type(Orbit).__setattr__ = type.__setattr__", immutable("__setattr__", "pybind11_type")),
        ("del type(Orbit).__setattr__", immutable("__setattr__", "pybind11_type")),
        ("type.__setattr__(type(Orbit), '__setattr__', type.__setattr__)", immutable("__setattr__", "pybind11_type")),
        ("base.__class__ = Meta", ONLY_MUTABLE),
        ("S.__class__ = Meta", ONLY_MUTABLE),
        ("Meta.extra = 1; Meta.extra", "ok"),
        ("base.__new__ = plain", "TypeError: cannot set '__new__' attribute of 'pybind11_object': "
                                 "every bound class makes its objects through it"),
        ("del base.__new__", "TypeError: cannot delete '__new__' attribute of 'pybind11_object': "
                             "every bound class makes its objects through it"),
        ("setattr(base, '__new__', plain)", "TypeError: cannot set '__new__' attribute of 'pybind11_object': "
                                            "every bound class makes its objects through it"),
        ("type.__setattr__(base, '__new__', plain)", "TypeError: can't apply this __setattr__ to pybind11_type object"),
        ("ob.Orbit.__new__ = plain", "ok"),
        ("Orbit([0])", "TypeError: object.__new__(orvanepy_bin.Orbit) is not safe, use pybind11_object.__new__()"),
        ("del ob.Orbit.__new__", "ok"),
        ("(repr(Orbit([0])), base.extra if hasattr(base, 'extra') else None)", "ok ('<0 >', None)"),
    ]),
}

TABLE = {}
for family, cases in (("__class__", CLASS_CASES), ("deleted class", DELETED_CASES),
                      ("base __init__", BASE_INIT_CASES), ("__init__ again", REENTER_CASES),
                      ("node view", VIEW_CASES), ("meta", META_CASES)):
    for name, c in cases.items():
        TABLE["%s: %s" % (family, name)] = c


@pytest.mark.parametrize("name", list(TABLE))
def test_object_model(run_py, name):
    setup, rows, at_exit = TABLE[name]
    got = probe(run_py, SETUP + setup, [a for a, _ in rows], timeout=TIMEOUT, env=MALLOC_DEBUG)
    assert list(zip([a for a, _ in rows] + ["at exit"] * len(at_exit), got)) == \
        [(a, w) for a, w in rows] + [("at exit", w) for w in at_exit]
    assert len(got) == len(rows) + len(at_exit)


# --- nothing leaks -------------------------------------------------------------

LEAK_SETUP = REENTER_SETUP + '''
import os, resource
class M(type(Orbit)):
    def mro(cls):
        return [cls, ob.Modeler3D] + type.mro(cls)[1:]
class X(Orbit, metaclass=M):
    pass
class Mix:
    pass
class SM(Mix, Orbit):
    pass
class Lying:
    @property
    def __class__(self):
        raise RuntimeError("no class")
class HX(Orbit, ob.Islet, metaclass=Hide):
    __slots__ = ()
class HY(Orbit, ob.Modeler3D, metaclass=Hide):
    __slots__ = ()
class Both(Orbit, ob.Islet):
    __slots__ = ()
    def __init__(self):
        Orbit.__init__(self, [0, 1]); ob.Islet.__init__(self, [2])
hidden = Both(); hidden.__class__ = HX
class Slots(Orbit):
    __slots__ = ()
slots = Slots([0])
class Running(type(Orbit)):
    def mro(cls):
        try:
            slots.__class__ = cls
        except TypeError:
            pass
        return type.mro(cls)
def running():
    class During(Orbit, metaclass=Running):
        __slots__ = ()
o = Orbit([0, 1]); e = ob.Expr3DEbd0("y", f); base = Orbit.__mro__[-2]; Record = type(ob.orbit.__self__)
sys.path.insert(0, COMPANION)
import companion
Counter = companion.Counter; prop = Counter.__dict__["value"]
class Claims:
    @property
    def __class__(self):
        return type(prop)
class Refusing:
    @property
    def __class__(self):
        raise TypeError("no class")
def again(target):
    Orbit.__init__(target, [Again(target, Orbit, ([5, 6, 7],)), 2])
PATHS = {
    "__class__": lambda: setattr(o, "__class__", ob.Islet),
    "__class__, the descriptor": lambda: object.__dict__["__class__"].__set__(o, Dart3D),
    "__class__, bound classes hidden": lambda: setattr(hidden, "__class__", HY),
    "__class__, no line of bases yet": running,
    "__bases__": lambda: setattr(ob.Orbit, "__bases__", (ob.Modeler3D,)),
    "__bases__ below": lambda: setattr(Mix, "__bases__", (abc.ABC,)),
    "stray class": lambda: X([0]),
    "base __init__": lambda: ob.Expression3D.__init__(e, "x", [0], f),
    "__init__ again": lambda: again(Orbit.__new__(Orbit)),
    "shared __new__": lambda: setattr(base, "__new__", staticmethod(object.__new__)),
    "function record": lambda: Record(),
    "class attribute": lambda: (setattr(ob.Orbit, "extra", Lying()), setattr(ob.Orbit, "extra", 3)),
    "class attribute deleted": lambda: (setattr(X, "extra", Lying()), delattr(X, "extra")),
    "static property": lambda: setattr(Counter, "value", 5),
    "static property replaced": lambda: (setattr(Counter, "value", Claims()), setattr(Counter, "value", prop)),
    "static property, isinstance failing": lambda: setattr(Counter, "value", Refusing()),
}
def rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * resource.getpagesize()
def run(path, n):
    # (Collected every 1,000 calls, whenever the automatic collector runs:
    # the classes a path makes are cyclic garbage.)
    for i in range(n):
        if i % 1000 == 0:
            gc.collect()
        try:
            PATHS[path]()
        except TypeError:
            pass
def count():
    gc.collect()
    return len(gc.get_objects())
def grows(path):
    run(path, 5000); count()
    objects, refs, before = count(), sys.getrefcount(prop), rss()
    run(path, 50000)
    return (count() - objects, sys.getrefcount(prop) - refs, (rss() - before) // 1024 >= 256)
'''


@pytest.mark.parametrize("path", [
    "__class__", "__class__, the descriptor", "__class__, bound classes hidden", "__class__, no line of bases yet",
    "__bases__", "__bases__ below", "stray class", "base __init__",
    "__init__ again", "shared __new__", "function record", "class attribute", "class attribute deleted",
    "static property", "static property replaced", "static property, isinstance failing",
])
def test_refused_paths_leak_nothing(run_py, companion, path):
    # 50,000 calls after 5,000 to settle: no object is left over, a static
    # property keeps its count of references, and the process grows by less
    # than 256 KB (but under AddressSanitizer, which keeps freed memory).
    grows = "grows(%r)" % path
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        grows += "[:2]"
    got = probe(run_py, SETUP + "COMPANION = %r\n" % companion + textwrap.dedent(LEAK_SETUP), [grows],
                timeout=TIMEOUT)
    assert got == ["ok (0, 0)" if grows.endswith("[:2]") else "ok (0, 0, False)"]
