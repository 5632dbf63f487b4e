"""What the module relies on in CPython beyond its stable interface
(pyface/interpreter.hpp), one test per fact, each through the feature that
relies on it: a thread the interpreter ends at its exit (parked before
anything on its stack unwinds), the finalizing
flag, the digits of a small int, the item array of a list, reference counts
written in batches, the sole reference, objects of a class made larger once
the class exists, the setters of `object.__class__` and `type.__bases__`,
the functions a slot's wrappers call, the method definition a builtin is
called through, and the refusal of a free-threaded build. (How pickling
with protocols 0 and 1 calls a base class is tested with the tp_new it
reaches, in test_binding_internals.py.) A release of CPython that breaks
one of them fails here, by name. Every path that could crash the
interpreter runs in a fresh one."""

import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from probe import NONE, RUNS, crash_backtraces, expect, run_many

# --- a thread ended at the exit ---------------------------------------------

EXITING = '''
import sys, threading, time, types
import orvanepy_bin as ob

started = threading.Event()

# Once the interpreter is finalizing, the teardown of a module lets the
# interpreter lock go for a while: every thread waiting for it takes it in
# turn then, and is ended. (A thread still waiting when the interpreter is
# freed makes CPython 3.10 read freed memory as it exits, with or without
# the module.)
class Drain:
    def __init__(self):
        self.sleep = time.sleep
    def __del__(self):
        self.sleep(0.05)
drain = types.ModuleType("drain")
drain.keep = Drain()
sys.modules["drain"] = drain
del drain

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

def failing(r, errors):
    """Applies r, whose expressions raise one of `errors`, over and over."""
    g = two_rows()
    while True:
        try:
            g.apply(r, [0])
        except errors:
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
    # One thread: the exit takes the interpreter lock from it inside the
    # expression, where the evaluation loop hands it on.
    "computing only": '''
        def busy(c):
            return [Value() for _ in range(2000)]
        daemons(applying, rule([("a", [ob.Expr3DEbdDart("v", busy)])]), n=1)
    ''',
    "many rows, values with finalizers": '''
        def ring():
            g = ob.Modeler3D().make_gmap(); g.make_darts(64)
            for i in range(0, 64, 2):
                g.linkAlpha(0, i, i + 1); g.linkAlpha(1, i + 1, (i + 2) % 64)
                g.ebd(i)["s"] = Slow()
            r = ob.Rule3D("ring"); r.make_leftnode("a", [0, 1], True)
            r.make_rightnode("a", [0, 1], [ob.Expr3DEbdDart("v", lambda c: Slow()), ob.Expr3DEbd0("w", sleeping)])
            r.compile()
            while True:
                g.apply(r, [0])
                started.set()
        daemons(ring)
    ''',
    # The collector clears each value of an object of several bases through
    # the class it is of; releasing them runs finalizers that sleep.
    "objects of several bases, applied and collected": '''
        import gc
        class Held:
            def __init__(self, owner):
                self.owner, self.slow = owner, Slow()
            def __call__(self, c):
                time.sleep(0.0005)
                return Value()
        class X(ob.Orbit, ob.Rule3D):
            def __init__(self):
                ob.Orbit.__init__(self, [0]); ob.Rule3D.__init__(self, "x")
                ob.Rule3D.make_leftnode(self, "a", [0], True)
                ob.Rule3D.make_rightnode(self, "a", [0], [ob.Expr3DEbdDart("v", Held(self))])
                ob.Rule3D.compile(self)
        class C(ob.Dart3D, ob.Context3D):
            def __init__(self, m, g):
                ob.Dart3D.__init__(self, g[0])
                ob.Context3D.__init__(self, m, X(), g, [0], 0, 0, 0, 0)
                self.me, self.slow = self, Slow()
        def churn():
            m = ob.Modeler3D(); g = m.make_gmap(); g.make_darts(2); g.linkAlpha(0, 0, 1)
            while True:
                g.apply(X(), [0])
                C(m, g)
                gc.collect()
                started.set()
        daemons(churn)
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
    # The collector runs a finalizer that sleeps while an object of a bound
    # class is allocated (3.10 and 3.11 collect at allocations). One such
    # finalizer per thousand objects: more would keep whichever thread
    # collects running finalizers, the main one included, for good.
    "finalizers while objects are made": '''
        def making():
            while True:
                s = Slow(); s.me = s
                del s
                rules = [ob.Rule3D("r") for _ in range(1000)]
                started.set()
        daemons(making, n=2)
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
    # The rows below run Python code the module calls outside an
    # expression, or around one that fails.
    #
    # The line of a failed expression: its text runs str() of the error,
    # which sleeps or fails after sleeping (a fixed text then stands for the
    # message). The line is written whole or not at all.
    "the text of an expression's error": '''
        class Loud(Exception):
            def __str__(self):
                time.sleep(0.001)
                return "loud"
        class Mute(Exception):
            def __str__(self):
                time.sleep(0.001)
                raise ValueError
        def raising(kind):
            def f(c):
                raise kind()
            return f
        daemons(failing, rule([("a", [ob.Expr3DEbdDart("v", raising(Loud))])]), (Loud, Mute), n=2)
        daemons(failing, rule([("a", [ob.Expr3DEbdDart("v", raising(Mute))])]), (Loud, Mute), n=2)
    ''',
    # Making the error of a failed call reads the exception's __notes__
    # (3.12 on), which runs its class's __getattr__; the slot's dict holds
    # the value of the group's first expression meanwhile.
    "attribute reads of an expression's error": '''
        class Noted(Exception):
            def __getattr__(self, name):
                time.sleep(0.001)
                raise AttributeError(name)
        def noted(c):
            raise Noted("n")
        daemons(failing, rule([("a", [ob.Expr3DEbdDart("w", lambda c: Slow()), ob.Expr3DEbdDart("v", noted)])]), Noted)
    ''',
    # A user embedding read or written: a key's __eq__ clears the G-map (the
    # binding's reference to the dict is then the last) and sleeps; the
    # value a write replaces has a finalizer; a comparison raises an error
    # whose __notes__ read sleeps.
    "embedding reads and writes": '''
        class Key:
            def __init__(self, g):
                self.g = g
            def __hash__(self):
                return hash("k")
            def __eq__(self, other):
                self.g.clear()
                time.sleep(0.001)
                return False
        class Noted(Exception):
            def __getattr__(self, name):
                time.sleep(0.001)
                raise AttributeError(name)
        class Raising:
            def __hash__(self):
                return hash("k")
            def __eq__(self, other):
                raise Noted()
        ebd = ob.Ebd("k", [0])
        def reading():
            m = ob.Modeler3D()
            while True:
                g = m.make_gmap(); h, = g.make_darts(1)
                g.ebd0(0)[Key(g)] = Slow()
                g.e(0, ebd)
                g.make_darts(1); g.ebd0(0)[Key(g)] = Slow()
                h.e(ebd)
                g.make_darts(1); g.ebd0(0)[Key(g)] = Slow()
                h.set(ebd, Slow())
                g.make_darts(1); h.set(ebd, Slow()); h.set(ebd, Slow())
                g = m.make_gmap(); h, = g.make_darts(1)
                g.ebd0(0)[Raising()] = 1
                try:
                    h.e(ebd)
                except Noted:
                    pass
                started.set()
        daemons(reading)
    ''',
    # Dart ids read through an __index__ that sleeps: a list of hook ids,
    # the dict form, InputHooks, dart id arguments.
    "dart ids read through __index__": '''
        class Idx:
            def __index__(self):
                time.sleep(0.001)
                return 0
        def hooking(r):
            g = two_rows()
            while True:
                g.apply(r, [Idx()])
                g.apply(r, {"a": Idx()})
                ob.InputHooks([Idx()])
                g.exists(Idx()); g.alpha(Idx(), Idx())
                started.set()
        daemons(hooking, rule([("a", [])]))
    ''',
    # Hooks from a dict that converting a value empties: the module's own
    # reference to the value is then its last, and releases it (a finalizer
    # that sleeps) once the hooks are read.
    "a dict of hooks emptied by its value's __index__": '''
        class Idx:
            def __init__(self, h):
                self.h = h
            def __index__(self):
                self.h.clear()
                time.sleep(0.001)
                return 0
            def __del__(self):
                time.sleep(0.0005)
        def hooking(r):
            g = two_rows()
            while True:
                h = {}
                h["a"] = Idx(h)
                g.apply(r, h)
                started.set()
        daemons(hooking, rule([("a", [])]))
    ''',
    # Finalizers run where the module's own values let go: a rule that only
    # the contexts an expression kept still hold goes with the last of
    # them, and its callable with it. (No cycle: its finalizer would run in
    # whatever allocation the collector comes at, pybind11's among them.)
    "callables and contexts released": '''
        def dropping():
            kept = []
            while True:
                s = Slow()
                r = rule([("a", [ob.Expr3DEbdDart("v", lambda c, s=s: kept.append(c))])])
                del s
                two_rows().apply(r, [0])
                del r
                kept.clear()
                started.set()
        daemons(dropping)
    ''',
    # A geometry from values whose conversion sleeps (__array__) or whose
    # release runs a finalizer (the array a base-class view was made of).
    "geometry made and released": '''
        import numpy as np
        class SlowArray(np.ndarray):
            def __del__(self):
                time.sleep(0.0005)
        class Lazy:
            def __init__(self, a):
                self.a = a
            def __array__(self, dtype=None, copy=None):
                time.sleep(0.0005)
                return self.a
        def geometry():
            n = 4
            while True:
                d = {"orient": np.zeros(n, bool), "colors": Lazy(np.zeros((n, 4), np.float32)),
                     "texcoords": SlowArray((n, 2), np.float32),
                     "normals": np.zeros((n, 3), np.float32), "positions": np.zeros((n, 3), np.float32)}
                geo = ob.GeometryCommon(d)
                del d, geo
                started.set()
        daemons(geometry)
    ''',
    # The checks around Python's object model, each reaching Python code
    # through the park: the bound bases of classes made afresh (for
    # `__class__` and for a new object), a class attribute replaced and one
    # deleted through a metaclass deriving from pybind11's (the value let
    # go has a finalizer that sleeps), a value given to a static property
    # of another pybind11 module told by an isinstance that sleeps, and the
    # classes deriving from one listed for `__bases__`. (An argument's
    # conversion, where a constructor may be entered again, is pybind11's:
    # see the README.)
    "classes and class attributes": '''
        import sys
        sys.path.insert(0, COMPANION)
        import companion
        prop = companion.Counter.__dict__["value"]
        class Claiming:
            @property
            def __class__(self):
                time.sleep(0.0005)
                return type(prop)
        class Keeper(ob.Rule3D):
            pass
        class Meta(type(ob.Orbit)):
            pass
        class Kept(ob.Rule3D, metaclass=Meta):
            pass
        def modelling():
            while True:
                class S1(ob.Rule3D):
                    __slots__ = ()
                class S2(ob.Rule3D):
                    __slots__ = ()
                r = S1("x"); r.__class__ = S2
                Keeper.extra = Slow()
                Kept.extra = Slow()
                del Kept.extra
                companion.Counter.value = Claiming()
                companion.Counter.value = prop
                try:
                    ob.Orbit.__mro__[-2].__bases__ = (object,)
                except TypeError:
                    pass
                started.set()
        daemons(modelling)
    ''',

    # The rows below run Python code that the module reaches indirectly:
    # through the function a replaced setter hands over to, a name's hash,
    # an error cleared, and pybind11's own conversions of arguments, its
    # text for refused arguments and its translation of C++ exceptions.
    # CPython's setter of `type.__bases__`, which the module's own setter
    # hands over to, recomputes the line of bases through the metaclass's
    # `mro()`: Python code that sleeps.
    "bases recomputed by a metaclass's mro()": '''
        class M(type):
            def mro(cls):
                time.sleep(0.0005)
                return type.mro(cls)
        class A:
            pass
        class B:
            pass
        class D(A, metaclass=M):
            pass
        def rebasing():
            while True:
                D.__bases__ = (B,); D.__bases__ = (A,)
                started.set()
        daemons(rebasing)
    ''',
    # An audit hook that sleeps on `object.__setattr__`, which CPython's
    # setters of `__class__` and `__bases__` raise once the module's checks
    # have handed the assignment over to them: plain classes, and subclasses
    # with `__slots__ = ()` of a bound class.
    "an audit hook on __class__ and __bases__ assignments": '''
        import sys
        def hook(event, args):
            if event == "object.__setattr__":
                time.sleep(0.0002)
        sys.addaudithook(hook)
        class A:
            pass
        class B:
            pass
        class D(A):
            pass
        class S1(ob.Rule3D):
            __slots__ = ()
        class S2(ob.Rule3D):
            __slots__ = ()
        def assigning():
            a, r = A(), S1("x")
            while True:
                a.__class__ = B; a.__class__ = A
                r.__class__ = S2; r.__class__ = S1
                D.__bases__ = (B,); D.__bases__ = (A,)
                started.set()
        daemons(assigning)
    ''',
    # A class attribute set under a name of a str subclass: looking the
    # attribute up along the line of bases, before the value is set, hashes
    # the name (its __hash__ sleeps) and compares it with the key already
    # in a class's dict (its __eq__ sleeps). Through setattr on a Python
    # subclass of a bound class and on a class of the companion module, and
    # through the `__setattr__` of pybind11's metaclass called directly on a
    # class of a metaclass deriving from it.
    "class attribute names hashed and compared": '''
        import sys
        sys.path.insert(0, COMPANION)
        import companion
        class Hashing(str):
            def __hash__(self):
                time.sleep(0.0002)
                return str.__hash__(self)
        class Comparing(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                time.sleep(0.0002)
                return str.__eq__(self, other)
        class Meta(type(ob.Orbit)):
            pass
        class C(ob.Orbit):
            x = 0
        class K(ob.Rule3D, metaclass=Meta):
            x = 0
        companion.Base0.x = 0
        def naming():
            while True:
                setattr(C, Hashing("x"), 1)
                setattr(companion.Base0, Hashing("x"), 1)
                setattr(companion.Base0, Comparing("x"), 1)
                type(ob.Orbit).__setattr__(K, Comparing("x"), 1)
                started.set()
        daemons(naming)
    ''',
    # The line of a failed expression: str() of its error makes an object
    # whose finalizer sleeps, then fails; the object goes when that failure
    # is cleared (a fixed text then stands for the message).
    "an expression's error whose text fails, with a finalizer": '''
        class Mute(Exception):
            def __str__(self):
                raise ValueError(Slow())
        def muted(c):
            raise Mute()
        daemons(failing, rule([("a", [ob.Expr3DEbdDart("v", muted)])]), Mute)
    ''',
    # pybind11's conversion of a list argument, holding the iterator it
    # made over the list, runs the items' __index__ (it sleeps, or fails
    # with an error whose value has a finalizer that sleeps) and a
    # sequence's __getitem__ (it sleeps): the dimensions of `Orbit(...)`, of
    # `GMap3D.path` and of the module function `sorbit`.
    "list items converted by pybind11": '''
        class Idx:
            def __index__(self):
                time.sleep(0.001)
                return 0
        class Failing:
            def __index__(self):
                raise ValueError(Slow())
        class Dims:
            def __len__(self):
                return 1
            def __getitem__(self, i):
                time.sleep(0.001)
                if i:
                    raise IndexError(i)
                return 0
        def converting():
            g = two_rows()
            while True:
                ob.Orbit([Idx()])
                g.path(0, [Idx()])
                g.path(0, Dims())
                ob.sorbit([Idx()], [], g, 0)
                try:
                    g.path(0, [Failing()])
                except TypeError:
                    pass
                started.set()
        daemons(converting)
    ''',
    # The module's conversion of a hook id, inside pybind11's conversion of
    # the list of `InputHooks([...])`: an __index__ that fails with an error
    # whose value has a finalizer that sleeps; the error is cleared there.
    "hook ids whose __index__ fails": '''
        class Failing:
            def __index__(self):
                raise ValueError(Slow())
        def hooking():
            while True:
                try:
                    ob.InputHooks([Failing()])
                except TypeError:
                    pass
                started.set()
        daemons(hooking)
    ''',
    # Items that exist only while pybind11 converts them, each an int with
    # a finalizer that sleeps, released by pybind11 as it steps to the next
    # item or lets its own references go: a sequence's items (dimensions of
    # `GMap3D.path`, the pair of `InputHooks.__getitem__`) and a generator's
    # (collected into a tuple first).
    "items released by pybind11's conversion": '''
        class Dim(int):
            def __del__(self):
                time.sleep(0.0005)
        class Dims:
            def __init__(self, n):
                self.n = n
            def __len__(self):
                return self.n
            def __getitem__(self, i):
                if i >= self.n:
                    raise IndexError(i)
                return Dim(0)
        def converting():
            g, hooks = two_rows(), ob.InputHooks([0])
            while True:
                g.path(0, Dims(1))
                g.path(0, (Dim(0) for _ in range(1)))
                hooks[Dims(2)]
                started.set()
        daemons(converting)
    ''',
    # Objects of bound classes that a sequence makes for pybind11's
    # conversion of a list argument, each with a weak reference whose
    # callback sleeps, released by pybind11 as it steps over them: the
    # expressions of `Rule3D.make_rightnode` and the darts of
    # `InputHooks(...)`.
    "objects of bound classes released by pybind11's conversion": '''
        import weakref
        class Made:
            def __init__(self, make):
                self.make = make
            def __len__(self):
                return 1
            def __getitem__(self, i):
                if i:
                    raise IndexError(i)
                o = self.make()
                weakref.finalize(o, time.sleep, 0.0005)
                return o
        def converting():
            g = two_rows()
            exprs, darts = Made(lambda: ob.Expr3DEbdDart("v", len)), Made(lambda: g[0])
            while True:
                r = ob.Rule3D("r")
                for _ in range(20):
                    r.make_rightnode("a", [0], exprs)
                    ob.InputHooks(darts)
                    started.set()
        daemons(converting)
    ''',
    # The text pybind11 makes for a call no overload takes shows repr() of
    # the arguments: a repr that is a str subclass with a finalizer that
    # sleeps, and a repr that fails with an error whose value has one.
    "the arguments of a refused call shown": '''
        class Text(str):
            def __del__(self):
                time.sleep(0.0005)
        class Shown:
            def __repr__(self):
                return Text("shown")
        class Unshown:
            def __repr__(self):
                raise ValueError(Slow())
        def refusing():
            g = two_rows()
            while True:
                for arg in (Shown(), Unshown()):
                    try:
                        g.make_darts(arg)
                    except TypeError:
                        pass
                started.set()
        daemons(refusing)
    ''',
    # A C++ exception from a call made
    # inside an `except` block: pybind11 translates it into a Python error,
    # which CPython then makes at once (to chain it to the one handled),
    # allocating it; with a collection at every allocation, the collector
    # runs a finalizer that sleeps there, inside pybind11's handler, which
    # takes every exception. (3.12 and later collect between bytecodes,
    # never while an object is allocated.)
    "a collection while a C++ exception is translated": '''
        import gc
        class Late:
            def __del__(self):
                time.sleep(0.002)
        def translating():
            get = two_rows().get
            gc.set_threshold(1)
            while True:
                try:
                    raise KeyError
                except KeyError:
                    s = Late(); s.me = s
                    del s
                    try:
                        get(99)
                    except RuntimeError:
                        pass
                started.set()
        daemons(translating, n=1)
    ''',

    # The rows below end threads inside a one-time initialisation, or after
    # one: glibc keeps a cleanup of its own on the thread's list while one
    # runs.
    #
    # The process's first conversion to numpy arrays loads numpy (the
    # program never imported it), and the exit comes while it loads. (One
    # thread: numpy's import on several daemon threads at the exit makes
    # glibc find the heap corrupt in a few runs in a hundred, on 3.10 and
    # 3.11, without the module too.)
    "the first numpy conversion": '''
        D = {"orient": [False], "colors": [[0, 0, 0, 0]], "texcoords": [[0, 0]],
             "normals": [[0, 0, 0]], "positions": [[0, 0, 0]]}
        def converting():
            started.set()
            while True:
                ob.GeometryCommon(D)
        daemons(converting, n=1)
    ''',
    # Each thread's first call into the module is made inside another
    # module's one-time initialisation; the thread then applies a rule
    # whose expression makes an orbit of dimensions read through an
    # __index__ that sleeps, inside pybind11's conversion of the list.
    "the first call inside another module's one-time initialisation": '''
        sys.path.insert(0, COMPANION)
        import companion
        class Idx:
            def __index__(self):
                time.sleep(0.001)
                return 0
        def first_inside_once(r):
            companion.once(ob.Modeler3D)
            applying(r)
        daemons(first_inside_once, rule([("a", [ob.Expr3DEbdDart("v", lambda c: ob.Orbit([Idx()]))])]))
    ''',
}

# The lines the rows whose expressions fail write, each whole.
ERROR_LINES = (r"^\[ERROR\] Exception occurred while evaluating expressions: "
               r"(Loud: loud|Mute: <MESSAGE UNAVAILABLE DUE TO ANOTHER EXCEPTION>|Noted: n)\n")


@pytest.mark.parametrize("case", list(AT_EXIT))
def test_a_thread_the_interpreter_ends_at_exit_touches_nothing(case, companion, tmp_path):
    # 3.10 to 3.13 end such a thread by unwinding its stack; the module
    # parks it where it ran Python code instead, so no frame of the module
    # releases anything without the interpreter lock.
    import re
    import textwrap

    script = "COMPANION = %r\n" % companion + EXITING + textwrap.dedent(AT_EXIT[case]) + "time.sleep(0.05)\n"
    out = "done\n" if case == "an exit handler applying" else ""
    results = run_many(script, runs=32, cores=tmp_path)
    # What is left of standard error once the whole lines of failed
    # expressions are taken out: nothing.
    left = [r and (r[0], r[1], re.sub(ERROR_LINES, "", r[2], flags=re.M)) for r in results]
    assert left == [(0, out, "")] * 32, crash_backtraces(tmp_path, results)


# A thread ended at the exit while a frame of another extension module is on
# its stack, inside a function that waits: the frame tells on standard error
# when it unwinds. Every waiting thread wakes once the interpreter is
# finalizing (a finalizer that the teardown of a module runs lets them go,
# then sleeps) and is ended as it asks for the interpreter lock. Outside
# any call into the module it unwinds as it does without the module;
# inside one (an expression that calls it) nothing on the thread's stack
# unwinds, that frame included.
UNWINDING = '''
import sys, threading, time, types
sys.path.insert(0, COMPANION)
import companion
inside = threading.Semaphore(0)
go = threading.Event()

def waiting():
    inside.release()
    go.wait()

class AtTeardown:
    def __init__(self):
        self.go, self.sleep = go.set, time.sleep
    def __del__(self):
        self.go()
        self.sleep(0.2)
'''

UNWINDING_END = '''
for _ in range(THREADS):
    threading.Thread(target=loop, daemon=True).start()
for _ in range(THREADS):
    assert inside.acquire(timeout=30)
holder = types.ModuleType("holder")
holder.keep = AtTeardown()
sys.modules["holder"] = holder
del holder
'''


@pytest.mark.parametrize("script, threads, unwound", [
    pytest.param('''
        def loop():
            companion.unwinding(waiting)
    ''', 4, 4, id="without the module"),
    pytest.param('''
        import orvanepy_bin as ob
        ob.Modeler3D().make_gmap().make_darts(2)
        def loop():
            companion.unwinding(waiting)
    ''', 4, 4, id="outside a call into the module"),
    # One expression runs at a time in the whole process: one thread.
    pytest.param('''
        import orvanepy_bin as ob
        r = ob.Rule3D("r"); r.make_leftnode("a", [0], True)
        r.make_rightnode("a", [0], [ob.Expr3DEbdDart("v", lambda c: companion.unwinding(waiting))])
        r.compile()
        def loop():
            g = ob.Modeler3D().make_gmap(); g.make_darts(2); g.linkAlpha(0, 0, 1)
            g.apply(r, [0])
    ''', 1, 0, id="inside an expression"),
])
def test_a_thread_ended_unwinds_only_outside_the_module(script, threads, unwound, companion, tmp_path):
    import textwrap

    code = ("COMPANION = %r\nTHREADS = %d\n" % (companion, threads) + UNWINDING + textwrap.dedent(script)
            + UNWINDING_END)
    results = run_many(code, runs=16, cores=tmp_path)
    assert results == [(0, "", "unwound\n" * unwound)] * 16, crash_backtraces(tmp_path, results)


def test_the_module_runs_no_one_time_initialisation_of_glibc():
    # While a pthread_once (std::call_once's, gil_safe_call_once_and_store's)
    # runs, glibc keeps its cleanup in front of the park: a thread ended in
    # Python code it ran would unwind the frames inside it. The module calls
    # none: it imports neither pthread_once nor std::call_once's helpers.
    import orvanepy_bin

    nm = shutil.which("nm")
    if not nm:
        pytest.skip("no nm (binutils) on the PATH")
    out = subprocess.run([nm, "-D", "--undefined-only", orvanepy_bin.__file__], capture_output=True, text=True,
                         check=True).stdout
    imported = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    assert "PyBaseObject_Type" in imported and "pthread_key_create" in imported
    assert sorted(n for n in imported if "once" in n) == []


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


# --- the item array of a list -----------------------------------------------

# The labellings hand out lists whose item array the module allocated and
# filled itself. Each maker runs on `g`, a G-map of m darts with 2i and 2i + 1
# linked along 0, and `labels`, m caller labels; `want` is its list.
LIST_OPS = '''
    def gmap(m):
        g = Modeler3D().make_gmap()
        g.resize(m)
        for i in range(0, m - 1, 2):
            g.linkAlpha(0, i, i + 1)
        return g

    def work(L):
        # What the list's own operations make of it: growing past the end,
        # shrinking, slicing, sorting, extending by itself, emptying and
        # filling again.
        out = []
        L.append(2**32 - 1)
        L.insert(0, 7)
        L.insert(len(L) // 2, 8)
        out.append((L.pop(), L.pop(0), L[1:4], L[::-2][:3], L.index(8)))
        L[1:3] = [9, 9, 9]
        del L[::3]
        L.extend(L)
        L.sort()
        out.append((len(L), L[:4], L[-4:], sum(L)))
        L.sort(reverse=True)
        L *= 2
        out.append((len(L), L[:4], sum(L)))
        L.clear()
        L += range(3)
        out.append((L, sys.getsizeof(L)))
        return out

    def faults(m, runs):
        # The runs where a new list differs from a list Python made of the
        # same items: in its items, in its room, or in what work() does.
        g = gmap(m)
        labels = [300 + (i * 7919) % 5003 for i in range(m)]
        want = WANT(m, labels)
        done = work(list(want))
        bad = []
        for run in range(runs):
            L = MAKE
            got = (L == want, sys.getsizeof(L) == sys.getsizeof([0] * m), work(L) == done)
            del L
            if got != (True, True, True):
                bad.append((run, got))
        return bad
'''

LIST_MAKERS = {
    "Islet.__call__(gmap)": ("ob.Islet([0])(g)", "lambda m, labels: [i & ~1 for i in range(m)]"),
    "islet(orbit, gmap)": ("ob.islet(ob.Orbit([0]), g)", "lambda m, labels: [i & ~1 for i in range(m)]"),
    "Islet.__call__(gmap, darts)": (
        "ob.Islet([0])(g, labels)",
        "lambda m, labels: [min(labels[i], labels[i ^ 1]) if i ^ 1 < m else labels[i] for i in range(m)]"),
    "islet(gmap, orbit, labels)": (
        "ob.islet(g, ob.Orbit([0]), labels)",
        "lambda m, labels: [min(labels[i], labels[i ^ 1]) if i ^ 1 < m else labels[i] for i in range(m)]"),
}


@pytest.mark.parametrize("maker", list(LIST_MAKERS))
def test_a_list_owns_the_item_array_the_module_gave_it(run_py, maker):
    # giveListItems: the list's items are an array of exactly m positions
    # from the allocator the list frees them with. Python's debug allocator
    # stops the interpreter on a block freed by another allocator's call or
    # written past its end; the room is checked through the list's size.
    make, want = LIST_MAKERS[maker]
    expect(run_py, LIST_OPS.replace("MAKE", make).replace("WANT", "(%s)" % want), [
        ("faults(0, 50)", "ok []"),
        ("faults(1, 50)", "ok []"),
        ("faults(5, 50)", "ok []"),
        ("faults(4096, 20)", "ok []"),
        ("faults(100_003, 3)", "ok []"),
    ], env={"PYTHONMALLOC": "debug"})


# --- reference counts written in batches ------------------------------------

BATCHES = '''
    def gmap(m, links=()):
        g = Modeler3D().make_gmap()
        g.resize(m)
        for d, a, b in links:
            g.linkAlpha(d, a, b)
        return g

    def per_position(make, want):
        # The number of int objects above the small ints in a new list; the
        # counts of those objects less their positions in the list while it
        # lives, and their counts once it is gone; and, read the same way,
        # the count of an int that nothing else holds.
        L = make()
        assert L == want
        objs, positions = {}, {}
        for x in L:
            objs[id(x)] = x
            positions[id(x)] = positions.get(id(x), 0) + 1
        del x
        big = [k for k in objs if objs[k] > 256]
        living = {sys.getrefcount(objs[k]) - positions[k] for k in big}
        del L
        gone = {sys.getrefcount(objs[k]) for k in big}
        objs[0] = int("987654321")
        return len(big), living, gone, sys.getrefcount(objs[0])

    def zero_refs(make):
        # How a new list and its release move the count of 0.
        before = sys.getrefcount(0)
        L = make()
        during = sys.getrefcount(0)
        del L
        return during - before, sys.getrefcount(0) - before

    # From the caller's labels: runs of three, 5003 values in turn, more
    # than the module's cache of recent values holds, so that objects leave
    # it and are made again.
    n = 60_000
    labels = [300 + (i // 3 * 7919) % 5003 for i in range(n)]
    plain = gmap(n)
    # From the islets: darts i and i + 30000 linked, so that an islet's
    # positions are apart.
    paired = gmap(n, [(0, i, i + n // 2) for i in range(n // 2)])
    # A chain along 0 and 1: one islet, labelled 0 at 100000 positions.
    chain = gmap(100_000, [(i % 2, i, i + 1) for i in range(100_000 - 1)])
    million, zeros = gmap(10**6), [0] * 10**6
    o4, i0, i01 = ob.Orbit([4]), ob.Islet([0]), ob.Islet([0, 1])
'''


def test_reference_counts_are_written_in_batches(run_py):
    # addRefs: a labelling adds the references of a run of positions to an
    # int in one write. An int above the small ints then holds exactly one
    # reference per position, as many as the list's release drops; 0 is
    # immortal from 3.12 on and left as it is, as Py_INCREF leaves it.
    zeros = (0, 0) if sys.version_info >= (3, 12) else None
    expect(run_py, BATCHES, [
        ("n_objs, *counts = per_position(lambda: ob.islet(plain, o4, labels), labels)", "ok"),
        ("(n_objs > 5003, counts)", "ok (True, [{2}, {2}, 2])"),
        # 30000 islets, those labelled 0 to 256 by the small ints.
        ("per_position(lambda: i0(paired), [i % 30000 for i in range(n)])",
         "ok (%d, {2}, {2}, 2)" % (30000 - 257)),
        ("zero_refs(lambda: ob.islet(million, o4, zeros))", "ok %r" % ((zeros or (10**6, 0)),)),
        ("zero_refs(lambda: i01(chain))", "ok %r" % ((zeros or (100_000, 0)),)),
    ])


# --- the sole reference -----------------------------------------------------

# A rule of four rows on a square's darts 0 to 3: right node a (a group of
# two expressions of one name) and a new node b, three calls per row. Each
# call records what its context reads and the context's identity, hands the
# context to `keep`, and returns a value that the group's second expression
# replaces: its finalizer, between that call and the next, makes an object
# of a context's size and keeps it, so that a context released there cannot
# come back at the same address.
SOLE = '''
    m = Modeler3D()
    blockers = []

    def applied(keep):
        g = m.make_gmap()
        g.make_darts(4)
        g.linkAlpha(0, 0, 1); g.linkAlpha(1, 1, 2); g.linkAlpha(0, 2, 3)
        seen = []
        class Replaced:
            def __del__(self):
                blockers.append(ob.Context3D(m, r, g, [], 0, 0, 0, 0))
        def f(c):
            seen.append((reading(c), id(c)))
            keep(c)
            return Replaced()
        r = ob.Rule3D("r")
        r.make_leftnode("a", [0, 1], True)
        r.make_rightnode("a", [0, 1], [ob.Expr3DEbdDart("v", f), ob.Expr3DEbdDart("v", f)])
        r.make_rightnode("b", [0, 1], [ob.Expr3DEbd0("w", f)])
        r.compile()
        g.apply(r, [0])
        return seen

    def reading(c):
        return (c.rowid, c.rnodeid, [d.id for d in c.leftpattern], c.leftdart.id, c.rightdart.id)

    kept = []
    by_kept = applied(kept.append)

    refs, called_back, dead_before = [], [], []
    def weakly(c):
        dead_before.append([w() is None for w in refs])
        refs.append(weakref.ref(c, called_back.append))
    by_weak = applied(weakly)

    del blockers[:]
    by_none = applied(lambda c: None)
'''

# (rowid, rnodeid, left pattern, left dart, right dart) of the twelve calls.
SOLE_READS = [(row, node, [row], left, right)
              for row in range(4) for node, left, right in ((0, row, row), (0, row, row), (1, NONE, 4 + row))]


def test_the_engine_reuses_a_context_only_when_its_reference_is_the_sole_one(run_py):
    # soleReference: the next expression call gets the context object of the
    # call before when the engine's reference is the only one to it, else a
    # new one. A context an expression keeps stays the one it was given; one
    # it keeps a weak reference to goes at the end of its call; one it
    # keeps nothing of serves every call, moved to each call's place.
    expect(run_py, SOLE, [
        ("[s for s, _ in by_kept]", "ok %r" % SOLE_READS),
        ("[reading(c) for c in kept]", "ok %r" % SOLE_READS),
        ("len({id(c) for c in kept})", "ok 12"),
        ("[s for s, _ in by_weak]", "ok %r" % SOLE_READS),
        ("(len(called_back), [all(d) for d in dead_before])", "ok %r" % ((12, [True] * 12),)),
        ("[s for s, _ in by_none]", "ok %r" % SOLE_READS),
        ("(len({i for _, i in by_none}), len(blockers))", "ok (1, 4)"),
    ])


# --- objects of a class made larger -----------------------------------------

GROWN = '''
    import tracemalloc
    C = ob.Context3D
    class Sub(C):
        pass
    class Slots(C):
        __slots__ = ("p", "q")

    m = Modeler3D("grown")
    g = m.make_gmap()
    g.make_darts(4)
    g.linkAlpha(0, 0, 1); g.linkAlpha(1, 1, 2); g.linkAlpha(0, 2, 3)
    made, refs, called_back = [], [], []

    def made_like(c):
        # Subclass objects the constructor makes, alongside the context the
        # engine made for this call.
        s = Sub(m, r, g, [d.id for d in c.leftpattern], c.rowid, c.rnodeid, 0, c.rightdart.id)
        for k in range(40):
            setattr(s, "a%d" % k, (c.rowid, k))
        t = Slots(m, r, g, [], c.rowid, c.rnodeid, 0, 0)
        t.p, t.q = c.rowid, [c.rnodeid]
        refs.extend([weakref.ref(s, called_back.append), weakref.ref(t, called_back.append)])
        made.append((s, t, (c.rowid, c.rnodeid, c.rightdart.id)))
        return 0

    r = ob.Rule3D("r")
    r.make_leftnode("a", [0, 1], True)
    r.make_rightnode("a", [0, 1], [ob.Expr3DEbdDart("v", made_like)])
    r.compile()

    def intact(s, t, read):
        return ((s.rowid, s.rnodeid, s.rightdart.id) == read == (t.rowid, t.rnodeid, read[2])
                and vars(s) == {"a%d" % k: (read[0], k) for k in range(40)}
                and (t.p, t.q) == (read[0], [read[1]]) and not hasattr(t, "__dict__"))

    # Contexts the engine makes and releases, kept by the expression, weakly
    # referenced or not at all, with subclass objects made beside them.
    kept = []
    def churn(keep):
        def f(c):
            keep(c)
            Sub(m, r, g, [c.rowid], 0, 0, 0, 0).x = c
            return c.rowid
        rr = ob.Rule3D("churn")
        rr.make_leftnode("a", [0, 1], True)
        rr.make_rightnode("a", [0, 1], [ob.Expr3DEbdDart("v", f), ob.Expr3DEbd0("w", f)])
        rr.compile()
        for _ in range(200):
            g.apply(rr, [0])
        del kept[:]
        gc.collect()

    def counts():
        return [sys.getrefcount(o) for o in (C, Sub, m, r, g)]

    def steady():
        # How the counts of the classes and of what every context names, and
        # the memory Python allocated, move from one round of churns to the
        # next: a round makes 4800 contexts, and one left behind per
        # application alone would hold some 100 kB.
        keeps = (kept.append, lambda c: kept.append(weakref.ref(c, kept.append)), lambda c: None)
        for keep in keeps:
            churn(keep)
        before = counts()
        tracemalloc.start()
        for keep in keeps:
            churn(keep)
        used = tracemalloc.get_traced_memory()[0]
        for keep in keeps:
            churn(keep)
        grown = tracemalloc.get_traced_memory()[0] - used
        tracemalloc.stop()
        return [a - b for a, b in zip(counts(), before)], grown < 4096
'''


def test_context3d_objects_were_made_larger_after_the_class(run_py):
    # growObjects: Context3D's objects were made larger, before any object
    # or subclass of it existed, for the value the engine places after
    # pybind11's part. A Python subclass lays its own parts out around that
    # room: weak references in pybind11's part; its dict after the room
    # (3.10) or beside the object, managed by the interpreter (3.11 on);
    # slots after the room. Subclass objects, whose value pybind11 holds,
    # and the engine's contexts, made and released by the thousand, live
    # side by side and leave nothing behind.
    expect(run_py, GROWN, [
        ("(Sub.__weakrefoffset__ == C.__weakrefoffset__, C.__weakrefoffset__ < ob.Orbit.__basicsize__)",
         "ok (True, True)"),
        ("Sub.__dictoffset__ - C.__basicsize__ if Sub.__dictoffset__ > 0 else 'managed'",
         "ok 0" if sys.version_info < (3, 11) else "ok 'managed'"),
        ("(Sub.__basicsize__ - C.__basicsize__, Slots.__basicsize__ - C.__basicsize__)",
         "ok %r" % ((8 if sys.version_info < (3, 11) else 0, 16),)),
        ("g.apply(r, [0])", "ok None"),
        ("[intact(*x) for x in made]", "ok %r" % ([True] * 4,)),
        ("[x[2] for x in made]", "ok [(0, 0, 0), (1, 0, 1), (2, 0, 2), (3, 0, 3)]"),
        ("del made[:]; gc.collect()", "ok"),
        ("(len(called_back), [w() for w in refs])", "ok %r" % ((8, [None] * 8),)),
        ("steady()", "ok ([0, 0, 0, 0, 0], True)"),
    ])


# --- the setters of `__class__` and `__bases__`, the wrapper of a slot, ----
# --- the method definition of a builtin --------------------------------------


def test_every_assignment_of_class_and_bases_reaches_the_setter_of_its_descriptor(run_py):
    # replaceSetter: CPython's `object.__class__` and `type.__bases__` are
    # getset descriptors that read their setter from their definition at
    # every assignment, however it is made and however often (where the
    # interpreter specializes what it runs often); their getters, names and
    # documentation stay CPython's.
    expect(run_py, '''
        class Plain:
            pass
        class Other:
            pass
        class Kin(Plain):
            pass
        class Sub(Orbit):
            def become(self, cls):
                super().__setattr__("__class__", cls)
        class Mix:
            pass
        class Derived(Mix, Orbit):
            pass
        o = Sub([0])
        def refused(assign, n=1):
            return refusals(assign, "layout differs", n)
        def unbased(assign, n=1):
            return refusals(assign, "derives from a class of orvanepy_bin", n)
        ways = [lambda: setattr(o, "__class__", ob.Islet), lambda: object.__setattr__(o, "__class__", ob.Islet),
                lambda: o.become(ob.Islet), lambda: object.__dict__["__class__"].__set__(o, ob.Islet)]
        def assigned():
            o.__class__ = ob.Islet
        bases = [lambda: setattr(Mix, "__bases__", (Other,)), lambda: type.__setattr__(Mix, "__bases__", (Other,)),
                 lambda: type.__dict__["__bases__"].__set__(Mix, (Other,))]
        def rebased():
            Mix.__bases__ = (Other,)
    ''', [
        ("[refused(w) for w in ways] + [refused(assigned, 200)]", "ok [1, 1, 1, 1, 200]"),
        ("[unbased(b) for b in bases] + [unbased(rebased, 200)]", "ok [1, 1, 1, 200]"),
        ("(type(o).__name__, o.__class__.__name__, object.__dict__['__class__'].__get__(o).__name__)",
         "ok ('Sub', 'Sub', 'Sub')"),
        ("(lambda d: (type(d).__name__, d.__name__, d.__objclass__, d.__doc__))(object.__dict__['__class__'])",
         "ok ('getset_descriptor', '__class__', <class 'object'>, \"the object's class\")"),
        ("(lambda d: (type(d).__name__, d.__name__, d.__get__(Derived)))(type.__dict__['__bases__'])",
         "ok ('getset_descriptor', '__bases__', (<class '__main__.Mix'>, <class 'orvanepy_bin.Orbit'>))"),
        # Classes with nothing of the module change as before.
        ("p = Plain(); p.__class__ = Other; Kin.__bases__ = (Other,)", "ok"),
        ("(type(p).__name__, Kin.__mro__[1].__name__)", "ok ('Other', 'Other')"),
    ])


def test_the_slot_wrappers_call_the_function_they_were_made_for(run_py):
    # replaceWrapped: the `__setattr__` and `__delattr__` in the dict of
    # pybind11's metaclass are the wrappers of its slot, which call the
    # function they were made for; CPython's check refuses one for a class
    # whose metaclass's slot is another, and gives a metaclass deriving
    # from it the function of the two only when both call the same. With
    # the slot replaced, both must call the replacement: as a metaclass
    # deriving from it calls them through super(), and directly, and as a
    # metaclass deriving from it without a setattr of its own calls its
    # slot.
    expect(run_py, '''
        Meta = type(Orbit)
        seen = []
        class Noting(Meta):
            def __setattr__(cls, name, value):
                seen.append(name)
                super().__setattr__(name, value)
        class N(Orbit, metaclass=Noting):
            pass
        class Quiet(Meta):
            pass
        class Q(Orbit, metaclass=Quiet):
            pass
        class S(Orbit):
            pass
    ''', [
        ("[type(Meta.__dict__[n]).__name__ for n in ('__setattr__', '__delattr__')]",
         "ok ['wrapper_descriptor', 'wrapper_descriptor']"),
        ("N.extra = 1; Meta.__setattr__(S, 'extra', 2); Q.extra = 3", "ok"),
        ("(seen, N.extra, S.extra, Q.extra)", "ok (['extra'], 1, 2, 3)"),
        ("del N.extra; Meta.__delattr__(S, 'extra'); del Q.extra", "ok"),
        ("[hasattr(c, 'extra') for c in (N, S, Q)]", "ok [False, False, False]"),
        ("Meta.__setattr__(S, '__new__', 3)", "ok None"),
        ("Meta.__setattr__(Orbit.__mro__[-2], '__new__', 3)",
         "TypeError: cannot set '__new__' attribute of 'pybind11_object': every bound class makes its objects "
         "through it"),
        ("Meta.__delattr__(Orbit.__mro__[-2], '__new__')",
         "TypeError: cannot delete '__new__' attribute of 'pybind11_object': every bound class makes its objects "
         "through it"),
        ("type.__setattr__(S, 'extra', 3)", "TypeError: can't apply this __setattr__ to pybind11_type object"),
        ("type.__delattr__(Q, 'extra')", "TypeError: can't apply this __delattr__ to Quiet object"),
    ])


def test_a_builtin_is_called_through_its_method_definition(run_py):
    # methodDefOf: CPython calls a builtin through the function its method
    # definition names at the call, every way it is called and however
    # often: the constructor a class's `__init__` holds is the module's
    # guard, which refuses an object of an expression kind for
    # Expression3D.__init__ where pybind11's dispatcher would end the
    # process.
    expect(run_py, '''
        import functools
        init = ob.Expression3D.__init__
        e = ob.Expr3DEbd0("y", print)
        def refused(call, n=1):
            return refusals(call, "invalid or missing `self`", n)
        calls = [lambda: init(e, "x", [0], print), lambda: init(*(e, "x", [0], print)),
                 lambda: functools.partial(init, e)("x", [0], print), lambda: list(map(init, [e], ["x"], [[0]], [print])),
                 lambda: init(e, name="x", orbit=[0], fct=print), lambda: super(ob.Expr3DEbd0, e).__init__("x", [0], print)]
    ''', [
        ("[refused(c) for c in calls]", "ok [1, 1, 1, 1, 1, 1]"),
        ("refused(calls[0], 500)", "ok 500"),
        ("(type(init).__name__, type(init.__func__).__name__, "
         "type(init.__func__.__self__).__name__.startswith('pybind11_detail_function_record'))",
         "ok ('instancemethod', 'builtin_function_or_method', True)"),
        ("(repr(e), ob.Expression3D('x', [1], print).name)", "ok ('Expression3D: name=y, orbit=<0 >', 'x')"),
    ])


def test_a_class_flagged_immutable_takes_no_attribute_while_its_subclasses_do(run_py):
    # closeClass: CPython's setattr of classes reads the immutable flag at
    # every assignment, whichever way it comes and however often, and
    # refuses to set or delete; a class deriving from a flagged one does not
    # carry the flag. pybind11's metaclass and function record class carry
    # it, the module's classes do not.
    expect(run_py, '''
        Meta = type(Orbit)
        Record = type(ob.orbit.__self__)
        class Sub(Meta):
            pass
        def closed(change, n=1):
            return refusals(change, "attribute of immutable type", n)
        def assigned():
            Meta.extra = 1
        changes = [lambda: setattr(Meta, "extra", 1), lambda: type.__setattr__(Meta, "extra", 1),
                   lambda: delattr(Meta, "__setattr__"), lambda: type.__delattr__(Meta, "__call__"),
                   lambda: setattr(Record, "__init__", print), lambda: delattr(Record, "__new__")]
        IMMUTABLE = 1 << 8
    ''', [
        ("[closed(c) for c in changes] + [closed(assigned, 200)]", "ok [1, 1, 1, 1, 1, 1, 200]"),
        ("[bool(c.__flags__ & IMMUTABLE) for c in (Meta, Record, Sub, Orbit, ob.Rule3D)]",
         "ok [True, True, False, False, False]"),
        ("Sub.extra = 2; Orbit.extra = 3", "ok"),
        ("(Sub.extra, Orbit.extra, hasattr(Meta, 'extra'))", "ok (2, 3, False)"),
        ("(type(Meta.__dict__['__setattr__']).__name__, Meta.__call__ is type.__call__)", "ok ('wrapper_descriptor', False)"),
    ])


# --- no free-threaded build -------------------------------------------------

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "pyface", "interpreter.hpp")


@pytest.mark.parametrize("free_threaded", [False, True], ids=["with the lock", "free-threaded"])
def test_a_free_threaded_build_is_refused(free_threaded):
    # Without the interpreter lock a list's items and an object's count are
    # written otherwise than the facts above assume, so the header stops a
    # free-threaded build, and compiles cleanly for this interpreter as the
    # module's build compiles it.
    if not os.path.exists(HEADER):
        pytest.skip("the module's C++ sources are not beside its tests (an installed wheel)")
    cxx = shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler (c++ or g++) on the PATH")
    paths = sysconfig.get_paths()
    command = [cxx, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-x", "c++",
               "-I", paths["include"], "-I", paths["platinclude"], "-"]
    if free_threaded:
        command.insert(1, "-DPy_GIL_DISABLED=1")
    # The header included from a unit of one line: compiled as the main
    # file, its #pragma once draws a warning.
    proc = subprocess.run(command, input='#include "%s"\n' % os.path.abspath(HEADER),
                          capture_output=True, text=True, timeout=120)
    if free_threaded:
        # Python.h may refuse the macro as well; the module's own refusal
        # must be there.
        assert proc.returncode != 0
        assert "orvanepy_bin needs the interpreter lock: it writes list items" in proc.stderr
    else:
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
