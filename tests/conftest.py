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
