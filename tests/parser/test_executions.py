"""Device command executions found in section logs."""

import asyncio
import concurrent.futures
import inspect
import os
import pathlib
import random
import re
import threading
import time
import types
import uuid

import pytest

import pyref
from parser_support import HOST, TaskLog, run, section_of
from step_wrappers import counting_lookups, logged
from torvane.log.commands.parser import _base_reader_core as core
from torvane.log.commands.parser.base_parser import LogExecute, LogSection, Pattern


def ex_id(section, line_no):
    return str(uuid.uuid3(uuid.NAMESPACE_X500, section.logfile + str(line_no)))


def scanned(unpacked, log, record=None, host=HOST, meta=None):
    archive = unpacked({"task.log": log.text() if isinstance(log, TaskLog) else log}, meta)
    rec = {"id": "1", "section_id": "common_setup", "log_file": "task.log"}
    rec.update(record or {})
    return section_of(archive, rec, host=host)


def test_pattern_texts():
    assert [len(p.pattern) for p in (Pattern.pattern_command, Pattern.pattern_config_ping,
                                     Pattern.pattern_ping_ip)] == [115, 68, 36]
    assert Pattern.pattern_ping_ip.pattern == r"^Target IP address: (?P<ip>[\d\.]+)$"


def test_command_config_and_ping_records(unpacked):
    log = (
        TaskLog()
        .log("starting")
        .log("+++ R1: executing command 'show version' +++", time="2024-03-05T14:07:10")
        .raw("Version 1.2\nuptime 3 days\n")
        .log("+++ R1 with: colons: config +++", time="2024-03-05T14:07:11")
        .raw("interface Gi0\n shutdown\n\n")
        .log("+++ R2: ping +++", time="2024-03-05T14:07:12")
        .raw("Target IP address: 10.0.0.1  \n!!!!!\n")
        .log("+++ R2: ping +++", time="2024-03-05T14:07:13")
        .raw("Success rate is 0\n")
        .log("done", time="2024-03-05T14:07:14")
    )
    s = scanned(unpacked, log)
    lines = log.text().splitlines(keepends=True)
    found = run(s.all_executions())
    assert found == [
        {"execute_id": ex_id(s, 1), "title": "show version", "execute_type": "execute",
         "device": "R1", "start_time": "14:07:10"},
        {"execute_id": ex_id(s, 4), "execute_type": "config", "device": "R1",
         "start_time": "14:07:11", "logs": "".join(lines[4:8]).rstrip()},
        {"execute_id": ex_id(s, 8), "title": "10.0.0.1", "execute_type": "ping",
         "device": "R2", "start_time": "14:07:12"},
        {"execute_id": ex_id(s, 11), "execute_type": "ping", "device": "R2",
         "start_time": "14:07:13", "logs": "".join(lines[11:13]).rstrip()},
    ]
    config = run(s.get_execution(ex_id(s, 4)))
    assert isinstance(config, LogExecute)
    assert (config.start_line, config.end_line, config.stop_time) == (4, 8, "14:07:12")
    assert (config.parent_id, config.logfile) == ("common_setup", s.logfile)
    assert (config.section_log_start, config.section_log_size) == (0, -1)
    assert not hasattr(config, "title")
    page = run(config.read_logs())
    assert page == {"count": len(lines), "file_content": "".join(lines[4:8])}
    # Nothing is cached: each access scans again and builds new objects.
    assert run(s.get_execution(ex_id(s, 4))) is not config
    assert run(s.get_execution("no-such-id")) is None


@pytest.mark.parametrize(
    "message, expected",
    [
        ("+++ R1: executing command 'ls' +++", ("execute", "R1", "ls")),
        ("+++ R1: execute command 'ls' +++", ("execute", "R1", "ls")),
        ("+++ R1: configure command 'hostname x' +++", ("config", "R1", "hostname x")),
        ("+++ R1: config +++", ("config", "R1", None)),
        ("+++ R1: ping +++", ("ping", "R1", None)),
        ("+++ R1: execute command 'echo 'hi'' +++", ("execute", "R1", "echo 'hi'")),
        ("+++ R1:x: more: execute command 'a' +++", ("execute", "R1:x:", "a")),
        ("+++ R1: x: execute command 'a' +++", ("execute", "R1:", "a")),
        ("+++ R1: execute command '' +++", None),
        ("+++ R1: execute command 'ls' +++ trailing", None),
        ("+++ R1: reboot +++", None),
        ("++ R1: config +++", None),
    ],
)
def test_header_forms(unpacked, message, expected):
    log = TaskLog().log(message).log("closing line")
    found = run(scanned(unpacked, log).all_executions())
    if expected is None:
        assert found == []
        return
    (record,) = found
    assert (record["execute_type"], record["device"], record.get("title")) == expected


def test_excerpts_hold_at_most_ten_lines(unpacked):
    body10 = "".join(f"cfg {i}\n" for i in range(9))
    body11 = "".join(f"cfg {i}\n" for i in range(10))
    log = (TaskLog().log("+++ R1: config +++").raw(body10)
           .log("+++ R2: config +++").raw(body11).log("end"))
    s = scanned(unpacked, log)
    lines = log.text().splitlines(keepends=True)
    ten, eleven = run(s.all_executions())
    assert ten["logs"] == "".join(lines[0:10]).rstrip()
    assert eleven["logs"] == "".join(lines[10:20]) + "(truncate)"


def test_two_headers_in_a_row_and_endings(unpacked):
    log = TaskLog().log("+++ R1: config +++").log("+++ R2: config +++").raw("x\n")
    s = scanned(unpacked, log)
    # The second header closes the first and stays open to the end: it is dropped.
    (first,) = run(s.all_executions())
    assert first["device"] == "R1"
    assert first["logs"] == log.text().splitlines()[0]
    assert run(s.get_execution(first["execute_id"])).end_line == 1


def test_header_on_the_last_line_of_a_slice(unpacked):
    log = TaskLog().log("before").log("+++ R1: config +++").log("next headed line").log("tail")
    text = log.text()
    lines = text.splitlines(keepends=True)
    size = len(lines[0]) + len(lines[1])
    # The slice ends exactly at the header's line end: readlines' hint takes the next line too.
    s = scanned(unpacked, log, {"log_size": size})
    (found,) = run(s.all_executions())
    assert run(s.get_execution(found["execute_id"])).end_line == 2
    # One byte shorter and the header is the slice's last line: it stays open and is dropped.
    assert run(scanned(unpacked, text, {"log_size": size - 1}).all_executions()) == []


def test_ping_targets(unpacked):
    log = (TaskLog().log("+++ R1: ping +++").raw("Target IP address: fe80::1\n")
           .log("+++ R1: execute command 'x' +++").raw("Target IP address: 1.1.1.1\n")
           .log("+++ R1: ping +++").log("ends it").raw("Target IP address: 2.2.2.2\n")
           .log("end"))
    found = run(scanned(unpacked, log).all_executions())
    assert [(r["execute_type"], r.get("title"), "logs" in r) for r in found] == [
        ("ping", None, True), ("execute", "x", False), ("ping", None, True)]


def test_headed_line_test(unpacked):
    s = scanned(unpacked, TaskLog())
    assert s._has_line_prefix(f"1: {HOST}: t: a: b")
    assert not s._has_line_prefix(f"1: {HOST}: t: a")
    assert not s._has_line_prefix("1: other: t: a: b: c")
    assert s._get_time(f"1: {HOST}: 2024-03-05T14:07:09: x") == "14:07:09"
    assert s._get_time("a: b: no time") is None and s._get_time(None) is None
    # A plain line with the host and four separators is headed: it closes an execution.
    log = TaskLog().log("+++ R1: config +++").raw(f"x: {HOST}: y: z: w\n").raw("more\n")
    (found,) = run(scanned(unpacked, log).all_executions())
    assert found["logs"] == log.text().splitlines()[0]
    # A headed line without "]: " is never a header.
    log2 = TaskLog().raw(f"1: {HOST}: T: +++ R1: config +++\n").log("end")
    assert run(scanned(unpacked, log2).all_executions()) == []


def test_a_host_that_is_not_text_matches_every_line(unpacked):
    log = TaskLog(host="elsewhere").log("+++ R1: config +++").log("end")
    s = scanned(unpacked, log, host=None)
    assert s._has_line_prefix("a: b: c: d: e")
    assert [r["device"] for r in run(s.all_executions())] == ["R1"]
    assert run(scanned(unpacked, log, host="").all_executions()) == run(s.all_executions())


def test_two_sections_of_one_log_get_ids_by_their_own_slices(unpacked):
    first = TaskLog().log("+++ R1: config +++").log("end")
    text = first.text() * 2
    archive = unpacked({"task.log": text})
    half = len(first.text())
    a = section_of(archive, {"id": "1", "log_file": "task.log", "log_size": half - 1})
    b = section_of(archive, {"id": "2", "log_file": "task.log", "log_start": half})
    (ra,), (rb,) = run(a.all_executions()), run(b.all_executions())
    assert ra["execute_id"] == rb["execute_id"] == ex_id(a, 0)
    page = run(run(b.get_execution(rb["execute_id"])).read_logs())
    assert page["file_content"] == first.text().splitlines(keepends=True)[0]


def _tricky_logs():
    h = TaskLog()
    h.log("+++ R1: executing command 'show\u00a0run' +++").raw("out\r\n\u2028x\n")
    h.log("\u3000+++ dev\u00e9: config +++\u0085").raw("é" * 3 + "\rcr only\n")
    h.log("+++ R2: ping +++").raw("\u00a0Target IP address: 9.9.9.9\u2003\n")
    h.log("+++ R3: ping +++").raw("Target IP address: ١٢.3\n")  # Unicode digits match \d
    h.log("  +++ R4: execute command 'a: b' +++  ").raw("\x1c\x1d\n")
    for i in range(15):
        h.log(f"+++ D{i}: config +++").raw("line\n" * (i % 12))
    h.raw("partial last line without end")
    return h.text()


@pytest.mark.parametrize("log_start, log_size", [(0, -1), (0, 0), (0, 400), (150, 900)])
def test_native_scan_matches_the_python_scan(unpacked, log_start, log_size):
    text = _tricky_logs()
    data = text.encode()
    while (data[log_start] & 0xC0) == 0x80:
        log_start += 1
    s = scanned(unpacked, text, {"log_start": log_start, "log_size": log_size})
    expected = pyref.all_executions(s.logfile, HOST, log_start, log_size)
    if log_size <= 0:
        assert len(expected) > 10
    assert run(s.all_executions()) == expected


HEADER_MESSAGES = [
    "+++ R1: config +++", "+++ R1:: config +++", "+++ R1 : config +++", "+++  R1: config +++",
    "+++ R1\u00a0x: config +++", "+++ \u3000R1: config +++", "+++ R1\rx: ping +++",
    "+++ R1: x\x0b: config +++", "+++ R1: config +++ +++", "+++ R1: config +++: ping +++",
    "+++ " + "a" * 300 + ": config +++", "+++ a: b: c: ping +++", "+++ : config +++",
    "+++ é: execute command 'ü' +++", "+++ R1: execute command ''' +++",
    "+++ R1: execute command 'a' +++: execute command 'b' +++",
    "+++ R1: execute command 'a' +++: execute command '' +++",
    "+++ R1: executing command 'x' +++", "+++ R1: execute  command 'x' +++",
    "+++ R1: configure command 'x\x85y' +++", "+++ R1: executing command 'x' ++",
    "+++ R1:executing command 'x' +++", "+++ R1: configure: execute command 'z' +++",
    "+++ R1: execute command ' ' +++", "+++ R1 execute command 'x' +++", "+++ R1: ping",
]
PING_TARGETS = [
    "Target IP address: 1.2.3.4", "Target IP address: ", "Target IP address: 1.2.3.4 x",
    "Target IP address: \u0661\u0662.3", "Target IP address: 1.2.3.4\u00a0",
    "Target IP address: ...", "Target IP address:1.2.3.4", "Target IP address: \u00b92",
]


class GenericScan(LogSection):
    """LogSection with a line test of its own that answers as the built-in one: the scan then
    takes its general path, which asks the section for each line's time."""

    def _get_time(self, line):
        return LogSection._get_time(self, line)


BLOCK = 256 * 1024  # the native reader's block size


def _long_log():
    """About 1.6 MB of task log whose executions, excerpts and lines cross the native reader's
    blocks: the first 700 KB are ASCII only, the rest mixes in multi-byte text, and two device
    lines are longer than a block. Every ping target line is ASCII, which the scan judges
    natively."""
    rng = random.Random(14)
    h = TaskLog()
    size = 0
    big = 0
    while size < 1_600_000:
        unicode = size > 700_000
        pick = rng.random()
        if pick < 0.25:
            message = rng.choice(HEADER_MESSAGES if unicode else HEADER_MESSAGES[:10])
            h.log(message)
        elif pick < 0.3:
            h.raw(rng.choice([t for t in PING_TARGETS if t.isascii()]) + "\n")
        elif pick < 0.45:
            h.log(rng.choice(["step done", "checking: R1: state: up", "no tags here"]))
        elif pick < 0.5:
            # Headed-looking lines that are not headers, or not headed at all.
            h.raw(rng.choice([f"x: {HOST}: y: z: w +++ R1: config +++\n", "+++ R1: config +++\n",
                              f"1: {HOST}: T: +++ R1: config +++\n", " \t \n", "\n",
                              "a+b++c+++d\n", f"{HOST}: a: b: c\n"]))
        elif pick < 0.502 and big < 2:
            big += 1
            h.raw("y" * (BLOCK + 1000) + (": z\n" if big == 1 else "\n"))
        else:
            count = rng.randrange(1, 30)
            body = "".join(
                rng.choice(["  Gi0/1 is up, line protocol is up", "interface Gi0/2: shutdown",
                            "cr\rinside", "trailing blanks   ", "é\u2028ü: x" if unicode else "ok"])
                + "\n" for _ in range(count))
            h.raw(body)
        size = sum(len(p) for p in h.parts[-50:]) + size if len(h.parts) % 50 == 0 else size + 1
        size = len(h.parts[-1]) + size
    h.log("the end").raw("partial last line")
    return h.text()


@pytest.fixture(scope="module")
def long_log():
    return _long_log()


def _slices(data):
    """(log_start, log_size) pairs: whole file, hints that stop inside and at the ends of
    blocks, in the ASCII part and in the mixed part, and starts inside blocks."""
    ends = [i + 1 for i, b in enumerate(data) if b == 10]
    at_line_end = next(e for e in ends if e > BLOCK + 10)
    return [(0, -1), (0, BLOCK - 7), (0, at_line_end), (BLOCK + 3, 2 * BLOCK),
            (100_000, 900_000), (750_000, 300_000), (3, len(data) + 10), (len(data) // 2, 0)]


def test_native_scan_across_blocks_matches_the_python_scan(unpacked, long_log):
    data = long_log.encode()
    s = scanned(unpacked, long_log)
    generic = GenericScan(s.archive, dict(s.data), HOST)
    for log_start, log_size in _slices(data):
        while (data[log_start] & 0xC0) == 0x80:
            log_start += 1
        s.log_start = generic.log_start = log_start
        s.log_size = generic.log_size = log_size
        expected = pyref.all_executions(s.logfile, HOST, log_start, log_size)
        assert run(s.all_executions()) == expected, (log_start, log_size)
        assert run(generic.all_executions()) == expected
    assert len(expected) > 100


def test_native_executions_equal_the_general_scan(unpacked, long_log):
    s = scanned(unpacked, long_log, {"log_size": 600_000})
    generic = GenericScan(s.archive, s.data, HOST)
    ours, theirs = run(s.child_execute), run(generic.child_execute)
    assert list(ours) == list(theirs) and len(ours) > 50

    def attributes(e):
        return [(k, v) for k, v in vars(e).items()]

    assert [attributes(e) for e in ours.values()] == [attributes(e) for e in theirs.values()]
    some = list(ours)[::17]
    for execution_id in some:
        found = run(s.get_execution(execution_id))
        assert attributes(found) == attributes(ours[execution_id])

    class Id(str):
        pass

    # An id that is not a plain str is looked up in the dict, as it always was.
    assert attributes(run(s.get_execution(Id(some[0])))) == attributes(ours[some[0]])
    assert run(s.get_execution(some[0].upper())) is None
    assert run(s.get_execution("\udcff")) is None


def test_decoding_errors_in_later_blocks(unpacked):
    good = TaskLog().log("+++ R1: config +++").raw("x\n" * 10).log("end").text()
    data = (good + "y" * 99 + "\n") * (3 * BLOCK // 100) + "bad \udcff byte\n" + good
    s = scanned(unpacked, good)
    with open(s.logfile, "wb") as f:
        f.write(data.encode("utf-8", "surrogateescape"))
    with pytest.raises(UnicodeDecodeError):
        run(s.all_executions())
    # A slice that ends blocks before the bad byte reads as if it were not there.
    s.log_size = len(good) * 2 + BLOCK
    expected = pyref.all_executions(s.logfile, HOST, 0, s.log_size)
    assert run(s.all_executions()) == expected and len(expected) > 500


def test_overrides_of_the_property_and_the_record(unpacked, monkeypatch):
    log = TaskLog().log("+++ R1: config +++").log("end")

    class Fixed(LogSection):
        @property
        async def child_execute(self):
            return {"id-1": LogExecute("a", execute_id="id-1", device="d", execute_type="ping")}

    s = scanned(unpacked, log)
    fixed = Fixed(s.archive, s.data, HOST)
    assert run(fixed.all_executions()) == [{"execute_id": "id-1", "execute_type": "ping",
                                            "device": "d"}]
    assert run(fixed.get_execution("id-1")).device == "d"
    monkeypatch.setattr(LogExecute, "to_json", lambda self: {"dev": self.device})
    assert run(s.all_executions()) == [{"dev": "R1"}]


def test_native_header_matching_matches_re(unpacked):
    log = TaskLog()
    for message in HEADER_MESSAGES:
        log.log(message).log("closing")
    for target in PING_TARGETS:
        log.log("+++ P: ping +++").raw(target + "\n").log("closing")
    s = scanned(unpacked, log)
    expected = pyref.all_executions(s.logfile, HOST)
    assert len(expected) > 20
    assert run(s.all_executions()) == expected


def test_overridden_line_tests_are_used(unpacked):
    class Shifted(LogSection):
        def _has_line_prefix(self, line):
            # Any object answers by its truth, as a match does.
            return re.match("@", line)

        def _get_time(self, line):
            return "T" + line[:2]

    archive = unpacked({"task.log": "@x]: +++ R1: config +++\nbody\n@end\n"})
    s = Shifted(archive, {"id": "1", "log_file": "task.log"}, HOST)
    (found,) = run(s.all_executions())
    assert (found["device"], found["start_time"], found["logs"]) == (
        "R1", "T@x", "@x]: +++ R1: config +++\nbody")
    assert run(s.get_execution(found["execute_id"])).stop_time == "T@e"


def test_replaced_execution_class_and_patterns(unpacked, monkeypatch):
    made = []

    class Recording(LogExecute):
        def __init__(self, archive, **kwargs):
            made.append(list(kwargs))
            super().__init__(archive, **kwargs)

    monkeypatch.setattr(core, "LogExecute", Recording)
    monkeypatch.setattr(Pattern, "pattern_config_ping",
                        re.compile(r"^x \+\+\+ (?P<device>\S+): (?P<execute_type>config)$"))
    log = TaskLog().log("x +++ R9: config").log("end")
    s = scanned(unpacked, log)
    (found,) = run(s.all_executions())
    assert found["device"] == "R9"
    assert made == [["start_line", "start_time", "logfile", "parent_id", "execute_id",
                     "section_log_start", "section_log_size", "device", "execute_type"]]


def test_log_execute_itself(make_archive):
    e = LogExecute("arch", execute_type="executing", device="d", title="t")
    assert list(vars(e)) == ["archive", "execute_type", "device", "title"]
    assert e.to_json() == {"title": "t", "execute_type": "execute", "device": "d"}
    assert LogExecute("a", execute_type="configure").execute_type == "config"
    assert LogExecute("a", execute_type="ping").execute_type == "ping"
    assert LogExecute("a").to_json() == {}
    assert inspect.iscoroutinefunction(LogExecute.read_logs)
    assert inspect.iscoroutinefunction(LogSection.child_execute.fget)
    assert inspect.iscoroutinefunction(LogSection.all_executions)


def test_scan_errors_reach_the_caller(make_archive):
    archive = make_archive({"task.log": "x\n"})
    missing = section_of(archive, {"id": "1", "log_file": "gone.log"})
    with pytest.raises(FileNotFoundError):
        run(missing.all_executions())
    no_file = section_of(archive, {"id": "2"})
    with pytest.raises(FileNotFoundError):
        run(no_file.all_executions())
    archive.results = None
    ok = section_of(archive, {"id": "3", "log_file": "task.log"})
    with pytest.raises(AttributeError):
        run(ok.all_executions())
    assert os.path.exists(ok.logfile)


def test_concurrent_and_cancelled_scans(unpacked):
    import asyncio

    log = TaskLog()
    for i in range(200):
        log.log(f"+++ R{i}: config +++").raw("x\n" * 50)
    log.log("end")
    s = scanned(unpacked, log)

    async def main():
        a, b, page = await asyncio.gather(s.all_executions(), s.all_executions(),
                                          s.read_log_lines(0, 2))
        assert a == b and len(a) == 200 and a[0] is not b[0]
        assert page["count"] == len(log)
        # A scan cancelled while its read runs leaves nothing behind; the next one is whole.
        task = asyncio.ensure_future(s.all_executions())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await s.all_executions() == a

    run(main())


class NamedCallsOnly:
    """An archive that offers the results model exactly what it may call: the paged reads and,
    for the scan, extract_archive; it records each call."""

    def __init__(self, directory):
        from torvane.log.commands.archive import FileHandler

        self.file = directory / "run.zip"
        self.dir = directory
        self.results = types.SimpleNamespace(results={"meta": {}})
        self.calls = []
        self._files = FileHandler(directory)

    async def read_bytes(self, *args, **kwargs):
        self.calls.append("read_bytes")
        return await self._files.read_bytes(*args, **kwargs)

    async def read_lines(self, *args, **kwargs):
        self.calls.append("read_lines")
        return await self._files.read_lines(*args, **kwargs)

    async def extract_archive(self):
        self.calls.append("extract_archive")


def test_reads_make_only_the_named_archive_calls(tmp_path):
    log = (TaskLog().log("starting").log("+++ R1: executing command 'show clock' +++")
           .raw("12:00\n").log("done"))
    (tmp_path / "task.log").write_text(log.text())
    archive = NamedCallsOnly(tmp_path)
    section = section_of(archive, {"id": "1", "section_id": "s", "log_file": "task.log"})

    def calls(coro):
        archive.calls.clear()
        result = run(coro)
        return result, list(archive.calls)

    page, made = calls(section.read_logs(0, 8))
    assert made == ["read_bytes"] and page["file_content"] == log.text()[:8]
    page, made = calls(section.read_log_lines(1, 1))
    assert made == ["read_lines"] and page["file_content"] == log.text().splitlines(True)[1]
    (execution,), made = calls(section.all_executions())
    assert made == ["extract_archive"]
    found, _ = calls(section.get_execution(execution["execute_id"]))
    page, made = calls(found.read_logs())
    assert made == ["read_lines"] and page["file_content"] == "".join(log.text().splitlines(True)[1:3])
    # Names outside the archive are still refused, before the archive is asked.
    outside = section_of(archive, {"id": "2", "log_file": "../elsewhere.log"})
    (tmp_path.parent / "elsewhere.log").write_text("secret\n")
    for read in (outside.read_logs(), outside.read_log_lines()):
        archive.calls.clear()
        with pytest.raises(FileNotFoundError):
            run(read)
        assert archive.calls == []


# ---------------------------------------------------------------------------------------------
# A native form stands in for a step only while what the step's lookup finds is this module's
# own, asked where the step is taken.

def _wrapped_log():
    log = TaskLog()
    for i in range(5):
        log.log(f"+++ R{i}: executing command 'show {i}' +++").raw("out\n").log("+++ R: ping +++")
        log.raw("Target IP address: 10.0.0.1\n").log("done")
    return log


@pytest.mark.parametrize("step", ["_has_line_prefix", "_get_time"])
def test_a_step_wrapped_by_a_descriptor_is_called(unpacked, step):
    s = scanned(unpacked, _wrapped_log())
    expected = pyref.all_executions(s.logfile, HOST)
    calls = []
    Wrapped = type("Wrapped", (LogSection,), {step: logged(getattr(LogSection, step), calls)})
    wrapped = Wrapped(s.archive, s.data, HOST)
    calls.clear()
    assert run(wrapped.all_executions()) == expected and len(expected) == 10
    assert calls and set(calls) == {step}


def test_each_line_test_is_looked_up_once_per_call_and_that_answer_runs(unpacked):
    s = scanned(unpacked, _wrapped_log())
    counted = counting_lookups(LogSection, "_has_line_prefix", "_get_time")
    assert run(counted(s.archive, s.data, HOST).all_executions()) == pyref.all_executions(
        s.logfile, HOST)
    assert counted.lookups and sorted(counted.calls) == counted.lookups


def test_archive_line_reads_wrapped_by_a_descriptor_are_called(make_archive):
    from torvane.log.commands.archive import Archive

    archive = make_archive({"task.log": "a\nb\nc\n"})
    calls = []
    Wrapped = type("Wrapped", (Archive,), {"read_lines": logged(Archive.read_lines, calls)})
    wrapped = Wrapped(archive.file, unzip_dir=pathlib.Path(str(archive.dir)).parent)
    wrapped.results = archive.results
    section = section_of(wrapped, {"id": "1", "log_file": "task.log"})
    calls.clear()
    assert run(section.read_log_lines(1, 1)) == {"count": 3, "file_content": "b\n"}
    assert calls == ["read_lines"]


def test_an_execution_class_replaced_while_the_log_is_read_makes_the_executions(unpacked,
                                                                              monkeypatch):
    """The loop runs while the section's log is read: an execution class put in place then
    makes every execution, through its own construction."""
    made = []

    class Recording(LogExecute):
        def __init__(self, archive, **kwargs):
            made.append(kwargs["start_line"])
            super().__init__(archive, **kwargs)

    s = scanned(unpacked, _wrapped_log())
    expected = pyref.all_executions(s.logfile, HOST)

    async def main():
        async def replace():
            monkeypatch.setattr(core, "LogExecute", Recording)

        replacing = asyncio.ensure_future(replace())
        found = await s.child_execute
        assert replacing.done()
        return found

    found = run(main())
    assert [e.to_json() for e in found.values()] == expected
    assert all(type(e) is Recording for e in found.values())
    assert made == [e.start_line for e in found.values()]


def test_scans_in_threads_while_steps_are_replaced_and_put_back(unpacked):
    """Scans on loops in several threads while another thread swaps each step between this
    module's own and an equal replacement: every scan gives the executions of the plain one."""
    s = scanned(unpacked, _wrapped_log())
    expected = pyref.all_executions(s.logfile, HOST)
    own = {"_has_line_prefix": LogSection._has_line_prefix, "_get_time": LogSection._get_time,
           "to_json": LogExecute.to_json, "pattern_command": Pattern.pattern_command}
    swaps = [(LogSection, "_has_line_prefix", lambda self, line: own["_has_line_prefix"](self, line)),
             (LogSection, "_get_time", lambda self, line: own["_get_time"](self, line)),
             (LogExecute, "to_json", lambda self: own["to_json"](self)),
             (Pattern, "pattern_command", re.compile(Pattern.pattern_command.pattern))]
    stop = threading.Event()

    def swapper():
        rng = random.Random(3)
        while not stop.is_set():
            cls, name, other = rng.choice(swaps)
            setattr(cls, name, other)
            time.sleep(0)
            setattr(cls, name, own[name])

    def scans(_):
        return [run(s.all_executions()) == expected for _ in range(30)]

    thread = threading.Thread(target=swapper)
    thread.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = [ok for batch in pool.map(scans, range(4)) for ok in batch]
    finally:
        stop.set()
        thread.join()
        for cls, name, _ in swaps:
            setattr(cls, name, own[name])
    assert all(results) and len(results) == 120


def test_a_host_changed_during_the_scan_is_the_one_lines_are_tested_with(unpacked, monkeypatch):
    """The native line test took the section's host when the log was read; once the host
    changes (here as the first execution is made), lines are tested with the new one."""
    log = TaskLog().log("+++ R1: config +++").raw("x\n").log("+++ R2: config +++").log("end")
    s = scanned(unpacked, log)

    class Moving(LogExecute):
        def __init__(self, archive, **kwargs):
            super().__init__(archive, **kwargs)
            s.host = "elsewhere"

    assert len(run(s.all_executions())) == 2
    monkeypatch.setattr(core, "LogExecute", Moving)
    assert run(s.all_executions()) == []


def test_each_execution_takes_the_section_id_of_its_making(unpacked, monkeypatch):
    log = TaskLog()
    for device in ("R1", "R2", "R3"):
        log.log(f"+++ {device}: config +++").log("done")
    s = scanned(unpacked, log)

    class Renaming(LogExecute):
        def __init__(self, archive, **kwargs):
            super().__init__(archive, **kwargs)
            s["section_id"] = f"after {self.device}"

    monkeypatch.setattr(core, "LogExecute", Renaming)
    found = run(s.child_execute)
    assert [e.parent_id for e in found.values()] == ["common_setup", "after R1", "after R2"]


@pytest.mark.parametrize("read", ["child_execute", "get_execution"])
def test_an_execution_class_put_in_place_by_the_sections_get_makes_the_execution(
        unpacked, monkeypatch, read):
    """The scan reads an execution's parent (the section's `get`) before it takes the class
    that makes the execution: a class that `get` puts in place makes it."""
    s = scanned(unpacked, TaskLog().log("+++ R1: config +++").log("done"))
    (execute_id,) = run(s.child_execute)

    class Recording(LogExecute):
        pass

    class Swapping(LogSection):
        def get(self, key, default=None):
            monkeypatch.setattr(core, "LogExecute", Recording)
            return super().get(key, default)

    section = Swapping(s.archive, s.data, HOST)
    if read == "child_execute":
        found = list(run(section.child_execute).values())
    else:
        found = [run(section.get_execution(execute_id))]
    assert [(type(e), e.parent_id, e.execute_id) for e in found] == [
        (Recording, "common_setup", execute_id)]


@pytest.mark.parametrize("says", [True, False])
def test_the_archive_says_whether_its_line_reads_are_read_natively(tmp_path, says):
    (tmp_path / "task.log").write_text("a\nb\nc\n")
    archive = NamedCallsOnly(tmp_path)
    archive._uncompressed = True
    archive._line_reads = lambda: (True, None) if says else (False, archive.read_lines)
    section = section_of(archive, {"id": "1", "log_file": "task.log"})
    assert run(section.read_log_lines(1, 1)) == {"count": 3, "file_content": "b\n"}
    native = says and os.environ.get("TORVANE_FAST_PATHS") != "0"
    assert archive.calls == ([] if native else ["read_lines"])
