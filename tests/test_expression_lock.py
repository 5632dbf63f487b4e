"""The expression lock, which lets one slot evaluation run at a time, at a
fork, whose child keeps only the forking thread: the lock may be held or
waited for by a thread the child does not have, or by the forking thread
itself. Each script runs many times over, in parallel interpreters: the
paths depend on where each thread was when the fork came. (The other moment
a thread is cut off, the interpreter's exit, is in
test_interpreter_internals.py.)"""

from probe import RUNS, run_many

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
