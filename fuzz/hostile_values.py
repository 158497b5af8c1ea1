"""Values that fail the engine on purpose, shared by the fuzz harness
(harness.py) and the test suite (tests/helpers.py).

Each one is an Exception-raising or context-mutating stand-in for a user
object: whatever it does, a render must return a str or raise a clean error,
and must never use a value after it has been freed.
"""


class Boom(ValueError):
    """What a hostile value raises: an Exception, so the engine's failure
    rule swallows it."""


class StableRepr:
    """Prints the same in every render (no address)."""

    def __repr__(self):
        return "<%s>" % type(self).__name__


class Hostile:
    """Every protocol the engine may touch on a value raises."""

    def _fail(self, *args, **kwargs):
        raise Boom("hostile")

    __str__ = __repr__ = __bool__ = __len__ = __iter__ = __hash__ = _fail
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _fail
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _fail
    __truediv__ = __rtruediv__ = __mod__ = __rmod__ = __neg__ = __pos__ = _fail
    __getitem__ = __contains__ = __html__ = __format__ = __index__ = __int__ = __float__ = _fail

    def __getattr__(self, name):
        raise Boom(name)


class SelfRemoving(StableRepr):
    """Takes itself out of its dictionary `home` (under `key`) from inside
    each protocol the engine calls on it, so only the engine's own reference
    keeps it alive while it is being used."""

    def __init__(self, home, key):
        self.home = home
        self.key = key

    def _drop(self):
        self.home.pop(self.key, None)
        self.home = {}

    def __str__(self):
        self._drop()
        return "<gone>"

    def __bool__(self):
        self._drop()
        return True

    def __iter__(self):
        self._drop()
        return iter(["a", "b"])

    def __len__(self):
        self._drop()
        return 2

    def __eq__(self, other):
        self._drop()
        return True

    __hash__ = object.__hash__

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self._drop()
        return "<%s>" % name


class CollidingKey(StableRepr):
    """Hashes like the str `name`, so every lookup of `name` in a dictionary
    holding this key compares with it. The comparison calls `on_eq()` (which
    may empty dictionaries, see clearing and dropping, or raise) and answers
    False. `on_eq` may be set after the key is stored: storing it compares
    it already."""

    def __init__(self, name, on_eq=None):
        self.name = name
        self.on_eq = on_eq

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.on_eq is not None:
            self.on_eq()
        return False


def clearing(*dicts):
    """An on_eq that empties `dicts`: values the engine may be holding
    borrowed go with them."""

    def clear():
        for d in dicts:
            d.clear()

    return clear


def dropping(dicts, keys):
    """An on_eq that takes `keys` out of each of `dicts`."""

    def drop():
        for d in dicts:
            for key in keys:
                d.pop(key, None)

    return drop
