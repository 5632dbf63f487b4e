"""Paths that used to crash or hang the interpreter: iteration over a dart
record, `RawDart3D.a` on a deleted record or a detached copy, and pickling
with protocols 0 and 1, which calls pybind11's shared base class. Every path
runs in a fresh interpreter with a timeout. (Objects never built, import in
a sub-interpreter and the keep-alive paths are in test_binding_internals.py,
with what they rely on in pybind11; the growth of a modeler's G-map list is
checked by the C++ kernel tests, which can make an allocation fail.)"""

import orvanepy_bin as ob
from probe import UNKNOWN, expect

TIMEOUT = 60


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


# --- pickling with protocols 0 and 1 ---------------------------------------

PICKLE_SETUP = '''
    import copyreg, pickle
    m = Modeler3D(); g = m.make_gmap(); h = g.make_darts(2)[0]
    r = ob.Rule3D("r"); left = r.make_leftnode("a", [0], True); right = r.make_rightnode("a", [0])
    f = lambda c: 0
    made = {
        "Orbit": Orbit([0]), "Islet": ob.Islet([0]), "InputHooks": ob.InputHooks([0]),
        "RawDart3D": h.dart(), "Dart3D": h, "GMapDart3DIterator": iter(g), "GMap3D": g,
        "Modeler3D": m, "Context3D": ob.Context3D(m, r, g, [0], 0, 0, 0, 0),
        "RuleNodeMultiplicity": ob.RuleNodeMultiplicity(1, 1), "RuleNodeLeft3D": left,
        "RuleNodeRight3D": right, "RuleResult": ob.RuleResult(1, 1), "Ebd": ob.Ebd("e", [0]),
        "Expression3D": ob.Expression3D("x", [0], f), "Rule3D": r, "AllExpressions3D": ob.AllExpressions3D(),
        "GeometryCommon": ob.GeometryCommon(),
        "orbit iterator": iter(Orbit([0])), "modeler iterator": iter(m),
    }
    for name, cls in vars(ob).items():
        if isinstance(cls, type) and name not in made:
            # The expression classes are built; the descriptor classes and
            # RowPattern3D have no object that reaches Python but an unbuilt one.
            made[name] = cls("x", f) if issubclass(cls, ob.Expression3D) else cls.__new__(cls)
'''

CLASS_NAMES = [n for n, v in vars(ob).items() if isinstance(v, type)]


def test_pickling_with_protocols_0_and_1_raises_for_every_class(run_py):
    # Protocols 0 and 1 (object.__reduce_ex__, __reduce__, copyreg._reduce_ex)
    # call pybind11's shared base class with the object: each refuses as
    # protocol 2 does, and the shared base called directly refuses on its own.
    names = [(n, "orvanepy_bin." + n) for n in CLASS_NAMES] + [
        ("orbit iterator", "iterator"), ("modeler iterator", "iterator")]
    cases = [("sorted(made)", "ok %r" % sorted(n for n, _ in names)),
             ("type(made['GMapDart3DIterator']).__name__", "ok 'GMapDart3DIterator'")]
    for name, qualified in names:
        refused = f"TypeError: cannot pickle '{qualified}' object"
        obj = f"made[{name!r}]"
        cases += [
            (f"pickle.dumps({obj}, protocol=0)", refused),
            (f"pickle.dumps({obj}, protocol=1)", refused),
            (f"{obj}.__reduce__()", refused),
            (f"copyreg._reduce_ex({obj}, 0)", refused),
            (f"type({obj}).__mro__[-2]({obj})", "TypeError: cannot create 'pybind11_object' instances"),
            (f"pickle.dumps({obj}, protocol=2)", refused),
        ]
    # Everything made is still there and usable.
    cases.append(("(list(made['Orbit']), len(m), made['Rule3D'].name)", "ok ([0], 1, 'r')"))
    expect(run_py, PICKLE_SETUP, cases, timeout=TIMEOUT)
