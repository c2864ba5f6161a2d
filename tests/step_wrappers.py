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
