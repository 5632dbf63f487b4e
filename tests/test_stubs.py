"""The shipped type stub: regenerated from the module it must equal the
file in the repository and the copy installed beside the module, and mypy
must read the module's types from it."""

import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvanepy_bin

ROOT = Path(__file__).resolve().parent.parent
GENERATOR = ROOT / "tools" / "gen_stubs.py"
REPO_STUB = ROOT / "stubs" / "orvanepy_bin-stubs" / "__init__.pyi"
INSTALLED_STUB = Path(orvanepy_bin.__file__).parent / "orvanepy_bin-stubs" / "__init__.pyi"


def _generator():
    spec = importlib.util.spec_from_file_location("gen_stubs", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def generated():
    return _generator().render(orvanepy_bin)


@pytest.mark.parametrize("stub", [REPO_STUB, INSTALLED_STUB], ids=["repository", "installed"])
def test_stub_matches_the_registrations(generated, stub):
    assert stub.is_file(), f"{stub} is missing"
    # Regenerate with: python tools/gen_stubs.py
    assert stub.read_text(encoding="utf-8") == generated


def test_check_mode_reports_a_stale_stub(tmp_path):
    stale = tmp_path / "__init__.pyi"
    stale.write_text(REPO_STUB.read_text(encoding="utf-8").replace("def make_gmap", "def make_gmap_old"))
    run = lambda: subprocess.run(  # noqa: E731
        [sys.executable, str(GENERATOR), "--check", "--output", str(stale)],
        capture_output=True, text=True, timeout=120,
    )
    proc = run()
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"{stale} is out of date; run: python tools/gen_stubs.py\n"
    stale.write_text(REPO_STUB.read_text(encoding="utf-8"))
    assert run().returncode == 0


def test_mypy_reads_the_module_types(tmp_path):
    pytest.importorskip("mypy", reason="mypy is in the test extra")
    code = textwrap.dedent(
        """
        import orvanepy_bin as ov

        modeler = ov.Modeler3D()
        gmap = modeler.make_gmap()
        reveal_type(gmap)
        reveal_type(ov.Orbit([0, 1])(gmap, 0))
        reveal_type(gmap.ebd0(0))
        reveal_type(ov.__version__)
        ov.Orbit([0]).size("x")
        gmap.no_such_method()
        """
    )
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "--hide-error-context", "-c", code],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert proc.stderr == ""
    # Older mypy releases qualify builtin types, newer ones do not.
    assert proc.stdout.replace("builtins.", "").splitlines() == [
        '<string>:6: note: Revealed type is "orvanepy_bin.GMap3D"',
        '<string>:7: note: Revealed type is "set[int]"',
        '<string>:8: note: Revealed type is "dict[Any, Any]"',
        '<string>:9: note: Revealed type is "str"',
        '<string>:10: error: Too many arguments for "size" of "Orbit"  [call-arg]',
        '<string>:11: error: "GMap3D" has no attribute "no_such_method"  [attr-defined]',
    ]
