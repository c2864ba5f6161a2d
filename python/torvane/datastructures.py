"""Stand-in for the framework's ``torvane.datastructures``.

Only ``AttrDict`` is needed here: a mapping whose entries are also attributes. The logging
package builds its managed handlers with it (``AttrDict(tasklog=..., screen=...)``) and reads
them back as ``managed_handlers.tasklog`` and through ``.values()``.
"""


class AttrDict(dict):
    """A dict whose keys can be read and written as attributes."""

    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None
