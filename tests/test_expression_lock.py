"""The expression lock, which lets one slot evaluation run at a time, at the
two moments a thread can be cut off while it holds or waits for it: the
interpreter's exit, which ends (3.10 to 3.13) or parks (3.14) the daemon
threads still running, and a fork, whose child keeps only the forking thread.
Each script runs many times over, in parallel interpreters: the exit paths
depend on where each thread was when the exit came."""

import os
import re
import subprocess
import sys
import textwrap
import time

RUNS = 24


def run_many(code, runs=RUNS, timeout=60):
    """Runs `code` in `runs` fresh interpreters at once; returns one
    (exit code, stdout, stderr) per run, None for a run not done within
    `timeout` seconds of the start."""
    env = dict(os.environ, PYTHONWARNINGS="ignore::DeprecationWarning")
    procs = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
        for _ in range(runs)
    ]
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


COMMON = '''
import os, threading, time
import orvanepy_bin as ob

def wait_child(pid, timeout=10):
    """The child's wait status, or a note when it did not finish in time
    (then it is killed)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "child did not finish"

def rule(name, fn, hooked=True):
    r = ob.Rule3D(name)
    if hooked:
        r.make_leftnode("a", [], True)
    r.make_rightnode("a", [], [ob.Expr3DEbdDart("v", fn)])
    r.compile()
    return r
'''

# Daemon threads apply rules with expressions without end: at the exit each
# is inside an expression, waiting for the lock or between the two; an
# exit handler applies one more rule meanwhile.
AT_EXIT = COMMON + '''
import atexit
m = ob.Modeler3D()

def nested(c):
    h = m.make_gmap()
    h.apply(rule("inner", lambda c: time.sleep(0.0001), hooked=False))
    return len(h)

def worker(fn):
    g = m.make_gmap(); g.make_darts(1)
    r = rule("r", fn)
    while True:
        g.apply(r, [0])

def last():
    g = m.make_gmap(); g.make_darts(1)
    g.apply(rule("last", lambda c: "done"), [0])
    print(g.ebd(0)["v"], flush=True)

atexit.register(last)
for fn in [lambda c: time.sleep(0.0001)] * 3 + [nested, lambda c: sum(range(200))]:
    threading.Thread(target=worker, args=(fn,), daemon=True).start()
time.sleep(0.3)
'''


# The sanitizer build's UBSan reports pybind11's catch (abi::__forced_unwind &),
# which a thread ended at exit unwinds through, as a reference bound to null
# (a forced unwind has no exception object): that line, and only that one,
# is let through.
FORCED_UNWIND_REPORT = re.compile(
    r"^\S*pybind11\.h:\d+(?::\d+)?: runtime error: reference binding to null pointer of type "
    r"'struct __forced_unwind'\n", re.M)


def test_exit_while_daemon_threads_hold_or_wait_for_the_lock():
    results = [r and (r[0], r[1], FORCED_UNWIND_REPORT.sub("", r[2])) for r in run_many(AT_EXIT)]
    assert results == [(0, "done\n", "")] * RUNS


# A daemon thread waits for good inside an expression, holding the lock,
# when the interpreter exits; an object that the teardown of a module
# releases then applies a rule with expressions. No other thread can run
# Python code any more, the lock holder included.
AT_TEARDOWN = COMMON + '''
import sys, types
m = ob.Modeler3D()
inside, never = threading.Event(), threading.Event()

def park(c):
    inside.set()
    never.wait()

def hold():
    g = m.make_gmap(); g.make_darts(1)
    g.apply(rule("park", park), [0])

class AtTeardown:
    def __init__(self):
        self.g = m.make_gmap(); self.g.make_darts(1)
        self.r = rule("last", lambda c: "last")
        self.out = sys.stdout
    def __del__(self):
        self.g.apply(self.r, [0])
        self.out.write("%s\\n" % self.g.ebd(0))
        self.out.flush()

threading.Thread(target=hold, daemon=True).start()
inside.wait(30)
holder = types.ModuleType("holder")
holder.keep = AtTeardown()
sys.modules["holder"] = holder
del holder
'''


def test_teardown_applies_a_rule_while_a_parked_thread_holds_the_lock():
    results = run_many(AT_TEARDOWN, timeout=20)
    assert results == [(0, "{'v': 'last'}\n", "")] * RUNS


# A thread sleeps inside an expression, holding the lock, while the main
# thread forks; the child applies a rule with expressions (and one nested in
# another) and reports. The parent waits for the child a bounded time.
FORK_WHILE_HELD = COMMON + '''
m = ob.Modeler3D()
g = m.make_gmap(); g.make_darts(1)
inside, leave = threading.Event(), threading.Event()

def hold(c):
    inside.set()
    leave.wait(30)
    return "held"

t = threading.Thread(target=lambda: g.apply(rule("hold", hold), [0]))
t.start()
inside.wait(30)

pid = os.fork()
if pid == 0:
    h, h2 = m.make_gmap(), m.make_gmap()
    h.make_darts(1)
    inner = rule("inner", lambda c: "inner", hooked=False)
    h.apply(rule("outer", lambda c: (h2.apply(inner), len(h2))[1]), [0])
    print("child", h.ebd(0), h2.ebd(0), flush=True)
    os._exit(0)

leave.set()
t.join(30)
status = wait_child(pid)
print("parent", g.ebd(0), status, flush=True)
'''


def test_fork_while_another_thread_holds_the_lock():
    results = run_many(FORK_WHILE_HELD)
    assert results == [(0, "child {'v': 1} {'v': 'inner'}\nparent {'v': 'held'} 0\n", "")] * RUNS


# The main thread forks from inside an expression. In the child that
# expression still holds the lock: a thread the child starts there waits
# for the evaluation to end, and the lock is free again afterwards. In the
# parent a second thread waits for the lock meanwhile.
FORK_FROM_EXPRESSION = COMMON + '''
m = ob.Modeler3D()
g = m.make_gmap(); g.make_darts(1)
log = []
h = m.make_gmap(); h.make_darts(1)
other = rule("other", lambda c: log.append("other"))

def forking(c):
    pid = os.fork()
    if pid == 0:
        t = threading.Thread(target=lambda: h.apply(other, [0]))
        t.start()
        time.sleep(0.1)
        log.append("forking")
        forking.child = t
    return pid

waiting = threading.Thread(target=lambda: h.apply(other, [0]))
forking.child = None
def start_waiting(c):
    waiting.start()
    time.sleep(0.05)
    return 0

r = ob.Rule3D("fork")
r.make_leftnode("a", [], True)
r.make_rightnode("a", [], [ob.Expr3DEbdDart("w", start_waiting), ob.Expr3DEbdDart("pid", forking)])
r.compile()
g.apply(r, [0])
pid = g.ebd(0)["pid"]
if pid == 0:
    forking.child.join(10)
    g.apply(rule("after", lambda c: "after"), [0])
    print("child", log, g.ebd(0), flush=True)
    os._exit(0)

waiting.join(10)
status = wait_child(pid)
print("parent", log, status, flush=True)
'''


def test_fork_from_inside_an_expression():
    results = run_many(FORK_FROM_EXPRESSION)
    expected = "child ['forking', 'other'] {'v': 'after'}\nparent ['other'] 0\n"
    assert results == [(0, expected, "")] * RUNS
