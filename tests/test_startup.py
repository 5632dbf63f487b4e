"""Module start-up: attributes, the per-interpreter cache, failed init, the
version gate and the sub-interpreter refusal."""

import glob
import os
import re
import sys

import pytest

import orvanepy_bin
from conftest import run_python


def test_module_attributes():
    assert orvanepy_bin.__doc__ == "Python bindings for Orvane library."
    assert orvanepy_bin.__version__ == "1.3a"
    assert isinstance(orvanepy_bin.__author__, str)
    assert re.fullmatch(r"[A-Z][a-z]+( [A-Z][a-z]+)+", orvanepy_bin.__author__)


def test_second_import_returns_the_cached_module():
    proc = run_python(
        """
        import sys
        import orvanepy_bin as first
        orbit_class, gmap_class = first.Orbit, first.GMap3D
        del sys.modules["orvanepy_bin"]
        import orvanepy_bin as second
        print(second is first, second.Orbit is orbit_class, second.GMap3D is gmap_class)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "True", "True"]


def test_failed_exec_raises_import_error_and_a_later_import_succeeds():
    proc = run_python(
        """
        import importlib.util
        spec = importlib.util.find_spec("orvanepy_bin")
        module = importlib.util.module_from_spec(spec)   # the create step
        class NoName:
            pass
        module.__spec__ = NoName()
        try:
            spec.loader.exec_module(module)              # the exec step
        except ImportError as e:
            print(repr(e))
            print(repr(e.__cause__))
        import orvanepy_bin
        print(orvanepy_bin.Modeler3D())
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ImportError('initialization failed')",
        "AttributeError(\"'NoName' object has no attribute 'name'\")",
        "Modeler<dim: 3 - sizeGMap: 0 - sizeEbds: 16>(orvanemodeler,orvanepy)",
    ]


def _foreign_builds():
    """Builds of the module for other CPython minor versions, found in the
    directory named by ORVANE_FOREIGN_BUILDS (the CI script fills it)."""
    root = os.environ.get("ORVANE_FOREIGN_BUILDS")
    if not root:
        return []
    own = f"cpython-{sys.version_info.major}{sys.version_info.minor}-"
    builds = []
    for path in sorted(glob.glob(os.path.join(root, "orvanepy_bin.cpython-3*.so"))):
        tag = re.search(r"cpython-3(\d+)-", os.path.basename(path))
        if own not in os.path.basename(path):
            builds.append(pytest.param(path, f"3.{tag.group(1)}", id=f"3.{tag.group(1)}"))
    return builds


_FOREIGN = _foreign_builds()


@pytest.mark.skipif(not _FOREIGN, reason="no build for another Python version (ORVANE_FOREIGN_BUILDS)")
@pytest.mark.parametrize("path,built_for", _FOREIGN or [pytest.param("", "", id="none")])
def test_build_for_another_version_is_refused(path, built_for):
    proc = run_python(
        f"""
        import importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        spec = importlib.util.spec_from_file_location("orvanepy_bin", {path!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(str(e) == ("Python version mismatch: module was compiled for Python {built_for}, "
                             "but the interpreter version is incompatible: " + sys.version + "."))
            print(e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == "True", proc.stdout


def test_import_in_isolated_subinterpreter_is_refused():
    # From 3.12 CPython refuses on the module's declaration; before 3.12 the
    # module refuses itself (pybind11's start would wait forever there), so
    # the test runs on every version, with a timeout.
    proc = run_python(
        """
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        script = (
            "try:\\n"
            "    import orvanepy_bin\\n"
            "    raise SystemExit('imported')\\n"
            "except ImportError as e:\\n"
            "    assert 'orvanepy_bin' in str(e) and 'subinterpreter' in str(e), str(e)\\n"
        )
        result = interpreters.run_string(interp, script)
        print("refused" if result is None else result)
        interpreters.destroy(interp)
        import orvanepy_bin
        print(orvanepy_bin.__version__)
        """,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["refused", "1.3a"], proc.stdout + proc.stderr
