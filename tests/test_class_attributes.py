"""Class attributes set and deleted, every way Python reaches them, on
classes whose metaclass is pybind11's or a Python class deriving from it,
with the module imported, against the same without it. pybind11's
metaclass is shared by every pybind11 module in the process: the classes of
another one (companion.cpp) are tried before the module is imported
(pybind11 alone), then, once it is, those made before and those made
after, beside the module's own. The same shapes built from plain Python
classes (`type` in place of pybind11's metaclass, a plain class in place of
the bound one) say what Python does. Each case runs in a fresh interpreter
with freed and fresh memory filled."""

import json

import pytest

MALLOC_DEBUG = {"PYTHONMALLOC": "malloc_debug"}

HELPERS = '''
import abc, dataclasses, json, re, sys, textwrap
from unittest import mock
sys.path.insert(0, %(companion)r)

def outcome(run):
    """How calling run() ended: "ok <repr>" or "<Type>: <message>", with
    the ids of objects left out."""
    try:
        done = "ok " + repr(run())
    except Exception as e:
        done = type(e).__name__ + ": " + str(e)
    return re.sub(r"id='[0-9]+'", "id=...", done)

def run_all(space, sources):
    """The outcome of each source line run in `space`: a statement that
    ends well is "ok"."""
    got = []
    for source in sources:
        try:
            code = compile(source, "<op>", "eval")
        except SyntaxError:
            done = outcome(lambda: exec(source, space))
            got.append("ok" if done == "ok None" else done)
        else:
            got.append(outcome(lambda: eval(code, space)))
    return got
'''

# --- the classes of a metaclass ---------------------------------------------------

# Each shape defines C from Root (pybind11's metaclass, or `type`), Base (a
# bound class, or a plain one) and OWN (a `__setattr__` and `__delattr__`
# that note the name in `seen` and call their base's through super()).
SHAPES = {
    "the bound class": "C = Base",
    "a subclass": "class C(Base): pass",
    "a metaclass deriving from it": "class M(Root): pass\nclass C(Base, metaclass=M): pass",
    "ABCMeta after": "class M(Root, abc.ABCMeta): pass\nclass C(Base, metaclass=M): pass",
    "ABCMeta first": "class M(abc.ABCMeta, Root): pass\nclass C(Base, metaclass=M): pass",
    "a metaclass between": "class Mid(Root): pass\nclass M(Mid, abc.ABCMeta): pass\n"
                           "class C(Base, metaclass=M): pass",
    "own setattr": "class M(Root): OWN\nclass C(Base, metaclass=M): pass",
    "own setattr, ABCMeta after": "class M(Root, abc.ABCMeta): OWN\nclass C(Base, metaclass=M): pass",
    "own setattr, ABCMeta first": "class M(abc.ABCMeta, Root): OWN\nclass C(Base, metaclass=M): pass",
    "own setattr between": "class Mid(Root): OWN\nclass M(Mid, abc.ABCMeta): pass\n"
                           "class C(Base, metaclass=M): pass",
    "own setattr below ABCMeta first": "class Mid(abc.ABCMeta, Root): pass\nclass M(Mid): OWN\n"
                                       "class C(Base, metaclass=M): pass",
}

# Where pybind11 differs from Python with or without the module: CPython
# refuses a slot's wrapper called for a class whose nearest base with a
# slot of its own in C calls another function (ABCMeta's, which is
# `type`'s, comes before pybind11's metaclass), here as ABCMeta's
# `__new__` sets its first attribute through OWN.
PYBIND11_OWN = {
    "own setattr, ABCMeta first": ["made: TypeError: can't apply this __setattr__ to M object"],
}

SHAPE_SCRIPT = HELPERS + '''
import companion
SHAPE = %(shape)r
OWN = """
    def __setattr__(cls, name, value):
        seen.append("set " + name)
        super().__setattr__(name, value)
    def __delattr__(cls, name):
        seen.append("del " + name)
        super().__delattr__(name)
"""
seen = []

def make(Root, Base):
    space = {"Root": Root, "Base": Base, "abc": abc, "seen": seen}
    exec(SHAPE.replace(" OWN", OWN), space)
    return space["C"]

def loop(C, n):
    for i in range(n):
        C.w = i
        del C.w
    return hasattr(C, "w")

def patched(C):
    C.f = lambda self: 1
    Sub = type(C)("Sub", (C,), {})
    with mock.patch.object(Sub, "f", return_value=2):
        inside = Sub.f()
    del C.f
    return (inside, "f" in Sub.__dict__, hasattr(Sub, "f"))

def made_dataclass(C):
    D = dataclasses.dataclass(type(C)("D", (C,), {"__annotations__": {"v": list},
                                                  "v": dataclasses.field(default_factory=list)}))
    return ("v" in D.__dict__, [f.name for f in dataclasses.fields(D)])

OPERATIONS = [
    "C.x = 1", "(C.x, C.__dict__['x'])", "del C.x", "hasattr(C, 'x')",
    "(setattr(C, 'y', 2), C.y)", "(delattr(C, 'y'), hasattr(C, 'y'))",
    "(type(C).__setattr__(C, 'z', 3), C.z)", "(type(C).__delattr__(C, 'z'), hasattr(C, 'z'))",
    "(Root.__setattr__(C, 'q', 4), C.q, Root.__delattr__(C, 'q'), hasattr(C, 'q'))",
    "del C.missing", "type(C).__delattr__(C, 'missing')",
    "loop(C, 200)", "patched(C)", "made_dataclass(C)",
]

def run(made, Root):
    """How making C (made() gives it) ended, then each operation on it, with
    what OWN noted; C's own name reads C."""
    done = outcome(made)
    if not done.startswith("ok"):
        return ["made: " + done]
    C = made()
    names = sorted({C.__module__ + "." + C.__qualname__, C.__qualname__} - {"C"}, key=len, reverse=True)
    got = []
    for op in OPERATIONS:
        del seen[:]
        text = run_all(dict(globals(), C=C, Root=Root), [op])[0]
        for name in names:
            text = text.replace("'%%s'" %% name, "'C'")
        got.append("%%s %%r" %% (text, seen if len(seen) <= 12 else seen[:12] + ["and %%d more" %% (len(seen) - 12)]))
    return got

def made_early():
    try:
        C = make(type(companion.Base1), companion.Base1)
    except Exception as e:
        error = e
        def made():
            raise error
        return made
    return lambda: C

class PlainMeta(type):
    pass

class Plain(metaclass=PlainMeta):
    pass

worlds = {}
early = made_early()
Root = type(companion.Base0)
worlds["pybind11 alone"] = run(lambda: make(Root, companion.Base0), Root)
worlds["plain Python"] = run(lambda: make(PlainMeta, Plain), PlainMeta)
import orvanepy_bin as ob
assert type(ob.Orbit) is type(companion.Base0), "the two modules do not share pybind11's metaclass"
worlds["made before the module"] = run(early, Root)
worlds["made after the module"] = run(lambda: make(Root, companion.Base2), Root)
worlds["the module's class"] = run(lambda: make(Root, ob.Orbit), Root)
print(json.dumps(worlds))
'''


def last_json(run_py, code):
    proc = run_py(code, env=MALLOC_DEBUG)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("shape", list(SHAPES))
def test_class_attributes_as_without_the_module(run_py, companion, shape):
    worlds = last_json(run_py, SHAPE_SCRIPT % {"companion": companion, "shape": SHAPES[shape]})
    alone, plain = worlds.pop("pybind11 alone"), worlds.pop("plain Python")
    assert len(alone) in (1, 14)
    assert worlds == dict.fromkeys(worlds, alone)
    assert alone == PYBIND11_OWN.get(shape, plain)


# --- static properties -------------------------------------------------------------

STATIC_SCRIPT = HELPERS + '''
%(imports)s
Counter = companion.Counter
prop = Counter.__dict__["value"]

class Claims:
    """An object isinstance takes for a static property."""
    @property
    def __class__(self):
        return type(prop)

class Lying:
    @property
    def __class__(self):
        raise RuntimeError("no class")

def patch(**how):
    with mock.patch.object(Counter, "value", **how) as m:
        inside = (Counter.value is m, type(Counter.__dict__["value"]).__name__, companion.values())
    return (inside, Counter.__dict__["value"] is prop, companion.values())

print(json.dumps(run_all(globals(), %(rows)r)))
'''

# Each row runs after the ones before it, in the same interpreter.
STATIC_ROWS = [
    ("Counter.value = 5", "ok"),
    ("companion.values()", "ok (5, 7)"),
    # Another static property replaces the attribute.
    ("Counter.value = Counter.__dict__['other']", "ok"),
    ("Counter.value = 6", "ok"),
    ("companion.values()", "ok (5, 6)"),
    ("del Counter.value; Counter.value = prop; Counter.value = 0", "ok"),
    ("companion.values()", "ok (0, 6)"),
    # So does a mock that claims the property's class; one with no spec
    # (autospec's for a descriptor) is given to the setter, as an int.
    ("patch(spec=True)", "ok ((True, 'NonCallableMagicMock', (0, 6)), True, (0, 6))"),
    ("patch(spec_set=True)", "ok ((True, 'NonCallableMagicMock', (0, 6)), True, (0, 6))"),
    ("patch(autospec=True)", "ok ((False, 'pybind11_static_property', (1, 6)), True, (1, 6))"),
    ("patch(new_callable=mock.PropertyMock)",
     "TypeError: (): incompatible function arguments. The following argument types are supported:\n"
     "    1. (arg0: object, arg1: typing.SupportsInt | typing.SupportsIndex) -> None\n\n"
     "Invoked with: <class 'companion.Counter'>, <PropertyMock name='value' id=...>"),
    ("Counter.value = Claims()", "ok"),
    ("(type(Counter.__dict__['value']).__name__, companion.values())", "ok ('Claims', (1, 6))"),
    ("Counter.value = prop; Counter.other = 8; del Counter.other", "ok"),
    ("(hasattr(Counter, 'other'), companion.values())", "ok (False, (1, 8))"),
]

# pybind11 alone takes a failed isinstance for "a static property" and
# replaces the attribute with the error set; the module raises the error,
# and changes nothing.
MODULE_ROWS = [
    ("Counter.value = Lying()", "RuntimeError: no class"),
    ("(Counter.__dict__['value'] is prop, Counter.value, companion.values())", "ok (True, 1, (1, 8))"),
]


@pytest.mark.parametrize("imports", ["import companion", "import companion\nimport orvanepy_bin",
                                     "import orvanepy_bin\nimport companion"],
                         ids=["pybind11 alone", "the module after", "the module first"])
def test_a_static_property_is_set_as_pybind11_sets_it(run_py, companion, imports):
    rows = STATIC_ROWS + (MODULE_ROWS if "orvanepy_bin" in imports else [])
    got = last_json(run_py, STATIC_SCRIPT % {"companion": companion, "imports": imports,
                                             "rows": [a for a, _ in rows]})
    assert list(zip([a for a, _ in rows], got)) == rows
