"""What the binding layer relies on in pybind11 3.1.0 beyond its public
interface (pyface/pybind11_internals.hpp), one test per assumption, each
through the feature that relies on it: what an error_already_set reads when
it is made, the value of a handle in
the room of its holder, the value of a context after pybind11's part of the
object, the allocation hook that refuses objects never built, the tp_new of
the shared base class that every class inherits, a class with a bound base laid out on the shared base class
whatever its line of bases, the keep-alive table read and written once, the post-call step skipped for arguments that did not
convert, the collector seeing an object's patients and reading its value
only once built (every value of several bound bases, by its class) and
keeping a view's owner by its owned flag, constructors as builtins of
pybind11's dispatching for their class, every bound function called through
its own method definition and every bound object released through
pybind11's dealloc (with the exit rows of test_interpreter_internals.py), the function record class, and
the create step swapped into the module's slots; with
them, how CPython's pickling with protocols 0 and 1 reaches the shared base
class. A release of pybind11 (or of CPython) that breaks one of them fails
here, by name. Every test runs in a fresh interpreter: each path could crash
it."""

import sys

import pytest

from probe import DEAD, expect, probe

TIMEOUT = 60


# --- objects laid out simply, their value placed in the object -------------


def test_handle_objects_hold_their_value_in_the_room_of_the_holder(run_py):
    # Every handle the module returns is made in place (inlineObject): its
    # value in the holder's room, no holder built, marked as entered in
    # pybind11's table of live instances without being entered. pybind11
    # must read the value through the value pointer, take the object for
    # built (a second __init__ changes nothing), and find nothing to release
    # or deregister once the class's own release has destroyed the value;
    # handles pybind11 makes itself (a subclass, the constructor, a late
    # __init__) pass through untouched, in any order.
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(1000); it = list(g)
        class Sub(Dart3D):
            pass
        s = Sub(hs[0]); u = Dart3D.__new__(Dart3D); v = Dart3D.__new__(Dart3D); v.__init__(it[1])
        views = [h.dart() for h in hs[::3]]
        del hs[::2], g, m; gc.collect()
    ''', [
        ("(type(s).__name__, s.id, s == it[0], s == Sub(it[0]))", "ok ('Sub', 0, True, True)"),
        ("(v.__init__(it[2]), v.id)", "ok (None, 1)"),
        ("(it[2].__init__(it[3]), it[2].id, Dart3D(it[2]).id)", "ok (None, 2, 2)"),
        ("u.id", "TypeError: this orvanepy_bin.Dart3D object was never initialized: its __init__ did not run"),
        ("(u.__init__(it[3]), u.id, u == v)", "ok (None, 3, False)"),
        ("hs[5].exists()", DEAD),
        ("it[7].a(0)", DEAD),
        ("(len(hs), hs[5].id, views[333].id)", "ok (500, 11, 999)"),
        ("del views, it; gc.collect()", "ok"),
        ("m2 = Modeler3D(); g2 = m2.make_gmap(); hs2 = g2.make_darts(3); del m2, g2, s, u, v; gc.collect()", "ok"),
        ("(hs2[2].id, repr(hs2[1]))", "ok (2, 'Dart(0, 1)')"),
        ("hs2[2].exists()", DEAD),
        ("del hs, hs2; gc.collect()", "ok"),
    ], timeout=TIMEOUT)


def test_context_objects_hold_their_value_after_pybind11s_part(run_py):
    # The engine makes a context per expression call with its value after
    # pybind11's part of the object (tailObject): Context3D's objects were
    # made larger for it, and the object's holder is built and names the
    # value. pybind11 must read the value through the value pointer and take
    # the object for built; a context with a weak reference left to clear
    # is released through pybind11's own release. Contexts the constructor
    # makes, of the class or of a subclass, are pybind11's own.
    expect(run_py, '''
        m = Modeler3D("again"); g = m.make_gmap(); g.make_darts(2); g.linkAlpha(0, 0, 1)
        out, refs, gone = [], [], []
        def f(c):
            r = c.__init__(m, c.rule, g, [1, 1, 1], 7, 7, 7, 7)
            out.append((r, c.rowid, c.rnodeid, [d.id for d in c.leftpattern], c.rightdart.id))
            refs.append(weakref.ref(c, gone.append))
            return 0
        r = ob.Rule3D("r"); r.make_leftnode("a", [0], True)
        r.make_rightnode("a", [0], [ob.Expr3DEbdDart("k", f)]); r.compile()
        g.apply(r, [0])
        made = ob.Context3D(m, r, g, [0], 1, 0, 0, 0)
        class Sub(ob.Context3D):
            pass
        sub = Sub(m, r, g, [1], 2, 0, 0, 0)
    ''', [
        ("ob.Context3D.__basicsize__ > ob.Orbit.__basicsize__ == ob.Dart3D.__basicsize__", "ok True"),
        ("out", "ok [(None, 0, 0, [0], 0), (None, 1, 0, [1], 1)]"),
        ("([w() for w in refs], len(gone))", "ok ([None, None], 2)"),
        ("(made.__init__(m, r, g, [1], 5, 0, 0, 0), made.rowid, [d.id for d in made.leftpattern])",
         "ok (None, 1, [0])"),
        ("(type(sub).__name__, sub.rowid, [d.id for d in sub.leftpattern], str(sub))",
         "ok ('Sub', 2, [1], 'ExprContext<again>')"),
        ("del made, sub; gc.collect()", "ok"),
    ], timeout=TIMEOUT)


# --- the allocation hook of a class record ---------------------------------


def never_built(type_name):
    return f"TypeError: this {type_name} object was never initialized: its __init__ did not run"


UNBUILT_SETUP = '''
    import copy
    def unbuilt(cls):
        return cls.__new__(cls)
    m = Modeler3D(); g = m.make_gmap(); h = g.make_darts(2)[0]; rd = h.dart()
    M, G, D, R = (unbuilt(c) for c in (ob.Modeler3D, ob.GMap3D, ob.Dart3D, ob.RawDart3D))
    O, I, IT, E = (unbuilt(c) for c in (ob.Orbit, ob.Islet, ob.GMapDart3DIterator, ob.Ebd))
    GC, DESC = unbuilt(ob.GeometryCommon), unbuilt(ob.Ebd01)
    ORBIT_IT, MODELER_IT = unbuilt(type(iter(Orbit([1])))), unbuilt(type(iter(m)))

    kept = []
    class Forgets(ob.Modeler3D):          # keeps self, never calls the base
        def __init__(self):
            kept.append(self)
    class Early(ob.Modeler3D):            # a base method before the base init
        def __init__(self):
            self.make_gmap()
            super().__init__()
    class Stateful(ob.Modeler3D):         # copy.copy goes through __new__
        def __getstate__(self):
            return self.__dict__
    try:
        Forgets()
    except TypeError:
        pass
'''

# (class whose value is missing, action): every method, property, operator,
# text form, protocol and argument position refuses the object.
UNBUILT_CASES = [
    ("Modeler3D", "len(M)"),
    ("Modeler3D", "M.make_gmap()"),
    ("Modeler3D", "M.name"),
    ("Modeler3D", "repr(M)"),
    ("Modeler3D", "M[0]"),
    ("Modeler3D", "list(M)"),
    ("Modeler3D", "ob.Modeler3D(M)"),
    ("GMap3D", "G.make_darts(1)"),
    ("GMap3D", "len(G)"),
    ("GMap3D", "G[0]"),
    ("GMap3D", "iter(G)"),
    ("GMap3D", "str(G)"),
    ("GMap3D", "G.id"),
    ("GMap3D", "G.ebd0(0)"),
    ("GMap3D", "Orbit([0])(G, 0)"),
    ("Dart3D", "D.exists()"),
    ("Dart3D", "D == h"),
    ("Dart3D", "h == D"),
    ("Dart3D", "int(D)"),
    ("Dart3D", "D.id"),
    ("Dart3D", "repr(D)"),
    ("Dart3D", "D(0)"),
    ("Dart3D", "ob.Dart3D(D)"),
    ("Dart3D", "ob.Orbit([0]).sub([], D)"),
    ("RawDart3D", "R.exists()"),
    ("RawDart3D", "R[0]"),
    ("RawDart3D", "R.__setitem__(0, 1)"),
    ("RawDart3D", "R == 3"),
    ("RawDart3D", "rd < R"),
    ("RawDart3D", "R.ebd0"),
    ("RawDart3D", "str(R)"),
    ("RawDart3D", "R.a(0)"),
    ("RawDart3D", "rd.set(0, R)"),
    ("Orbit", "len(O)"),
    ("Orbit", "O[0]"),
    ("Orbit", "list(O)"),
    ("Orbit", "0 in O"),
    ("Orbit", "O == Orbit([0])"),
    ("Orbit", "repr(O)"),
    ("Orbit", "O(g, 0)"),
    ("Islet", "len(I)"),
    ("Islet", "I(g)"),
    ("Islet", "str(I)"),
    ("GMapDart3DIterator", "next(IT)"),
    ("GMapDart3DIterator", "iter(IT)"),
    ("Ebd", "E.name"),
    ("Ebd", "repr(E)"),
    ("Ebd", "h.get(E)"),
    ("GeometryCommon", "ob.GeometryCommon(GC)"),
    ("GeometryCommon", "repr(GC)"),
    ("Ebd01", "DESC.name"),
    ("Ebd01", "DESC.orbit"),
    ("Ebd01", "repr(DESC)"),
    # The value of a subclass instance is that of its bound base class.
    ("Modeler3D", "kept[0].make_gmap()"),
    ("Modeler3D", "Early()"),
    ("Modeler3D", "copy.copy(Stateful()).sizeGMaps()"),
]


def test_allocation_hook_refuses_objects_never_built(run_py):
    # pybind11 asks a class record's allocation hook for the value of an
    # object whose __init__ never ran, at its first use, and passes on what
    # the hook raises.
    expect(run_py, UNBUILT_SETUP,
           [(action, never_built("orvanepy_bin." + cls)) for cls, action in UNBUILT_CASES]
           + [
               # The iterators that pybind11 makes for Orbit and Modeler3D.
               ("next(ORBIT_IT)", never_built("iterator")),
               ("next(MODELER_IT)", never_built("iterator")),
               # pybind11's own refusal still comes first where it applies.
               ("Forgets()", "TypeError: orvanepy_bin.Modeler3D.__init__() must be called when "
                             "overriding __init__"),
               ("copy.copy(M)", "TypeError: cannot pickle 'orvanepy_bin.Modeler3D' object"),
               ("copy.deepcopy(O)", "TypeError: cannot pickle 'orvanepy_bin.Orbit' object"),
               # A late __init__ builds the value; built objects are untouched.
               ("M.__init__('late')", "ok None"),
               ("(M.name, len(M), m.sizeGMaps(), repr(h), rd.id)", "ok ('late', 0, 1, 'Dart(0, 0)', 0)"),
           ], timeout=TIMEOUT)


# --- the shared base class's tp_new ----------------------------------------


def test_every_class_inherits_the_tp_new_of_the_shared_base_class(run_py):
    # pybind11 sets the tp_new of its shared base class alone; every class,
    # the iterator classes it makes on first use and Python subclasses
    # included, inherits it. The module's replacement must reach them all,
    # or CPython's `Cls.__new__(Cls)` refuses a class whose tp_new is not
    # that of the base whose __new__ it runs. Only a class of no bound base
    # is refused.
    expect(run_py, '''
        Base = ob.Orbit.__mro__[-2]
        class Sub(ob.Orbit):
            pass
        class Bare(Base):
            pass
        classes = [c for c in vars(ob).values() if isinstance(c, type)]
        classes += [type(iter(Orbit([0]))), type(iter(Modeler3D())), Sub]
        conduit = []
        class Conduit(ob.Islet):
            def _pybind11_conduit_v1_(self, *args):
                conduit.append(args[2])
    ''', [
        ("len(classes)", "ok 54"),
        ("[c.__name__ for c in classes if type(c.__new__(c)) is not c]", "ok []"),
        ("[c.__name__ for c in classes if type(Base.__new__(c)) is not c]", "ok []"),
        ("(list(Sub([0, 1])), type(Sub([2])).__name__)", "ok ([0, 1], 'Sub')"),
        ("len(Sub.__new__(Sub))", never_built("orvanepy_bin.Orbit")),
        ("Base()", "TypeError: cannot create 'pybind11_object' instances"),
        ("Base.__new__(Base)", "TypeError: cannot create 'pybind11_object' instances"),
        ("Bare(Orbit([0]))", "TypeError: cannot create 'Bare' instances"),
        ("Bare.__new__(Bare)", "TypeError: cannot create 'Bare' instances"),
        ("object.__new__(ob.Orbit)",
         "TypeError: object.__new__(orvanepy_bin.Orbit) is not safe, use orvanepy_bin.Orbit.__new__()"),
        # pybind11 tells its own module's classes by their tp_new; with it
        # replaced, it takes them for another module's, and looks an
        # argument's conduit up on the object once conversion has failed.
        ("ob.Orbit.__iter__(Conduit([1]))", "TypeError: __iter__(): incompatible function arguments. "
         "The following argument types are supported:\n    1. (self: orvanepy_bin.Orbit) -> "
         "collections.abc.Iterator[int]\n\nInvoked with: islet<1 >"),
        ("conduit", "ok [b'raw_pointer_ephemeral']"),
    ], timeout=TIMEOUT)


def test_a_class_with_a_bound_base_is_laid_out_on_the_shared_base_class(run_py):
    # laidOut: a class takes its layout from the line of its bases' layouts
    # (`__base__`, followed up), which CPython sets from the bases the class
    # is made with, whatever its metaclass's mro() says; a class with a
    # bound class anywhere among its bases is laid out on pybind11's shared
    # base class, and nothing else is. The `__class__` check tells the
    # objects pybind11 lays out by it.
    expect(run_py, '''
        Base = Orbit.__mro__[-2]
        def line(c):
            out = []
            while c is not None:
                out.append(c); c = c.__base__
            return out
        class HideAll(type(Orbit)):
            def mro(cls):
                return [cls, object]
        class Mix:
            pass
        class A(Mix, Orbit):
            pass
        class B(Mix, ob.Islet, Orbit):
            __slots__ = ()
        class C(A, ob.Rule3D):
            pass
        class H(Mix, Orbit, ob.Islet, metaclass=HideAll):
            __slots__ = ()
        class P(Mix):
            pass
        bound = [c for c in vars(ob).values() if isinstance(c, type(Orbit))]
    ''', [
        ("(len(bound), [c.__name__ for c in bound + [A, B, C, H] if Base not in line(c)])", "ok (51, [])"),
        ("[c.__name__ for c in (Mix, P, int, type(Orbit)) if Base in line(c)]",
         "ok []"),
        ("(issubclass(H, Base), [c.__name__ for c in H.__mro__], line(H)[1] is Orbit)",
         "ok (False, ['H', 'object'], True)"),
    ], timeout=TIMEOUT)


def test_pickling_with_protocols_0_and_1_calls_the_shared_base_class_from_copyreg(run_py):
    # object.__reduce_ex__ hands protocols 0 and 1 to copyreg._reduce_ex,
    # which calls the shared base class with the object right from its own
    # frame: by that frame the base's tp_new knows pickling for the caller.
    expect(run_py, '''
        import copyreg, pickle
        Base = ob.Orbit.__mro__[-2]
        class Sub(ob.Orbit):
            pass
        class Reduced(ob.Orbit):
            def __reduce__(self):
                return Reduced, (list(self),)
        # The same function compiled again is not copyreg's.
        lookalike = {}
        exec(compile(open(copyreg.__file__).read(), "lookalike", "exec"), lookalike)
        def _reduce_ex(obj, proto):
            return Base(obj)
    ''', [
        ("pickle.dumps(Sub([0]), 0)", "TypeError: cannot pickle 'Sub' object"),
        ("pickle.dumps(Sub([0]), 2)", "TypeError: cannot pickle 'Sub' object"),
        ("list(pickle.loads(pickle.dumps(Reduced([1, 2]), 0)))", "ok [1, 2]"),
        ("lookalike['_reduce_ex'](Orbit([0]), 0)", "TypeError: cannot create 'pybind11_object' instances"),
        ("_reduce_ex(Orbit([0]), 0)", "TypeError: cannot create 'pybind11_object' instances"),
        ("copyreg._reduce_ex(Orbit([0]), 1)", "TypeError: cannot pickle 'orvanepy_bin.Orbit' object"),
    ], timeout=TIMEOUT)


# --- the keep-alive table and the post-call step ---------------------------


@pytest.mark.parametrize("again", ["m.gmap(0)", "m[0]", "next(iter(m))"])
def test_keep_alive_table_records_a_handed_out_gmap_once(run_py, again):
    # The G-map's Python object was made for the copy `c` first; handing it
    # out through `m` must make it keep `m` alive as well, with `m` recorded
    # once however often the G-map is handed out.
    expect(run_py, f'''
        import sys
        m = Modeler3D("source"); m.make_gmap(); c = Modeler3D(m)
        first = c.gmap(0)
        g = {again}
        refs = sys.getrefcount(m)
        for _ in range(1000):
            {again}
        grown = sys.getrefcount(m) - refs
        h = g.make_darts(1)[0]
        del m, c, first
        gc.collect()
    ''', [
        ("grown", "ok 0"),
        ("h.modeler.name", "ok 'source'"),
        ("g.make_darts(1)", "ok [Dart(0, 1)]"),
        ("del g; gc.collect()", "ok"),
        ("h.exists()", DEAD),
    ], timeout=TIMEOUT)


def test_after_call_step_skips_calls_whose_arguments_did_not_convert(run_py):
    # pybind11 runs an attribute's post-call step also when `self` did not
    # convert, with its try-the-next-overload marker for a result: the
    # keep-alive attributes must record nothing then.
    calls = ["ob.Orbit.__iter__(ob.Islet([1]))", "ob.Islet.__iter__(Orbit([1]))",
             "ob.GMap3D.__iter__(m)", "ob.Modeler3D.__iter__(g)", "ob.Modeler3D.gmap(g, 0)",
             "ob.Modeler3D.__getitem__(g, 0)"]
    got = probe(run_py, '''
        m = Modeler3D(); g = m.make_gmap()
    ''', calls, timeout=TIMEOUT)
    names = [c.split(".")[2].split("(")[0] for c in calls]
    assert [o.split(" arguments.")[0] for o in got] == [
        f"TypeError: {n}(): incompatible function" for n in names]


# --- an error_already_set, made ---------------------------------------------


def test_an_error_is_made_reading_the_exceptions_notes_from_3_12_on(run_py):
    # currentError: pybind11's error_already_set, made from the error set,
    # looks the exception's __notes__ up from 3.12 on (which runs its
    # class's __getattr__, once), and nothing else of it; before 3.12 it
    # reads no attribute. The error reaches the caller unchanged either way.
    expect(run_py, '''
        looked = []
        class Noted(Exception):
            def __getattr__(self, name):
                looked.append(name)
                raise AttributeError(name)
        def noted(c):
            raise Noted("n")
        r = ob.Rule3D("r"); r.make_leftnode("a", [], True)
        r.make_rightnode("a", [], [ob.Expr3DEbdDart("v", noted)]); r.compile()
        g = Modeler3D().make_gmap(); g.make_darts(1)
    ''', [
        ("g.apply(r, [0])", "Noted: n"),
        ("looked", "ok %r" % (["__notes__"] if sys.version_info >= (3, 12) else [],)),
    ], timeout=TIMEOUT)


# --- what the collector sees -----------------------------------------------


@pytest.mark.parametrize("stores", ["self.make_gmap()", "iter(self.make_gmap())"])
def test_collector_sees_and_clears_the_patients_of_an_object(run_py, stores):
    # A G-map keeps its modeler alive, and an iterator its G-map, through
    # pybind11's keep-alive table: a modeler subclass that stores either is
    # a cycle only the classes' own traversal shows the collector.
    expect(run_py, f'''
        class Scene(ob.Modeler3D):
            def __init__(self):
                super().__init__("scene")
                self.kept = {stores}
        s = Scene(); w = weakref.ref(s)
        g = s.gmap(0)
        del s
        gc.collect()
    ''', [
        # What keeps what alive is unchanged: a G-map held from outside still
        # holds the modeler.
        ("w().name", "ok 'scene'"),
        ("g.make_darts(1)", "ok [Dart(0, 0)]"),
        ("del g; gc.collect()", "ok"),
        ("w() is None", "ok True"),
    ], timeout=TIMEOUT)


def test_collector_reads_a_value_only_once_its_holder_is_built(run_py):
    # pybind11's holder flag tells an object that owns its value from one
    # whose __init__ never ran and from a view into another object's value
    # (a node of a rule): only the first reports what its value holds. The
    # context an expression keeps has its holder built over its value.
    expect(run_py, '''
        def f(c):
            kept.append(c)
            return 0
        kept = []
        def held(o):
            return sorted(type(x).__name__ for x in gc.get_referents(o) if not isinstance(x, type))
        m = Modeler3D(); g = m.make_gmap(); g.make_darts(1)
        r = ob.Rule3D("r"); r.make_leftnode("a", [0], True)
        copy = r.make_rightnode("a", [0], [ob.Expr3DEbd0("x", f)]); r.compile()
        g.apply(r, [0])
    ''', [
        ("held(ob.Expression3D('x', [0], f))", "ok ['function']"),
        ("(held(r), held(copy), held(r.rightnode(0)))", "ok (['function'], ['function'], ['Rule3D'])"),
        ("held(kept[0])", "ok ['GMap3D', 'Modeler3D', 'Rule3D']"),
        ("[held(c.__new__(c)) for c in (ob.Expression3D, ob.Expr3DEbd0, ob.Context3D, ob.Rule3D, ob.RuleNodeRight3D)]",
         "ok [[], [], [], [], []]"),
        ("gc.collect() >= 0", "ok True"),
    ], timeout=TIMEOUT)


def test_collector_reads_each_value_of_several_bound_bases_by_its_class(run_py):
    # An object of a Python class with several bound bases holds a value and
    # a holder of each, in the order of pybind11's list of the class's bound
    # bases (a class deriving from another first), made when it laid out
    # the first object. The collector reads that list as it stands, and
    # every value whose holder is built as its own class's, whichever class
    # CPython called: here Orbit, whose own objects it does not track.
    expect(run_py, '''
        def held(o):
            return [getattr(x, "__name__", type(x).__name__) for x in gc.get_referents(o)
                    if not isinstance(x, type)]
        def fe(c): return 0
        def fr(c): return 0
        def fy(c): return 0
        m = Modeler3D(); g = m.make_gmap()
        class E(ob.Expression3D):
            pass
        class E1(ob.Expr3DEbd1):
            pass
        class X(ob.Orbit, E, ob.Rule3D, E1):
            pass
        class C(ob.Orbit, ob.Context3D):
            pass
        x = X.__new__(X); c = C.__new__(C)
    ''', [
        ("(X.__base__ is ob.Orbit, C.__base__ is ob.Context3D, held(x), held(c))", "ok (True, True, [], [])"),
        ("ob.Rule3D.__init__(x, 'r'); ob.Rule3D.make_rightnode(x, 'n', [0], [ob.Expr3DEbd0('e', fr)])", "ok"),
        ("held(x)", "ok ['fr']"),
        ("ob.Expression3D.__init__(x, 'x', [0], fe)", "ok None"),
        ("ob.Expr3DEbd1.__init__(x, 'y', fy)", "ok None"),
        # Expr3DEbd1 derives from Expression3D: its value comes before.
        ("held(x)", "ok ['fr', 'fy', 'fe']"),
        ("ob.Context3D.__init__(c, m, ob.Rule3D('q'), g, [0], 0, 0, 0, 0)", "ok None"),
        ("sorted(held(c))", "ok ['GMap3D', 'Modeler3D', 'Rule3D']"),
        ("ob.Orbit.__init__(x, [1]); ob.Orbit.__init__(c, [2])", "ok"),
        ("gc.collect() >= 0", "ok True"),
        ("(ob.Orbit.__repr__(x), ob.Orbit.__repr__(c), ob.Expression3D.name.fget(x), ob.Rule3D.name.fget(x))",
         "ok ('<1 >', '<2 >', 'y', 'r')"),
    ], timeout=TIMEOUT)


def test_collector_keeps_what_a_view_by_pybind11s_owned_flag_refers_to(run_py):
    # pybind11 marks an object made for a value returned by reference (a
    # node of a rule, a G-map of a modeler) as not owning it. The collector
    # keeps such a view's patients through its clear: it may clear the view
    # before what still holds it, whose finalizer then hands the view out
    # again (here, as the holder's dict is cleared). An object owning its
    # value (an iterator) lets its patients go.
    expect(run_py, '''
        def patients(o):
            return sorted(type(x).__name__ for x in gc.get_referents(o) if not isinstance(x, type))
        kept = []
        class Trigger:
            def __del__(self):
                kept.extend(w() for w in W)
        class Holder:
            def __init__(self):
                self.trigger = None; self.me = self
            def __del__(self):
                global W
                W = [weakref.ref(v) for v in self.views]; self.trigger = Trigger()
        class Scene(ob.Modeler3D):
            pass
        s = Scene(); r = ob.Rule3D("r"); r.make_leftnode("a", [0])
        views = (s.make_gmap(), r.leftnode(0), iter(s.make_gmap()))
        h = Holder(); h.views = views; s.h = h
        del s, r, views, h
        gc.collect()
    ''', [
        ("[patients(v) for v in kept]", "ok [['Scene'], ['Rule3D'], []]"),
        ("(repr(kept[0]), repr(kept[1]), [d.id for d in kept[2]])",
         "ok ('GMap<0 - size: 0>', 'RuleNodeLeft<id=0;name=a;orbit=<0 >>', [])"),
        ("w = weakref.ref(gc.get_referents(kept[1])[-1]); del kept[:]; gc.collect()", "ok"),
        ("w() is None", "ok True"),
    ], timeout=TIMEOUT)


# --- constructors, class attributes, function records ------------------------


def test_constructors_are_pybind11s_builtins_dispatching_for_their_class(run_py):
    # guardConstructor: a class's `__init__` is one builtin whose self is
    # pybind11's function record for that class; the guard passes every call
    # on to pybind11's dispatcher, which refuses an object of another class
    # and ignores an object built already without converting the arguments.
    expect(run_py, '''
        Record = type(ob.orbit.__self__)
        classes = [c for c in vars(ob).values() if isinstance(c, type) and "__init__" in vars(c)
                   and type(vars(c)["__init__"]) is type(vars(ob.Orbit)["__init__"])]
        def records():
            return sorted({type(vars(c)["__init__"].__func__.__self__) is Record for c in classes})
        class NoIndex:
            def __index__(self):
                raise AssertionError("converted")
        r = ob.Rule3D("r"); q = r.make_leftnode("a", [0])
        built = {ob.Orbit: Orbit([0]), ob.RuleNodeLeft3D: q, ob.Rule3D: r, ob.Expr3DEbd2: ob.Expr3DEbd2("y", print)}
    ''', [
        ("(len(classes), records())", "ok (30, [True])"),
        ("sorted({outcome(lambda: c.__init__(ob.Islet([0]) if c is not ob.Islet else Orbit([0]))) "
         "for c in classes})", "ok ['TypeError: __init__(self, ...) called with invalid or missing `self` argument']"),
        ("[c.__init__(o, NoIndex()) for c, o in built.items()]", "ok [None, None, None, None]"),
        ("[repr(o) for o in built.values()]",
         "ok ['<0 >', 'RuleNodeLeft<id=0;name=a;orbit=<0 >>', "
         "'Rule<name=r;cat=;compiled=0;hooks=0;leftsize=1;rightsize=0>', 'Expression3D: name=y, orbit=<2 >']"),
    ], timeout=TIMEOUT)


def test_every_bound_function_and_release_is_the_modules_own(run_py, companion):
    # parkDispatcher and parkDealloc: every function pybind11 binds is a
    # builtin whose method definition names pybind11's dispatcher, which the
    # module replaces in each of its own functions, held as a class's dict
    # holds them (methods, static methods, properties' getters and setters),
    # the module's functions and those of the iterator classes made later;
    # a constructor names its guard. pybind11's own functions and another
    # pybind11 module's keep pybind11's dispatcher. The C function is read
    # from the builtin's method definition: PyCFunctionObject's m_ml after
    # the object header, PyMethodDef's ml_meth after ml_name. Every class
    # of the module releases its objects through a function of its own, in
    # front of pybind11's dealloc, which another module's classes keep.
    expect(run_py, '''
        import ctypes
        sys.path.insert(0, %r)
        import companion
        Record = type(ob.orbit.__self__)
        def called(f):
            ml = ctypes.c_void_p.from_address(id(f) + 2 * ctypes.sizeof(ctypes.c_void_p)).value
            return ctypes.c_void_p.from_address(ml + ctypes.sizeof(ctypes.c_void_p)).value
        def builtins(owner):
            for name, v in vars(owner).items():
                for f in (getattr(v, "__func__", None), getattr(v, "fget", None), getattr(v, "fset", None), v):
                    if type(f) is type(ob.orbit) and type(f.__self__) is Record:
                        yield name, f
        g = ob.Modeler3D().make_gmap(); g.make_darts(1)
        iterators = {type(iter(ob.Orbit([0]))), type(iter(ob.Modeler3D()))}
        classes = [c for c in vars(ob).values() if isinstance(c, type)] + sorted(iterators, key=str)
        functions = [f for c in classes for f in builtins(c)] + list(builtins(ob))
        kinds = {"__init__" if n == "__init__" else "other": set() for n, f in functions}
        for n, f in functions:
            kinds["__init__" if n == "__init__" else "other"].add(called(f))
        theirs = {called(f) for c in (companion.Base0, companion.Counter) for n, f in builtins(c)} | {called(companion.values)}
        # pybind11's own function, made by the module's copy of it at run
        # time: the weak reference callback of the list of bound classes it
        # keeps for a Python class.
        class Sub(ob.Orbit):
            pass
        Sub([0])
        own = {called(w.__callback__) for w in weakref.getweakrefs(Sub)
               if type(w.__callback__) is type(ob.orbit) and type(w.__callback__.__self__) is Record}
        parked = kinds["__init__"] | kinds["other"]
        # Releases: a class's tp_dealloc, after the variable-size object
        # header, its name and its two sizes. The shared base class keeps
        # pybind11's own (that of the module that made it: this one, imported
        # first); the module's classes whose values lie in the object have a
        # release of their own in front of the parked one.
        def dealloc(c):
            return ctypes.c_void_p.from_address(id(c) + 6 * ctypes.sizeof(ctypes.c_void_p)).value
        releases = {dealloc(c) for c in classes}
        pybind11s = dealloc(ob.Orbit.__mro__[-2])
    ''' % companion, [
        ("len(functions) > 150, len(iterators)", "ok (True, 2)"),
        ("sorted(len(v) for v in kinds.values())", "ok [1, 1]"),
        ("len(theirs), len(own), theirs & own, parked & (theirs | own)", "ok (1, 1, set(), set())"),
        ("dealloc(ob.Orbit) in releases, pybind11s in releases, dealloc(companion.Base0) == pybind11s",
         "ok (True, False, True)"),
    ], timeout=TIMEOUT)


def test_function_records_are_never_made_from_python(run_py):
    # closeFunctionRecordType: pybind11's function records are objects of a
    # class of the module's own whose tp_new and `__init__` end the process.
    expect(run_py, '''
        Record = type(ob.orbit.__self__)
        name = "%s.%s" % (Record.__module__, Record.__qualname__)
    ''', [
        ("(Record is type(Orbit.__init__.__func__.__self__), name.startswith('pybind11_builtins.pybind11_detail'))",
         "ok (True, True)"),
        ("outcome(Record) == outcome(lambda: Record.__new__(Record)) == "
         "\"TypeError: cannot create '%s' instances\" % name", "ok True"),
        ("('__init__' in vars(Record), ob.orbit.__self__.__init__(), Record.__init__(ob.islet.__self__))",
         "ok (False, None, None)"),
        ("ob.orbit.__self__.__init__(1, x=2)", "ok None"),
        ("g = Modeler3D().make_gmap(); g.make_darts(1); ob.orbit(g, Orbit([0]), 0)", "ok"),
    ], timeout=TIMEOUT)


# --- the module's slots ----------------------------------------------------


def test_module_create_step_in_pybind11s_slots_refuses_subinterpreters(run_py):
    # The entry point refuses a sub-interpreter before pybind11's start
    # (before 3.12 it waited forever there for the interpreter lock); once
    # the main interpreter has loaded the module, the create step put in
    # pybind11's slots in place of its own refuses.
    pytest.importorskip("_testcapi")
    proc = run_py('''
        import _testcapi
        print(_testcapi.run_in_subinterp("import orvanepy_bin"))
        import orvanepy_bin
        print(_testcapi.run_in_subinterp("import orvanepy_bin"))
        print(orvanepy_bin.Modeler3D())
    ''', timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "-1", "-1", "Modeler<dim: 3 - sizeGMap: 0 - sizeEbds: 16>(orvanemodeler,orvanepy)"]
    refusal = "ImportError: module orvanepy_bin does not support loading in subinterpreters"
    assert [line for line in proc.stderr.splitlines() if line.startswith("ImportError")] == [refusal] * 2
