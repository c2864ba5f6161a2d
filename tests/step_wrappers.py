"""A step replaced through a descriptor, for the tests that hold a native walk to calling what
`self.step` finds."""


class logged:
    """Wraps a step through a descriptor whose class-level lookup gives the wrapped step; each
    call through an instance appends the step's name to `calls`."""

    def __init__(self, step, calls=None):
        self.step, self.calls = step, [] if calls is None else calls

    def __get__(self, obj, cls=None):
        bound = self.step.__get__(obj, cls)
        if obj is None:
            return bound

        def wrapper(*args, **kwargs):
            self.calls.append(self.step.__name__)
            return bound(*args, **kwargs)

        return wrapper


def counting_lookups(cls, *names):
    """A subclass of `cls` whose instances answer each lookup of one of `names` with a new
    wrapper of the step: `lookups` numbers the lookups, `calls` the lookups whose answers were
    called. Python calls what its one lookup found, so `sorted(calls) == lookups`."""
    lookups, calls = [], []

    def __getattribute__(self, name):
        found = super(counted, self).__getattribute__(name)
        if name not in names:
            return found
        lookups.append(len(lookups))
        number = lookups[-1]

        def answer(*args, **kwargs):
            calls.append(number)
            return found(*args, **kwargs)

        return answer

    counted = type(cls.__name__, (cls,), {"__getattribute__": __getattribute__})
    counted.lookups, counted.calls = lookups, calls
    return counted
