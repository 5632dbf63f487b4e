"""The sixteen embedding slots of a dart, and readers of a whole G-map built
on them, for the tests and for the scripts they run in a fresh interpreter
(probe.ON_PATH puts this folder on the child's sys.path).

Slot k holds the dicts of the orbit whose dimensions are the bits set in k;
GETTERS[k] names the G-map method (and the handle and view property) that
reads it. Nothing here imports the module: the readers take the G-map they
read."""

from probe import links

# The dimensions of slot k, for k = 0 to 15.
SLOT_DIMS = [[d for d in range(4) if k >> d & 1] for k in range(16)]

# The getter of slot k, for k = 0 to 15.
GETTERS = ["ebd", "ebd0", "ebd1", "ebd01", "ebd2", "ebd02", "ebd12", "ebd012",
           "ebd3", "ebd03", "ebd13", "ebd013", "ebd23", "ebd023", "ebd123", "ebd0123"]


def slot(g, did, k):
    """The dict of slot k of dart did, read through its getter: only that
    slot is asked for."""
    return getattr(g, GETTERS[k])(did)


def row(g, did):
    """The sixteen dicts of dart did, slot 0 first."""
    return [slot(g, did, k) for k in range(16)]


def state(g, *, identity=False):
    """Every record of g: its four links (None for a deleted dart) and what
    each of its sixteen dicts holds, as sorted items; with `identity`, each
    dict's id too, for comparing a G-map with itself before and after. The
    dict itself is kept beside its id, so that no dict made meanwhile can
    be given the id of one that went."""
    out = []
    for did, record in enumerate(links(g)):
        dicts = row(g, did)
        items = [sorted(d.items()) for d in dicts]
        if identity:
            items = [(id(d), i, d) for d, i in zip(dicts, items)]
        out.append((record, items))
    return out
