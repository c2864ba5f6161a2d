"""The native entries that the allocation-failure sweep calls, each over a small run built by
examples/make_examples.py.

An entry has three steps: `prepare(work)` runs once, before any failure point (imports, files);
`warm()` runs in each failure point's own process before allocations start to fail (an event
loop, fresh copies of files, a first record); `call()` is the one call made while they fail, and
`again()` the same call once memory is back. `call()` returns the answer as text, the same on both sides
of the switch; `handled(err)` says whether the text a failed step left in the log (err) shows a
MemoryError that the code caught and reported rather than raised.
"""

import asyncio
import datetime
import io
import json
import logging
import os
import pathlib
import re
import sys
import traceback
import types
import zipfile

import _testcapi

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def digits_masked(text):
    """Times, pids and sequence numbers differ from one process to the next."""
    return re.sub(r"\d+", "#", text)


def text_of(value):
    return json.dumps(value, default=repr, sort_keys=True)


class Entry:
    work = None  # the directory of the run's files

    def failing(self, n):
        """The call with the n-th allocation from its start on failing."""
        _testcapi.set_nomemory(n, 0)
        return self.call()

    def again(self):
        return self.call()

    def prepare(self, work):
        self.work = pathlib.Path(work)
        # What a running viewer has long imported: an import is not what is swept.
        import concurrent.futures.thread  # noqa: F401

    def warm(self):
        pass

    def handled(self, err):
        return "MemoryError" in err and "SystemError" not in err


class AsyncEntry(Entry):
    """An entry whose call is a coroutine, run on a loop made before the failures start.

    Allocations fail from the start of the coroutine and memory comes back as it ends, however
    it ends, so that the loop can hand its outcome over. A failure that meets the loop's own
    work while the coroutine waits leaves the loop unable to wake it (the task's callbacks are
    objects that cannot be made): the call then hangs, whatever code it ran.
    """

    def warm(self):
        self.loop = asyncio.new_event_loop()

    def call(self):
        return self.loop.run_until_complete(self.coroutine())

    def failing(self, n):
        return self.loop.run_until_complete(self.guarded(n))

    async def guarded(self, n):
        _testcapi.set_nomemory(n, 0)
        try:
            return await self.coroutine()
        finally:
            _testcapi.remove_mem_hooks()

    def again(self):
        # A task of the failed call may be left on its loop, to run whenever that loop runs.
        self.loop = asyncio.new_event_loop()
        return self.call()


# -- logging -----------------------------------------------------------------------------------

class LogLine(Entry):
    """A task-log line with a traceback: the first record of the process, or a later one."""

    def __init__(self, later):
        self.later = later

    def prepare(self, work):
        super().prepare(work)
        from torvane.log import threnn

        self.threnn = threnn
        self.logger = logging.getLogger("sweep")
        self.logger.propagate = False
        self.logger.setLevel(logging.DEBUG)

    def warm(self):
        self.path = self.work / f"task-{os.getpid()}.log"
        self.logger.addHandler(self.threnn.TaskLogHandler(str(self.path)))
        if self.later:
            self.call()

    def call(self):
        start = self.path.stat().st_size if self.path.exists() else 0
        try:
            raise ValueError("the device did not answer")
        except ValueError:
            self.logger.exception("step failed:\n%s", "second line")
        with open(self.path, "rb") as f:
            f.seek(start)
            return digits_masked(f.read().decode())


# -- readers -----------------------------------------------------------------------------------

class Reader(AsyncEntry):
    """A reader's parse of its report in an unpacked run (the raw reader's of the task log)."""

    def __init__(self, archive, report):
        self.archive, self.report = archive, report

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands.archive import Archive
        from torvane.log.commands.parser import FILE2PARSER

        self.Archive, self.cls = Archive, FILE2PARSER[self.report]

    def warm(self):
        super().warm()
        cache = self.work / f"cache-{os.getpid()}"
        path = self.work / "archive" / self.archive
        with zipfile.ZipFile(path) as zf:
            zf.extractall(cache / path.stem)
        self.arch = self.Archive(path, unzip_dir=cache)
        self.cache = str(cache)
        self.arch._uncompressed = True

    async def coroutine(self):
        reader = self.cls(self.arch)
        await reader.parse()
        # Step ids are random.
        text = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<uuid>",
                      text_of(reader.results))
        return text.replace(self.cache, "<cache>")


class JsonLoad(Entry):
    """The JSON loader on a results.json."""

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands import _kept_results_core

        self.loads = _kept_results_core.loads
        with zipfile.ZipFile(self.work / "archive" / "connectivity.zip") as zf:
            self.data = zf.read("results.json")

    def call(self):
        return text_of(self.loads(self.data))


# -- the archive -------------------------------------------------------------------------------

class Page(AsyncEntry):
    """A page of a task log's lines or bytes, asked with keyword arguments."""

    def __init__(self, lines):
        self.lines = lines

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands.archive import FileHandler

        self.handler = FileHandler(self.work / "run")
        self.log = str(self.work / "run" / "TaskLog.Task-1")

    async def coroutine(self):
        if self.lines:
            page = await self.handler.read_lines(self.log, offset=2, limit=5, log_start=100,
                                                 log_size=1500)
        else:
            page = await self.handler.read_bytes(self.log, log_start=100, log_size=1500)
        return text_of(page)


class SectionPages(Reader):
    """A section's byte page, line page and executions, read from the log it opened."""

    def __init__(self):
        super().__init__("bgp_regression.zip", "ResultsDetails.xml")

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands.parser.base_parser import BaseResultsParser, LogSection

        self.Parser, self.LogSection = BaseResultsParser, LogSection

    def warm(self):
        super().warm()
        self.arch.results = self.Parser(self.arch)
        self.arch.results.results = {"meta": {}, "scripts": [], "summary": {}}

    async def coroutine(self):
        section = self.LogSection(self.arch, {"id": "1", "log_file": "TaskLog.Task-1",
                                              "log_start": 100, "log_size": 3000}, "R1")
        pages = [await section.read_logs(offset=10, limit=200),
                 await section.read_log_lines(offset=2, limit=5),
                 await section.all_executions()]
        text = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<uuid>",
                      text_of(pages))
        return text.replace(self.cache, "<cache>")


class Unpack(AsyncEntry):
    """The whole-archive unpacking."""

    def prepare(self, work):
        super().prepare(work)
        # The modules an unpacking reads its own names and its bound from, as a running viewer
        # has them (compiling a module's source under failing allocations is the interpreter's
        # own affair: 3.11's compiler frees a unit twice there).
        import torvane.log.commands.folder_versions  # noqa: F401
        import torvane.log.commands.settings  # noqa: F401
        from torvane.log.commands.archive import Archive

        self.Archive = Archive

    def warm(self):
        super().warm()
        self.cache = self.work / f"unpack-{os.getpid()}"
        self.cache.mkdir()
        self.arch = self.Archive(self.work / "archive" / "bgp_regression.zip", unzip_dir=self.cache)

    async def coroutine(self):
        await self.arch.extract_archive()
        return text_of(sorted((str(p.relative_to(self.cache)), p.read_bytes().hex())
                              for p in self.cache.rglob("*")
                              if p.is_file() and not p.name.startswith(".")))


class TailScan(AsyncEntry):
    """Where a tail of the last lines of a task log starts."""

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands.archive import RunInfoFileHandler

        self.handler = RunInfoFileHandler(self.work / "run")

    async def coroutine(self):
        return text_of(await self.handler.get_tail_start("TaskLog.Task-1", line_offset=7))


# -- the live view -----------------------------------------------------------------------------

class LiveView(AsyncEntry):
    """A browser's request for a finished section's log page, through the live view's
    dispatcher; what it sends back is the answer. A failure it catches is answered as an error
    reply, with the traceback in its debug log."""

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands import _liveview_core as core

        self.core = core
        self.log = io.StringIO()
        logger = logging.getLogger(core.__name__)
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
        logger.addHandler(logging.StreamHandler(self.log))

    def warm(self):
        super().warm()
        self.sent = []
        self.app = self.core.LiveViewSIO(runinfo_dir=str(self.work / "run"))

        async def emit(event, payload, namespace=None, room=None):
            self.sent.append((event, payload, room))

        self.app.sio.emit = emit

    async def coroutine(self):
        del self.sent[:]
        section = {"id": "7", "result": "passed", "log_file": "TaskLog.Task-1",
                   "log_start": 100, "log_size": 1500, "offset": 2, "limit": 5}
        await self.app.liveview("sid-1", {"cmd": "section_log", "data": section})
        return text_of(self.sent)

    def handled(self, err):
        err = err + self.log.getvalue()
        return "MemoryError" in err and "SystemError" not in err


STOP = datetime.datetime(2020, 3, 19, 10, 9, 48)


class LiveSection(Entry):
    """The live view's record of a reporter's section event."""

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands.parser import live

        self.handler = live.SectionHandler()

    def call(self):
        event = {"event": "section_stop", "seq_num": 7, "name": "ping", "type": "testcase",
                 "parent": 3, "starttime": STOP - datetime.timedelta(seconds=8), "stoptime": STOP,
                 "runtime": 8.0, "result": types.SimpleNamespace(value="passed", reason="ok", data=None), "xref": {"file": "t.py", "line": 3},
                 "logs": {"file": "TaskLog.Task-1", "begin": 100, "size": 800}}
        return text_of(self.handler.parse_section(event))


ENTRIES = {
    "log line, first record": LogLine(later=False),
    "log line, later record": LogLine(later=True),
    "reader results.json": Reader("connectivity.zip", "results.json"),
    "reader CleanResultsDetails.yaml": Reader("device-clean.zip", "CleanResultsDetails.yaml"),
    "reader xunit.xml": Reader("smoke-xunit.zip", "xunit.xml"),
    "reader ResultsDetails.xml": Reader("bgp_regression.zip", "ResultsDetails.xml"),
    "reader output.xml": Reader("robot_lab.zip", "output.xml"),
    "reader raw": Reader("connectivity.zip", "TaskLog.Task-1"),
    "json loader": JsonLoad(),
    "archive line page": Page(lines=True),
    "archive byte page": Page(lines=False),
    "section log pages": SectionPages(),
    "zip unpack": Unpack(),
    "tail scan": TailScan(),
    "live-view core": LiveView(),
    "live section record": LiveSection(),
}


def build_run(work):
    """The example archives under work/archive, and work/run, the first one unpacked."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        from make_examples import build_examples

        build_examples(work)
    finally:
        sys.path.remove(str(EXAMPLES))
    with zipfile.ZipFile(pathlib.Path(work) / "archive" / "bgp_regression.zip") as zf:
        zf.extractall(pathlib.Path(work) / "run")


def failure_text(exc):
    return "".join(traceback.format_exception_only(type(exc), exc)).strip()
