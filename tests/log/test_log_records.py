import logging
import socket
import threading
import types

import pytest

from tasklog_support import FORK, run_child
from torvane.log import threnn
from torvane.log.threnn import LOG_SEQUENCE_COUNTER, ThrennLogRecord, ThrennLogRecordPart, ThrennLogTags

pytestmark = pytest.mark.usefixtures("record_path")  # the ids say which constructor ran


def make(name="torvane.test", level=logging.INFO, msg="m", args=(), **kw):
    return ThrennLogRecord(name, level, "f.py", 1, msg, args, None, **kw)


def lines(r, message):
    r.message = message
    return list(r)


def test_constants():
    assert list(threnn.THRENN_MSG_SEV_MAP.items()) == [
        ("EMERGENCY", 0), ("ALERT", 1), ("CRITICAL", 2), ("ERROR", 3),
        ("WARNING", 4), ("NOTICE", 5), ("INFO", 6), ("DEBUG", 7)]
    assert LOG_SEQUENCE_COUNTER.default_factory.__name__ == "count"
    assert logging.getLevelName("NOTICE") == "Level NOTICE"  # no levels registered


@pytest.mark.parametrize(
    "name, level, app, sev, msgname",
    [
        ("torvane.log.threnn", logging.INFO, "LOG", 6, "INFO"),
        ("torvane.quillet.testscript.common", logging.WARNING, "SCRIPT", 4, "WARNING"),
        ("torvane.log.tcl.ping.reply", logging.ERROR, "TCL", 3, "PING"),
        ("threnn_shared.utils.net", logging.INFO, "UTILS", 6, "INFO"),
        ("regression.suite.x", logging.INFO, "SUITE", 6, "INFO"),
        ("qorm_shared.db", logging.INFO, "DB", 6, "INFO"),
        ("myapp.db", logging.DEBUG, "MYAPP", 7, "DEBUG"),
        ("root", logging.CRITICAL, "ROOT", 2, "CRITICAL"),
        ("__main__", logging.INFO, "SCRIPT", 6, "INFO"),
        ("torvane", logging.INFO, "TORVANE", 6, "INFO"),
        ("torvane.", logging.INFO, "", 6, "INFO"),
        ("torvane.log.tcl.", logging.INFO, "TCL", 6, ""),
        ("Torvane.log", logging.INFO, "TORVANE", 6, "INFO"),
        ("torvanex.y", logging.INFO, "TORVANEX", 6, "INFO"),
        ("straße.x", logging.INFO, "STRASSE", 6, "INFO"),
        ("app", 0, "APP", 6, "NOTSET"),
        ("app", 15, "APP", 6, "Level 15"),
    ],
)
def test_names_and_severity(name, level, app, sev, msgname):
    r = make(name, level)
    assert (r.threnn_appname, r.threnn_sev, r.threnn_msgname) == (app, sev, msgname)


def test_registered_level_names_get_their_severity():
    logging.addLevelName(25, "NOTICE")
    try:
        assert make(level=25).threnn_sev == 5
    finally:
        del logging._levelToName[25], logging._nameToLevel["NOTICE"]


def test_record_fields_and_order():
    r = make()
    added = ["seqnum", "hostname", "tags", "threnn_appname", "threnn_sev", "threnn_msgname"]
    assert list(r.__dict__)[-6:] == added
    assert r.hostname == socket.gethostname()
    assert type(r.tags) is ThrennLogTags
    assert list(r.tags.items()) == [("pid", r.process), ("pname", r.processName)]
    assert r.getMessage() == "m"


def test_host_name_is_asked_for_every_record(monkeypatch):
    monkeypatch.setattr(socket, "gethostname", lambda: "host1")
    assert make().hostname == "host1"
    monkeypatch.setattr(socket, "gethostname", lambda: "host2")
    assert make().hostname == "host2"


def test_sequence_numbers_follow_the_process_counter():
    a, b = make(), make()
    assert b.seqnum == a.seqnum + 1
    logging.logProcesses = False
    try:
        r = make()
        assert r.process is None and str(r.tags) == "%[pid=None][pname=MainProcess]: "
        assert make().seqnum == r.seqnum + 1
        assert None in LOG_SEQUENCE_COUNTER
    finally:
        logging.logProcesses = True


def _fresh_process_numbers(queue):
    queue.put([make().seqnum, make().seqnum])


def test_a_forked_process_counts_from_zero():
    q = FORK.Queue()
    run_child(_fresh_process_numbers, q)
    assert q.get(timeout=10) == [0, 1]


def test_thread_tags_once_a_second_thread_lives():
    assert "tid" not in make().tags
    stop = threading.Event()
    t = threading.Thread(target=stop.wait, name="Worker-1")
    t.start()
    try:
        r = make()
        assert list(r.tags) == ["pid", "pname", "tid", "tname"]
        assert (r.tags["tid"], r.tags["tname"]) == (r.thread, r.threadName)
        seen = []
        w = threading.Thread(target=lambda: seen.append(make()), name="Worker-2")
        w.start()
        w.join()
        assert seen[0].tags["tname"] == "Worker-2"
    finally:
        stop.set()
        t.join()


def test_extra_cannot_overwrite_record_fields():
    log = logging.getLogger("torvane.test")
    with pytest.raises(KeyError, match="Attempt to overwrite 'seqnum'"):
        log.makeRecord("torvane.test", 20, "f", 1, "m", (), None, extra={"seqnum": 1})


def test_make_log_record_works_with_the_factory():
    # The framework's makeLogRecord builds records without a logger name.
    logging.setLogRecordFactory(ThrennLogRecord)
    r = logging.makeLogRecord({"msg": "m"})
    assert isinstance(r, ThrennLogRecord) and r.threnn_appname == "NONE"


@pytest.mark.parametrize(
    "tags, text",
    [
        ({"pid": 4242, "pname": "MainProcess"}, "%[pid=4242][pname=MainProcess]: "),
        (
            {"tname": "Worker-1", "pid": 4242, "tid": 7, "part": "17.2/3", "pname": "MainProcess"},
            "%[part=17.2/3][pid=4242][pname=MainProcess][tid=7][tname=Worker-1]: ",
        ),
        ({}, ""),
        ({"b": None, "a": [1, 2], "B": 1.5}, "%[B=1.5][a=[1, 2]][b=None]: "),
        ({2: "x", 1: "y"}, "%[1=y][2=x]: "),
    ],
)
def test_tags_text(tags, text):
    assert str(ThrennLogTags(**tags) if all(isinstance(k, str) for k in tags) else ThrennLogTags(tags)) == text


def test_tags_copy_and_errors():
    t = ThrennLogTags(pid=1, pname="p")
    c = t.copy()
    assert type(c) is ThrennLogTags and c == t and c is not t
    with pytest.raises(TypeError):
        ThrennLogTags({1: 2}).copy()
    with pytest.raises(TypeError):
        str(ThrennLogTags({1: 2, "a": 3}))


def test_iteration_of_one_line_messages_yields_the_record():
    r = make()
    for message in ("", "one", "one\n"):
        assert lines(r, message) == [r]
        assert r.message == message
    assert not hasattr(r, "parts")
    with pytest.raises(AttributeError):
        list(make())
    # a generator: the message is read at the first step, not when the iterator is taken
    late = make()
    it = iter(late)
    late.message = "a\nb"
    assert [p.message for p in it] == ["a", "b"]


def test_iteration_gives_a_generator():
    r = make()
    r.message = "a\nb\nc"
    it = iter(r)
    assert isinstance(it, types.GeneratorType)
    assert it.__qualname__ == "ThrennLogRecord.__iter__"
    assert next(it) is r.parts[0]
    assert it.send("ignored") is r.parts[1]
    it.close()
    assert list(it) == []
    with pytest.raises(ValueError, match="stop"):
        iter(r).throw(ValueError("stop"))


@pytest.mark.parametrize(
    "message",
    ["a\nb", "a\r\nb", "a\rb", "a\x0bb\x0cc", "a\x1cb\x1dc\x1ed", "a\x85b", "a\u2028b\u2029c",
     "a\n\nc", "a\nb\n", "\n\n", "é\nü", "\U0001f600\r\n\U0001f600",
     # one line: characters next to the breaks that are no breaks
     "tab\there", "unit\x1fsep", "file\x1bsep", "é only", "a\u2027b", "\U0001f600", "x\x84y", "\x86"],
)
def test_lines_split_like_python(message):
    r = make()
    got = lines(r, message)
    if len(message.splitlines()) <= 1:
        assert got == [r] and r.message == message
    else:
        assert [p.message for p in got] == message.splitlines()
        assert all(type(p) is ThrennLogRecordPart for p in got)


def test_records_and_parts_pickle():
    import pickle

    r = make(msg="a\nb")
    r.message = "a\nb"
    list(r)
    back = pickle.loads(pickle.dumps(r))
    assert type(back) is ThrennLogRecord and type(back.tags) is ThrennLogTags
    assert [p.message for p in back.parts] == ["a", "b"] and back.seqnum == r.seqnum


def test_parts_numbers_tags_and_reuse():
    r = make()
    first = next(LOG_SEQUENCE_COUNTER[r.process])
    r.seqnum = first
    parts = lines(r, "a\n\nc")
    assert [p.seqnum for p in parts] == [first, first + 1, first + 2]
    assert [p.tags["part"] for p in parts] == ["%d.%d/3" % (first, i) for i in (1, 2, 3)]
    assert parts[1].message == ""
    assert r.parts == tuple(parts) and "part" not in r.tags
    for p in parts:
        assert type(p.tags) is ThrennLogTags and p.tags is not r.tags
        assert p.hostname is r.hostname and p.levelno == r.levelno
    # a second iteration yields the same objects and draws no numbers
    assert list(r) == parts
    assert make().seqnum == first + 3
    # the kept parts are yielded whenever the message has more than one line
    r.message = "x\ny"
    assert list(r) == parts


def test_part_constructor():
    r = make()
    r.message = "a\nb"
    p = ThrennLogRecordPart(record=r, message="b", index=2, total=2)
    assert p.message == "b" and p.tags["part"] == "%d.2/2" % r.seqnum and p.seqnum > r.seqnum
    p1 = ThrennLogRecordPart(r, "a", 1, 2)
    assert p1.seqnum == r.seqnum
    with pytest.raises(TypeError):
        ThrennLogRecordPart(r, "a", 1)


def test_replaced_classes_and_methods_are_used(monkeypatch):
    class Tags(ThrennLogTags):
        pass

    class Part(ThrennLogRecordPart):
        pass

    monkeypatch.setattr(threnn, "ThrennLogTags", Tags)
    monkeypatch.setattr(threnn, "ThrennLogRecordPart", Part)
    r = make()
    assert type(r.tags) is Tags
    copies = []
    monkeypatch.setattr(Tags, "copy", lambda self: copies.append(self) or Tags(self))
    parts = lines(r, "a\nb")
    assert [type(p) for p in parts] == [Part, Part] and len(copies) == 2
    assert [type(p.tags) for p in parts] == [Tags, Tags]


def test_a_copy_set_on_the_tag_set_itself_is_the_one_called():
    # As for any instance, an entry of the tag set's own __dict__ comes before the class's method.
    r = make()
    copies = []
    r.tags.copy = lambda: copies.append(1) or ThrennLogTags(r.tags, own="yes")
    parts = lines(r, "a\nb\nc")
    assert len(copies) == 3
    assert [p.tags["own"] for p in parts] == ["yes"] * 3
