"""Embedding storage as a caller sees it, however late a dart's dicts are
first asked for: every slot is an empty dict, the same object on every read
and through every accessor; darts of one resize share their dicts, darts of
make_darts do not; dicts go from slot 15 down to slot 0 when their last
dart goes; a G-map reads its dicts also once its modeler is gone."""

import json
import textwrap

import pytest

from orvanepy_bin import Ebd, Modeler3D, Orbit
from probe import PRELUDE, UNKNOWN, expect
from slots import GETTERS, SLOT_DIMS, row, slot

# Every way to reach slot k of dart did; each must give the same object.
ACCESSORS = {
    "gmap getter": slot,
    "gmap e(orbit)": lambda g, did, k: g.e(did, Orbit(SLOT_DIMS[k])),
    "handle property": lambda g, did, k: getattr(g.get(did), GETTERS[k]),
    "raw view property": lambda g, did, k: getattr(g.get(did).dart(), GETTERS[k]),
}


@pytest.mark.parametrize("first", list(ACCESSORS))
@pytest.mark.parametrize("grow", ["make_darts", "resize"])
def test_first_read_through_any_accessor_is_the_object_all_others_give(first, grow):
    g = Modeler3D().make_gmap()
    # A handle that make_darts returned, or one of the table after a resize,
    # and its view, both made before any dict.
    h = (getattr(g, grow)(3) or g.toDarts())[1]
    view = h.dart()
    for k in range(16):
        d = ACCESSORS[first](g, 1, k)
        assert type(d) is dict and d == {}
        assert all(read(g, 1, k) is d for read in ACCESSORS.values())
        assert getattr(h, GETTERS[k]) is d and getattr(view, GETTERS[k]) is d
        assert slot(g, 1, k) is slot(g, 1, k)
    assert len({id(d) for d in row(g, 1)}) == 16


def test_one_resize_shares_its_dicts_and_make_darts_gives_each_dart_its_own():
    # The call that added a dart decides, not the first read.
    g = Modeler3D().make_gmap()
    g.resize(3)        # darts 0-2: one group
    g.make_darts(2)    # darts 3, 4: each on its own
    g.resize(7)        # darts 5, 6: another group
    g.make_darts(1)    # dart 7
    # Nothing was read yet; read in an order unrelated to the calls.
    for k in (9, 0, 15):
        got = {did: slot(g, did, k) for did in (6, 3, 0, 7, 2, 5, 4, 1)}
        assert got[0] is got[1] is got[2]
        assert got[5] is got[6]
        distinct = [got[0], got[3], got[4], got[5], got[7]]
        assert len({id(d) for d in distinct}) == 5
    # A key written through one dart of a group, before another dart's
    # first read, is found through that dart.
    slot(g, 5, 12)["k"] = "v"
    assert slot(g, 6, 12) == {"k": "v"} and slot(g, 0, 12) == {}
    # In every slot: a group has one dict, and each group and each dart of
    # make_darts has sixteen dicts that no other has.
    rows = [row(g, did) for did in range(8)]
    for did, first in ((1, 0), (2, 0), (6, 5)):
        assert all(a is b for a, b in zip(rows[did], rows[first]))
    mine = [d for did in (0, 3, 4, 5, 7) for d in rows[did]]
    assert all(type(d) is dict for d in mine)
    assert len({id(d) for d in mine}) == 80
    assert [d for d in mine if d] == [{"k": "v"}]
    # Written through one dart, read through the others of its group by any
    # accessor; no other dart sees it.
    rows[0][5]["v"] = "seen"
    assert g.e(2, Orbit([2, 0]))["v"] == "seen"
    e = Ebd("shared", [0, 2])
    g.get(0).set(e, "v")
    assert g.get(2).get(e) == "v" and g.e(1, e) == "v"
    assert [g.get(did).get(e) for did in (3, 4, 5, 6, 7)] == [None] * 5
    rows[3][3]["k"] = 1
    assert rows[4][3] == {} and rows[7][3] == {}


def test_group_keeps_sharing_after_shrinking_and_regrowing():
    g = Modeler3D().make_gmap()
    g.resize(4)
    d = slot(g, 3, 2)      # made through a dart that is dropped next
    g.resize(2)
    assert slot(g, 0, 2) is d and slot(g, 1, 2) is d
    assert slot(g, 1, 7) is slot(g, 0, 7)
    g.resize(4)            # new darts 2, 3: a new group
    assert slot(g, 2, 2) is slot(g, 3, 2)
    assert slot(g, 3, 2) is not d
    assert slot(g, 0, 2) is d


@pytest.mark.parametrize("drop, kept", [(lambda g: g.clear(), 0), (lambda g: g.resize(1), 1)],
                         ids=["clear", "shrink"])
def test_darts_added_after_a_drop_never_see_the_dropped_dicts(drop, kept):
    g = Modeler3D().make_gmap()
    g.make_darts(1)
    g.resize(3)        # darts 1, 2: one group
    g.make_darts(1)    # dart 3
    before = [row(g, did) for did in range(4)]
    for d in (d for r in before for d in r):
        d["old"] = True
    drop(g)
    g.resize(3)
    g.make_darts(1)
    # The darts that stayed keep their dicts; the added ones have new ones.
    assert all(a is b for did in range(kept) for a, b in zip(row(g, did), before[did]))
    after = [d for did in range(kept, 4) for d in row(g, did)]
    assert all(d == {} for d in after)
    assert not {id(d) for r in before for d in r} & {id(d) for d in after}
    # What was dropped is left as it was to whoever holds it.
    assert all(d == {"old": True} for r in before for d in r)


def test_deleted_dart_still_reads_stable_empty_dicts():
    g = Modeler3D().make_gmap()
    g.make_darts(2)
    g.resize(4)
    g.get(1).delete()
    g.get(3).delete()
    for k in range(16):
        assert slot(g, 1, k) == {} and slot(g, 1, k) is slot(g, 1, k)
        assert slot(g, 3, k) is slot(g, 2, k)


def test_detached_copy_of_a_record_reads_its_gmaps_dicts():
    m = Modeler3D()
    g0, g1 = m.make_gmap(), m.make_gmap()
    g0.make_darts(1)
    g1.make_darts(2)
    view = g1.get(1).dart()
    copy = view.__setitem__(0, 0)
    assert copy.ebd012 is g1.ebd012(1)
    assert view.ebd3 is g1.ebd3(1)
    assert g0.ebd3(0) is not g1.ebd3(1)


TRACER = '''
    released = []
    class Tracer:
        def __init__(self, tag): self.tag = tag
        def __del__(self): released.append(self.tag)
    m = Modeler3D(); g = m.make_gmap()
    def put(did, k, tag):
        g.e(did, Orbit(SLOT_DIMS[k]))["t"] = Tracer(tag)
'''


@pytest.mark.parametrize("drop", ["g.resize(1)", "g.resize(0)", "g.clear()"])
def test_dicts_made_are_released_from_slot_15_down(run_py, drop):
    # Only the slots that were read hold dicts; they go highest first, a
    # whole row as well as a few slots. Each round starts on a new table.
    cases = []
    for slots in ([3, 12, 7], [15, 0], [5], list(range(16))):
        cases += [
            ("g.clear(); g.make_darts(1); g.make_darts(1); [put(1, k, k) for k in %r]" % (slots,), "ok"),
            ("released", "ok []"),
            (drop, "ok None"),
            ("released", "ok %r" % sorted(slots, reverse=True)),
            ("released.clear()", "ok None"),
        ]
    expect(run_py, TRACER, cases)


# A dart's values in the dicts of its row: "put" writes a Tracer into a slot
# through dart did (into the dict it shares with its group), "own" applies a
# rule whose expressions give each dart of dids a dict of its own in each
# slot of `slots` (its Tracer tagged "own<slot>@<dart>").
OWN = TRACER + """
    def own(dids, *slots):
        r = ob.Rule3D("own")
        for i in range(len(dids)):
            r.make_leftnode("a%d" % i, [], True)
            r.make_rightnode("a%d" % i, [], [
                ob.Expression3D("t", SLOT_DIMS[k], lambda c, k=k: Tracer("own%d@%d" % (k, c.rightdart.id)))
                for k in slots])
        r.compile()
        g.apply(r, dids)
"""


@pytest.mark.parametrize("setup, at_once, drop, released", [
    # A dart whose own dicts and group dicts go together releases them in one
    # order, slot 15 first, whether the table is cleared or shrunk.
    ("g.resize(2); own([1], 3); put(1, 15, 's15')", [], "g.clear()", ["s15", "own3@1"]),
    ("g.resize(1); g.resize(3); own([2], 3); put(2, 15, 's15')", [], "g.resize(1)", ["s15", "own3@2"]),
    ("g.resize(2); own([1], 12, 3); put(1, 15, 's15'); put(1, 7, 's7'); put(0, 0, 's0')", [], "g.clear()",
     ["s15", "own12@1", "s7", "own3@1", "s0"]),
    # Darts go in ascending order; a group dict goes with the last dart
    # that still has it in its row.
    ("g.make_darts(1); g.resize(3); put(0, 12, 'm12'); put(0, 3, 'm3'); own([1], 14); put(2, 7, 's7')", [],
     "g.clear()", ["m12", "m3", "own14@1", "s7"]),
    ("g.resize(2); put(0, 3, 's3'); own([1], 3); put(0, 15, 's15')", [], "g.clear()", ["s3", "s15", "own3@1"]),
    ("g.resize(3); put(0, 3, 's3'); own([0, 2], 3)", [], "g.resize(1)", ["s3", "own3@2"]),
    ("g.resize(3); put(0, 9, 's9'); own([2], 9)", [], "g.resize(2)", ["own9@2"]),
    # A group dict that every dart of its group replaced goes at once.
    ("g.resize(2); put(0, 3, 's3'); put(1, 4, 's4'); own([0, 1], 3)", ["s3"], "g.clear()",
     ["own3@0", "s4", "own3@1"]),
], ids=["clear", "shrink", "interleaved", "ascending darts", "group dict seen by an earlier dart",
        "group dict seen by a dropped dart", "group dict seen by a kept dart", "replaced by all"])
def test_own_and_group_dicts_go_in_one_order_from_slot_15_down(run_py, setup, at_once, drop, released):
    expect(run_py, OWN + "    " + setup, [
        ("released", "ok %r" % at_once),
        ("released.clear(); %s" % drop, "ok"),
        ("released", "ok %r" % released),
    ])


def test_group_dicts_go_with_the_last_dart_of_the_group(run_py):
    expect(run_py, TRACER + '''
    g.make_darts(1)
    g.resize(5)             # darts 1-4: one group
    put(4, 9, 9); put(2, 1, 1); put(3, 14, 14)
    ''', [
        ("g.resize(3)", "ok None"),
        ("released", "ok []"),
        ("g.resize(1)", "ok None"),
        ("released", "ok [14, 9, 1]"),
        ("g.ebd(0) == {}", "ok True"),
    ])


def test_reads_after_the_modeler_is_gone(run_py):
    # The G-map made by m is reached through a copy of m; m itself goes,
    # before any dict of the G-map was asked for.
    expect(run_py, '''
        m = Modeler3D(); m.make_gmap()
        s = Modeler3D(m)[0]
        s.make_darts(1); s.resize(3)
        del m; gc.collect()
    ''', [
        ("[s.ebd13(i) for i in range(3)]", "ok [{}, {}, {}]"),
        ("s.ebd13(1) is s.ebd13(2) and s.ebd13(0) is not s.ebd13(1)", "ok True"),
        ("s.e(0, Orbit([0, 1, 2, 3])) is s.ebd0123(0)", "ok True"),
        ("s.resize(4)", "RuntimeError: the modeler of this object has been destroyed"),
        ("s.make_darts(1)", "RuntimeError: the modeler of this object has been destroyed"),
    ])


def test_collector_running_while_a_first_read_makes_its_dict(run_py):
    # A first read makes the slot's dict, and making it may run the
    # collector, and with it a finalizer that clears the G-map and resizes
    # it to 2 darts. The read then looks its dart up again: dart 0 or 1 gets
    # the dict just made, now the slot's in the new table, and dart 2, past
    # the table, raises as any read past it does. 3.10 and 3.11 collect at
    # the allocation, inside the read; later versions only schedule the
    # collection there, and it runs once the read has returned the old
    # table's dict (the read runs no Python code).
    import sys
    if sys.version_info < (3, 12):
        inside, reads = True, [("{}", True), ("{}", True), UNKNOWN] * 2
    else:
        inside, reads = False, [("{}", False)] * 6
    expect(run_py, '''
        class Count(int): pass
        class Remaker:
            def __del__(self):
                # The read holds a reference to its argument while it runs.
                inside.append(sys.getrefcount(did) > free)
                g.clear(); g.resize(2)
        m = Modeler3D(); g = m.make_gmap()
        read = g.ebd023
        inside, reads, consistent = [], [], []
        for grow in ("make_darts", "resize"):
            for k in range(3):
                g.clear(); getattr(g, grow)(3)
                did = Count(k); free = sys.getrefcount(did)
                # The collector is off while the garbage is made, which is thus still
                # young at the call whatever the thresholds, and on for the call.
                gc.disable(); gc.collect()
                parked = Remaker(); parked.me = parked
                gc.set_threshold(1); gc.enable()
                del parked
                try:
                    d = read(did)
                    reads.append((repr(d), d is g.ebd023(0)))
                except Exception as e:
                    reads.append(type(e).__name__ + ": " + str(e))
                gc.set_threshold(700, 10, 10)
                consistent.append((len(g), [g.get(j).id for j in range(len(g))],
                                   g.ebd023(0) == {} and g.ebd023(1) is g.ebd023(0)))
    ''', [
        ("inside", "ok %r" % ([inside] * 6)),
        ("reads", "ok %r" % (reads,)),
        ("consistent", "ok %r" % ([(2, [0, 1], True)] * 6)),
    ])


def test_application_inside_a_collection_while_the_first_slot_value_is_kept(run_py):
    # A slot of one expression keeps its value in a small object until the
    # slot is read; the class of those objects is made with the first one.
    # Where the collector runs at allocation time, making that class runs
    # it, and a collection callback may apply a rule that keeps its value
    # first: both values must still read as their dicts.
    expect(run_py, '''
        gc.enable()
        m = Modeler3D()
        g1 = m.make_gmap(); g1.make_darts(1)
        g2 = m.make_gmap(); g2.make_darts(1)
        def rule(name, fn):
            r = ob.Rule3D(name); r.make_leftnode("a", [], True)
            r.make_rightnode("a", [], [ob.Expr3DEbdDart("v", fn)]); r.compile()
            return r
        inner = rule("inner", lambda c: "inner")
        armed = []
        def during_collection(phase, info):
            if phase == "start" and armed:
                armed.pop()
                g2.apply(inner, [0])
        gc.callbacks.append(during_collection)
        def outer(c):
            armed.append(1)
            gc.set_threshold(1)
            return "outer"
        g1.apply(rule("outer", outer), [0])
        gc.set_threshold(700, 10, 10)
    ''', [
        ("armed", "ok []"),
        ("(g1.ebd(0), g2.ebd(0))", "ok ({'v': 'outer'}, {'v': 'inner'})"),
        ("type(g2.ebd(0)) is type(g1.ebd(0)) is dict", "ok True"),
    ])


def test_dict_read_then_table_grown_stays_the_darts():
    # Growth never moves or remakes what was already read.
    g = Modeler3D().make_gmap()
    g.make_darts(1)
    g.resize(3)
    held = [slot(g, did, 6) for did in range(3)]
    g.make_darts(5000)
    g.resize(200_000)
    g.reserve(400_000)
    assert [slot(g, did, 6) for did in range(3)] == held
    assert all(a is b for a, b in zip((slot(g, did, 6) for did in range(3)), held))


def test_unknown_dart_is_refused_before_any_dict_is_made(run_py):
    expect(run_py, '''
        m = Modeler3D(); g = m.make_gmap(); g.resize(2)
    ''', [
        ("g.ebd3(2)", UNKNOWN),
        ("g.e(2, Orbit([3]))", UNKNOWN),
        ("g.resize(3)", "ok None"),
        ("g.ebd3(2) is g.ebd3(0)", "ok False"),
        ("g.ebd3(0) is g.ebd3(1)", "ok True"),
    ])


# Random runs of the changes that share, replace and drop a G-map's dicts,
# against the plain form: every dart holds one reference to each of its
# sixteen dicts (the darts of one resize the same sixteen), a dict goes when
# its last reference does, and a drop releases the darts' references in
# ascending dart order, slot 15 first. `put` writes a Tracer into the dict a
# dart sees (releasing the one it replaces); `own` gives one dart a dict of
# its own in one slot through a rule application. The order in which the
# Tracers go must be the model's, seed after seed.
RELEASE_MODEL = OWN + '''
    import json, random

    class Model:
        def __init__(self):
            self.darts = []      # per dart, its sixteen dict ids
            self.refs = {}       # dict id -> references
            self.held = {}       # dict id -> the Tracer tag it holds
            self.next = 0
            self.log = []

        def new_dict(self, refs):
            self.next += 1
            self.refs[self.next] = refs
            return self.next

        def unref(self, d):
            self.refs[d] -= 1
            if self.refs[d] == 0 and d in self.held:
                self.log.append(self.held.pop(d))

        def resize_grow(self, n):
            row = [self.new_dict(n) for _ in range(16)]
            self.darts += [list(row) for _ in range(n)]

        def make_darts(self, n):
            self.darts += [[self.new_dict(1) for _ in range(16)] for _ in range(n)]

        def drop_from(self, n):
            for r in self.darts[n:]:
                for k in range(15, -1, -1):
                    self.unref(r[k])
            del self.darts[n:]

        def put(self, did, k, tag):
            d = self.darts[did][k]
            if d in self.held:
                self.log.append(self.held[d])
            self.held[d] = tag

        def own(self, did, k):
            d = self.new_dict(1)
            self.held[d] = "own%d@%d" % (k, did)
            old, self.darts[did][k] = self.darts[did][k], d
            self.unref(old)

    def run(seed):
        rnd = random.Random(seed)
        model = Model()
        g.clear()
        released.clear()
        tags = 0
        for step in range(40):
            n = len(model.darts)
            op = rnd.choice(["grow", "grow", "make", "put", "put", "put", "own", "own", "shrink", "clear"])
            if op == "grow" and n < 12:
                m = 1 + rnd.randrange(4)
                g.resize(n + m); model.resize_grow(m)
            elif op == "make" and n < 12:
                m = 1 + rnd.randrange(3)
                g.make_darts(m); model.make_darts(m)
            elif op == "put" and n:
                did, k = rnd.randrange(n), rnd.randrange(16)
                tags += 1
                model.put(did, k, "t%d" % tags); put(did, k, "t%d" % tags)
            elif op == "own" and n:
                did, k = rnd.randrange(n), rnd.randrange(16)
                model.own(did, k); own([did], k)
            elif op == "shrink" and n:
                keep = rnd.randrange(n)
                model.drop_from(keep); g.resize(keep)
            elif op == "clear":
                model.drop_from(0); g.clear()
        model.drop_from(0); g.clear()
        return released == model.log, released[:], model.log

    differ = []
    for seed in range(300):
        same, got, want = run(seed)
        if not same:
            differ.append((seed, got, want))
    print(json.dumps(differ[:3]))
'''


def test_release_order_against_reference_counts(run_py):
    proc = run_py(PRELUDE + textwrap.dedent(RELEASE_MODEL), timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == []
