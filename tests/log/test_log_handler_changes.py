"""The managed handlers work out once what a handler's steps find (its methods, lock, formatter,
stream, terminator, filters) and reuse that while the handler, its type and its formatter stay as
they are. Any change must reach the very next record: a handler that has logged before a change
writes exactly what a handler that meets the change fresh writes, and a change made while a
record is being written is seen by the steps after it, as in the framework's own handler."""

import gc
import io
import logging
import sys
import threading

import pytest

from tasklog_support import plain_handle
from torvane.log import threnn

# Each test says in its id which way the lines went: natively, or the plain way only.
pytestmark = pytest.mark.usefixtures("line_path")

LOGGER = "torvane.log.threnn"


def record(msg="device answered"):
    r = threnn.ThrennLogRecord(LOGGER, logging.INFO, "f.py", 1, msg, (), None)
    r.seqnum, r.hostname, r.created, r.msecs = 7, "host1", 1709647629.25, 250.0
    return r


class Recorder:
    """A stream that records what reaches it, and whether the handler lock is held then."""

    name = "recorder"

    def __init__(self, events, handler=None, tag=""):
        self.events, self.handler, self.tag = events, handler, tag

    def owned(self):
        lock = getattr(self.handler, "lock", None)
        return lock._is_owned() if hasattr(lock, "_is_owned") else None

    def write(self, text):
        self.events.append(("write" + self.tag, text, self.owned()))

    def flush(self):
        self.events.append(("flush" + self.tag, self.owned()))


class RecordingLock:
    def __init__(self, events):
        self.events, self.inner = events, threading.RLock()

    def acquire(self):
        self.events.append("acquire")
        self.inner.acquire()

    def release(self):
        self.events.append("release")
        if self.inner._is_owned():  # a lock swapped in while the old one was held
            self.inner.release()


@pytest.fixture(params=["screen", "tasklog"])
def make(request, handlers):
    """make(events) -> a handler of a subclass of its own, writing to a Recorder of `events`."""
    base = threnn.ScreenHandler if request.param == "screen" else threnn.TaskLogHandler
    sub = type("Sub", (base,), {})

    def made(events):
        h = sub() if base is threnn.ScreenHandler else sub(None)
        handlers.append(h)
        h.stream = Recorder(events, h)
        return h

    return made


def replace_formatter(h):
    """Frees the handler's formatter, then gives it one of the same class with another date
    format (likely where the old one was)."""
    cls = type(h.formatter)
    h.setFormatter(None)
    gc.collect()
    new = cls()
    new.datefmt = "%Y"
    h.setFormatter(new)


def note(events, what):
    return lambda *args, **kwargs: events.append(what)


CHANGES = {
    # methods replaced on the handler's classes, its subclass and the instance
    "handle after ours": lambda h, ev, mp: mp.setattr(logging.StreamHandler, "handle",
                                                      lambda self, r: ev.append("handle"), raising=False),
    "emit after ours": lambda h, ev, mp: mp.setattr(logging.StreamHandler, "emit", note(ev, "stream emit")),
    "emit on the subclass": lambda h, ev, mp: mp.setattr(type(h), "emit", note(ev, "emit")),
    "emit on the instance": lambda h, ev, mp: setattr(h, "emit", note(ev, "emit")),
    "filter on the framework": lambda h, ev, mp: mp.setattr(logging.Filterer, "filter", lambda self, r: False),
    "lock steps on the framework": lambda h, ev, mp: (
        mp.setattr(logging.Handler, "acquire", note(ev, "acquire")),
        mp.setattr(logging.Handler, "release", note(ev, "release"))),
    "lock steps on the instance": lambda h, ev, mp: (
        setattr(h, "acquire", note(ev, "acquire")), setattr(h, "release", note(ev, "release"))),
    "format on our class": lambda h, ev, mp: mp.setattr(type(h).__mro__[1], "format", lambda self, r: "ours"),
    "format on the instance": lambda h, ev, mp: setattr(h, "format", lambda r: "own"),
    "flush on the subclass": lambda h, ev, mp: mp.setattr(type(h), "flush", note(ev, "flush")),
    "flush on the instance": lambda h, ev, mp: setattr(h, "flush", note(ev, "flush")),
    # the handler's attributes
    "filter added in place": lambda h, ev, mp: h.filters.append(lambda r: False),
    "filters replaced": lambda h, ev, mp: setattr(h, "filters", [lambda r: False]),
    "stream replaced": lambda h, ev, mp: setattr(h, "stream", Recorder(ev, h, " new")),
    "write on the stream": lambda h, ev, mp: setattr(h.stream, "write", lambda text: ev.append(("own write",))),
    "flush on the stream": lambda h, ev, mp: setattr(h.stream, "flush", lambda: ev.append(("own flush",))),
    "write on the stream's class": lambda h, ev, mp: mp.setattr(Recorder, "write", lambda self, text: ev.append(text)),
    "terminator on the instance": lambda h, ev, mp: setattr(h, "terminator", "\r\n"),
    "terminator on the framework": lambda h, ev, mp: mp.setattr(logging.StreamHandler, "terminator", "|"),
    "lock replaced": lambda h, ev, mp: setattr(h, "lock", RecordingLock(ev)),
    "no lock": lambda h, ev, mp: setattr(h, "lock", None),
    # the formatter
    "formatter replaced": lambda h, ev, mp: h.setFormatter(logging.Formatter("<%(message)s>")),
    # the old one freed first, so that the new one may take its place in memory
    "formatter replaced where the old one was": lambda h, ev, mp: replace_formatter(h),
    "stream replaced where the old one was": lambda h, ev, mp: (
        setattr(h, "stream", None), gc.collect(), setattr(h, "stream", Recorder(ev, h, " new"))),
    "no formatter": lambda h, ev, mp: h.setFormatter(None),
    "format on the formatter": lambda h, ev, mp: setattr(h.formatter, "format", lambda r: "fmt"),
    "format on the formatter's class": lambda h, ev, mp: mp.setattr(
        threnn.ThrennLogFormatter, "format", lambda self, r: "class fmt"),
    "formatter's style": lambda h, ev, mp: setattr(h.formatter, "_style", logging.PercentStyle("[%(message)s]")),
    "formatter's datefmt": lambda h, ev, mp: setattr(h.formatter, "datefmt", "%Y"),
}


# From 3.13 the framework takes the handler lock with `with self.lock`, not with the handler's
# acquire and release, and needs a lock that is a context manager.
LOCK_METHODS = sys.version_info < (3, 13)


@pytest.mark.parametrize("change", [c for c in CHANGES if LOCK_METHODS or "lock" not in c])
def test_a_handler_that_logged_before_takes_a_change_at_once(make, monkeypatch, change):
    baseline, warm, fresh = [], [], []
    make(baseline).handle(record())
    h = make(warm)
    h.handle(record())
    h.handle(record())
    warm.clear()
    CHANGES[change](h, warm, monkeypatch)
    h.handle(record())
    fresh_h = make(fresh)
    CHANGES[change](fresh_h, fresh, monkeypatch)
    fresh.clear()
    fresh_h.handle(record())
    assert warm == fresh
    # (Once workers merge into task logs, the task-log handler writes on its own.)
    if change != "emit after ours" or isinstance(h, threnn.ScreenHandler):
        assert warm != baseline


class Rewriting(Recorder):
    """A stream whose first write changes the handler (as any Python code on the way may)."""

    def __init__(self, events, handler, change):
        super().__init__(events, handler)
        self.change = change

    def write(self, text):
        super().write(text)
        if self.change:
            self.change(self.handler, self.events)
            self.change = None


MIDWAY = {
    "stream": lambda h, ev: setattr(h, "stream", Recorder(ev, h, " new")),
    "lock": lambda h, ev: setattr(h, "lock", RecordingLock(ev)),
    "lock to none": lambda h, ev: setattr(h, "lock", None),
    "flush": lambda h, ev: setattr(h, "flush", note(ev, "flush")),
    "release": lambda h, ev: setattr(h, "release", note(ev, "release")),
}


@pytest.mark.parametrize("change", [c for c in MIDWAY if LOCK_METHODS or c in ("stream", "flush")])
def test_a_change_while_writing_reaches_the_next_step(make, change):
    results = []
    for handle in (type(make([])).handle, plain_handle):
        events = []
        h = make(events)
        h.handle(record())
        events.clear()
        h.stream = Rewriting(events, h, MIDWAY[change])
        handle(h, record())
        results.append(events)
    assert results[0] == results[1]


def test_a_formatter_that_changes_the_handler(make):
    """A message whose text is made by Python code that swaps the stream and the terminator."""

    class Swapping:
        def __init__(self, h, events):
            self.h, self.events = h, events

        def __str__(self):
            self.h.stream = Recorder(self.events, self.h, " new")
            self.h.terminator = "|"
            return "swapped"

    results = []
    for handle in (type(make([])).handle, plain_handle):
        events = []
        h = make(events)
        h.handle(record())
        events.clear()
        handle(h, record(Swapping(h, events)))
        results.append(events)
    assert results[0] == results[1] and results[0][0][0] == "write new"


def test_the_screen_follows_stdout_between_records(monkeypatch, handlers):
    h = threnn.ScreenHandler(coloured=False)
    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    h.handle(record("one"))
    h.handle(record("two"))
    monkeypatch.setattr(sys, "stdout", second)
    h.handle(record("three"))
    monkeypatch.setattr(threnn, "sys", type(sys)("sys"))
    threnn.sys.stdout = first
    h.handle(record("four"))
    h.stream = second
    h.handle(record("five"))
    assert [l.rsplit(": ", 1)[1] for l in first.getvalue().splitlines()] == ["one", "two", "four"]
    assert [l.rsplit(": ", 1)[1] for l in second.getvalue().splitlines()] == ["three", "five"]


def test_the_lock_is_held_while_writing_and_free_after(make):
    events = []
    h = make(events)
    for _ in range(2):
        h.handle(record())
    assert [e[-1] for e in events] == [True] * 4 and not h.lock._is_owned()
    # a handler whose emit raises still gives the lock back
    h.stream = object()
    h.handleError = note(events, "error")
    h.handle(record())
    assert events[-1] == "error" and not h.lock._is_owned()


def test_handlers_logging_from_threads(make):
    events = []
    h = make(events)

    def work():
        for _ in range(200):
            h.handle(record())

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(events) == 1600 and all(e[-1] is True for e in events)
    assert not h.lock._is_owned()


class Swapper(Recorder):
    """A stream whose truth test puts another stream in the handler."""

    def __bool__(self):
        self.events.append(("bool",))
        self.handler.stream = Recorder(self.events, self.handler, " new")
        return True


@pytest.mark.parametrize("kind", ["property", "swapping truth"])
def test_the_stream_is_read_at_each_use_as_the_framework_does(make, kind):
    results = []
    for handle in (None, plain_handle):
        events = []
        h = make(events)
        if kind == "property":
            stream = Recorder(events, h)

            def read(self):
                events.append(("read",))
                return stream

            type(h).stream = property(read, lambda self, value: None)
        else:
            h.stream = Swapper(events, h)
        (handle or type(h).handle)(h, record())
        if kind == "property":
            del type(h).stream
        results.append(events)
    assert results[0] == results[1]


@pytest.mark.parametrize("kind", [threnn.ScreenHandler, threnn.TaskLogHandler])
def test_a_new_handler_where_a_freed_one_was(kind):
    """What was worked out for a handler is never used for another that takes its address."""
    seen = []
    for i in range(8):
        events = []
        h = kind() if kind is threnn.ScreenHandler else kind(None)
        h.close()  # (the task-log handler's own file)
        h.stream = Recorder(events, None, " %d" % i)
        if i % 2:
            h.terminator = "|"
        h.handle(record())
        seen.append(events)
        del h
        gc.collect()
    for i, events in enumerate(seen):
        assert [e[0] for e in events] == ["write %d" % i, "flush %d" % i]
        assert events[0][1].endswith("|" if i % 2 else "\n")
