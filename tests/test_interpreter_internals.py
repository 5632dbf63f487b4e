"""What the module relies on in CPython beyond its stable interface
(pyface/interpreter.hpp), one test per fact, each through the feature that
relies on it: a thread the interpreter ends at its exit, the finalizing
flag, the digits of a small int. A release of CPython that breaks one of
them fails here, by name. Every test runs in fresh interpreters: each path
could crash one."""

import pytest

from probe import RUNS, run_many

# --- a thread ended at the exit ---------------------------------------------

EXITING = '''
import threading, time
import orvanepy_bin as ob

started = threading.Event()

def rule(right, left=("a",)):
    """right: (name, [expressions]) pairs; the left nodes are hooks on <0>."""
    r = ob.Rule3D("r")
    for name in left:
        r.make_leftnode(name, [0], True)
    for name, exprs in right:
        r.make_rightnode(name, [0], exprs)
    r.compile()
    return r

def two_rows():
    g = ob.Modeler3D().make_gmap(); g.make_darts(2); g.linkAlpha(0, 0, 1)
    return g

def applying(r):
    g = two_rows()
    while True:
        g.apply(r, [0])
        started.set()

def daemons(target, *args, n=4):
    for _ in range(n):
        threading.Thread(target=target, args=args, daemon=True).start()
    assert started.wait(30)

class Value:
    pass

def sleeping(c):
    time.sleep(0.001)
    return Value()

class Slow:
    def __del__(self):
        time.sleep(0.0005)
'''

# Daemon threads run Python code from inside the module when the main thread
# ends: expressions that give the interpreter lock up (sleeping, or handing
# it on as the evaluation loop does), finalizers of the values they release,
# the wait for the expression lock. Each script runs many times over: what
# each thread is doing when the exit comes differs from run to run.
AT_EXIT = {
    "one expression that sleeps": '''
        daemons(applying, rule([("a", [ob.Expr3DEbdDart("v", sleeping)])]))
    ''',
    "two right nodes": '''
        r = ob.Rule3D("r"); r.make_leftnode("a", [0], True)
        r.make_rightnode("a", [0], [ob.Expr3DEbdDart("v", sleeping)])
        r.make_rightnode("b", [0], [ob.Expr3DEbd0("w", sleeping)])
        r.compile()
        daemons(applying, r)
    ''',
    "two expressions in one slot": '''
        daemons(applying, rule([("a", [ob.Expr3DEbdDart("v", sleeping), ob.Expr3DEbdDart("w", sleeping)])]))
    ''',
    "waiting for the expression lock": '''
        def quick(c):
            time.sleep(0.0002)
            return Value()
        daemons(applying, rule([("a", [ob.Expr3DEbdDart("v", quick)])]), n=12)
    ''',
    "computing only": '''
        def busy(c):
            return [Value() for _ in range(2000)]
        daemons(applying, rule([("a", [ob.Expr3DEbdDart("v", busy)])]), n=6)
    ''',
    "created darts": '''
        def grow():
            m = ob.Modeler3D()
            r = rule([("a", [ob.Expr3DEbdDart("v", sleeping)]), ("n", [ob.Expr3DEbd0("w", sleeping)])])
            while True:
                g = m.make_gmap(); g.make_darts(2); g.linkAlpha(0, 0, 1)
                for _ in range(20):
                    g.apply(r, [0])
                    started.set()
        daemons(grow)
    ''',
    "nested applications": '''
        inner = rule([("x", [ob.Expr3DEbdDart("v", sleeping)])], left=())
        def nested(c):
            h = ob.Modeler3D().make_gmap()
            h.apply(inner)
            return h.ebd(0)["v"]
        daemons(applying, rule([("a", [ob.Expr3DEbdDart("v", nested)])]))
    ''',
    "the main thread applying too": '''
        r = rule([("a", [ob.Expr3DEbdDart("v", sleeping)])])
        daemons(applying, r)
        g = two_rows(); end = time.monotonic() + 0.05
        while time.monotonic() < end:
            g.apply(r, [0])
    ''',
    "finalizers of the values an application replaces": '''
        slow = lambda c: Slow()
        daemons(applying, rule([("a", [ob.Expr3DEbdDart("v", slow), ob.Expr3DEbd0("w", slow)])]))
    ''',
    "finalizers of the values a clear drops": '''
        def clearing():
            g = ob.Modeler3D().make_gmap()
            while True:
                g.make_darts(4)
                for d in range(4):
                    g.ebd(d)["s"] = Slow()
                g.clear()
                started.set()
        daemons(clearing)
    ''',
    # An exit handler applies one more rule meanwhile, with the lock held
    # or waited for by threads that will never run again.
    "an exit handler applying": '''
        import atexit
        def last():
            g = ob.Modeler3D().make_gmap()
            g.apply(rule([("a", [ob.Expr3DEbdDart("v", lambda c: "done")])], left=()))
            print(g.ebd(0)["v"], flush=True)
        atexit.register(last)
        daemons(applying, rule([("a", [ob.Expr3DEbdDart("v", sleeping)])]), n=5)
    ''',
}


@pytest.mark.parametrize("case", list(AT_EXIT))
def test_a_thread_the_interpreter_ends_at_exit_touches_nothing(case):
    # 3.10 to 3.13 end such a thread by unwinding its stack; the module
    # parks it where it ran Python code instead, so no frame of the module
    # releases anything without the interpreter lock.
    import textwrap

    script = EXITING + textwrap.dedent(AT_EXIT[case]) + "time.sleep(0.05)\n"
    out = "done\n" if case == "an exit handler applying" else ""
    assert run_many(script, runs=32) == [(0, out, "")] * 32


# --- the finalizing flag ----------------------------------------------------

# A daemon thread waits for good inside an expression, holding the
# expression lock, when the interpreter exits; an object that the teardown
# of a module releases then applies a rule with expressions. No other thread
# can run Python code any more, the lock holder included: the finalizing
# thread evaluates without the lock.
AT_TEARDOWN = '''
import sys, threading, types
import orvanepy_bin as ob
m = ob.Modeler3D()
inside, never = threading.Event(), threading.Event()

def rule(name, fn):
    r = ob.Rule3D(name)
    r.make_leftnode("a", [], True)
    r.make_rightnode("a", [], [ob.Expr3DEbdDart("v", fn)])
    r.compile()
    return r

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


def test_the_finalizing_thread_evaluates_without_the_lock_a_parked_thread_holds():
    assert run_many(AT_TEARDOWN, timeout=20) == [(0, "{'v': 'last'}\n", "")] * RUNS


# --- the digits of a small int ----------------------------------------------


@pytest.mark.parametrize("value", [0, 1, 2**15, 2**30 - 1, 2**30, 2**31, 2**32 - 1])
def test_small_ints_are_read_from_their_digits(value):
    # An exact int is read without a call where it fits one machine word
    # (its one digit up to 3.11, the compact form from 3.12), through the
    # slower path otherwise; both give its value.
    from orvanepy_bin import InputHooks, Modeler3D

    assert InputHooks([value])[0, 0] == value
    g = Modeler3D().make_gmap()
    g.make_darts(2)
    assert g.exists(value) is (value < 2)


@pytest.mark.parametrize("value", [-1, -(2**15), -(2**30 - 1), -(2**30), 2**32, 2**62, 2**64])
def test_small_negative_and_large_ints_are_refused_as_the_slower_path_refuses_them(value):
    from orvanepy_bin import InputHooks, Modeler3D

    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        InputHooks([value])
    with pytest.raises(TypeError, match=r"^exists\(\): incompatible function arguments"):
        Modeler3D().make_gmap().exists(value)
