"""Paths that used to crash or hang the interpreter: iteration over a dart
record, and `RawDart3D.a` on a deleted record or a detached copy. Every path
runs in a fresh interpreter with a timeout. (Objects never built, import in
a sub-interpreter and the keep-alive paths are in test_binding_internals.py,
with what they rely on in pybind11; the growth of a modeler's G-map list is
checked by the C++ kernel tests, which can make an allocation fail.)"""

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
