"""The record constructor done natively against the framework's own, run on the same arguments
at the same instant: the same attributes, in the same order, and the same failures."""

import _thread
import logging
import multiprocessing
import pathlib
import threading
import types

import pytest

from torvane.log.threnn import ThrennLogRecord


def framework_fields(record):
    own = {"seqnum", "hostname", "tags", "threnn_appname", "threnn_sev", "threnn_msgname"}
    return [(k, v) for k, v in vars(record).items() if k not in own]


def both(monkeypatch, *args, now=1700000000.123456):
    monkeypatch.setattr(logging, "time", types.SimpleNamespace(time=lambda: now))
    results = []
    for make in (lambda: ThrennLogRecord(*args), lambda: logging.LogRecord(*args)):
        try:
            results.append(framework_fields(make()))
        except Exception as e:
            results.append((type(e), str(e)))
    return results


ARGS = {
    "plain": ("torvane.x", 20, "/srv/suites/a/test_b.py", 7, "m %s", ("x",), None, "fn", None),
    "mapping": ("n", 20, "f.py", 1, "%(a)s", ({"a": 1},), None),
    "empty mapping": ("n", 20, "f.py", 1, "%s", ({},), None),
    "two args": ("n", 20, "f.py", 1, "%s %s", ({"a": 1}, 2), None, None, "stack"),
    "unknown level": ("n", 15, "dir.d/.profile", 1, "m", (), None),
    "level by name": ("n", "INFO", "a/..b", 1, "m", (), None),
    "hidden dots": ("n", 40, "/x/...", 1, "m", (), None),
    "no pathname": ("n", 20, None, 1, "m", (), None),
    "empty pathname": ("n", 20, "", 1, "m", (), None),
    "bytes pathname": ("n", 20, b"/x/y.z.py", 1, "m", (), None),
    "path object": ("n", 20, pathlib.Path("/x/y.py"), 1, "m", (), None),
    "non-ascii": ("n\u00e9", 20, "/d\u00e9j\u00e0/\U0001f600.py", 1, "m", (), None),
    "unhashable level": ("n", [20], "f.py", 1, "m", (), None),
    "args without len": ("n", 20, "f.py", 1, "m", 5, None),
}


@pytest.mark.parametrize("case", list(ARGS))
def test_records_match_the_framework_constructor(monkeypatch, case):
    ours, theirs = both(monkeypatch, *ARGS[case])
    assert ours == theirs


@pytest.mark.parametrize("now", [0.0, -1.5, 1700000000.9999999, 2.5e9, float("inf"), float("nan"), 17])
def test_times_match(monkeypatch, now):
    ours, theirs = both(monkeypatch, *ARGS["plain"], now=now)
    assert ours == theirs or (now != now and str(ours) == str(theirs))


@pytest.mark.parametrize("flag", ["logThreads", "logMultiprocessing", "logProcesses"])
def test_switched_off_fields(monkeypatch, flag):
    monkeypatch.setattr(logging, flag, False)
    ours, theirs = both(monkeypatch, *ARGS["plain"])
    assert ours == theirs


def test_threads_and_processes_by_their_names(monkeypatch):
    seen = []

    def record_in_thread():
        seen.append(both(monkeypatch, *ARGS["plain"]))

    t = threading.Thread(target=record_in_thread, name="Worker-\u00e9")
    t.start()
    t.join()
    done, idents = threading.Event(), []

    def in_dummy_thread():  # a thread that threading did not start: it gets a dummy entry
        try:
            record_in_thread()
        finally:
            idents.append(threading.get_ident())
            done.set()

    _thread.start_new_thread(in_dummy_thread, ())
    done.wait(5)
    # The dummy entry would make every later record of the process carry thread tags.
    threading._active.pop(idents[0], None)
    assert len(seen) == 2 and all(ours == theirs for ours, theirs in seen)
    assert dict(seen[0][0])["threadName"] == "Worker-\u00e9"
    threading.current_thread().name = "Renamed"
    try:
        ours, theirs = both(monkeypatch, *ARGS["plain"])
        assert ours == theirs and dict(ours)["threadName"] == "Renamed"
    finally:
        threading.current_thread().name = "MainThread"


def test_replaced_helpers_are_called(monkeypatch):
    monkeypatch.setattr(logging, "getLevelName", lambda level: "L%s" % level)
    monkeypatch.setattr(threading, "current_thread", lambda: types.SimpleNamespace(name="fake"))
    monkeypatch.setattr(multiprocessing, "current_process", lambda: types.SimpleNamespace(name="proc"))
    monkeypatch.setattr(logging.os.path, "basename", lambda p: "base")
    ours, theirs = both(monkeypatch, *ARGS["plain"])
    assert ours == theirs
    fields = dict(ours)
    assert (fields["levelname"], fields["threadName"], fields["processName"], fields["filename"]) == (
        "L20", "fake", "proc", "base")
    calls = []
    monkeypatch.setattr(logging.LogRecord, "__init__", lambda self, *a, **k: calls.append(a))
    with pytest.raises(AttributeError):  # the replaced constructor set none of the fields
        ThrennLogRecord(*ARGS["plain"])
    assert calls == [ARGS["plain"]]


def boom(*args):
    raise OSError("no host name")


@pytest.mark.parametrize("case, keys", [
    ("unhashable level", ["name", "msg", "args"]),
    ("plain", None),  # the host name fails: every framework field and the number are stored
])
def test_a_failing_step_leaves_the_stores_made_before_it(monkeypatch, case, keys):
    import socket
    if keys is None:
        monkeypatch.setattr(socket, "gethostname", boom)
    record = ThrennLogRecord.__new__(ThrennLogRecord)
    with pytest.raises((TypeError, OSError)):
        record.__init__(*ARGS[case])
    if keys is None:
        reference = logging.LogRecord(*ARGS[case])
        keys = list(vars(reference)) + ["seqnum"]
    assert list(vars(record)) == keys


def test_a_descriptor_on_a_field_is_set_through_at_its_turn(monkeypatch):
    seen = []

    class Watched(ThrennLogRecord):
        @property
        def msecs(self):
            return self.__dict__["_msecs"]

        @msecs.setter
        def msecs(self, value):
            seen.append(("msecs", sorted(vars(self))))
            self.__dict__["_msecs"] = value

    plain = ThrennLogRecord(*ARGS["plain"])
    watched = Watched(*ARGS["plain"])
    # The stores before msecs were made when it was set, and every other field is the same.
    assert seen == [("msecs", sorted(k for k in list(vars(plain))[:list(vars(plain)).index("msecs")]))]
    assert watched.msecs == plain.msecs
    assert [k for k in vars(watched) if k != "_msecs"] == [k for k in vars(plain) if k != "msecs"]
