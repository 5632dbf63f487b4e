"""Paths that used to crash or hang the interpreter: objects whose value was
never built, import in a sub-interpreter, iteration over a dart record, the
keep-alive of a G-map handed out again, `RawDart3D.a` on a deleted record, a
modeler subclass that stores its own G-map, and keep-alive registrations
called with a foreign `self`. Every path runs in a fresh interpreter with a
timeout. (The growth of a modeler's G-map list is checked by the C++ kernel
tests, which can make an allocation fail.)"""

import pytest

from probe import DEAD, UNKNOWN, expect, probe

TIMEOUT = 60


def never_built(type_name):
    return f"TypeError: this {type_name} object was never initialized: its __init__ did not run"


# --- objects whose C++ value was never built -------------------------------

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


def test_objects_never_built_are_refused(run_py):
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


# --- import in a sub-interpreter ------------------------------------------


def test_import_in_a_subinterpreter_raises_import_error(run_py):
    # Before 3.12 pybind11's start waited forever for the interpreter lock in
    # a sub-interpreter; every version now refuses, before and after the main
    # interpreter has loaded the module.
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


# --- a dart record is not a sequence ---------------------------------------


def test_a_dart_record_is_not_iterable(run_py):
    not_iterable = "TypeError: 'orvanepy_bin.RawDart3D' object is not iterable"
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); rd = g.make_darts(2)[1].dart()
    ''', [
        ("7 in rd", "TypeError: argument of type 'orvanepy_bin.RawDart3D' is not iterable"),
        ("1 in rd", "TypeError: argument of type 'orvanepy_bin.RawDart3D' is not iterable"),
        ("list(rd)", not_iterable),
        ("any(rd)", not_iterable),
        ("sum(rd)", not_iterable),
        ("[d for d in rd]", not_iterable),
        ("iter(rd)", not_iterable),
        # Indexing keeps its meaning: past dimension 3 it yields the id.
        ("(rd[0], rd[4], rd[4294967295], rd(9))", "ok (1, 1, 1, 1)"),
    ], timeout=TIMEOUT)


# --- a G-map handed out again keeps its modeler alive ----------------------


@pytest.mark.parametrize("again", ["m.gmap(0)", "m[0]", "next(iter(m))"])
def test_gmap_handed_out_again_keeps_its_modeler_alive(run_py, again):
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


# --- RawDart3D.a follows the link value alone ------------------------------


def test_a_on_a_deleted_record_or_copy_follows_its_link(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); hs = g.make_darts(3)
        rd = hs[0].dart(); rd.delete(); rd[0] = 2; rd[1] = 3
        copy = hs[1].dart().__setitem__(3, 1)      # a detached copy of record 1
        copy.delete(); copy[2] = 0
    ''', [
        ("rd.a(0) is hs[2].dart()", "ok True"),
        ("copy.a(2) is hs[0].dart()", "ok True"),
        ("(repr(copy), hs[1].dart().id)", "ok ('Dart<4294967295>', 1)"),
        # A link naming no record of the table still raises.
        ("rd.a(1)", UNKNOWN),
        ("rd.a(2)", UNKNOWN),
        ("copy.a(0)", UNKNOWN),
        ("rd.a(4) is rd", "ok True"),
    ], timeout=TIMEOUT)


# --- the collector sees a G-map's hold on its modeler ----------------------


@pytest.mark.parametrize("stores", ["self.make_gmap()", "iter(self.make_gmap())"])
def test_modeler_subclass_storing_its_gmap_is_collected(run_py, stores):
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


# --- a keep-alive registration called with the wrong self ------------------


def test_keep_alive_registrations_refuse_a_foreign_self(run_py):
    # The result keeps `self` alive; when `self` does not convert there is no
    # result, and nothing may be recorded for one.
    calls = ["ob.Orbit.__iter__(ob.Islet([1]))", "ob.Islet.__iter__(Orbit([1]))",
             "ob.GMap3D.__iter__(m)", "ob.Modeler3D.__iter__(g)", "ob.Modeler3D.gmap(g, 0)",
             "ob.Modeler3D.__getitem__(g, 0)"]
    got = probe(run_py, '''
        m = Modeler3D(); g = m.make_gmap()
    ''', calls, timeout=TIMEOUT)
    names = [c.split(".")[2].split("(")[0] for c in calls]
    assert [o.split(" arguments.")[0] for o in got] == [
        f"TypeError: {n}(): incompatible function" for n in names]
