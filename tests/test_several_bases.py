"""Python classes with two of the module's classes as bases. Their objects
hold a value of each, and CPython walks them for the cycle collector
through the traversal of one class, the one that lays the object out: the
collector must read each value as its own class's, and see through every
one of them. Each case runs in a fresh interpreter with freed and fresh
memory filled (`PYTHONMALLOC=malloc_debug`), so that a value read or
written as another class's cannot pass by chance."""

import json
import os
import textwrap
from concurrent.futures import ThreadPoolExecutor

import orvanepy_bin as ob
import pytest
from probe import expect


TIMEOUT = 60

SETUP = '''
import gc, json, weakref
import orvanepy_bin as ob

m = ob.Modeler3D(); g = m.make_gmap(); hs = g.make_darts(2)

class Back:
    """A callable that refers back to the object whose value holds it."""
    def __init__(self, target):
        self.target = target
    def __call__(self, ctx):
        return 0

def ruleBack(target):
    r = ob.Rule3D("c")
    r.make_rightnode("n", [0], [ob.Expr3DEbd0("e", Back(target))])
    return r

def outcome(run):
    try:
        return "ok " + repr(run())
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
'''

# Per class: how an object of a class deriving from it builds that class's
# value (`self`), what the value then reads through the class's own
# methods (`x`), and what it reads. A class whose values hold Python
# objects builds its value in a cycle through it: from the value back to
# the object.
CLASSES = {
    "Orbit": ("ob.Orbit.__init__(self, [0, 2])", "ob.Orbit.__repr__(x)", "<0 2 >"),
    "Islet": ("ob.Islet.__init__(self, [1, 3])", "ob.Islet.__repr__(x)", "islet<1 3 >"),
    "InputHooks": ("ob.InputHooks.__init__(self, [0, 1])", "ob.InputHooks.__repr__(x)",
                   "InputHooks<col=2;row0=1;row1=1>"),
    "Dart3D": ("ob.Dart3D.__init__(self, hs[1])", "ob.Dart3D.__repr__(x)", "Dart(0, 1)"),
    "Modeler3D": ("ob.Modeler3D.__init__(self, 'mx')", "ob.Modeler3D.__repr__(x)",
                  "Modeler<dim: 3 - sizeGMap: 0 - sizeEbds: 16>(mx,orvanepy)"),
    "Context3D": ("ob.Context3D.__init__(self, m, ruleBack(self), g, [1, 0], 7, 0, 0, 0)",
                  "(ob.Context3D.rowid.fget(x), [d.id for d in ob.Context3D.leftpattern.fget(x)], "
                  "ob.Context3D.rule.fget(x).name)", (7, [1, 0], "c")),
    "RuleNodeMultiplicity": ("ob.RuleNodeMultiplicity.__init__(self, 2, 5)",
                             "ob.RuleNodeMultiplicity.__repr__(x)", "Multiplicity<min=2;max=5>"),
    "RuleNodeLeft3D": ("ob.RuleNodeLeft3D.__init__(self, 'a', 3, [0, 1], True)", "ob.RuleNodeLeft3D.__repr__(x)",
                       "RuleNodeLeft<id=3;hook;name=a;orbit=<0 1 >>"),
    "RuleResult": ("ob.RuleResult.__init__(self, 3, 4)", "ob.RuleResult.__repr__(x)", "RuleResult<cols=4;rows=3>"),
    "Ebd": ("ob.Ebd.__init__(self, 'e', [0, 1])", "ob.Ebd.__repr__(x)", "Ebd: name=e, orbit=<0 1 >"),
    "Expression3D": ("ob.Expression3D.__init__(self, 'x', [1, 2], Back(self))",
                     "(ob.Expression3D.name.fget(x), repr(ob.Expression3D.orbit.fget(x)))", ("x", "<1 2 >")),
    "Expr3DEbd0": ("ob.Expr3DEbd0.__init__(self, 'y', Back(self))",
                   "(ob.Expr3DEbd0.__repr__(x), ob.Expr3DEbd0.fct.fget(x).target is x)",
                   ("Expression3D: name=y, orbit=<0 >", True)),
    "Rule3D": ("ob.Rule3D.__init__(self, 'q', 'cat'); "
               "ob.Rule3D.make_rightnode(self, 'n', [0], [ob.Expr3DEbd0('e', Back(self))])",
               "ob.Rule3D.__repr__(x)", "Rule<name=q;cat=cat;compiled=0;hooks=0;leftsize=0;rightsize=1>"),
    "AllExpressions3D": ("ob.AllExpressions3D.__init__(self)", "ob.AllExpressions3D.__len__(x)", 16),
    "GeometryCommon": ("ob.GeometryCommon.__init__(self)", "ob.GeometryCommon.__repr__(x)",
                       "GeometryCommon(vertex_count=0, simd_aligned_16=false, simd_aligned_32=false)"),
}
HOLDING = {"Context3D", "Expression3D", "Expr3DEbd0", "Rule3D"}

LAYOUT_CONFLICT = "TypeError: multiple bases have instance lay-out conflict"


def case_code(first, second, slots):
    """X derives from `first`, then from `second`, or from a Python class
    deriving from `second` with `__slots__` (which makes `second` lay the
    object out). Prints how making the class ended, then what each value
    reads after a collection, then whether the object, alone in its
    cycles, was collected."""
    second_base = "Slotted" if slots else "ob." + second
    uses = ", ".join(CLASSES[name][1] for name in (first, second))
    # An object none of whose values holds a Python object is in a cycle
    # through its dict.
    tie = "" if HOLDING & {first, second} else "self.me = self"
    return SETUP + textwrap.dedent(f'''
        class Slotted(ob.{second}):
            __slots__ = ("extra",)
        def make():
            class X(ob.{first}, {second_base}):
                def __init__(self):
                    {CLASSES[first][0]}
                    {CLASSES[second][0]}
                    {tie}
            return X
        made = outcome(make)
        print(json.dumps(made if not made.startswith("ok") else "made"), flush=True)
        if made.startswith("ok"):
            X = make()
            x = X()
            gc.collect()
            print(json.dumps(outcome(lambda: ({uses}))), flush=True)
            w = weakref.ref(x)
            del x
            gc.collect()
            print(json.dumps(outcome(lambda: w() is None)), flush=True)
    ''')


def expected(first, second, slots):
    if slots and first == "Context3D":
        # A context's objects are larger: no other class can lay them out.
        return [LAYOUT_CONFLICT]
    return ["made", "ok " + repr((CLASSES[first][2], CLASSES[second][2])), "ok True"]


def run_case(run_py, code):
    proc = run_py(code, timeout=TIMEOUT, env={"PYTHONMALLOC": "malloc_debug"})
    got = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith('"')]
    if proc.returncode != 0:
        got.append("exit %d: %s" % (proc.returncode, proc.stderr.strip().splitlines()[-1:] or ""))
    return got


def pairs():
    names = list(CLASSES)
    for first in names:
        for second in names:
            a, b = getattr(ob, first), getattr(ob, second)
            # Two classes of which one derives from the other are one base.
            if first != second and not issubclass(a, b) and not issubclass(b, a):
                yield first, second


@pytest.mark.parametrize("slots", [False, True], ids=["plain", "slotted-second"])
def test_each_value_is_read_as_its_own_class_and_every_cycle_is_collected(run_py, slots):
    # Every ordered pair of 15 classes: both orders of each pair, the
    # second base made to lay the object out or not.
    cases = list(pairs())
    assert len(cases) == 208
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        got = list(pool.map(lambda c: run_case(run_py, case_code(*c, slots)), cases))
    assert {c: g for c, g in zip(cases, got) if g != expected(*c, slots)} == {}


def test_every_class_of_the_module_sees_through_to_the_other_bases(run_py):
    # Whichever class of the module lays the object out, its traversal
    # reaches a value of another base: the classes whose own objects the
    # collector does not track (Orbit, Dart3D, the descriptor classes, the
    # iterators pybind11 makes) included, while their own objects stay
    # untracked. Each object's first base has no value built.
    expect(run_py, SETUP + '''
classes = [c for c in vars(ob).values() if isinstance(c, type) and not issubclass(c, ob.Expression3D)]
classes += [type(iter(ob.Orbit([0]))), type(iter(m))]
def collected(first):
    X = type("X", (first, ob.Expression3D), {})
    x = X.__new__(X)
    ob.Expression3D.__init__(x, "e", [0], Back(x))
    w = weakref.ref(x)
    del x
    gc.collect()
    return w() is None
''', [
        ("len(classes)", "ok 36"),
        ("[c.__name__ for c in classes if not collected(c)]", "ok []"),
        ("[gc.is_tracked(o) for o in (ob.Orbit([0]), hs[0], ob.Dart3D(hs[0]), iter(ob.Orbit([0])), ob.Ebd('e', [0]))]",
         "ok [False, False, False, False, False]"),
    ], timeout=TIMEOUT)


def test_a_layout_from_pybind11s_own_base_hides_the_values_without_harm(run_py):
    # The one line of bases along which no class of the module lies: a
    # Python class deriving from pybind11's shared base class directly,
    # listed first. CPython then calls no traversal of the module, and a
    # cycle through a value stays (the README says so); nothing is read.
    expect(run_py, SETUP + '''
Shared = ob.Orbit.__mro__[-2]
Direct = type("Direct", (Shared,), {})
class X(Direct, ob.Rule3D):
    def __init__(self):
        ob.Rule3D.__init__(self, "r")
        ob.Rule3D.make_rightnode(self, "n", [0], [ob.Expr3DEbd0("e", Back(self))])
x = X(); w = weakref.ref(x)
''', [
        ("(X.__base__ is Direct, ob.Rule3D.__repr__(x))",
         "ok (True, 'Rule<name=r;cat=;compiled=0;hooks=0;leftsize=0;rightsize=1>')"),
        ("del x", "ok"),
        ("gc.collect() >= 0", "ok True"),
        ("(w() is not None, ob.Rule3D.rightsize.fget(w()))", "ok (True, 1)"),
    ], timeout=TIMEOUT, env={"PYTHONMALLOC": "malloc_debug"})


def test_a_value_never_built_and_pickling_are_refused_by_class(run_py):
    # Each base's value is refused by its own class while it is not built,
    # the other bases' values serve meanwhile; pickling refuses the object
    # by its own class, with every protocol.
    never = "TypeError: this orvanepy_bin.%s object was never initialized: its __init__ did not run"
    refused = "TypeError: cannot pickle 'X' object"
    expect(run_py, SETUP + '''
import copy, pickle
class X(ob.Orbit, ob.Rule3D):
    pass
class C(ob.Dart3D, ob.Context3D):
    pass
x = X.__new__(X); ob.Orbit.__init__(x, [0, 1])
c = C.__new__(C); ob.Context3D.__init__(c, m, ob.Rule3D("r"), g, [1], 4, 0, 0, 0)
''', [
        ("ob.Rule3D.name.fget(x)", never % "Rule3D"),
        ("ob.Orbit.__repr__(x)", "ok '<0 1 >'"),
        ("ob.Dart3D.__repr__(c)", never % "Dart3D"),
        ("ob.Context3D.rowid.fget(c)", "ok 4"),
        ("gc.collect() >= 0", "ok True"),
        ("ob.Dart3D.__init__(c, hs[1]); ob.Rule3D.__init__(x, 'late')", "ok"),
        ("gc.collect() >= 0", "ok True"),
        ("(ob.Dart3D.__repr__(c), ob.Rule3D.name.fget(x), ob.Context3D.rowid.fget(c))", "ok ('Dart(0, 1)', 'late', 4)"),
    ] + [(f"pickle.dumps(x, {p})", refused) for p in (0, 1, 2, 5)] + [
        ("copy.copy(x)", refused),
    ], timeout=TIMEOUT, env={"PYTHONMALLOC": "malloc_debug"})


def test_the_direct_read_of_the_classes_own_objects_matches_the_read_by_class(run_py):
    # An object of one of the module's classes is read directly as its one
    # value; an object of a Python class by the class of each value it
    # holds. Random rules (none to five right nodes, each with a random set
    # of expression kinds), expressions and contexts, each built alike as
    # an object of the class, of a subclass and of a class with two bases
    # in either order, must show the collector the same references, in the
    # same order, and a rule as many as it holds expressions. Odd callables
    # (the same one many times, a bound method, a builtin, a class) and
    # objects never built are among them.
    expect(run_py, SETUP + '''
import random
KINDS = [c for c in vars(ob).values() if isinstance(c, type) and issubclass(c, ob.Expr3DEbd0.__base__)
         and c is not ob.Expr3DEbd0.__base__]
assert len(KINDS) == 16
class Holder:
    def method(self, c):
        return 0
pool = [lambda c: 0, lambda c: 1, Holder().method, len, Holder, Back(None)]
models = [ob.Modeler3D() for _ in range(3)]
gmaps = [md.make_gmap() for md in models]
rules = [ob.Rule3D("p%d" % i) for i in range(3)]

def forms(base):
    sub = type("Sub", (base,), {})
    return [base, sub, type("AB", (ob.Orbit, base), {}), type("BA", (base, ob.Orbit), {})]

def build(cls, base, spec):
    o = cls.__new__(cls)
    if base is ob.Rule3D:
        ob.Rule3D.__init__(o, "r")
        for n, kinds in enumerate(spec):
            ob.Rule3D.make_rightnode(o, "n%d" % n, [0], [KINDS[k]("e", pool[f]) for k, f in kinds])
    elif base is ob.Expression3D:
        if spec is not None:
            ob.Expression3D.__init__(o, "e", spec[0], pool[spec[1]])
    elif spec is not None:
        i = spec
        ob.Context3D.__init__(o, models[i], rules[(i + 1) % 3], gmaps[(i + 2) % 3], [0], 0, 0, 0, 0)
    if isinstance(o, ob.Orbit):
        ob.Orbit.__init__(o, [1])
    return o

def refs(o):
    own = (type(o), getattr(o, "__dict__", None))
    return [id(x) for x in gc.get_referents(o) if not any(x is y for y in own)]

def trial(rnd):
    base = rnd.choice([ob.Rule3D, ob.Expression3D, ob.Context3D])
    if base is ob.Rule3D:
        spec = [[(k, rnd.randrange(len(pool))) for k in rnd.sample(range(16), rnd.randrange(17))]
                for _ in range(rnd.randrange(6))]
        size = sum(len(kinds) for kinds in spec)
    elif base is ob.Expression3D:
        spec = None if rnd.random() < 0.1 else (sorted(rnd.sample(range(4), rnd.randrange(5))), rnd.randrange(len(pool)))
        size = 0 if spec is None else 1
    else:
        spec = None if rnd.random() < 0.1 else rnd.randrange(3)
        size = 0 if spec is None else 3
    seen = [refs(build(cls, base, spec)) for cls in forms(base)]
    return all(s == seen[0] for s in seen) and len(seen[0]) == size

rnd = random.Random(20261214)
''', [
        ("[i for i in range(400) if not trial(rnd)]", "ok []"),
        ("gc.collect() >= 0", "ok True"),
    ], timeout=TIMEOUT, env={"PYTHONMALLOC": "malloc_debug"})
