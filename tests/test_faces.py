"""Faces (GMap3D.extractFaces2D / extractFaces3D) and compact geometry
(GMap3D.extractGeometryCompacted3D)."""

import os

import pytest

import orvanepy_bin as ob
import passes_model as pm
from conftest import run_python
from invariants import assert_valid_gmap

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def square(g, base):
    """A square face on darts base .. base+7 (alpha0 pairs base+0/1, 2/3,
    4/5, 6/7; alpha1 pairs 1/2, 3/4, 5/6, 7/0), free along 2 and 3."""
    for k in range(0, 8, 2):
        g.linkAlpha(0, base + k, base + k + 1)
        g.linkAlpha(1, base + k + 1, base + (k + 2) % 8)


def one_square(g):
    g.make_darts(8)
    square(g, 0)


def single_dart(g):
    g.make_darts(1)


def two_squares(g):
    g.make_darts(16)
    square(g, 0)
    square(g, 8)


def two_squares_sewn_along_3(g):
    two_squares(g)
    for i in range(8):
        g.linkAlpha(3, i, i + 8)


def two_squares_sharing_an_edge(g):
    two_squares(g)
    g.linkAlpha(2, 0, 8)
    g.linkAlpha(2, 1, 9)


def square_and_deleted_dart(g):
    one_square(g)
    g.make_darts(1)
    g.get(8).delete()


def deleted_dart_before_a_square(g):
    g.make_darts(9)
    square(g, 1)
    g.get(0).delete()


SQUARE = [[0, 2, 4, 6]]
SQUARE_GEOMETRY = ([0, 1, 3, 5], [[0, 1, 2, 3]])


@pytest.mark.parametrize(
    "build, faces2d, faces3d, geometry",
    [
        (lambda g: None, [], [], ([], [])),
        (single_dart, [[0]], [[0]], ([0], [[0]])),
        (one_square, SQUARE, SQUARE, SQUARE_GEOMETRY),
        (square_and_deleted_dart, SQUARE, SQUARE, SQUARE_GEOMETRY),
        (deleted_dart_before_a_square, [[1, 3, 5, 7]], [[1, 3, 5, 7]],
         ([1, 2, 4, 6], [[0, 1, 2, 3]])),
        (two_squares_sewn_along_3, [[0, 2, 4, 6], [8, 10, 12, 14]], SQUARE, SQUARE_GEOMETRY),
        (two_squares, [[0, 2, 4, 6], [8, 10, 12, 14]], [[0, 2, 4, 6], [8, 10, 12, 14]],
         ([0, 1, 3, 5, 8, 9, 11, 13], [[0, 1, 2, 3], [4, 5, 6, 7]])),
        (two_squares_sharing_an_edge, [[0, 2, 4, 6], [8, 10, 12, 14]],
         [[0, 2, 4, 6], [8, 10, 12, 14]], ([0, 1, 3, 5, 11, 13], [[0, 1, 2, 3], [0, 1, 4, 5]])),
    ],
    ids=["empty", "single dart", "square", "square and deleted dart",
         "deleted dart before a square", "two squares sewn along 3", "two squares",
         "two squares sharing an edge"],
)
def test_faces_and_compact_geometry(build, faces2d, faces3d, geometry):
    m = ob.Modeler3D()
    g = m.make_gmap()
    build(g)
    assert_valid_gmap(g)
    assert g.extractFaces2D() == faces2d
    assert g.extractFaces3D() == faces3d
    got = g.extractGeometryCompacted3D()
    assert type(got) is tuple and got == geometry


@pytest.mark.parametrize("build, cells", [
    (lambda g: None, (0, 0, 0, 0, 0)),
    (single_dart, (1, 1, 1, 1, 1)),
    (one_square, (4, 4, 1, 1, 1)),
    (square_and_deleted_dart, (4, 4, 1, 1, 1)),
    # the two faces are one 3-face: its vertices and edges are shared
    (two_squares_sewn_along_3, (4, 4, 1, 2, 1)),
    (two_squares, (8, 8, 2, 2, 2)),
    # the shared edge joins two vertices and two edges into one each
    (two_squares_sharing_an_edge, (6, 7, 2, 1, 1)),
])
def test_cell_counts_of_the_built_gmaps(build, cells):
    g = ob.Modeler3D().make_gmap()
    build(g)
    assert_valid_gmap(g, **dict(zip(["vertices", "edges", "faces", "volumes", "components"], cells)))


def test_square_vertex_labels():
    m = ob.Modeler3D()
    g = m.make_gmap()
    one_square(g)
    assert ob.Islet([1, 2, 3])(g) == [0, 1, 1, 3, 3, 5, 5, 0]


def test_walk_follows_the_turning_sense_of_the_representative():
    # A triangle on darts 0..5 numbered so that the walk from 0 meets the
    # corners out of id order.
    m = ob.Modeler3D()
    g = m.make_gmap()
    g.make_darts(6)
    for a, b in ((0, 3), (4, 1), (5, 2)):
        g.linkAlpha(0, a, b)
    for a, b in ((3, 4), (1, 5), (2, 0)):
        g.linkAlpha(1, a, b)
    assert g.extractFaces2D() == [[0, 4, 5]]
    assert g.extractGeometryCompacted3D() == ([0, 1, 3], [[0, 2, 1]])


# --------------------------------------------------------------------------
# G-maps outside the limits: every walk must end and stay in the table


def step(table, x):
    """alpha1 of alpha0 of x, or None where a link leaves the table or the
    dart is deleted."""
    n = len(table)
    if x >= n or table[x][0] == pm.NONE or table[x][1] >= n:
        return None
    return table[table[x][1]][2]


def check_bounded(table, results):
    """Properties that hold whatever a walk does at a broken link: one face
    per representative, starting at it; entries in range; every step of a
    face is alpha1 of alpha0; at most one entry per dart plus the starts."""
    n = len(table)
    by_form = dict(results)
    assert by_form["table"] == ["list", table]
    for form, dims in (("extractFaces2D", [0, 1]), ("extractFaces3D", [0, 1, 3])):
        kind, faces = by_form[form]
        assert kind == "list"
        reps = pm.live_representatives(table, pm.islet_whole(table, dims))
        assert [f[0] for f in faces] == reps
        assert all(0 <= x < n for f in faces for x in f)
        for f in faces:
            for x, y in zip(f, f[1:]):
                assert step(table, x) == y
        assert sum(len(f) for f in faces) <= n + len(faces)
    kind, (vreps, faces) = by_form["extractGeometryCompacted3D"]
    assert vreps == pm.live_representatives(table, pm.islet_whole(table, [1, 2, 3]))
    freps = pm.live_representatives(table, pm.islet_whole(table, [0, 1, 3]))
    assert len(faces) == len(freps)
    assert all(0 <= v < len(vreps) for f in faces for v in f)
    assert sum(len(f) for f in faces) <= n + len(faces)


def broken(n, links, deleted=()):
    t = pm.free_table(n)
    for (a, d), b in links.items():
        t[a][1 + d] = b
    for a in deleted:
        pm.delete(t, a)
    return t


BROKEN = {
    "one-sided alpha0": broken(3, {(0, 0): 1}),
    "alpha0 past the table": broken(2, {(0, 0): 5}),
    "alpha1 past the table": broken(2, {(0, 0): 1, (1, 0): 0, (1, 1): 4294967295}),
    "walk enters a cycle that misses its start":
        broken(4, {(0, 0): 1, (1, 1): 2, (2, 0): 3, (3, 1): 2}),
    "walk reaches a deleted dart": broken(4, {(0, 0): 1, (1, 0): 0, (1, 1): 2}, deleted=[2]),
    "walk starts on a deleted dart": broken(2, {(1, 0): 0, (1, 2): 0}, deleted=[0]),
    "deleted darts only": broken(3, {}, deleted=[0, 1, 2]),
    "live darts linked to deleted ones": broken(
        6, {(0, 0): 1, (1, 0): 0, (1, 1): 2, (2, 1): 1, (2, 0): 3, (3, 0): 2, (3, 1): 0,
            (0, 1): 3, (4, 1): 5, (5, 3): 0}, deleted=[1, 5]),
}


def test_broken_gmaps_end_and_stay_in_the_table():
    cases = [{"op": "faces", "table": t} for t in BROKEN.values()]
    for name, case, results in zip(BROKEN, cases, pm.run_cases(run_python, TESTS_DIR, cases)):
        try:
            check_bounded(case["table"], results)
        except AssertionError as e:
            raise AssertionError(f"{name}: {results}") from e


def test_random_broken_gmaps_end_and_stay_in_the_table():
    cases = pm.random_cases(1110, lambda rng: {"op": "faces", "table": pm.random_table(rng, max_darts=12)})
    for case, results in zip(cases, pm.run_cases(run_python, TESTS_DIR, cases)):
        try:
            check_bounded(case["table"], results)
        except AssertionError as e:
            raise AssertionError(f"{case}: {results}") from e


def test_faces_match_the_model_on_random_valid_gmaps():
    cases = pm.random_cases(2110, lambda rng: {"op": "faces", "table": pm.random_valid_table(rng)})
    pm.assert_matches_model(run_python, TESTS_DIR, cases)
    # the sample holds faces of several corners and G-maps of several faces
    faces = [pm.extract_faces(c["table"], [0, 1, 3]) for c in cases]
    assert sum(any(len(f) > 2 for f in fs) for fs in faces) > 100
    assert sum(len(fs) > 1 for fs in faces) > 50
    assert sum(len(fs) != len(pm.extract_faces(c["table"], [0, 1]))
               for c, fs in zip(cases, faces)) > 50
    assert sum(pm.NONE in [r[0] for r in c["table"]] for c in cases) > 100
