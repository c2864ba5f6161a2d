import itertools
import logging
import socket
import sys
import time

import pytest

from torvane.log import threnn
from torvane.log.threnn import (LOG_SEQUENCE_COUNTER, ScreenFormatter, TaskLogFormatter,
                                ThrennLogFormatter, ThrennLogRecord, ThrennLogTags)
from torvane.utils.utils import get_time

# Each test says in its id which way the lines went: natively, or the plain way only.
pytestmark = pytest.mark.usefixtures("line_path")

STAMP = time.mktime((2024, 3, 5, 14, 7, 9, 0, 0, -1))


@pytest.fixture
def record(monkeypatch):
    """Records of logger torvane.log.threnn in 'process 4242' on host1 at 2024-03-05T14:07:09,
    numbered from 17."""
    monkeypatch.setattr(socket, "gethostname", lambda: "host1")
    monkeypatch.setitem(LOG_SEQUENCE_COUNTER, 4242, itertools.count(18))

    def make(msg, level=logging.INFO, exc_info=None, sinfo=None, seqnum=17):
        r = ThrennLogRecord("torvane.log.threnn", level, "f.py", 1, msg, (), exc_info, None, sinfo)
        r.process, r.seqnum, r.created = 4242, seqnum, STAMP + 0.25
        r.tags = ThrennLogTags(pid=4242, pname="MainProcess")
        return r

    return make


def test_task_log_and_screen_lines(record):
    head = "17: host1: 2024-03-05T14:07:09: %LOG-6-INFO: "
    assert TaskLogFormatter().format(record("starting")) == head + "%[pid=4242][pname=MainProcess]: starting"
    assert ScreenFormatter().format(record("starting")) == "2024-03-05T14:07:09: %LOG-INFO: starting"
    assert TaskLogFormatter().format(record("first\nsecond")) == (
        head + "%[part=17.1/2][pid=4242][pname=MainProcess]: first\n"
        "18: host1: 2024-03-05T14:07:09: %LOG-6-INFO: %[part=17.2/2][pid=4242][pname=MainProcess]: second")


def test_layouts():
    assert ScreenFormatter.TIMESTAMP_FORMAT == "%Y-%m-%dT%H:%M:%S"
    assert TaskLogFormatter.TIMESTAMP_FORMAT == "%Y-%m-%dT%H:%M:%S"
    assert ScreenFormatter()._fmt == ScreenFormatter.MESSAGE_FORMAT
    assert TaskLogFormatter()._fmt == TaskLogFormatter.MESSAGE_FORMAT
    assert threnn.ColouredTaskLogFormatter()._fmt.endswith("%(tags)s%(coloured_message)s")
    assert "__init__" not in vars(TaskLogFormatter)


@pytest.mark.parametrize(
    "message, expected_tail",
    [
        ("", "%[pid=4242][pname=MainProcess]: "),
        ("one\n", "%[pid=4242][pname=MainProcess]: one\n"),
    ],
)
def test_one_line_edges(record, message, expected_tail):
    text = TaskLogFormatter().format(record(message))
    assert text.count("\n") == message.count("\n") and text.endswith(expected_tail)


def test_task_log_lines_split_at_colon_blank(record):
    line = TaskLogFormatter().format(record("cmd: show version"))
    pieces = line.split(": ")
    assert len(pieces) == 7 and pieces[2] == "2024-03-05T14:07:09" and pieces[2].split("T")[1] == "14:07:09"


def _exc_info():
    try:
        raise ValueError("bad value")
    except ValueError:
        return sys.exc_info()


def test_traceback_and_stack_lines_are_headed(record):
    r = record("", level=logging.ERROR, exc_info=_exc_info(), sinfo="Stack (most recent call last):\n  here")
    lines = TaskLogFormatter().format(r).split("\n")
    assert lines[0].endswith("%%[part=17.1/%d][pid=4242][pname=MainProcess]: " % len(lines))
    assert lines[1].endswith(": Traceback (most recent call last):")
    assert lines[-3].endswith(": ValueError: bad value")
    assert lines[-2].endswith(": Stack (most recent call last):") and lines[-1].endswith(":   here")
    assert all(l.startswith("%d: host1: " % n) for n, l in zip(itertools.count(17), lines))
    assert r.message.startswith("\nTraceback") and r.exc_text.startswith("Traceback")


def test_exception_text_is_formatted_once(record):
    calls = []

    class Counting(TaskLogFormatter):
        def formatException(self, ei):
            calls.append(ei)
            return super().formatException(ei)

    r = record("failed", exc_info=_exc_info())
    first = Counting().format(r)
    assert Counting().format(r) == first and len(calls) == 1


def test_parts_are_drawn_at_the_first_formatting(record):
    r = record("a\nb")
    ScreenFormatter().format(r)
    assert make_lines(TaskLogFormatter().format(r)) == ["17", "18"]
    assert make_lines(TaskLogFormatter().format(r)) == ["17", "18"]


def make_lines(text):
    return [l.split(": ")[0] for l in text.split("\n")]


def test_constructing_any_formatter_installs_the_record_factory():
    for make in (ScreenFormatter, TaskLogFormatter, threnn.ColouredScreenFormatter,
                 threnn.ColouredTaskLogFormatter, lambda: ThrennLogFormatter("%(message)s", "%H")):
        logging.setLogRecordFactory(logging.LogRecord)
        make()
        assert logging.getLogRecordFactory() is ThrennLogRecord
    with pytest.raises(TypeError, match=r"^ScreenFormatter.__init__\(\) takes 1 positional argument but 2 were given$"):
        TaskLogFormatter("%(message)s")
    with pytest.raises(TypeError, match=r"^ScreenFormatter.__init__\(\) got an unexpected keyword argument 'fmt'$"):
        ScreenFormatter(fmt="%(message)s")


def test_base_formatter_takes_the_framework_arguments(record):
    f = ThrennLogFormatter("{threnn_appname}|{message}", style="{")
    assert f.format(record("a\nb")) == "LOG|a\nLOG|b"
    f = ThrennLogFormatter(fmt="%(who)s %(message)s", defaults={"who": "me"})
    assert f.format(record("x")) == "me x"


def test_time_stamps(record, monkeypatch):
    f = TaskLogFormatter()
    assert f.converter(STAMP + 0.5) == get_time(STAMP + 0.5).timetuple()
    r = record("x")
    r.created = STAMP + 0.999
    assert "2024-03-05T14:07:09: " in f.format(r)
    # an instant that the conversion rounds into the next second shows that second
    r = record("x")
    r.created = STAMP + 0.99999996
    assert "2024-03-05T14:07:10: " in f.format(r)
    # a replaced get_time is used at once
    monkeypatch.setattr(threnn, "get_time", lambda s: get_time(s + 3600))
    assert "2024-03-05T15:07:09: " in f.format(record("x"))


def test_time_stamps_follow_a_change_of_time_zone(record, monkeypatch):
    f = TaskLogFormatter()
    stamps = []
    try:
        for zone in ("UTC0", "XST-9", "UTC0"):
            monkeypatch.setenv("TZ", zone)
            time.tzset()
            r = record("x")
            stamps.append((f.format(r).split(": ")[2], f.formatTime(r, f.datefmt)))
    finally:
        monkeypatch.undo()
        time.tzset()
    # two records of the same second, formatted on either side of the change
    assert [got for got, _ in stamps] == [want for _, want in stamps]
    assert stamps[0][0] != stamps[1][0] and stamps[0][0] == stamps[2][0]


def test_parameters_by_keyword(record):
    f, r = TaskLogFormatter(), record("x")
    assert f.format(record=r) == f.format(r) and f.converter(seconds=STAMP) == f.converter(STAMP)
    with pytest.raises(TypeError, match=r"^ThrennLogFormatter.format\(\) got multiple values for argument 'record'$"):
        f.format(r, record=r)
    with pytest.raises(TypeError, match=r"^ThrennLogFormatter.format\(\) missing 1 required positional argument: 'record'$"):
        f.format()


def test_overridden_steps_are_used(record):
    class Own(TaskLogFormatter):
        def formatMessage(self, r):
            return "<%s>" % r.message

        def formatTime(self, r, datefmt=None):
            return "T"

    assert Own().format(record("a\nb")) == "<a>\n<b>"
    r = record("x")
    Own().format(r)
    assert r.asctime == "T"


@pytest.mark.parametrize("make", [lambda: logging.LogRecord("n", 20, "f", 1, "m", (), None)])
def test_records_that_are_not_ours(make):
    with pytest.raises(TypeError):
        TaskLogFormatter().format(make())


def test_missing_field(record):
    r = record("x")
    del r.seqnum
    with pytest.raises(ValueError, match="Formatting field not found in record: 'seqnum'"):
        TaskLogFormatter().format(r)


def test_handler_reports_missing_field_and_goes_on(record, capsys, handlers):
    h = threnn.TaskLogHandler(None)
    handlers.append(h)
    r = record("x")
    del r.hostname
    logging.raiseExceptions, old = True, logging.raiseExceptions
    try:
        h.handle(r)
    finally:
        logging.raiseExceptions = old
    assert "Formatting field not found in record: 'hostname'" in capsys.readouterr().err


@pytest.mark.parametrize(
    "fmt",
    [
        "%(message)s",
        "100%% %(message)s %%",
        "%(seqnum)s:%(seqnum)s é \U0001f600 %(tags)s%(message)s",
        "%(seqnum)5s|%(message)-8s|",  # widths and flags: the framework's own formatting
        "%(message)r %(levelno)d %(created)f",
        "%(message)s %",  # a broken format fails as the framework fails
        "%(missing)s",
        "%(mess(age)s",
        "plain text",
    ],
)
def test_lines_are_filled_exactly_like_percent_formatting(record, fmt):
    r = record("caf\u00e9 %s", seqnum=42)
    f = ThrennLogFormatter(fmt, validate=False)
    r.message = r.getMessage()
    r.asctime = f.formatTime(r, f.datefmt)
    try:
        expected = fmt % r.__dict__
    except KeyError as e:
        with pytest.raises(ValueError, match="Formatting field not found in record: %s" % e):
            f.format(r)
    except Exception as e:
        with pytest.raises(type(e), match=str(e)):
            f.format(r)
    else:
        assert f.format(r) == expected
