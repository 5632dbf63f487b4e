"""Invariants of a G-map, for tests to assert after the operations that
build or change one: every link of a live dart names a live dart in the
table that links back along the same dimension, and the cells counted from
`Islet` labels."""

import orvanepy_bin as ob

# The orbit of each kind of cell: every dimension but the cell's own.
CELL_ORBITS = {
    "vertices": [1, 2, 3],
    "edges": [0, 2, 3],
    "faces": [0, 1, 3],
    "volumes": [0, 1, 2],
    "components": [0, 1, 2, 3],
}


def live_darts(g):
    return [i for i in range(len(g)) if g.exists(i)]


def link_faults(g):
    """(dart, dimension, neighbour, fault) for every link of a live dart that
    is not half of an involution: past the table, to a deleted dart, or
    one-sided."""
    n = len(g)
    faults = []
    for i in live_darts(g):
        view = g.get(i).dart()
        for d in range(4):
            j = view(d)
            if j >= n:
                faults.append((i, d, j, "past the table"))
            elif not g.exists(j):
                faults.append((i, d, j, "deleted"))
            elif g.get(j).dart()(d) != i:
                faults.append((i, d, j, "one-sided"))
    return faults


def cell_counts(g):
    """Number of cells of each kind among the live darts."""
    live = live_darts(g)
    counts = {}
    for name, dims in CELL_ORBITS.items():
        labels = ob.Islet(dims)(g)
        counts[name] = len({labels[i] for i in live})
    return counts


def assert_valid_gmap(g, **cells):
    """Asserts that every live link is an involution within the table, and
    that the cell counts named in `cells` are as given; returns all counts."""
    faults = link_faults(g)
    assert faults == [], faults
    counts = cell_counts(g)
    assert {k: counts[k] for k in cells} == cells
    return counts
