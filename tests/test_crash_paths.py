"""Paths that used to crash or hang the interpreter: iteration over a dart
record, `RawDart3D.a` on a deleted record or a detached copy, pickling
with protocols 0 and 1, which calls pybind11's shared base class, hooks
given as a dict that a value's `__index__` changes, and lists read by a
collection while the module makes them. Every path runs in a fresh
interpreter with a timeout. (Objects never built, import in
a sub-interpreter and the keep-alive paths are in test_binding_internals.py,
with what they rely on in pybind11; the growth of a modeler's G-map list is
checked by the C++ kernel tests, which can make an allocation fail.)"""

import orvanepy_bin as ob
import pytest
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


# --- hooks given as a dict that converting a value changes -----------------

# Two hook nodes whose right nodes are linked along 0: hooks {"a": 0, "b": 2}
# link darts 0 and 2. Each value's __index__ runs `change` (which may drop
# the dict's reference to the value or to a key) before giving its id.
HOOK_DICT_SETUP = '''
    m = Modeler3D(); g = m.make_gmap(); g.make_darts(4)
    r = ob.Rule3D("r")
    r.make_leftnode("a", [], True); r.make_leftnode("b", [], True)
    r.linkRightNodes(0, r.make_rightnode("a", []), r.make_rightnode("b", []))
    r.compile()
    class Idx:
        def __init__(self, change, id): self.change, self.id = change, id
        def __index__(self):
            self.change()
            return self.id
    class Key:
        pass
'''

REFUSED = ("RuntimeError: Unable to cast Python instance of type <class '__main__.%s'> to C++ type '?' "
           "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")
UNLINKED = "ok [0, 1, 2, 3]"
LINKED = "ok [2, 1, 0, 3]"


@pytest.mark.parametrize("hooks, outcome, links_after", [
    # The dict's reference to the value goes before its id is refused: the
    # error still names the value's class.
    ('{"a": Idx(lambda: h.clear(), -1)}', REFUSED % "Idx", UNLINKED),
    ('{"a": Idx(lambda: h.pop("a"), -1)}', REFUSED % "Idx", UNLINKED),
    ('{"a": Idx(lambda: h.update(a=7), -1)}', REFUSED % "Idx", UNLINKED),
    # The items read are those of the dict when the call starts.
    ('{"a": Idx(lambda: h.clear(), 0), "b": 2}', "ok None", LINKED),
    ('{"a": Idx(lambda: h.pop("b"), 0), "b": 2}', "ok None", LINKED),
    ('{"a": Idx(lambda: h.update(zz=1), 0), "b": 2}', "ok None", LINKED),
    # A key only the dict held is still held when it is converted.
    ('{"a": Idx(lambda: h.clear(), 0), Key(): 2}', REFUSED % "Key", UNLINKED),
], ids=["cleared", "popped", "replaced", "cleared-ok", "later-popped", "added", "key-dropped"])
def test_hooks_dict_changed_while_a_value_converts(run_py, hooks, outcome, links_after):
    # Freed memory is overwritten, so that a read of it cannot pass by chance.
    expect(run_py, HOOK_DICT_SETUP, [
        ("h = " + hooks, "ok"),
        ("g.apply(r, h)", outcome),
        ("[g.a(i, 0).id for i in range(4)]", links_after),
    ], timeout=TIMEOUT, env={"PYTHONMALLOC": "malloc_debug"})


# --- lists read by a collection while they are made ------------------------

# A finalizer that reads every item of every list of 20 or 40 items the
# collector tracks, armed again at each run: with the threshold at 1, a
# collection runs it at nearly every object the collector tracks that is
# made (3.10 and 3.11 collect there), so also while the module makes the
# objects of a list.
COLLECTING_SETUP = '''
    m = Modeler3D(); g = m.make_gmap(); g.make_darts(40)
    for i in range(0, 40, 2): g.linkAlpha(0, i, i + 1)
    r = ob.Rule3D("r")
    for i in range(20):
        r.make_leftnode("l%d" % i, [0], i == 0); r.make_rightnode("r%d" % i, [0])
    ctx = ob.Context3D(m, r, g, list(range(20)), 0, 0, 0, 0)
    pairs = [[i, i + 1] for i in range(0, 40, 2)]
    class Reader:
        def __init__(self): self.me = self
        def __del__(self):
            for o in gc.get_objects():
                if type(o) is list and len(o) in (20, 40):
                    for x in o: type(x)
            Reader()
    Reader(); gc.set_threshold(1)
'''


@pytest.mark.parametrize("action, outcome", [
    ("g.extractFaces2D() == pairs", "ok True"),
    ("g.extractFaces3D() == pairs", "ok True"),
    ("g.extractGeometryCompacted3D() == (list(range(40)), pairs)", "ok True"),
    ("[n.name for n in r.leftnodes] == ['l%d' % i for i in range(20)]", "ok True"),
    ("[n.name for n in r.rightnodes] == ['r%d' % i for i in range(20)]", "ok True"),
], ids=["faces2D", "faces3D", "geometry", "leftnodes", "rightnodes"])
def test_lists_of_tracked_objects_are_whole_when_a_collection_reads_them(run_py, action, outcome):
    expect(run_py, COLLECTING_SETUP, [(action, outcome)], timeout=TIMEOUT)


def test_lists_of_ints_and_handles_are_filled_with_no_collection_meanwhile(run_py):
    # These lists are made first and filled right away: nothing made into
    # them is an object the collector tracks, so no collection runs while
    # they have positions not filled yet.
    expect(run_py, COLLECTING_SETUP, [
        ("[gc.is_tracked(x) for x in (g[0], 1, 2 ** 40)]", "ok [False, False, False]"),
        ("[h.id for h in g.make_darts(40)] == list(range(40, 80))", "ok True"),
        ("[h.id for h in g.toDarts()][:40] == list(range(40))", "ok True"),
        ("[h.id for h in ctx.leftpattern] == list(range(20))", "ok True"),
        ("len(ob.Islet([0])(g)), ob.Islet([0])(g, list(range(40)))[:4]", "ok (80, [0, 0, 2, 2])"),
        ("r.hooks, sorted(ob.Orbit([0]).sub([], g[0]), key=lambda h: h.id)", "ok ([0], [Dart(0, 0), Dart(0, 1)])"),
    ], timeout=TIMEOUT)
