"""The record constructor done natively against the framework's own, run on the same arguments
at the same instant: the same attributes, in the same order, and the same failures.

Every test id says which constructor made our records: "native" where the module stands in for
the framework's constructor (NATIVE_RECORD_INIT), "plain" where the framework's own runs (another
release's constructor, or TORVANE_LOG_FAST_PATHS=0); the comparisons check that it was so."""

import _thread
import abc
import collections.abc
import genericpath
import itertools
import logging
import multiprocessing
import os
import pathlib
import posixpath
import socket
import subprocess
import sys
import threading
import time
import types

import pytest

from torvane.log import threnn
from torvane.log.threnn import ThrennLogRecord

NATIVE = threnn.NATIVE_RECORD_INIT
pytestmark = pytest.mark.usefixtures("record_path")


def framework_fields(record):
    own = {"seqnum", "hostname", "tags", "threnn_appname", "threnn_sev", "threnn_msgname"}
    return [(k, v) for k, v in vars(record).items() if k not in own]


def framework_init_runs(make):
    """What make() gives or raises, and whether the framework's constructor ran as Python code."""
    code, ran = logging.LogRecord.__init__.__code__, []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code:
            ran.append(frame)

    sys.setprofile(profile)
    try:
        result = make()
    except Exception as e:
        result = e
    finally:
        sys.setprofile(None)
    return result, bool(ran)


def clock(seconds):
    # The framework's constructor reads time.time() or, from 3.13, time.time_ns().
    return {"time": lambda: seconds, "time_ns": lambda: int(seconds * 1e9)}


def set_clock(monkeypatch, seconds):
    for name, fn in clock(seconds).items():
        monkeypatch.setattr(time, name, fn)


def both(monkeypatch, *args, now=1700000000.123456):
    monkeypatch.setattr(logging, "time", types.SimpleNamespace(**clock(now)))
    results = []
    for ours, make in ((True, lambda: ThrennLogRecord(*args)), (False, lambda: logging.LogRecord(*args))):
        made, plain = framework_init_runs(make)
        assert plain is (not ours or not NATIVE), "made by another constructor than the id says"
        results.append((type(made), str(made)) if isinstance(made, Exception)
                       else framework_fields(made))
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
    "args a one-item dict": ("n", 20, "f.py", 1, "%(a)s", {"a": 1}, None),
    "args a dict holding a mapping at 0": ("n", 20, "f.py", 1, "%(a)s", {0: {"a": 1}}, None),
    "args a list of one mapping": ("n", 20, "f.py", 1, "%(a)s", [{"a": 1}], None),
    "tuple level": ("n", (1, 2), "f.py", 1, "m", (), None),
    "one-item tuple level": ("n", (15,), "f.py", 1, "m", (), None),
    "dict level": ("n", {}, "f.py", 1, "m", (), None),
}


@pytest.mark.parametrize("case", list(ARGS))
def test_records_match_the_framework_constructor(monkeypatch, case):
    ours, theirs = both(monkeypatch, *ARGS[case])
    assert ours == theirs


def test_the_native_constructor_runs_no_python_function_of_the_framework():
    # Each helper that the framework's constructor calls is done natively where it is the one
    # known: the only Python code run is our own batch of stores.
    entered = []

    def profile(frame, event, arg):
        # (A collector callback of a stress run is no part of the constructor.)
        if event == "call" and frame.f_code.co_qualname != "_churn":
            entered.append(frame.f_code.co_qualname)

    ThrennLogRecord(*ARGS["plain"])
    sys.setprofile(profile)
    try:
        ThrennLogRecord(*ARGS["plain"])
    finally:
        sys.setprofile(None)
    if NATIVE:
        assert entered == ["_store_attributes"]
    else:
        assert "LogRecord.__init__" in entered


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
    set_clock(monkeypatch, 1700000000.8615)  # both records in one millisecond

    class Watched(ThrennLogRecord):
        pass

    for _ in range(3):  # the class as it was, a few times
        Watched(*ARGS["plain"])

    def set_msecs(self, value):
        seen.append(("msecs", sorted(vars(self))))
        self.__dict__["_msecs"] = value

    Watched.msecs = property(lambda self: self.__dict__["_msecs"], set_msecs)
    plain = ThrennLogRecord(*ARGS["plain"])
    watched = Watched(*ARGS["plain"])
    # The stores before msecs were made when it was set, and every other field is the same.
    assert seen == [("msecs", sorted(k for k in list(vars(plain))[:list(vars(plain)).index("msecs")]))]
    assert watched.msecs == plain.msecs
    assert [k for k in vars(watched) if k != "_msecs"] == [k for k in vars(plain) if k != "msecs"]


class TagsOfOurOwn(dict):
    pass


class AnyInt(abc.ABC):
    pass


AnyInt.register(int)


def ints_too(check):
    # Every int counts as an instance of every abstract class; all else as before.
    return lambda cls, instance: type(instance) is int or check(cls, instance)


def _ints_too(cls, instance):  # run with the abc module's globals once its code is swapped in
    return type(instance) is int or _abc_instancecheck(cls, instance)  # noqa: F821


ints_too_code = _ints_too.__code__


def path_module(**replaced):
    # A whole path module (the test runner needs one too), with some functions of its own.
    module = types.ModuleType("other_path")
    module.__dict__.update({k: v for k, v in vars(posixpath).items() if not k.startswith("__")})
    module.__dict__.update(replaced)
    return module


def constructor_code(**consts):
    # The framework's constructor with some of its constants replaced.
    code = logging.LogRecord.__init__.__code__
    return code.replace(co_consts=tuple(consts.get(c, c) if isinstance(c, str) else c
                                        for c in code.co_consts))


def _counting(fn, calls):
    def wrapper(*a):
        calls.append(fn.__name__)
        return fn(*a)
    wrapper.__name__ = fn.__name__
    return wrapper


# What the constructor reads, changed after records have been made with it as it was: the very
# next record must take the change. Each case patches, then names the fields it expects of ours.
CHANGES = {
    "clock": (lambda mp: set_clock(mp, 1234.5), {"created": 1234.5}),
    "logging's time": (lambda mp: mp.setattr(logging, "time", types.SimpleNamespace(
        **clock(1234.5))), {"created": 1234.5}),
    # relativeCreated is compared with the framework's, made on the same clock.
    "start time": (lambda mp: (set_clock(mp, 1234.5),
                               mp.setattr(logging, "_startTime", logging._startTime / 2)),
                   {"created": 1234.5}),
    "getpid": (lambda mp: mp.setattr(os, "getpid", lambda: 4242), {"process": 4242}),
    "no getpid": (lambda mp: mp.delattr(os, "getpid"), {"process": None}),
    "logging's os": (lambda mp: mp.setattr(logging, "os", types.SimpleNamespace(
        path=posixpath, getpid=lambda: 7)), {"process": 7}),
    "basename": (lambda mp: mp.setattr(posixpath, "basename", lambda p: "b.py"),
                 {"filename": "b.py", "module": "b"}),
    "splitext": (lambda mp: mp.setattr(posixpath, "splitext", lambda p: ("mod", "")),
                 {"module": "mod"}),
    "os.path": (lambda mp: mp.setattr(os, "path", path_module(basename=lambda p: "x.y.z")),
                {"module": "x.y"}),
    "basename's separator": (lambda mp: mp.setattr(posixpath, "_get_sep", lambda p: "_"),
                             {"filename": "b.py", "module": "b"}),
    "splitext's helper": (lambda mp: mp.setattr(genericpath, "_splitext",
                                                lambda p, sep, altsep, extsep: ("split", "")),
                          {"module": "split"}),
    "os.fspath": (lambda mp: mp.setattr(os, "fspath", lambda p: "/elsewhere/f.s.py"),
                  {"filename": "f.s.py", "module": "/elsewhere/f.s"}),
    # Our test path passes for bytes there: basename then fails, and the fallback is taken.
    "isinstance in posixpath": (lambda mp: mp.setattr(posixpath, "isinstance", lambda o, t: (
        o == ONE_INT[2] or isinstance(o, t)), raising=False),
        {"filename": "/srv/suites/a/test_b.py", "module": "Unknown module"}),
    "get_ident": (lambda mp: (mp.setitem(threading._active, 99, types.SimpleNamespace(name="t99")),
                              mp.setattr(threading, "get_ident", lambda: 99)),
                  {"thread": 99, "threadName": "t99"}),
    "logging's threading": (lambda mp: mp.setattr(logging, "threading", types.SimpleNamespace(
        get_ident=lambda: 77, current_thread=lambda: types.SimpleNamespace(name="t77"))),
                            {"thread": 77, "threadName": "t77"}),
    "thread renamed": (lambda mp: mp.setattr(threading.current_thread(), "name", "Renamed"),
                       {"threadName": "Renamed"}),
    "thread's _name through a property": (lambda mp: mp.setattr(
        threading.Thread, "_name", property(lambda self: "by property"), raising=False),
        {"threadName": "by property"}),
    "thread table": (lambda mp: mp.setattr(threading, "_active", {
        threading.get_ident(): types.SimpleNamespace(name="listed")}), {"threadName": "listed"}),
    "Mapping": (lambda mp: mp.setattr(collections.abc, "Mapping", AnyInt), {"args": 5}),
    "instance check": (lambda mp: mp.setattr(abc.ABCMeta, "__instancecheck__", ints_too(
        abc.ABCMeta.__instancecheck__)), {"args": 5}),
    "instance check's code": (lambda mp: mp.setattr(
        abc.ABCMeta.__instancecheck__, "__code__", ints_too_code), {"args": 5}),
    "abc's check": (lambda mp: mp.setattr(abc, "_abc_instancecheck", ints_too(
        abc._abc_instancecheck)), {"args": 5}),
    "level table": (lambda mp: mp.setitem(logging._levelToName, 20, "CHANGED"),
                    {"levelname": "CHANGED", "threnn_sev": 6}),
    "level found by the name table": (lambda mp: (
        mp.delitem(logging._levelToName, 20), mp.setitem(logging._nameToLevel, 20, "BY NAME")),
        {"levelname": "BY NAME", "threnn_sev": 6}),
    "getLevelName": (lambda mp: mp.setattr(logging, "getLevelName", lambda level: "GOT"),
                     {"levelname": "GOT"}),
    "getLevelName's code": (lambda mp: mp.setattr(logging.getLevelName, "__code__", (
        lambda level: "CODE").__code__), {"levelname": "CODE"}),
    "level table not a dict": (lambda mp: mp.setattr(logging, "_levelToName", types.MappingProxyType(
        {20: "PROXY"})), {"levelname": "PROXY"}),
    "no multiprocessing": (lambda mp: mp.delitem(sys.modules, "multiprocessing"),
                           {"processName": "MainProcess"}),
    "threads not logged": (lambda mp: mp.setattr(logging, "logThreads", False),
                           {"thread": None, "threadName": None}),
    "processes not logged": (lambda mp: mp.setattr(logging, "logProcesses", False), {"process": None}),
    "process names not logged": (lambda mp: mp.setattr(logging, "logMultiprocessing", False),
                                 {"processName": None}),
    "logging's collections": (lambda mp: mp.setattr(logging, "collections", types.SimpleNamespace(
        abc=types.SimpleNamespace(Mapping=int))), {"args": 5}),
    "logging's sys": (lambda mp: mp.setattr(logging, "sys", types.SimpleNamespace(modules={})),
                      {"processName": "MainProcess"}),
    "process renamed": (lambda mp: mp.setattr(multiprocessing.current_process(), "name", "Renamed"),
                        {"processName": "Renamed"}),
    "constructor's code": (lambda mp: (
        mp.setattr(logging.LogRecord.__init__, "__code__", constructor_code(MainProcess="Elsewhere")),
        mp.delitem(sys.modules, "multiprocessing")), {"processName": "Elsewhere"}),
    "constructor's defaults": (lambda mp: mp.setattr(logging.LogRecord.__init__, "__defaults__", (
        "by default", None)), {"funcName": "by default"}),
    "current process object": (lambda mp: mp.setattr(multiprocessing.process, "_current_process",
                                                      types.SimpleNamespace(name="swapped")),
                               {"processName": "swapped"}),
    "process list": (lambda mp: mp.setattr(multiprocessing, "current_process",
                                           lambda: types.SimpleNamespace(name="P")),
                     {"processName": "P"}),
    "host name": (lambda mp: mp.setattr(socket, "gethostname", lambda: "elsewhere"),
                  {"hostname": "elsewhere"}),
    "our socket": (lambda mp: mp.setattr(threnn, "socket", types.SimpleNamespace(
        gethostname=lambda: "ns")), {"hostname": "ns"}),
    "severities": (lambda mp: mp.setattr(threnn, "THRENN_MSG_SEV_MAP", {"INFO": "six"}),
                   {"threnn_sev": "six"}),
    "counters": (lambda mp: mp.setattr(threnn, "LOG_SEQUENCE_COUNTER", collections.defaultdict(
        lambda: itertools.count(100))), {"seqnum": 100}),
    "tag class": (lambda mp: mp.setattr(threnn, "ThrennLogTags", TagsOfOurOwn),
                  {"tags": TagsOfOurOwn}),
    "alive threads": (lambda mp: mp.setattr(threading, "active_count", lambda: 2),
                      {"tags": ("tid", "tname")}),
    "our threading": (lambda mp: mp.setattr(threnn, "threading", types.SimpleNamespace(
        active_count=lambda: 3)), {"tags": ("tid", "tname")}),
}

ONE_INT = ("torvane.x", 20, "/srv/suites/a/test_b.py", 7, "m %s", (5,), None)


@pytest.mark.parametrize("case", list(CHANGES))
def test_a_change_reaches_the_very_next_record(monkeypatch, case):
    patch, expected = CHANGES[case]
    for _ in range(3):  # as it was, a few times
        ThrennLogRecord(*ONE_INT)
    patch(monkeypatch)
    ours = ThrennLogRecord(*ONE_INT)
    theirs = logging.LogRecord(*ONE_INT)
    skip = {"created", "msecs", "relativeCreated"} if "created" not in expected else set()
    assert [kv for kv in framework_fields(ours) if kv[0] not in skip] == [
        kv for kv in framework_fields(theirs) if kv[0] not in skip]
    for field, value in expected.items():
        got = getattr(ours, field)
        if field == "tags":
            assert type(got) is value if isinstance(value, type) else set(value) <= set(got)
        else:
            assert got == value, field


def test_the_helpers_are_asked_as_often_as_the_framework_asks_them(monkeypatch):
    calls = []
    for module, name in [(threading, "get_ident"), (os, "getpid"),
                         (time, "time"), (time, "time_ns"), (abc, "_abc_instancecheck")]:
        monkeypatch.setattr(module, name, _counting(getattr(module, name), calls))
    ThrennLogRecord(*ONE_INT)
    ours = list(calls)
    del calls[:]
    logging.LogRecord(*ONE_INT)
    assert ours == calls and len(calls) >= 5


def _numbers_in_child(queue):
    queue.put((os.getpid(), ThrennLogRecord(*ONE_INT).process))


def test_a_forked_child_has_its_own_process_number():
    from tasklog_support import FORK, run_child

    assert ThrennLogRecord(*ONE_INT).process == os.getpid()
    q = FORK.Queue()
    child = run_child(_numbers_in_child, q)
    assert q.get(timeout=10) == (child, child) and child != os.getpid()


def test_threads_renamed_as_they_log_get_their_own_names():
    stop, wrong = time.monotonic() + 1.0, []

    def work(i):
        me, n = threading.current_thread(), 0
        while time.monotonic() < stop:
            if n % 20 == 0:
                me.name = "w%d-%d" % (i, n)
            name = me.name
            r = ThrennLogRecord(*ONE_INT)
            if (r.thread, r.threadName, r.tags["tid"], r.tags["tname"]) != (me.ident, name, me.ident, name):
                wrong.append((name, r.threadName, r.tags))
            n += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert wrong == []


# Which constructor the module chooses when it loads: the native one wherever the framework's
# constructor has the code that it mirrors (CPython 3.11 from 3.11.2 on, as read), whatever
# function object carries that code; the framework's own elsewhere, and with the fast paths off.
KNOWN_RELEASE = (3, 11, 2) <= sys.version_info[:3] < (3, 12)
CHOICE = """
import logging, sys, types
{before}
from torvane.log import threnn
record = threnn.ThrennLogRecord("n", 20, None, 1, "m", (), None)
print(threnn.NATIVE_RECORD_INIT, record.module)
"""


@pytest.mark.parametrize("before, fast_paths, expected", [
    ("", "1", (KNOWN_RELEASE, "Unknown module")),
    ("", "0", (False, "Unknown module")),
    ("init = logging.LogRecord.__init__\n"
     "init.__code__ = init.__code__.replace(co_consts=tuple(\n"
     "    'Elsewhere' if c == 'Unknown module' else c for c in init.__code__.co_consts))",
     "1", (False, "Elsewhere")),
    ("init = logging.LogRecord.__init__\n"
     "logging.LogRecord.__init__ = types.FunctionType(init.__code__, init.__globals__, '__init__',\n"
     "                                                init.__defaults__)",
     "1", (KNOWN_RELEASE, "Unknown module")),
], ids=["as installed", "fast paths off", "another constructor", "the same code elsewhere"])
def test_the_constructor_is_chosen_by_the_code_in_place(before, fast_paths, expected):
    env = dict(os.environ, TORVANE_FAST_PATHS=fast_paths, TORVANE_LOG_FAST_PATHS=fast_paths)
    out = subprocess.run([sys.executable, "-c", CHOICE.format(before=before)], env=env,
                         capture_output=True, text=True, check=True).stdout.strip().split(" ", 1)
    assert (out[0] == "True", out[1]) == expected


def _raises(error):
    def getter(self):
        raise error("no file name")
    return getter


@pytest.mark.parametrize("getter, module", [
    (lambda self: "shown_" + self.__dict__["_file"], "shown_test_b"),
    (_raises(ValueError), "Unknown module"),
    (_raises(AttributeError), "Unknown module"),
])
def test_the_module_is_made_from_the_file_name_read_back(monkeypatch, getter, module):
    # The framework reads self.filename back to make the module: a class that keeps it through
    # a property gives the module of what the property shows, and a failing read the fallback.
    set_clock(monkeypatch, 1700000000.25)
    made = []
    for base in (ThrennLogRecord, logging.LogRecord):
        shown = type("Shown", (base,), {"filename": property(
            getter, lambda self, v: self.__dict__.__setitem__("_file", v))})
        made.append(shown(*ONE_INT))
    ours, theirs = made
    assert ours.module == theirs.module == module
    assert framework_fields(ours) == framework_fields(theirs)


# A key of the current thread's dictionary that is not a str and runs code as it is compared
# (placed before `_name`, so every lookup of the name compares it): the code gives the thread
# class another name property. The record being made keeps the name its lookup found, as the
# property's getter returns it; the next record asks the new property.
ODD_THREAD_KEY = r"""
import logging, threading
from torvane.log import threnn
thread = threading.current_thread()
for _ in range(3):
    threnn.ThrennLogRecord("n", 20, "f.py", 1, "m", (), None)
class Key(str):
    armed = False
    def __hash__(self):
        return hash("_name")
    def __eq__(self, other):
        if Key.armed:
            Key.armed = False
            threading.Thread.name = property(lambda self: "renamed")
        return False
d = vars(thread); name = d.pop("_name"); d[Key("k")] = 0; d["_name"] = name
Key.armed = True
print([threnn.ThrennLogRecord("n", 20, "f.py", 1, "m", (), None).threadName for _ in range(2)])
"""


def test_a_thread_renamed_by_a_key_compared_during_the_lookup():
    for switch in ("1", "0"):
        out = subprocess.run([sys.executable, "-c", ODD_THREAD_KEY], capture_output=True, text=True,
                             env=dict(os.environ, TORVANE_LOG_FAST_PATHS=switch), timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "['MainThread', 'renamed']", switch


def test_a_descriptor_added_by_a_constructor_step_takes_the_stores_after_it(monkeypatch):
    # getLevelName runs in the middle of the constructor; here it gives the record class a
    # property for the file name, which is stored and read back later: the stores before it
    # went to the instance, as they would have; the file name goes through the property, and
    # the module is made from what the property shows.
    seen, made = [], []
    for base in (ThrennLogRecord, logging.LogRecord):
        cls = type("Late", (base,), {})

        def level_name(level, cls=cls):
            cls.filename = property(
                lambda self: "shown_" + self.__dict__["_file"],
                lambda self, v: (seen.append(sorted(vars(self))),
                                 self.__dict__.__setitem__("_file", v)))
            return "L%s" % level

        for _ in range(3):  # the class as it was, a few times
            cls(*ONE_INT)
        monkeypatch.setattr(logging, "getLevelName", level_name)
        set_clock(monkeypatch, 1700000000.25)
        made.append(cls(*ONE_INT))
        monkeypatch.undo()
    ours, theirs = made
    assert ours.module == theirs.module == "shown_test_b"
    assert framework_fields(ours) == framework_fields(theirs)
    assert seen[0] == seen[1]
