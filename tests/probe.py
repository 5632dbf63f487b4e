"""Runs expressions in a fresh interpreter and reports how each one ended, so
that a call that could crash fails one test instead of the whole run."""

import json
import os
import subprocess
import sys
import textwrap
import time

NONE = 4294967295
UNKNOWN = "RuntimeError: Caught an unknown exception!"
DEAD = "RuntimeError: the modeler of this object has been destroyed"

# The first lines of a script for a fresh interpreter that imports the
# helpers of this folder.
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ON_PATH = "import sys\nsys.path.insert(0, %r)\n" % TESTS_DIR

PRELUDE = ON_PATH + '''
import gc, json, sys, weakref
import orvanepy_bin as ob
from orvanepy_bin import Dart3D, Modeler3D, Orbit
from probe import links
from slots import SLOT_DIMS

def outcome(run):
    """How calling run() ended: "ok <repr>" or "<Type>: <message>"."""
    try:
        return "ok " + repr(run())
    except Exception as e:
        return type(e).__name__ + ": " + str(e)

def refusals(call, words, n=1):
    """How many of n calls of call() raise TypeError with `words` in its text."""
    count = 0
    for _ in range(n):
        try:
            call()
        except TypeError as e:
            count += words in str(e)
    return count

def _outcome(src):
    try:
        code = compile(src, "<probe>", "eval")
    except SyntaxError:
        done = outcome(lambda: exec(src, globals()))
        return "ok" if done == "ok None" else done
    return outcome(lambda: eval(code, globals()))
'''


def probe(run_py, setup, exprs, *, timeout=120, env=None):
    """Runs `setup` then every source line of `exprs` in a fresh interpreter;
    returns one outcome per line ("ok <repr>", "ok" or "<Type>: <message>")."""
    code = (PRELUDE + textwrap.dedent(setup)
            + "\nfor _src in %r:\n    print(json.dumps(_outcome(_src)), flush=True)\n"
            % (list(exprs),))
    proc = run_py(code, timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith('"')]


def expect(run_py, setup, cases, *, timeout=120, env=None):
    """Runs `setup` then each action of `cases`, a list of (source line,
    expected outcome) pairs, in a fresh interpreter, and asserts that every
    action ended as expected. The whole table is compared at once, so a
    failure shows every action with what it gave."""
    actions = [a for a, _ in cases]
    got = probe(run_py, setup, actions, timeout=timeout, env=env)
    assert list(zip(actions, got)) == [(a, o) for a, o in cases]


def ok_set(ids):
    """The outcome of a set of ints built as the module builds one (added in
    ascending order), so that its text form is the module's."""
    s = set()
    for i in sorted(ids):
        s.add(i)
    return "ok %r" % (s,)


def links(g):
    """Per dart its four links, read through a view of its record (None for
    a deleted dart)."""
    return [[g.get(i).dart()(d) for d in range(4)] if g.exists(i) else None
            for i in range(len(g))]


RUNS = 24


def run_many(code, runs=RUNS, timeout=60, cores=None):
    """Runs `code` in `runs` fresh interpreters at once, for paths that
    depend on timing; returns one (exit code, stdout, stderr) per run, None
    for a run not done within `timeout` seconds of the start. With `cores`,
    a directory, run i works in cores/i and may dump core there (see
    crash_backtraces)."""
    env = dict(os.environ, PYTHONWARNINGS="ignore::DeprecationWarning")
    code = textwrap.dedent(code)
    if cores is not None:
        code = _CORE_DUMPS + code
    procs = []
    for i in range(runs):
        cwd = None
        if cores is not None:
            cwd = os.path.join(cores, str(i))
            os.makedirs(cwd, exist_ok=True)
        procs.append(subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env=env, cwd=cwd))
    deadline = time.monotonic() + timeout
    results = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=max(0.1, deadline - time.monotonic()))
            results.append((p.returncode, out, err))
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            results.append(None)
    return results


# A crashed run may leave a core as large as the system allows.
_CORE_DUMPS = ("import resource as _r\n"
               "_r.setrlimit(_r.RLIMIT_CORE, (_r.getrlimit(_r.RLIMIT_CORE)[1],) * 2)\n")


def crash_backtraces(cores, results):
    """The native stack of every thread of each run of run_many(...,
    cores=cores) that a signal ended, read from its core dump with gdb: what
    a failure report needs to tell a crash of the module from one of the
    interpreter. A run that left no core (the system sends cores elsewhere,
    or gdb is missing) is named as such."""
    import shutil

    report = []
    for i, r in enumerate(results):
        if r is None or r[0] >= 0:
            continue
        head = "run %d ended by signal %d" % (i, -r[0])
        found = [os.path.join(cores, str(i), f) for f in sorted(os.listdir(os.path.join(cores, str(i))))
                 if f.startswith("core")]
        if not found or not shutil.which("gdb"):
            report.append(head + ": no core dump to read")
            continue
        # gdb runs without the sanitizer runtimes a sanitized test run preloads.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        gdb = subprocess.run(["gdb", "-batch", "-nx", "-ex", "thread apply all bt 30", sys.executable, found[0]],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120, env=env)
        frames = [line for line in gdb.stdout.splitlines() if line.startswith(("#", "Thread "))]
        report.append(head + ":\n" + "\n".join(frames))
    return "\n\n".join(report)
