"""The G-map invariant checker the other tests rely on finds what it must."""

import orvanepy_bin as ob
from invariants import assert_valid_gmap, cell_counts, link_faults


def test_a_sound_gmap_has_no_fault_and_counts_its_cells():
    g = ob.Modeler3D().make_gmap()
    g.make_darts(3)
    g.linkAlpha(0, 0, 1)
    assert link_faults(g) == []
    assert assert_valid_gmap(g, edges=2) == {
        "vertices": 3, "edges": 2, "faces": 2, "volumes": 2, "components": 2}


def test_each_kind_of_broken_link_is_reported():
    g = ob.Modeler3D().make_gmap()
    g.make_darts(5)
    g.linkAlpha(1, 3, 4)
    g.get(0).dart()[0] = 2          # one-sided: 2 stays free
    g.get(1).dart()[2] = 99         # past the table
    g.get(3).delete()               # 4 keeps its link to the deleted 3
    assert link_faults(g) == [(0, 0, 2, "one-sided"), (1, 2, 99, "past the table"),
                              (4, 1, 3, "deleted")]


def test_deleted_darts_are_not_counted():
    g = ob.Modeler3D().make_gmap()
    g.make_darts(4)
    g.get(2).delete()
    assert cell_counts(g) == {"vertices": 3, "edges": 3, "faces": 3, "volumes": 3,
                              "components": 3}
