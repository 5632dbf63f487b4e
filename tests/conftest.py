import os
import subprocess
import sys
import textwrap

import pytest

# The helpers' assertions show what they compared when they fail.
pytest.register_assert_rewrite("probe")


def run_python(code, *, timeout=120, env=None):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess.

    Used for every path that could crash or hang the interpreter, so that a
    crash fails one test instead of the whole run.
    """
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
    )


@pytest.fixture
def run_py():
    return run_python


@pytest.fixture(scope="session")
def companion(tmp_path_factory):
    """The directory holding `companion`, another pybind11 module (built
    from companion.cpp with the C++ compiler CMake would take and the
    pybind11 the module builds with) that shares pybind11's metaclass with
    the module."""
    import shutil
    import sysconfig

    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "companion.cpp")
    try:
        import pybind11
    except ImportError:
        pytest.skip("pybind11 is not installed (it comes with the test extra)")
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx or not shutil.which(cxx.split()[0]):
        pytest.skip("no C++ compiler (c++ or g++) on the PATH")
    paths = sysconfig.get_paths()
    out = tmp_path_factory.mktemp("companion")
    target = out / ("companion" + sysconfig.get_config_var("EXT_SUFFIX"))
    # The compiler runs without the sanitizer runtimes a sanitized test run
    # preloads.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.run(cxx.split() + ["-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
                                         "-I", pybind11.get_include(), "-I", paths["include"],
                                         "-I", paths["platinclude"], source, "-o", str(target)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    return str(out)
