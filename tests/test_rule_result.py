"""RuleResult: sizes, cells, text form, and the limits of its indexes and
sizes (in a subprocess)."""

import os

import pytest

from orvanepy_bin import RuleResult

from probe import NONE, expect


def test_table_of_none_cells():
    t = RuleResult(2, 3)
    assert (t.sizeRow(), t.sizeCol()) == (2, 3)
    assert [t(r, c) for r in range(2) for c in range(3)] == [NONE] * 6
    assert repr(t) == str(t) == "RuleResult<cols=3;rows=2>"
    assert str(RuleResult(0, 0)) == "RuleResult<cols=0;rows=0>"
    assert str(RuleResult(rows=4, cols=1)) == "RuleResult<cols=1;rows=4>"
    assert (RuleResult(0, 5).sizeCol(), RuleResult(4, 0).sizeRow()) == (5, 4)
    assert t(row=1, col=2) == NONE


@pytest.mark.parametrize("action", [
    lambda: RuleResult(-1, 2),
    lambda: RuleResult(2),
    lambda: RuleResult(2**64, 1),
    lambda: RuleResult(1.0, 1),
    lambda: RuleResult(2, 3)(0, -1),
])
def test_type_errors(action):
    with pytest.raises(TypeError):
        action()


def test_cells_and_sizes_past_the_limits(run_py):
    expect(run_py, "t = ob.RuleResult(2, 3)", [
        ("t(2, 0)", "IndexError: Index out of range"),
        ("t(0, 3)", "IndexError: Index out of range"),
        ("t(2**64 - 1, 2**64 - 1)", "IndexError: Index out of range"),
        ("ob.RuleResult(4, 0)(0, 0)", "IndexError: Index out of range"),
        ("ob.RuleResult(0, 4)(0, 0)", "IndexError: Index out of range"),
        ("ob.RuleResult(2**33 + 1, 2**31)", "ValueError: cannot create std::vector larger than max_size()"),
        ("ob.RuleResult(2**64 - 1, 2**64 - 1)", "ValueError: cannot create std::vector larger than max_size()"),
        ("ob.RuleResult(2**61, 1)", "ValueError: cannot create std::vector larger than max_size()"),
        ("t(1, 2), str(t)", f"ok ({NONE}, 'RuleResult<cols=3;rows=2>')"),
    ])


# The address sanitizer's allocator aborts on an impossible allocation
# instead of failing it.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="allocation failure aborts under ASan")
def test_a_table_that_cannot_be_allocated_raises_memory_error(run_py):
    expect(run_py, "", [
        ("ob.RuleResult(1, 2**58)", "MemoryError: std::bad_alloc"),
        ("ob.RuleResult(2**20, 2**40)", "MemoryError: std::bad_alloc"),
        ("ob.RuleResult(2, 2).sizeRow()", "ok 2"),
    ])
