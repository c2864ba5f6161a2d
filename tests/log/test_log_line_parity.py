"""The native line paths (lines written straight into one text, parts built in one pass, tag
sets written in place) against the ordinary path spelled out in Python: the same text, the same
records and parts, the same numbers; and every override still called."""

import gc
import itertools
import logging
import os
import socket
import subprocess
import sys
import time
import weakref

import pytest

from tasklog_support import plain_handle
from torvane.log import colour, threnn
from torvane.log.threnn import LOG_SEQUENCE_COUNTER, ThrennLogRecord, ThrennLogTags

# Each test says in its id which way the lines went: natively, or the plain way only.
pytestmark = pytest.mark.usefixtures("line_path")

STAMP = time.mktime((2024, 3, 5, 14, 7, 9, 0, 0, -1))


class ReferencePart(logging.LogRecord):
    """A line part built the plain way."""

    def __init__(self, record, message, index, total):
        self.__dict__.update(record.__dict__)
        if index > 1:
            self.seqnum = next(LOG_SEQUENCE_COUNTER[self.process])
        self.tags = self.tags.copy()
        self.tags["part"] = "%s.%s/%s" % (record.seqnum, index, total)
        self.message = message


def reference_tags(tags):
    return "%" + "".join("[%s=%s]" % kv for kv in sorted(tags.items())) + ": " if tags else ""


def set_message(f, record, message):
    """The message with the traceback and stack texts after it, set on the record as format does."""
    if record.exc_info and not record.exc_text:
        record.exc_text = f.formatException(record.exc_info)
    for block in (record.exc_text, record.stack_info and f.formatStack(record.stack_info)):
        if block:
            message = (message if message.endswith("\n") else message + "\n") + block
    record.message = message
    return message


def reference_format(f, record):
    """ThrennLogFormatter.format with every step a Python call."""
    message = record.getMessage()
    record.asctime = logging.Formatter.formatTime(f, record, f.datefmt)
    message = set_message(f, record, message)
    lines = message.splitlines()
    if len(lines) <= 1:
        items = [record]
    else:
        if not hasattr(record, "parts"):
            record.parts = tuple(ReferencePart(record, line, i, len(lines))
                                 for i, line in enumerate(lines, 1))
        items = record.parts
    out = []
    for item in items:
        if isinstance(f, colour.ColourizingFormatter):
            f._apply_colour(item)
        values = dict(vars(item), tags=reference_tags(item.tags))
        out.append(f._fmt % values)
    return "\n".join(out)


def _exc_info():
    try:
        raise ValueError("bad\r\nvalue é")
    except ValueError:
        return sys.exc_info()


class Loud:
    def __str__(self):
        return "loud\u2028value"


CASES = {
    "one line": ("device answered in %d ms", (12,), {}),
    "crlf": ("first\r\nsecond\r\n", (), {}),
    "lone cr": ("a\rb\rc", (), {}),
    "breaks only": ("\r\n\r\r\n\n\r", (), {}),
    "separators": ("a\x0bb\x0cc\x1cd\x1de\x1ef\x85g\u2028h\u2029i", (), {}),
    "empty lines": ("\n\nmiddle\n\n", (), {}),
    "trailing newline": ("only line\n", (), {}),
    "empty": ("", (), {}),
    "non-ascii": ("caf\u00e9\n\U0001f600 \u4e2d\u6587\nlast", (), {}),
    "args": ("%s\n%d items\n%r", ("multi\nline arg", 3, "x\ny"), {}),
    "mapping args": ("%(a)s\n%(b)s", ({"a": "A", "b": Loud()},), {}),
    "object message": (ValueError("line one\nline two"), (), {}),
    "exception": ("failed:", (), {"exc_info": True}),
    "exception, empty message": ("", (), {"exc_info": True}),
    "stack": ("with stack\n", (), {"sinfo": "Stack (most recent call last):\n  File x\n    y"}),
    "thread tags": ("t1\nt2", (), {"tags": {"tid": 7, "tname": "Worker-1"}}),
    "odd tag values": ("v1\nv2", (), {"tags": {"pid": None, "zz": Loud(), "n": 10**30, "b": True}}),
    "long, wide and negative tag values": (
        "w1\nw2", (), {"tags": {"pid": -7, "pname": "caf\u00e9", "long": "v" * 100, "k" * 70: 1}}),
    "big number": ("n1\nn2", (), {"seqnum": 10**25}),
    "negative number": ("m1\nm2", (), {"seqnum": -3}),
}


def make_record(case, record_class=ThrennLogRecord, level=logging.INFO):
    msg, args, opts = CASES[case]
    exc = _exc_info() if opts.get("exc_info") else None
    r = record_class("torvane.log.threnn", level, "f.py", 1, msg, args, exc, None, opts.get("sinfo"))
    r.process, r.seqnum, r.created = 4242, opts.get("seqnum", 17), STAMP + 0.25
    r.relativeCreated, r.msecs = 1.5, 250.0
    r.tags = ThrennLogTags(pid=4242, pname="MainProcess")
    r.tags.update(opts.get("tags", {}))
    return r


def comparable(record):
    """A record's attributes with its tag set and parts opened up, for comparing two records
    (the order of the attributes and of the tags included)."""
    d = dict(vars(record))
    d["(order)"] = list(vars(record))
    d["tags"] = (type(d["tags"]), list(d["tags"].items()))
    d.pop("exc_info", None)  # the same exception, compared by its text
    if "parts" in d:
        d["parts"] = [(type(p).__mro__[1:], comparable(p)) for p in d["parts"]]
    return d


@pytest.fixture
def host(monkeypatch):
    monkeypatch.setattr(socket, "gethostname", lambda: "host1")


def run_both(monkeypatch, case, formatters, record_class=ThrennLogRecord, level=logging.INFO):
    """Formats one record with each formatter natively and its twin the plain way, from the same
    counter; returns (native texts, reference texts, native record, reference record)."""
    results = []
    for formatting in (lambda f, r: f.format(r), reference_format):
        monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
        r = make_record(case, record_class, level)
        results.append(([formatting(f, r) for f in formatters], r))
    (ours, r1), (ref, r2) = results
    return ours, ref, r1, r2


@pytest.mark.parametrize("case", list(CASES))
def test_native_lines_and_parts_match_the_plain_path(host, monkeypatch, case):
    formatters = [threnn.ColouredScreenFormatter(), threnn.TaskLogFormatter(),
                  threnn.ColouredTaskLogFormatter(), threnn.ScreenFormatter()]
    ours, ref, r1, r2 = run_both(monkeypatch, case, formatters)
    assert ours == ref
    assert comparable(r1) == comparable(r2)
    if "parts" in vars(r1):
        assert all(type(p) is threnn.ThrennLogRecordPart for p in r1.parts)
        assert r1.exc_text == r2.exc_text


@pytest.mark.parametrize("level", [logging.DEBUG, logging.WARNING, logging.ERROR, logging.CRITICAL])
def test_coloured_lines_of_every_level(host, monkeypatch, level):
    ours, ref, r1, r2 = run_both(monkeypatch, "crlf", [threnn.ColouredScreenFormatter()], level=level)
    assert ours == ref and comparable(r1) == comparable(r2)
    assert [p.coloured_message for p in r1.parts] == [p.coloured_message for p in r2.parts]


def test_a_subclassed_record_takes_the_same_lines(host, monkeypatch):
    class Sub(ThrennLogRecord):
        extra_field = "x"

    ours, ref, r1, r2 = run_both(monkeypatch, "non-ascii", [threnn.TaskLogFormatter()], Sub)
    assert ours == ref and comparable(r1) == comparable(r2)


def test_replaced_steps_are_called(host, monkeypatch):
    f = threnn.TaskLogFormatter()
    r = make_record("crlf")
    f.formatMessage = lambda line: "<%s>" % line.message
    assert f.format(r) == "<first>\n<second>"
    f = threnn.ColouredScreenFormatter()
    f.formatTime = lambda record, datefmt=None: "T"
    assert f.format(make_record("one line")) == "T: %LOG-INFO: device answered in 12 ms"
    f = threnn.TaskLogFormatter()
    f.converter = lambda seconds: time.gmtime(0)
    assert f.format(make_record("one line")).split(": ")[2] == "1970-01-01T00:00:00"


def test_a_replaced_tags_text_and_value_texts_are_used(host, monkeypatch):
    monkeypatch.setattr(ThrennLogTags, "__str__", lambda self: "{%s} " % ",".join(sorted(self)))
    text = threnn.TaskLogFormatter().format(make_record("crlf"))
    assert [l.split(": ", 4)[4] for l in text.split("\n")] == [
        "{part,pid,pname} first", "{part,pid,pname} second"]
    monkeypatch.undo()

    class Tags(ThrennLogTags):
        def __str__(self):
            return "own: "

    r = make_record("crlf")
    r.tags = Tags(r.tags)
    assert threnn.TaskLogFormatter().format(r).endswith("own: second")


def test_a_replaced_part_class_or_tags_copy_is_used(host, monkeypatch):
    class Part(threnn.ThrennLogRecordPart):
        pass

    monkeypatch.setattr(threnn, "ThrennLogRecordPart", Part)
    ours, ref, r1, r2 = run_both(monkeypatch, "empty lines", [threnn.TaskLogFormatter()])
    assert ours == ref and {type(p) for p in r1.parts} == {Part}
    monkeypatch.undo()
    copies = []
    monkeypatch.setattr(ThrennLogTags, "copy", lambda self: copies.append(1) or ThrennLogTags(self))
    r = make_record("crlf")
    threnn.TaskLogFormatter().format(r)
    assert len(copies) == 2
    monkeypatch.undo()
    # A descriptor in the way of a part's attribute is honoured: the part is set through it.
    seen = []
    monkeypatch.setattr(threnn.ThrennLogRecordPart, "message",
                        property(lambda self: "from property", lambda self, v: seen.append(v)),
                        raising=False)
    r = make_record("crlf")
    threnn.TaskLogFormatter().format(r)
    assert seen == ["first", "second"] and r.parts[0].message == "from property"


LOUD = Loud()
LAYOUTS = {
    "as made": lambda r: None,
    "an extra attribute": lambda r: setattr(r, "job", "j1"),
    "two extra, other order": lambda r: (setattr(r, "zeta", 2), setattr(r, "alpha", 1)),
    "an attribute removed and set again": lambda r: (delattr(r, "funcName"),
                                                    setattr(r, "funcName", "f")),
    "a colour hint": lambda r: setattr(r, "colour", "red"),
    "wide and odd shared fields": lambda r: (setattr(r, "threnn_appname", "APP\u00e9"),
                                             setattr(r, "threnn_sev", 10**30),
                                             setattr(r, "hostname", LOUD)),
    "many extra": lambda r: [setattr(r, "x%d" % i, i) for i in range(40)],
}

TOUCHES = {
    "nothing": lambda part: None,
    "a colour hint on a part": lambda part: setattr(part, "colour", "green"),
    "a style hint on a part": lambda part: setattr(part, "style", "bold"),
    "a new attribute on a part": lambda part: setattr(part, "note", "n"),
    "the message of a part removed and set again": lambda part: (
        delattr(part, "message"), setattr(part, "message", "again")),
    "a field it shares with its parent": lambda part: setattr(part, "threnn_msgname", "OTHER"),
    "its attributes replaced": lambda part: setattr(part, "__dict__",
                                                    dict(vars(part), asctime="then")),
    "a tag added": lambda part: part.tags.update(extra="x"),
    "its part tag changed": lambda part: part.tags.update(part="mine"),
    "its tags replaced": lambda part: setattr(part, "tags", ThrennLogTags(part.tags, more=2)),
}


@pytest.mark.parametrize("screen_first", [False, True])
@pytest.mark.parametrize("touch", list(TOUCHES))
def test_records_of_changing_layouts_and_parts_changed_between_formatters(host, monkeypatch,
                                                                          touch, screen_first):
    # Records of one layout after another, each formatted by one formatter, its second part then
    # changed, then formatted by the other: the same texts, records and parts (attribute order
    # included) as the plain path, whatever was kept from the records before.
    first, second = threnn.TaskLogFormatter(), threnn.ColouredScreenFormatter()
    if screen_first:
        first, second = second, first
    for layout in [*LAYOUTS, *reversed(LAYOUTS)]:
        results = []
        for formatting in (lambda f, r: f.format(r), reference_format):
            monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
            r = make_record("empty lines")
            LAYOUTS[layout](r)
            texts = [formatting(first, r)]
            TOUCHES[touch](r.parts[1])
            texts.append(formatting(second, r))
            results.append((texts, comparable(r)))
        assert results[0] == results[1], layout


def test_a_field_text_that_changes_a_later_part(host, monkeypatch):
    # A value's str() run while one line is written changes what a later line holds.
    class Changer:
        def __init__(self, record):
            self.record = record

        def __eq__(self, other):
            return type(other) is Changer

        def __str__(self):
            last = self.record.parts[-1]
            last.hostname = last.hostname + "!"
            last.threnn_sev = last.threnn_sev + 1
            return "c"

    results = []
    for formatting in (lambda f, r: f.format(r), ordinary_format):
        monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
        r = make_record("empty lines")
        r.tags["zz"] = Changer(r)
        texts = [formatting(f, r) for f in (threnn.TaskLogFormatter(), threnn.ScreenFormatter())]
        results.append((texts, comparable(r)))
    assert results[0] == results[1]
    # The last line's host name was written after three of the four changes.
    assert results[0][0][0].split("\n")[-1].split(": ")[1] == "host1!!!"


def test_hints_set_on_parts_in_a_fresh_process():
    # The first records of a process leave the line parts room for more attributes: a colour
    # hint set on a part is then kept in the same way as the others, and must still be seen.
    code = """
import itertools, socket, sys
sys.path.insert(0, %r)
socket.gethostname = lambda: "host1"
import test_log_line_parity as t
from torvane.log import threnn
same = []
for touch in t.TOUCHES:
    results = []
    for formatting in (lambda f, r: f.format(r), t.reference_format):
        t.LOG_SEQUENCE_COUNTER[4242] = itertools.count(18)
        r = t.make_record("empty lines")
        for name in ("funcName", "module", "filename", "lineno", "pathname", "threadName"):
            delattr(r, name)
        texts = [formatting(threnn.TaskLogFormatter(), r)]
        t.TOUCHES[touch](r.parts[1])
        texts.append(formatting(threnn.ColouredScreenFormatter(), r))
        results.append((texts, t.comparable(r)))
    same.append(results[0] == results[1])
print(same)
""" % os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["[True,"] + ["True,"] * (len(TOUCHES) - 2) + ["True]"]


class Recorder:
    """A stream that records what reaches it."""

    name = "recorder"

    def __init__(self):
        self.events = []

    def write(self, text):
        self.events.append(("write", text))

    def flush(self):
        self.events.append(("flush",))


@pytest.fixture(params=["screen", "tasklog"])
def handler(request, handlers):
    h = threnn.ScreenHandler() if request.param == "screen" else threnn.TaskLogHandler(None)
    handlers.append(h)
    h.stream = Recorder()
    return h


@pytest.mark.parametrize("case", ["one line", "crlf", "exception", "stack"])
def test_native_handle_matches_the_framework_steps(host, monkeypatch, handler, case):
    written = []
    for handle in (type(handler).handle, plain_handle):
        monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
        handler.stream = Recorder()
        r = make_record(case)
        # (From 3.12 the framework's filter step hands back the record that passed.)
        assert handle(handler, r) is (r if sys.version_info >= (3, 12) else True)
        written.append(handler.stream.events)
    assert written[0] == written[1] and written[0][-1] == ("flush",)


def test_handler_overrides_are_called(host, monkeypatch, handler):
    calls = []
    handler.addFilter(lambda r: calls.append("filter") or False)
    assert handler.handle(make_record("one line")) is False and handler.stream.events == []
    handler.filters.clear()
    handler.format = lambda r: calls.append("format") or "formatted"
    handler.handle(make_record("one line"))
    assert handler.stream.events == [("write", "formatted\n"), ("flush",)]
    del handler.format
    if isinstance(handler, threnn.ScreenHandler):
        # (The task-log handler writes on its own once workers merge into its file.)
        monkeypatch.setattr(logging.StreamHandler, "emit", lambda self, r: calls.append("stream emit"))
        handler.handle(make_record("one line"))
        monkeypatch.undo()
    else:
        calls.append("stream emit")
    handler.emit = lambda r: calls.append("own emit")
    handler.handle(make_record("one line"))
    del handler.emit
    monkeypatch.setattr(type(handler), "flush", lambda self: calls.append("flush"))
    monkeypatch.setattr(logging.Handler, "acquire", lambda self: calls.append("acquire"))
    monkeypatch.setattr(logging.Handler, "release", lambda self: calls.append("release"))
    handler.handle(make_record("one line"))
    # (From 3.13 the framework takes the handler lock with `with self.lock`, not its methods.)
    lock_steps = sys.version_info < (3, 13)
    assert calls == ["filter", "format", "stream emit", "own emit"] + (
        ["acquire", "flush", "release"] if lock_steps else ["flush"])


def test_write_failures_go_to_handle_error(host, handler):
    seen = []
    handler.stream.write = lambda text: 1 / 0
    handler.handleError = lambda r: seen.append((r.msg, sys.exc_info()[0]))
    handler.handle(make_record("one line"))
    assert seen == [("device answered in %d ms", ZeroDivisionError)]
    handler.stream.write = lambda text: handler.stream.write(text)  # recursion is not contained
    with pytest.raises(RecursionError):
        handler.handle(make_record("one line"))


class HandOver:
    """A counter that hands the table entry to a new counter after each number it gives."""

    def __init__(self, start):
        self.start = start

    def __iter__(self):
        return self

    def __next__(self):
        LOG_SEQUENCE_COUNTER[4242] = HandOver(self.start + 100)
        return self.start


@pytest.mark.parametrize("counter", [lambda: HandOver(18), lambda: iter(range(18, 99))])
def test_parts_ask_the_table_for_each_number_when_it_is_not_a_plain_count(host, monkeypatch,
                                                                        counter):
    numbers = []
    for formatting in (lambda f, r: f.format(r), reference_format):
        monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, counter())
        r = make_record("empty lines")
        formatting(threnn.TaskLogFormatter(), r)
        numbers.append([p.seqnum for p in r.parts])
    assert numbers[0] == numbers[1] and len(set(numbers[0][1:])) == len(numbers[0]) - 1


def ordinary_format(f, record):
    """ThrennLogFormatter.format with every step reached through an attribute lookup, as a Python
    body would reach it: nothing is decided ahead of the call."""
    message = record.getMessage()
    if f.usesTime():
        record.asctime = f.formatTime(record, f.datefmt)
    set_message(f, record, message)
    return "\n".join(f.formatMessage(line) for line in record)


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # both paths must fail alike
        return (type(e), str(e))


def brush(m):
    return "<" + m + ">"


COLOURED = (threnn.ColouredScreenFormatter, threnn.ColouredTaskLogFormatter)
# Changes made after a formatter has formatted records, each seen by the very next record: what
# to change (given the formatter, its class and monkeypatch), and the formatter classes it
# concerns. The formatter is an instance of a class of its own, so "class" is its own class.
CHANGES = {
    "formatMessage on the instance": (
        lambda f, cls, mp: setattr(f, "formatMessage", lambda r: "<%s>" % r.message), None),
    "formatMessage giving no text": (lambda f, cls, mp: setattr(f, "formatMessage", lambda r: 5),
                                     None),
    "formatMessage on the class": (
        lambda f, cls, mp: setattr(cls, "formatMessage", lambda self, r: "<%s>" % r.message), None),
    "formatMessage on logging.Formatter": (
        lambda f, cls, mp: mp.setattr(logging.Formatter, "formatMessage",
                                      lambda self, r: "[%s]" % r.message), None),
    "formatMessage through the class's own attribute lookup": (
        lambda f, cls, mp: mp.setattr(cls, "__getattribute__", lambda self, name: (
            (lambda r: "<%s>" % r.message) if name == "formatMessage"
            else object.__getattribute__(self, name)), raising=False), None),
    "usesTime on the instance": (lambda f, cls, mp: setattr(f, "usesTime", lambda: False), None),
    "formatTime on a base": (
        lambda f, cls, mp: mp.setattr(threnn.ThrennLogFormatter, "formatTime",
                                      lambda self, r, d=None: "T", raising=False), None),
    "converter on the class": (
        lambda f, cls, mp: setattr(cls, "converter", lambda self, s: time.gmtime(0)), None),
    "datefmt": (lambda f, cls, mp: setattr(f, "datefmt", "%H%M"), None),
    "get_time replaced": (
        lambda f, cls, mp: mp.setattr(threnn, "get_time",
                                      lambda s: __import__("datetime").datetime(1999, 1, 2)),
        None),
    "style's format": (lambda f, cls, mp: setattr(f._style, "_fmt", "%(message)s!"), None),
    "style object": (
        lambda f, cls, mp: setattr(f, "_style", logging.PercentStyle("%(asctime)s|%(message)s")),
        None),
    "style defaults": (
        lambda f, cls, mp: (setattr(f._style, "_fmt", "%(x)s %(message)s"),
                            setattr(f._style, "_defaults", {"x": "X"})), None),
    "style class": (
        lambda f, cls, mp: mp.setattr(logging.PercentStyle, "_format",
                                      lambda self, r: "S:" + r.message), None),
    "style's step on the instance": (
        lambda f, cls, mp: setattr(f._style, "format", lambda r: "I:" + r.message), None),
    "style's time test": (
        lambda f, cls, mp: mp.setattr(logging.PercentStyle, "usesTime", lambda self: False), None),
    "getMessage on the record class": (
        lambda f, cls, mp: mp.setattr(ThrennLogRecord, "getMessage", lambda self: "patched\nx"),
        None),
    "getMessage through the record class's own attribute lookup": (
        lambda f, cls, mp: mp.setattr(ThrennLogRecord, "__getattribute__", lambda self, name: (
            (lambda: "looked up") if name == "getMessage"
            else object.__getattribute__(self, name)), raising=False), None),
    "class attribute in the way of a record field": (
        lambda f, cls, mp: mp.setattr(ThrennLogRecord, "exc_text", property(lambda self: "E", lambda self, v: None),
                                      raising=False),
        None),
    "__iter__ on the record class": (
        lambda f, cls, mp: mp.setattr(ThrennLogRecord, "__iter__", lambda self: iter([self, self])),
        None),
    "colour hint as a record class attribute": (
        lambda f, cls, mp: mp.setattr(logging.LogRecord, "colour", "red", raising=False), COLOURED),
    "LEVEL_MAP on the instance": (
        lambda f, cls, mp: setattr(f, "LEVEL_MAP", {logging.INFO: brush}), COLOURED),
    "LEVEL_MAP contents": (
        lambda f, cls, mp: mp.setitem(colour.ColouredLogLevelFormatter.LEVEL_MAP, logging.INFO,
                                      brush), COLOURED),
    "_apply_colour on the instance": (
        lambda f, cls, mp: setattr(f, "_apply_colour",
                                   lambda r: setattr(r, "coloured_message", "c")), COLOURED),
    "hint step on its class": (
        lambda f, cls, mp: mp.setattr(colour.ColourizingFormatter, "_apply_colour",
                                      lambda self, r: setattr(r, "coloured_message", "h") or True),
        COLOURED),
    "Palette.paint": (
        lambda f, cls, mp: mp.setattr(colour.Palette, "paint",
                                      classmethod(lambda c, m, *cs: "p:" + m)), COLOURED),
    "Palette replaced in its module": (
        lambda f, cls, mp: mp.setattr(colour, "Palette", type("P", (colour.Palette,), {
            "paint": classmethod(lambda c, m, *cs: "q:" + m)})), COLOURED),
}


@pytest.mark.parametrize("base", [threnn.TaskLogFormatter, threnn.ScreenFormatter, *COLOURED])
@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("case", ["one line", "crlf"])
def test_a_change_after_warming_is_seen_by_the_next_record(host, monkeypatch, base, change, case):
    make_change, concerns = CHANGES[change]
    if concerns and base not in concerns:
        pytest.skip("the change does not concern this formatter")
    cls = type("Own", (base,), {})
    f = cls()

    def run(formatting):
        monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
        r = make_record(case)
        return outcome(formatting, f, r), comparable(r)

    for _ in range(2):
        before = run(cls.format)
    with monkeypatch.context() as mp:
        make_change(f, cls, mp)
        ours, ref = run(cls.format), run(ordinary_format)
    assert ours == ref
    assert ours[0] != before[0]
    # Undone, the formatter is back to its own lines.
    for attr in ("formatMessage", "usesTime", "converter", "_apply_colour", "LEVEL_MAP"):
        vars(f).pop(attr, None)
        if attr in vars(cls):
            delattr(cls, attr)
    f._style = logging.PercentStyle(cls.MESSAGE_FORMAT)
    f.datefmt = cls.TIMESTAMP_FORMAT
    assert run(cls.format) == before


def test_a_field_text_that_formats_another_record(host, monkeypatch):
    # The line being written and the one formatted inside it each keep their own text.
    monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
    f = threnn.ColouredTaskLogFormatter()
    inner = make_record("crlf")

    class Nested:
        def __str__(self):
            return f.format(inner).replace("\n", "|")

    r = make_record("empty lines")
    r.tags["zz"] = Nested()
    lines = f.format(r).split("\n")
    assert len(lines) == 4
    assert all(l.endswith("[zz=%s]: %s" % (f.format(inner).replace("\n", "|"), m))
               for l, m in zip(lines, ["", "", "middle", ""]))


@pytest.mark.parametrize("base", [threnn.TaskLogFormatter, threnn.ScreenFormatter, *COLOURED])
def test_style_defaults_changed_in_place_are_seen_by_the_next_record(host, monkeypatch, base):
    f = type("Own", (base,), {})()
    f._style._fmt = "%(x)s|" + f._style._fmt
    f._style._defaults = {}
    steps = [
        lambda d: None,  # no default yet: the field is missing
        lambda d: d.update(x="D"),
        lambda d: d.__setitem__("x", "E"),
        lambda d: d.clear(),
    ]
    seen = []
    for step in steps:
        step(f._style._defaults)
        results = []
        for formatting in (type(f).format, ordinary_format):
            for _ in range(2):  # warmed, then again
                monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
                results.append(outcome(formatting, f, make_record("crlf")))
        assert results[1:] == results[:1] * 3
        seen.append(results[0])
    assert seen[0] == seen[3] and seen[0][0] is ValueError
    assert [text.split("|")[0] for text in seen[1:3]] == ["D", "E"]


@pytest.mark.parametrize("cls", [threnn.TaskLogFormatter, threnn.ColouredScreenFormatter])
def test_what_is_kept_for_a_formatter_goes_with_it(host, monkeypatch, cls):
    monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
    f = cls()
    f.format(make_record("crlf"))
    style = weakref.ref(f._style)
    del f
    gc.collect()
    assert style() is None


class Num(int):
    def __str__(self):
        return "num"


@pytest.mark.parametrize("msg, args", [
    ("%s and %d, %i", ("a", 3, -4)),
    ("100%% of %s", ("x",)),
    ("%s%s%%", ("", "")),
    ("caf\u00e9 %s \U0001f600", ("\u00fc",)),
    ("%d", (10**30,)),
    ("%s", (10**5000,)),  # too many digits: the interpreter's own error
    ("%d", (True,)),
    ("%s", (Num(5),)),
    ("%d", (Num(5),)),
    ("%s", (None,)),
    ("%s", (3.5,)),
    ("%d", ("x",)),
    ("%5d|%-3s|%.1s", (3, "a", "bc")),
    ("%x %r", (255, "r")),
    ("%(a)s", ({"a": 1},)),
    ("%s %s", ("only one",)),
    ("%s", ("a", "b")),
    ("trailing %", ("a",)),
    ("no conversion", ("a",)),
])
def test_messages_are_merged_with_their_arguments_as_percent_does(host, msg, args):
    r = ThrennLogRecord("torvane.log.threnn", logging.INFO, "f.py", 1, msg, args, None)
    ours = outcome(lambda: threnn.TaskLogFormatter().format(r) and r.message)
    assert ours == outcome(r.getMessage)
    if not isinstance(ours, tuple):
        assert type(ours) is str


def test_tag_values_of_equal_and_other_numbers(host, monkeypatch):
    monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
    f = threnn.TaskLogFormatter()
    texts = []
    for pid in ("70000", "70000", "70001", "-70001", str(2**63)):
        r = make_record("crlf")
        r.tags["pid"] = int(pid)  # a new int object each time
        texts.append([l.split(": ", 4)[4] for l in f.format(r).split("\n")])
    assert [t[0] for t in texts] == [
        "%%[part=17.1/2][pid=%s][pname=MainProcess]: first" % p
        for p in ("70000", "70000", "70001", "-70001", str(2**63))]


# A field whose str() (or a level's brush) swaps the record's attribute dictionary for another
# and churns memory: the line goes on with the dictionary it started from, as `_fmt % values`
# does, and the brush's result lands in the record's new dictionary, as setattr puts it. Run in
# a child: the fault this guards against is a read of freed memory, which may crash.
SWAPPED_DICT = r"""
import io, logging, sys
from torvane.log import threnn
churn = sys.argv[2] == "churn"

def swap(record, new):
    if churn:
        junk = [{} for _ in range(200)]; del junk
    record.__dict__ = new
    Swap.keep = ([{"message": "R%d" % i, "levelname": "R"} for i in range(100)] if churn
                 else {"message": "REUSED", "levelname": "REUSED"})

class Swap:
    def __str__(self):
        swap(Swap.record, {"message": "new", "levelname": "new"})
        return "evil"

class Capture(logging.Filter):
    def filter(self, record):
        Swap.record = record
        return True

def brush(message):
    swap(Swap.record, {"message": "new", "levelname": "new", "levelno": 30})
    return "<" + message + ">"

if sys.argv[1] == "field":
    f = threnn.ThrennLogFormatter("%(evil)s|%(message)s|%(levelname)s")
else:
    f = threnn.ColouredScreenFormatter()
    f._style._fmt = "%(coloured_message)s|%(message)s|%(levelname)s"
    f.LEVEL_MAP = {logging.WARNING: brush}
out = io.StringIO(); h = logging.StreamHandler(out)
h.setFormatter(f); h.addFilter(Capture())
log = logging.getLogger("demo"); log.propagate = False; log.addHandler(h)
for _ in range(3):
    log.warning("the message", extra={"evil": Swap()})
print(repr(out.getvalue().splitlines()))
"""


@pytest.mark.parametrize("swapped_by, expected", [
    ("field", "evil|the message|WARNING"),
    ("brush", "<the message>|new|new"),
])
@pytest.mark.parametrize("churn", ["reuse", "churn"])
def test_a_record_dictionary_swapped_while_its_line_is_written(swapped_by, expected, churn):
    out = subprocess.run([sys.executable, "-c", SWAPPED_DICT, swapped_by, churn],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr([expected] * 3)


# Steps of making a record's parts that run code which gives the record another tag set and
# drops the old one: the parts must come out as the plain path makes them, whatever the fast
# paths were doing at that moment. Printed by a child (a freed tag set may crash it), which the
# test runs with the fast paths on and off.
SWAPPED_TAGS = r"""
import collections, itertools, logging, sys
from torvane.log import threnn

def swap_tags():
    junk = [{} for _ in range(200)]; del junk
    r.tags = threnn.ThrennLogTags(pid=1, pname="swapped")

class Number:
    def __str__(self):
        swap_tags()
        return "7"

r = threnn.ThrennLogRecord("demo", logging.INFO, "f.py", 1, "a\nb\nc", (), None)
r.process = 999_999
if sys.argv[1] == "seqnum":
    r.seqnum = Number()
else:
    def made():
        swap_tags()
        return itertools.count(100)
    threnn.LOG_SEQUENCE_COUNTER = collections.defaultdict(made)
r.tags = threnn.ThrennLogTags(pid=1, pname="first" * 50)
threnn.TaskLogFormatter().format(r)
print([(vars(p)["seqnum"] if sys.argv[1] != "seqnum" else 0, dict(p.tags)) for p in r.parts])
"""


@pytest.mark.parametrize("swapped_by", ["seqnum", "counter"])
def test_tags_swapped_while_the_parts_are_made(swapped_by):
    outs = []
    for switch in ("1", "0"):
        out = subprocess.run([sys.executable, "-c", SWAPPED_TAGS, swapped_by],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                      TORVANE_LOG_FAST_PATHS=switch))
        assert out.returncode == 0, out.stderr
        outs.append(out.stdout)
    assert outs[0] == outs[1]


@pytest.mark.parametrize("base", [threnn.TaskLogFormatter, threnn.ColouredTaskLogFormatter])
@pytest.mark.parametrize("change", [
    lambda f: setattr(f._style, "_fmt", "%(message)s!"),
    lambda f: setattr(f, "formatMessage", lambda r: "<%s>" % r.message),
    lambda f: setattr(f._style, "_defaults", {"message": "ignored"}),
], ids=["format", "formatMessage", "defaults"])
def test_a_field_text_that_changes_the_formatter_for_the_next_lines(host, monkeypatch, base, change):
    # The next line asks the formatter again, as formatMessage does for every line.
    class Changer:
        armed = False

        def __str__(self):
            if Changer.armed:
                Changer.armed = False
                change(Changer.formatter)
            return "c"

    results = []
    for formatting in (lambda f, r: f.format(r), ordinary_format):
        Changer.formatter = f = type("Own", (base,), {})()
        for armed in (False, True):  # warmed, then changed halfway
            monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))
            r = make_record("crlf")
            r.tags["zz"] = Changer()
            Changer.armed = armed
            results.append(outcome(formatting, f, r))
    assert results[2:] == results[:2]
    assert results[1].split("\n")[0] == results[0].split("\n")[0] != results[1].split("\n")[1]


# A key of the record's dictionary that is not a str, compared while a field is looked up, gives
# the record another dictionary and frees the one being asked: the lookup must go on in a
# dictionary that is still held (a freed one shows under the sanitizer build). The same lines as
# the plain path.
FIELD_LOOKUP_SWAPS_DICT = r"""
import logging, sys
from torvane.log import threnn
f = threnn.TaskLogFormatter()
out = []
for i in range(3):
    r = threnn.ThrennLogRecord("demo", logging.INFO, "f.py", 1, "one line %d" % i, (), None)
    r.seqnum, r.process, r.created = 17, 4242, 1700000000.25
    r.tags = threnn.ThrennLogTags(pid=4242, pname="MainProcess")
    class Key(str):
        armed = False
        def __hash__(self):
            return hash("exc_info")
        def __eq__(self, other):
            if Key.armed:
                Key.armed = False
                new = {k: v for k, v in vars(r).items() if type(k) is str}
                new["hostname"] = "swapped"
                r.__dict__ = new
                junk = [{"x" * 40: i} for i in range(300)]; del junk
            return False
    d = vars(r); e = d.pop("exc_info"); d[Key("k")] = 0; d["exc_info"] = e; del d
    Key.armed = True
    out.append(f.format(r))
print(out)
"""


def test_a_field_lookup_that_gives_the_record_another_dictionary():
    outs = []
    for switch in ("1", "0"):
        out = subprocess.run([sys.executable, "-c", FIELD_LOOKUP_SWAPS_DICT],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                      TORVANE_LOG_FAST_PATHS=switch))
        assert out.returncode == 0, out.stderr
        outs.append(out.stdout)
    assert outs[0] == outs[1] and outs[0].count("swapped") == 3


def counting(cls, counts, override):
    """A subclass of `cls` whose own attribute lookup counts, in `counts`, the lookups of the
    names that `counts` holds: a lookup with a side effect, as Python code may write one. With
    `override`, each of those steps is also replaced by a Python one that calls the base's."""

    def __getattribute__(self, name):
        if name in counts:
            counts[name] += 1
        return object.__getattribute__(self, name)

    def delegate(step):
        return lambda self, *args: step(self, *args)

    body = {"__getattribute__": __getattribute__}
    if override:
        body.update((name, delegate(getattr(cls, name))) for name in counts if hasattr(cls, name))
    return type("Counting" + cls.__name__, (cls,), body)


@pytest.mark.parametrize("override", [False, True], ids=["inherited", "overridden"])
@pytest.mark.parametrize(
    "formatter, case, lines",
    [("TaskLogFormatter", "one line", 1), ("TaskLogFormatter", "crlf", 2),
     ("ColouredScreenFormatter", "one line", 1), ("ColouredTaskLogFormatter", "crlf", 2)],
)
def test_each_step_is_looked_up_once_per_call(host, formatter, case, lines, override):
    # As Python calls them: each step looked up once where it is called, and that answer run.
    steps = {"usesTime": 0, "formatTime": 0, "converter": 0, "formatMessage": 0,
             "_apply_colour": 0}
    style_steps = {"usesTime": 0, "format": 0, "_format": 0}
    record_steps = {"getMessage": 0}
    f = counting(getattr(threnn, formatter), steps, override)()
    f._style.__class__ = counting(type(f._style), style_steps, override)
    r = make_record(case, counting(ThrennLogRecord, record_steps, override))
    assert len(f.format(r).split("\n")) == lines
    coloured = formatter.startswith("Coloured")
    assert steps == {"usesTime": 1, "formatTime": 1, "converter": 1, "formatMessage": lines,
                     "_apply_colour": lines if coloured else 0}
    assert style_steps == {"usesTime": 1, "format": lines, "_format": lines}
    assert record_steps == {"getMessage": 1}
