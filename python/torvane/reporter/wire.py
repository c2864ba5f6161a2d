"""The reporter's wire format: one JSON document per line, UTF-8.

Date-times travel as ``{"$dt": "<ISO text>"}`` and result objects as ``{"$result": {...}}``;
decoding turns them back into ``datetime`` values and ``Result`` objects, so that an event reads
on the client as the job wrote it.
"""

import contextlib
import datetime
import json
import os

# The longest line a peer accepts: an event or a whole test-suite tree.
MAX_LINE = 64 * 1024 * 1024


class Result:
    """A section's result: ``value`` (its text is the result's name, such as "passed"),
    ``reason`` and ``data``."""

    __slots__ = ("value", "reason", "data")

    def __init__(self, value, reason=None, data=None):
        self.value = value
        self.reason = reason
        self.data = data

    def __eq__(self, other):
        if not isinstance(other, Result):
            return NotImplemented
        return (self.value, self.reason, self.data) == (other.value, other.reason, other.data)

    def __repr__(self):
        return f"Result({self.value!r}, reason={self.reason!r}, data={self.data!r})"


def _default(obj):
    if isinstance(obj, datetime.datetime):
        return {"$dt": obj.isoformat()}
    if isinstance(obj, Result):
        return {"$result": {"value": obj.value, "reason": obj.reason, "data": obj.data}}
    raise TypeError(f"{type(obj).__name__} cannot be sent to the reporter")


def _hook(obj):
    if len(obj) == 1:
        if "$dt" in obj:
            if not isinstance(obj["$dt"], str):
                raise ValueError(f"a date-time must be ISO text, not {obj['$dt']!r}")
            return datetime.datetime.fromisoformat(obj["$dt"])
        if "$result" in obj:
            r = obj["$result"]
            if not isinstance(r, dict):
                raise ValueError(f"a result must be an object, not {r!r}")
            return Result(r.get("value"), r.get("reason"), r.get("data"))
    return obj


def encode(message):
    """The message as one line of bytes, newline included."""
    return json.dumps(message, default=_default, separators=(",", ":")).encode() + b"\n"


def decode(line):
    """One received line (bytes or text) back into the message. A line that holds no message
    raises ValueError, whatever is wrong with it."""
    if isinstance(line, bytes):
        line = line.decode()
    try:
        return json.loads(line, object_hook=_hook)
    except RecursionError as e:  # arrays or objects nested deeper than the decoder goes
        raise ValueError(f"the message nests too deep: {e}") from None


# sun_path of a Unix socket address holds 108 bytes, the terminating NUL included.
_MAX_UNIX_PATH = 107


@contextlib.contextmanager
def unix_address(path):
    """A name under which `path` can be bound or connected to. Run directories nest deep; a
    longer path is reached through the directory opened on its own, as /proc/self/fd/N/<name>,
    for the time of the bind or connect."""
    path = os.fspath(path)
    if len(os.fsencode(path)) <= _MAX_UNIX_PATH:
        yield path
        return
    head, name = os.path.split(path)
    fd = os.open(head or ".", os.O_PATH | os.O_DIRECTORY)
    try:
        yield f"/proc/self/fd/{fd}/{name}"
    finally:
        os.close(fd)
