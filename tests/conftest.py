import os
import subprocess
import sys
import textwrap

import pytest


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


def assert_raises_in_subprocess(code, exc_line):
    """`code` must end by printing the repr of the caught exception."""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == exc_line, proc.stdout + proc.stderr
