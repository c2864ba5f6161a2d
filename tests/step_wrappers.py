"""A step replaced through a descriptor, for the tests that hold a native walk to calling what
`self.step` finds."""


class logged:
    """Wraps a step through a descriptor whose class-level lookup gives the wrapped step."""

    def __init__(self, step, calls):
        self.step, self.calls = step, calls

    def __get__(self, obj, cls=None):
        bound = self.step.__get__(obj, cls)
        if obj is None:
            return bound

        def wrapper(*args, **kwargs):
            self.calls.append(1)
            return bound(*args, **kwargs)

        return wrapper
