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
import gc
import importlib.util
import io
import json
import logging
import os
import pathlib
import re
import socket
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
    control = False  # calls no code of the package (see NestedDef)
    fresh = frozenset()  # modules that its call imports afresh: not imported before a point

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
        # Work it handed to the loop's executor goes on whatever became of the call (an unpacking
        # into its staging folder, say): it ends before the call is made again, or what it has
        # yet to clear away is taken for the new call's doing, as a busy machine makes it by
        # chance.
        executor = getattr(self.loop, "_default_executor", None)
        if executor is not None:
            executor.shutdown(wait=True)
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
        # A record whose write failed earlier may still wait in the handler's buffer, to be
        # written with the next one: it lands before this call's record, not in its answer.
        for handler in self.logger.handlers:
            handler.flush()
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

def fixed_host_name():
    """The live view looks up the machine's qualified name each time it is made: a name lookup
    that, where the resolver is slow or out of reach, outlasts a point's alarm, whatever memory
    does. The child answers it from a fixed name, as the machine would when it answers at once."""
    socket.getfqdn = lambda name="": name or "sweep-host.example"


class LiveView(AsyncEntry):
    """A browser's request for a finished section's log page, through the live view's
    dispatcher; what it sends back is the answer. A failure it catches is answered as an error
    reply, with the traceback in its debug log."""

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands import _liveview_core as core

        fixed_host_name()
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


class LiveViewBuilt(Entry):
    """The live view made as the viewer and its tests make it, the run given by keyword."""

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands import _liveview_core as core

        fixed_host_name()
        self.core = core
        # The loggers whose level it sets exist in a running viewer (the first live view made
        # them). Made afresh at every point, the interpreter loops for good in getLogger's
        # `finally` when the lock's release cannot be called (seen with gdb: the eval loop's
        # exception-handler lookup, no package frame below getLogger).
        for name in ("aiohttp", "socketio", "engineio"):
            logging.getLogger(name)

    def call(self):
        app = self.core.LiveViewSIO(runinfo_dir=str(self.work / "run"))
        return text_of([app.runinfo_dir, app.keep_alive, sorted(vars(app))])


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


# -- calls by keyword -------------------------------------------------------------------------

class KeywordMisfits(Entry):
    """Calls whose arguments do not fit: each raises its TypeError, naming the argument (the live
    view hands an unknown keyword on to its base class, which refuses it)."""

    def prepare(self, work):
        super().prepare(work)
        from torvane.log.commands import _liveview_core, archive

        fixed_host_name()
        self.archive, self.core = archive, _liveview_core
        self.handler = archive.FileHandler(self.work / "run")

    def call(self):
        root = str(self.work / "run")
        calls = [
            lambda: self.archive._path_inside(root, "x", bogus=1),
            lambda: self.archive._path_inside(root, "x", name="y"),
            lambda: self.archive._path_inside(root),
            lambda: self.handler.read_file(filename="TaskLog.Task-1", nope=True),
            lambda: self.core.LiveViewSIO(runinfo_dir=root, bogus=1),
        ]
        errors = []
        for fits in calls:
            try:
                fits()
                errors.append("no error")
            except TypeError as e:
                errors.append(str(e))
        return text_of(errors)


class VarKeywords(Entry):
    """The other functions that take *args or **kwargs, called by keyword: the logs command's
    view subcommand, the xUnit reader's suite, the cache directory's removal."""

    def prepare(self, work):
        super().prepare(work)
        import argparse

        from torvane.log.commands import archive, logs
        from torvane.log.commands.parser import xunit_reader

        self.argparse, self.archive, self.logs, self.xunit = argparse, archive, logs, xunit_reader

    def call(self):
        sub = self.argparse.ArgumentParser(prog="torvane logs").add_subparsers()
        view = self.logs.ViewSubcommand(subparsers=sub, prog="torvane logs view")
        suite = self.xunit.TestSuite(tests=[])
        removed = self.archive._CacheDirectory._rmtree(name=str(self.work / "no-such-folder"),
                                                       ignore_errors=True)
        return text_of([view.parser.format_usage(), repr(suite), removed])


# -- imports ---------------------------------------------------------------------------------

GLUE_TESTS = pathlib.Path(__file__).resolve().parents[1] / "glue"


class Import(Entry):
    """A native module imported afresh, as a viewer imports a reader on first use: made and run
    while allocations fail, then imported once more with memory back, in the same process. The
    answer is the module's names and the kinds of what they hold.

    The module itself is never imported before a point (`fresh`); what its body imports is, as
    a running viewer has it. The first native module of a process also makes pybind11's shared
    state: the colour module imports no other, so its points make that state too."""

    # The failures stop after this many: by then the error has long reached the import, but a
    # `try` of the interpreter's own Python code that an import runs (importlib's, enum's,
    # logging's) no longer loops for good when its handler cannot be entered (3.11 looks it up
    # again at every failed allocation): the point ends at once instead of hanging.
    FAILURES = 100_000

    def __init__(self, name):
        self.name = name
        self.fresh = {name}

    def prepare(self, work):
        super().prepare(work)
        if self.name == "glue_testmod":
            sys.path.insert(0, os.environ.get("TORVANE_TEST_MODULES_DIR") or str(GLUE_TESTS))

    def failing(self, n):
        _testcapi.set_nomemory(n, n + self.FAILURES)
        return self.call()

    def warm(self):
        # Finding the module is the import system's; the logger named after the module exists
        # in a running viewer (a logger made under failing allocations can loop for good in
        # getLogger's `finally`, the interpreter's own fault: see LiveViewBuilt).
        self.spec = importlib.util.find_spec(self.name)
        logging.getLogger(self.name)

    def call(self):
        # What the import system does to load a module, but none of its Python code that runs a
        # `try` under the failures, where 3.11's handler lookup can loop for good when it fails:
        # the module is made (the create step), placed, and run (the exec step). A module that a
        # failed call left in sys.modules is taken out by the next.
        sys.modules.pop(self.name, None)
        module = self.spec.loader.create_module(self.spec)
        module.__spec__, module.__loader__ = self.spec, self.spec.loader
        module.__package__, module.__file__ = self.spec.parent, self.spec.origin
        sys.modules[self.name] = module
        self.spec.loader.exec_module(module)
        del sys.modules[self.name]
        return text_of(sorted((name, type(value).__name__) for name, value in vars(module).items()
                              if name not in ("__file__", "__loader__", "__spec__")))


NATIVE_MODULES = [
    "torvane.log.colour", "torvane.log.threnn", "torvane.log.commands.archive",
    "torvane.log.commands.archive_registry", "torvane.log.commands.browse_server",
    "torvane.log.commands.logs", "torvane.log.commands._kept_results_core",
    "torvane.log.commands._liveview_core", "torvane.log.commands.parser._base_reader_core",
    "torvane.log.commands.parser.live", "torvane.log.commands.parser.raw_reader",
    "torvane.log.commands.parser.robot_reader", "torvane.log.commands.parser.scourel_reader",
    "torvane.log.commands.parser.xml_reader", "torvane.log.commands.parser.xunit_reader",
    "torvane.log.commands.parser.yaml_reader", "glue_testmod",
]


# -- the control ------------------------------------------------------------------------------

class NestedDef(Entry):
    """The package's code out of the call: the answer alone, made as every entry makes its
    answer (text_of), by the standard library's JSON encoder, which makes a nested function at
    each call. Where the interpreter drops a reference to a nested function's code when making
    the function fails (failed_def_drops_code), a failure there frees that code while the
    encoder still holds it, and the next call crashes: the crash is the interpreter's."""

    control = True

    def call(self):
        return text_of({"id": "7", "result": "passed", "runtime": 8.0})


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
    "live view built by keyword": LiveViewBuilt(),
    "keyword calls that do not fit": KeywordMisfits(),
    "*args/**kwargs functions by keyword": VarKeywords(),
    "control: JSON encoder, no package code": NestedDef(),
    **{f"import {name}": Import(name) for name in NATIVE_MODULES},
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


_KEPT = []  # references that no failure may drop (see below)


def failed_def_drops_code():
    """Whether making a nested function that fails (out of memory) drops a reference to the
    function's code, which the enclosing function's constants own: 3.13.5's MAKE_FUNCTION does.
    That code is freed while still in use, and a later call of the enclosing function crashes
    (in the standard library: the JSON encoder, the thread pool's thread start, the import
    lock, where any call made under failing allocations may meet it)."""
    def outer():
        def inner():
            pass
        return inner

    code = next(c for c in outer.__code__.co_consts if isinstance(c, types.CodeType))
    _KEPT.extend([code] * 64)  # however often it is dropped here, it outlives the probe
    before = sys.getrefcount(code)
    for n in range(32):
        _testcapi.set_nomemory(n, 0)
        try:
            outer()
            made = True
        except MemoryError:
            made = False
        finally:
            _testcapi.remove_mem_hooks()
        if made:
            break
    return sys.getrefcount(code) < before


def keep_nested_code():
    """Holds spare references to the code of every function nested in one loaded so far, so
    that the interpreter's dropping of some (failed_def_drops_code) does not free them while
    an entry runs: what the sweep then finds is the package's."""
    seen = set()

    def walk(code):
        for const in code.co_consts:
            if isinstance(const, types.CodeType) and id(const) not in seen:
                seen.add(id(const))
                _KEPT.extend([const] * 8)
                walk(const)

    for obj in gc.get_objects():
        if isinstance(obj, types.FunctionType):
            walk(obj.__code__)
