"""Live section records from reporter events: exact records and key orders, the task map, error
records for malformed events, and parity with the plain-Python handler."""

import collections.abc
import datetime
import logging

import pytest
import section_reference

from torvane.log.commands.parser import live
from torvane.log.commands.parser.live import SectionHandler

T0 = datetime.datetime(2020, 3, 19, 10, 9, 18, 654321)
T1 = datetime.datetime(2020, 3, 19, 10, 9, 48, 1)
LOG = "TaskLog.Task-1"


class Result:
    def __init__(self, value, reason=None, data=None):
        self.value, self.reason, self.data = value, reason, data


class Verdict:
    """A result value whose text form is the result's name."""

    def __init__(self, name):
        self.name = name

    def __str__(self):
        return self.name


class EventMapping(collections.abc.Mapping):
    """An event that is a mapping but no dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def __repr__(self):
        return f"EventMapping({self._data!r})"


def ev(event="start_section", seq_num=3, type="TestCase", name="tc", **more):
    return {"event": event, "seq_num": seq_num, "type": type, "name": name, **more}


def test_finished_step_record_has_every_key_in_order():
    h = SectionHandler()
    h.tasks[LOG] = "2"
    record = h.parse_section({
        "event": "stop_section", "seq_num": 7, "parent_seq_num": 6, "type": "Step", "name": "check",
        "fullid": "run.Task-1.tc.check", "id": 2, "starttime": T0, "stoptime": T1,
        "runtime": 30.016045, "result": Result(Verdict("passed"), "ok", {"n": 1}),
        "xref": {"file": "/s/t.py", "line": 12}, "logfile": LOG,
        "logs": {"file": LOG, "begin": 100, "size": 50},
    })
    assert list(record.items()) == [
        ("event", "stop_section"), ("id", "7"), ("parent_id", "6"), ("section_type", "step"),
        ("section_name", "2 check"), ("fullid", "run.Task-1.tc.check"),
        ("start_time", "2020-03-19T10:09:18"), ("result", "passed"), ("result_reason", "ok"),
        ("result_data", {"n": 1}), ("stop_time", "2020-03-19T10:09:48"), ("run_time", 30.016045),
        ("source_file", "/s/t.py"), ("source_line", 12), ("logfile", LOG), ("log_file", LOG),
        ("log_start", 100), ("log_size", 50), ("task_id", "2"),
    ]


def test_start_task_stores_its_id_and_gives_the_whole_log():
    h = SectionHandler()
    record = h.parse_section(ev("start_task", 2, "Task", "Task-1", parent_seq_num=1, logfile=LOG,
                                starttime=T0))
    assert list(record.items()) == [
        ("event", "start_task"), ("id", "2"), ("parent_id", "1"), ("section_type", "task"),
        ("section_name", "Task-1"), ("fullid", None), ("start_time", "2020-03-19T10:09:18"),
        ("result", "running"), ("logfile", LOG), ("log_file", LOG), ("log_start", 0),
        ("log_size", -1),
    ]
    assert h.tasks == {LOG: "2"}
    # A section whose log lies in that file carries the task's id; another file gives none.
    assert h.parse_section(ev(logs={"file": LOG}))["task_id"] == "2"
    assert "task_id" not in h.parse_section(ev(logs={"file": "other.log"}))


def test_task_event_with_logs_takes_the_slice_from_logs():
    h = SectionHandler()
    record = h.parse_section(ev("stop_task", 4, "Task", "T", logfile=LOG,
                                logs={"file": LOG, "begin": 9, "size": 90}))
    assert [record[k] for k in ("log_file", "log_start", "log_size", "task_id")] == [LOG, 9, 90, "4"]


@pytest.mark.parametrize("event, expected", [
    # No stop time: still running, whatever result it carries.
    (ev(result=Result("passed", "r", "d")),
     {"result": "running", "result_reason": "r", "result_data": "d"}),
    (ev(result=Result("passed"), stoptime=None, runtime=1),
     {"result": "running", "result_reason": None, "result_data": None}),
    (ev(parent_seq_num=9), {"parent_id": "9"}),
    (ev(parent_seq_num="9"), {"parent_id": "9"}),
    (ev(parent_seq_num=[9]), {"parent_id": [9]}),
    (ev(), {"parent_id": None, "fullid": None}),
    (ev(xref={}), {}),
    (ev(xref={"line": 5}), {"source_file": "", "source_line": 5}),
    (ev(logs={"file": "a.log"}), {"log_file": "a.log", "log_start": 0, "log_size": -1}),
    (ev(starttime="", stoptime=0, logfile="", logs={}), {"result": "running"}),
], ids=["running-with-result", "stoptime-none", "parent-int", "parent-text", "parent-other",
        "no-parent", "empty-xref", "xref-line-only", "logs-defaults", "false-values-not-given"])
def test_optional_keys(event, expected):
    record = SectionHandler().parse_section(event)
    for key, value in expected.items():
        assert record[key] == value
    absent = {"start_time", "stop_time", "run_time", "source_file", "source_line", "logfile",
              "log_file", "task_id", "result_reason", "result_data"} - set(expected)
    assert absent.isdisjoint(record)


@pytest.mark.parametrize("event, error", [
    (ev(type="STEP"), "'id'"),
    ({"event": "stop_section"}, "'seq_num'"),
    ({"seq_num": 1}, "'event'"),
    (ev(starttime="2020-03-19"), "'str' object has no attribute 'strftime'"),
    (ev(stoptime=T1), "'runtime'"),
    (ev(logs={"begin": 0}), "'file'"),
    (ev(result=object()), "'object' object has no attribute 'value'"),
    (ev(type=5), "'int' object has no attribute 'lower'"),
    (ev(xref=["file"]), "'list' object has no attribute 'get'"),
], ids=["step-without-id", "no-seq-num", "no-event", "text-time", "stop-without-runtime",
        "logs-without-file", "result-without-value", "type-not-text", "xref-not-mapping"])
def test_malformed_event_gives_an_error_record(event, error, caplog):
    caplog.set_level(logging.DEBUG, logger=live.logger.name)
    record = SectionHandler().parse_section(event)
    assert list(record.items()) == [("error", error), ("section", str(event))]
    # The traceback goes to the module's logger at debug level.
    assert [r.levelno for r in caplog.records if r.name == live.logger.name] == [logging.DEBUG]
    assert error in caplog.records[-1].getMessage()


def test_events_that_are_no_mapping_give_error_records():
    h = SectionHandler()
    for event in (None, ["event"], "start_section", 5):
        record = h.parse_section(event)
        assert list(record) == ["error", "section"] and record["section"] == str(event)


def test_task_event_without_logfile_leaves_the_task_map_alone():
    h = SectionHandler()
    h.tasks["keep.log"] = "1"
    record = h.parse_section(ev("start_task", 2, "Task", "T"))
    assert record == {"error": "'logfile'", "section": str(ev("start_task", 2, "Task", "T"))}
    assert h.tasks == {"keep.log": "1"}


def test_any_mapping_serves_as_an_event():
    event = EventMapping(ev("start_task", 2, "Task", "T", logfile=LOG, xref={"line": 3}))
    h = SectionHandler()
    assert h.parse_section(event)["log_file"] == LOG and h.tasks == {LOG: "2"}
    bad = EventMapping({"event": "start_section"})
    assert h.parse_section(bad) == {"error": "'seq_num'", "section": repr(bad)}


def test_parse_section_takes_its_argument_by_keyword():
    assert SectionHandler().parse_section(section=ev())["id"] == "3"


def test_task_map_lookup_failures_are_ignored():
    h = SectionHandler()
    h.tasks = None  # the lookup fails; the record goes without task_id
    assert "task_id" not in h.parse_section(ev(logs={"file": LOG}))
    h.tasks = {}
    assert "task_id" not in h.parse_section(ev(logs={"file": ["unhashable"]}))


class TzDate(datetime.datetime):
    def strftime(self, fmt):
        return "custom:" + fmt


@pytest.mark.parametrize("value", [
    T0, datetime.datetime(999, 1, 2, 3, 4, 5), datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),
    datetime.date(2020, 3, 19), TzDate(2020, 1, 1), None, "", 0,
], ids=["datetime", "short-year", "aware", "date", "subclass", "none", "empty", "zero"])
def test_process_datetime_matches_strftime(value):
    expected = value.strftime("%Y-%m-%dT%H:%M:%S") if value else None
    assert SectionHandler._process_datetime(value) == expected
    assert SectionHandler()._process_datetime(dt=value) == expected


def test_process_datetime_of_a_true_value_without_strftime_fails():
    with pytest.raises(AttributeError):
        SectionHandler._process_datetime("2020-03-19")


def test_a_replaced_process_datetime_is_used():
    class Mine(SectionHandler):
        @staticmethod
        def _process_datetime(dt):
            return "when"

    assert Mine().parse_section(ev(starttime=T0))["start_time"] == "when"


EVENTS = [
    ev("start_testsuite", 1, "TestSuite", "run", starttime=T0, fullid="run"),
    ev("start_task", 2, "Task", "Task-1", parent_seq_num=1, logfile=LOG, starttime=T0),
    ev("start_section", 3, "CommonSetup", "setup", parent_seq_num=2,
       logs={"file": LOG, "begin": 10}, starttime=T0, xref={"file": "a.py", "line": 1}),
    ev("stop_section", 3, "CommonSetup", "setup", parent_seq_num=2, starttime=T0, stoptime=T1,
       runtime=30.0, result=Result(Verdict("passed")), logs={"file": LOG, "begin": 10, "size": 5}),
    ev("start_section", 4, "STEP", "s", id="1.a", parent_seq_num="3", logs={"file": "x.log"}),
    ev("stop_section", 4, "step", "s", stoptime=T1, runtime=0),
    ev("stop_task", 2, "Task", "Task-1", logfile=LOG, stoptime=T1, runtime=31,
       result=Result("failed", "boom", [1])),
    ev("stop_task", 5, "Task", "Task-2", logfile=LOG, logs={"file": LOG, "size": 1}),
    {"event": "stop_testsuite"},
    ev(logs={"file": []}),
    ev(xref={"file": "only.py"}, logfile="L", result=None, stoptime=T1, runtime=2),
]


def test_records_match_the_plain_python_handler():
    ours, peer = SectionHandler(), section_reference.SectionHandler()
    for event in EVENTS:
        assert list(ours.parse_section(event).items()) == list(peer.parse_section(event).items())
        assert ours.tasks == peer.tasks


def test_module_and_class_shape():
    assert live.logger is logging.getLogger("torvane.log.commands.parser.live")
    methods = [k for k in vars(SectionHandler) if not k.startswith("__") or k == "__init__"]
    assert methods == ["__init__", "parse_section", "parse_testsuite_section", "parse_testsuite",
                       "_process_datetime"]
    assert isinstance(vars(SectionHandler)["_process_datetime"], staticmethod)
    assert SectionHandler.__module__ == live.__name__ and SectionHandler.__bases__ == (object,)
    assert SectionHandler().tasks == {}


def test_events_and_a_tree_walk_in_a_worker_thread_share_the_task_map():
    import threading
    from types import SimpleNamespace

    h = SectionHandler()
    tasks = [SimpleNamespace(seq_num=i, fullid=None, type="Task", name=f"T{i}", starttime=None,
                             stoptime=None, logfile=f"log{i}", sections=[])
             for i in range(200)]
    tree = SimpleNamespace(seq_num=0, fullid=None, name="run", type="TestSuite", starttime=None,
                           stoptime=None, tasks=tasks)
    done = threading.Event()

    def walk():
        for _ in range(20):
            h.parse_testsuite(tree)
        done.set()

    worker = threading.Thread(target=walk)
    worker.start()
    while True:
        for i in range(200, 260):
            h.parse_section(ev("start_task", i, "Task", f"T{i}", logfile=f"log{i}"))
        if done.is_set():
            break
    worker.join()
    assert h.tasks == {**{f"log{i}": i for i in range(200)}, **{f"log{i}": str(i) for i in range(200, 260)}}
