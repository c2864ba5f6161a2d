"""Minimal doubles of the reporter client and the section handler, for the live-view server
tests: `install()` puts them in place of `torvane.reporter` and
`torvane.log.commands.parser.live` when those are not built into this installation."""

import asyncio
import importlib.util
import sys
import traceback
import types


class FakeReportClient:
    """A reporter client whose events a test plays with `play(event)`; `end()` ends the feed."""

    def __init__(self, socketpath):
        self.socketpath = socketpath
        self.subscribed = False
        self._socket = None
        self.closed = 0
        self._events = None

    def connect(self):
        self._socket = True
        self._events = asyncio.Queue()

    async def subscribe(self, callback):
        self.subscribed = True
        while self.subscribed:
            event = await self._events.get()
            if event is None:
                break
            await callback(event)

    def play(self, event):
        self._events.put_nowait(event)

    def close(self):
        self.closed += 1
        self.subscribed = False
        self._socket = None
        if self._events is not None:
            self._events.put_nowait(None)


class FakeTestsuite:
    def __init__(self, sections):
        self.sections = sections


def fake_explorer(client):
    return FakeTestsuite([{"id": "1", "section_name": "suite", "parent_id": None}])


class FakeSectionHandler:
    """The event-to-record conversion, for the keys the server reads."""

    def __init__(self):
        self.tasks = {}

    def parse_section(self, section):
        try:
            record = {"event": section["event"], "id": str(section["seq_num"])}
            record["section_name"] = section["name"]
            record["result"] = "running" if not section.get("stoptime") else section["result"]
            if section.get("stoptime"):
                record["stop_time"] = section["stoptime"]
            logs = section.get("logs")
            if logs:
                record["log_file"] = logs["file"]
                record["log_start"] = logs.get("begin", 0)
                record["log_size"] = logs.get("size", -1)
            return record
        except Exception as exc:
            traceback.format_exc()
            return {"error": str(exc), "section": str(section)}

    def parse_testsuite(self, testsuite):
        return list(testsuite.sections) if testsuite else []


def install():
    """Puts the doubles in place of the modules that are missing; returns the names replaced."""
    replaced = []
    if importlib.util.find_spec("torvane.reporter") is None:
        reporter = types.ModuleType("torvane.reporter")
        reporter.ReportClient = FakeReportClient
        reporter.Explorer = fake_explorer
        sys.modules["torvane.reporter"] = reporter
        replaced.append(reporter.__name__)
    if importlib.util.find_spec("torvane.log.commands.parser.live") is None:
        live = types.ModuleType("torvane.log.commands.parser.live")
        live.SectionHandler = FakeSectionHandler
        sys.modules["torvane.log.commands.parser.live"] = live
        replaced.append(live.__name__)
    return replaced
