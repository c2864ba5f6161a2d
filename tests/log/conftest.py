import importlib
import json
import logging
import multiprocessing
import multiprocessing.util
import os
import sys

import pytest

import torvane
from torvane.log import threnn

STANDINS = os.path.join(os.path.dirname(__file__), "standins")


@pytest.fixture(params=["fast paths" if threnn.FAST_PATHS else "plain path"])
def line_path(request):
    """Puts the way this process writes log lines (TORVANE_LOG_FAST_PATHS) in a test's id."""
    assert threnn.FAST_PATHS == (request.param == "fast paths")
    return request.param


@pytest.fixture(autouse=True)
def logging_state():
    """Every test leaves the record factory, the loggers it used and the fork registry as found."""
    factory = logging.getLogRecordFactory()
    # As importing the module leaves it, whatever another test area's set-up put back since.
    logging.setLogRecordFactory(threnn.ThrennLogRecord)
    names = ["torvane.log.threnn", "torvane.test", "root"]
    saved = {}
    for name in names:
        log = logging.getLogger(None if name == "root" else name)
        saved[name] = (log, list(log.handlers), log.level, log.propagate)
    registry = dict(multiprocessing.util._afterfork_registry)
    stdout, stderr = sys.stdout, sys.stderr
    yield
    sys.stdout, sys.stderr = stdout, stderr
    logging.setLogRecordFactory(factory)
    for log, handlers, level, propagate in saved.values():
        log.handlers[:] = handlers
        log.setLevel(level)
        log.propagate = propagate
    for key in list(multiprocessing.util._afterfork_registry):
        if key not in registry:
            multiprocessing.util._afterfork_registry.pop(key, None)


@pytest.fixture(params=["native" if threnn.NATIVE_RECORD_INIT else "plain"])
def record_path(request):
    """Names, in a test's id, the constructor that makes the records: "native" where the module
    stands in for the framework's own (NATIVE_RECORD_INIT), "plain" where the framework's runs."""
    return request.param


@pytest.fixture
def handlers():
    """Closes the handlers a test makes."""
    made = []
    yield made
    for h in made:
        try:
            h.close()
        except Exception:
            pass


@pytest.fixture
def tasklog(tmp_path, handlers):
    """A task-log handler on tmp_path/TaskLog.Task-1 that receives the module logger's info
    records and the test logger's records."""
    h = threnn.TaskLogHandler(str(tmp_path / "TaskLog.Task-1"))
    handlers.append(h)
    for name in ("torvane.log.threnn", "torvane.test"):
        log = logging.getLogger(name)
        log.addHandler(h)
        log.setLevel(logging.INFO)
        log.propagate = False
    return h


@pytest.fixture
def oberan(tmp_path, monkeypatch):
    """Loads the job runner's stand-in as torvane.oberan; yields a reader of its calls."""
    calls = tmp_path / "oberan-calls.jsonl"
    monkeypatch.setenv("TORVANE_TEST_OBERAN_CALLS", str(calls))
    monkeypatch.syspath_prepend(STANDINS)
    module = importlib.import_module("oberan")
    monkeypatch.setitem(sys.modules, "torvane.oberan", module)
    monkeypatch.setattr(torvane, "oberan", module, raising=False)
    yield lambda: [json.loads(line) for line in calls.read_text().splitlines()] if calls.exists() else []
    sys.modules.pop("oberan", None)
