"""LogSection: the record it shares, its link, and byte and line pages of its log."""

import os
import subprocess
import sys
import textwrap

import pytest

from parser_support import run, section_of
from torvane.log.commands.parser import _base_reader_core as core
from torvane.log.commands.parser.base_parser import LogSection

LOG = "".join(f"line {i:02d} é\n" for i in range(20))  # 11 bytes, 10 characters per line


def test_constructor_defaults_and_conversions(make_archive):
    archive = make_archive({})
    s = section_of(archive, {"id": "3"}, host=None)
    assert (s.logfile, s.log_start, s.log_size, s.host) == ("", 0, -1, None)
    s = section_of(archive, {"id": "3", "log_start": "120", "log_size": 7, "log_file": "a/b.log"})
    assert (s.log_start, s.log_size) == (120, 7)
    assert s.logfile == os.path.join(str(archive.dir), "a/b.log")
    # An absolute log_file replaces the directory; the attribute keeps that text.
    assert section_of(archive, {"log_file": "/etc/passwd"}).logfile == "/etc/passwd"
    with pytest.raises(TypeError):
        section_of(archive, {"log_size": None})
    with pytest.raises(ValueError):
        section_of(archive, {"log_start": "12a"})
    assert list(vars(s)) == ["data", "archive", "log_start", "log_size", "logfile", "host"]


@pytest.mark.parametrize(
    "url, result_id, record, expected",
    [
        ("https://r/", "abc", {"id": "7"}, "https://r/results/abc/run-results/section/7"),
        ("https://r", "abc", {"id": "7"}, "https://rresults/abc/run-results/section/7"),
        ("https://r/", "abc", {}, "https://r/results/abc/run-results/section/"),
        ("", "abc", {"id": "7"}, None),
        ("https://r/", "", {"id": "7"}, None),
    ],
)
def test_section_link(make_archive, monkeypatch, url, result_id, record, expected):
    monkeypatch.setattr(core, "ADVERTISED_URL", url)
    section_of(make_archive({}), record, result_id=result_id)
    assert record.get("light_logviewer_url") == expected


def test_existing_link_is_kept_without_a_base(make_archive):
    record = {"id": "1", "light_logviewer_url": "cached"}
    section_of(make_archive({}), record, result_id="abc")
    assert record["light_logviewer_url"] == "cached"


def test_mapping_over_the_shared_record(make_archive):
    archive = make_archive({})
    record = {"id": "1", "section_name": "s"}
    a, b = section_of(archive, record), section_of(archive, dict(record))
    assert a.data is record and a == record and a == b
    assert len({a: 1, b: 2}) == 2 and hash(a) == id(a)
    a["result"] = "passed"
    assert record["result"] == "passed"
    del a["section_name"]
    assert "section_name" not in record and list(a) == ["id", "result"]


def test_read_logs_pages_bytes_through_the_archive(make_archive):
    archive = make_archive({"logs/task.log": LOG})
    whole = section_of(archive, {"id": "1", "log_file": "logs/task.log"})
    page = run(whole.read_logs())
    assert page == {"count": len(LOG.encode()), "file_content": LOG}
    # The section is lines 2..4: bytes 22..55; a page of 11 characters from offset 11.
    s = section_of(archive, {"id": "2", "log_file": "logs/task.log", "log_start": "22",
                             "log_size": 33})
    assert run(s.read_logs()) == {"count": 33, "file_content": LOG[20:53]}
    assert run(s.read_logs(11, 10)) == {"count": 33, "file_content": "line 03 é\n"}
    assert run(s.read_logs(offset=33, limit=5)) == {"count": 33, "file_content": ""}
    zero = section_of(archive, {"id": "3", "log_file": "logs/task.log", "log_size": 0})
    assert run(zero.read_logs())["file_content"] == LOG


def test_read_log_lines_pages(make_archive):
    archive = make_archive({"task.log": LOG})
    s = section_of(archive, {"id": "1", "log_file": "task.log", "log_start": 22, "log_size": 33})
    lines = LOG.splitlines(keepends=True)
    # 33 bytes are 30 characters: lines 2, 3, 4 total exactly 30, so line 5 comes too.
    assert run(s.read_log_lines()) == {"count": 4, "file_content": "".join(lines[2:6])}
    assert run(s.read_log_lines(1, 2)) == {"count": 4, "file_content": "".join(lines[3:5])}
    assert run(s.read_log_lines(offset=3, limit=10)) == {"count": 4, "file_content": lines[5]}
    assert run(s.read_log_lines(9, 1)) == {"count": 4, "file_content": ""}
    assert run(s.read_log_lines(-2, 1)) == {"count": 4, "file_content": lines[4]}
    whole = section_of(archive, {"id": "2", "log_file": "task.log"})
    assert run(whole.read_log_lines(18, 5)) == {"count": 20, "file_content": "".join(lines[18:])}
    for offset, limit in ((None, 2), (2, None)):
        with pytest.raises(TypeError):
            run(s.read_log_lines(offset, limit))


# Lines end only at "\n": CR, CRLF, U+2028 and U+0085 stay inside lines; multi-byte text;
# a last line without its line end; a slice ending inside a line.
TRICKY = [
    "a\r\nb\rc\n\u2028d\x85e\nlast",
    "é" * 5000 + "\n" + "x\n" * 3,
    "\n\n\n",
    "",
    "one line without end",
    "ü\r\n" * 40,
]


@pytest.mark.parametrize("text", TRICKY)
@pytest.mark.parametrize(
    "log_start, log_size, offset, limit",
    [(0, -1, None, None), (0, 0, 1, 2), (3, 7, None, None), (2, 9, 0, 1), (0, 5000, 1, 3),
     (1, -1, -3, 2), (0, 1, 0, 10)],
)
def test_line_pages_match_the_archive_semantics(make_archive, text, log_start, log_size,
                                                offset, limit):
    # The native page reader against the archive's documented readlines-and-slice.
    data = text.encode()
    # Start on a character boundary, as section offsets do.
    while log_start and log_start < len(data) and (data[log_start] & 0xC0) == 0x80:
        log_start += 1
    archive = make_archive({"t.log": data})
    s = section_of(archive, {"id": "1", "log_file": "t.log", "log_start": log_start,
                             "log_size": log_size})
    expected = run(archive.read_lines(s.logfile, offset, limit, log_start, log_size))
    assert run(s.read_log_lines(offset, limit)) == expected


def test_reads_unpack_the_archive_first(make_archive):
    archive = make_archive({"task.log": LOG})
    assert not os.path.exists(os.path.join(str(archive.dir), "task.log"))
    s = section_of(archive, {"id": "1", "log_file": "task.log"})
    assert run(s.read_log_lines(0, 1))["file_content"] == "line 00 é\n"


def test_reads_of_an_unpacked_archive_leave_its_markers_alone(make_archive, monkeypatch):
    archive = make_archive({"task.log": LOG})
    run(archive.extract_archive())
    calls = []

    async def extract_archive():
        calls.append("extract_archive")

    monkeypatch.setattr(archive, "extract_archive", extract_archive)
    s = section_of(archive, {"id": "1", "log_file": "task.log"})
    run(s.read_logs(0, 4))
    run(s.read_log_lines(0, 1))
    assert calls == []


def test_sections_without_a_log_file(make_archive):
    archive = make_archive({})
    for record in ({"id": "5"}, {"id": "5", "log_file": ""}):
        s = section_of(archive, record)
        for read in (s.read_logs, s.read_log_lines):
            with pytest.raises(Exception, match=r"^Section 5 doesn't have a logfile\.$") as e:
                run(read())
            assert type(e.value) is Exception


def test_result_format_comes_from_the_run_each_read(make_archive):
    archive = make_archive({"task.log": LOG})
    s = section_of(archive, {"id": "1", "log_file": "task.log"})
    del archive.results.results["meta"]
    assert run(s.read_logs(0, 4))["file_content"] == "line"
    archive.results.results["meta"] = {"result_format": "robot"}
    calls = []

    async def robot_page(offset, limit):
        calls.append((offset, limit))
        return {"count": 0, "file_content": []}

    s.get_robot_log_content = robot_page
    assert run(s.read_logs()) == {"count": 0, "file_content": []}
    assert calls == [(0, 0)]
    archive.results = None
    with pytest.raises(AttributeError):
        run(s.read_logs())


@pytest.mark.parametrize("how", ["dotdot", "absolute", "symlink"])
def test_log_files_outside_the_archive_are_not_read(make_archive, tmp_path, how):
    secret = tmp_path / "secret.log"
    secret.write_text("0: host1: 2024-03-05T14:07:09: %A-6-B: %[pid=1]: +++ d: config +++\n")
    archive = make_archive({"inside.log": "x\n"})
    run(archive.extract_archive())
    name = {"dotdot": "../../secret.log", "absolute": str(secret), "symlink": "link.log"}[how]
    if how == "symlink":
        os.symlink(secret, os.path.join(str(archive.dir), "link.log"))
    s = section_of(archive, {"id": "1", "log_file": name})
    assert s.logfile == os.path.join(str(archive.dir), name)
    for read in (s.read_logs, s.read_log_lines, s.all_executions):
        with pytest.raises(FileNotFoundError):
            run(read())


class SwappedOnRead(LogSection):
    """A section that runs `on_read` at every read of its log_start."""

    on_read = staticmethod(lambda: None)

    @property
    def log_start(self):
        self.on_read()
        return self._log_start

    @log_start.setter
    def log_start(self, value):
        self._log_start = value


@pytest.mark.parametrize("encoding", ["utf-8", "latin-1"])  # the native reads, the interpreter's
@pytest.mark.parametrize("read, when", [
    ("read_logs", "member"),
    ("read_log_lines", "member"),
    # The scan looks at the name once more after the member lookup: swapped after that.
    ("all_executions", "log_start"),
])
def test_a_log_swapped_for_a_link_after_its_check_is_not_read(unpacked, tmp_path, monkeypatch,
                                                              read, when, encoding):
    # A running job's run directory is written while the viewer reads it: the log file becomes
    # a link to a file outside once the path was checked (the member lookup comes next).
    import locale

    from torvane.log.commands import zip_members

    secret = tmp_path / "secret.log"
    secret.write_text("0: host1: 2024-03-05T14:07:09: %A-6-B: %[pid=1]: +++ SECRET: config +++\n"
                      "1: host1: 2024-03-05T14:07:10: %A-6-B: %[pid=1]: SECRET\n")
    archive = unpacked({"task.log": "0: host1: 2024-03-05T14:07:09: %A-6-B: %[pid=1]: inside\n"})
    s = SwappedOnRead(archive, {"id": "1", "log_file": "task.log"}, "host1")
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: encoding)
    assert "SECRET" not in str(run(getattr(s, read)()))
    looked_up, swapped = zip_members.log_member, []

    def swap():
        if not swapped:
            os.replace(s.logfile, s.logfile + ".gone")
            os.symlink(secret, s.logfile)
            swapped.append(True)

    async def then_swapped(archive, logfile):
        member = await looked_up(archive, logfile)
        if when == "member":
            swap()
        else:
            s.on_read = swap
        return member

    monkeypatch.setattr(zip_members, "log_member", then_swapped)
    try:
        got = run(getattr(s, read)())
    except FileNotFoundError as refused:
        assert refused.filename == s.logfile  # the browser is told the log's name
    else:
        assert "SECRET" not in str(got) and got == []  # what was opened, before the swap
    assert swapped


def test_missing_and_undecodable_files(make_archive):
    archive = make_archive({"bad.log": b"good\n\xff\xfe bad\n"})
    missing = section_of(archive, {"id": "1", "log_file": "nope.log"})
    with pytest.raises(FileNotFoundError):
        run(missing.read_log_lines())
    nul = section_of(archive, {"id": "3", "log_file": "bad.log\x00../../etc/passwd"})
    for read in (nul.read_log_lines, nul.all_executions):
        with pytest.raises(ValueError, match="null"):
            run(read())
    bad = section_of(archive, {"id": "2", "log_file": "bad.log"})
    with pytest.raises(UnicodeDecodeError):
        run(bad.read_log_lines())
    with pytest.raises(UnicodeDecodeError):
        run(bad.all_executions())


def test_other_default_encodings_are_honoured(make_archive, monkeypatch):
    import locale

    log = ("0: h: 2024-03-05T14:07:09: %A-6-B: %[pid=1]: +++ r\xe9: config +++\ncaf\xe9\n"
           "1: h: 2024-03-05T14:07:10: %A-6-B: %[pid=1]: end\n")
    archive = make_archive({"l2.log": log.encode("latin-1")}, name="l2.zip")
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: "latin-1")
    s = section_of(archive, {"id": "2", "log_file": "l2.log"}, host="h")
    (found,) = run(s.all_executions())
    assert (found["device"], found["logs"]) == ("r\xe9", log.splitlines()[0] + "\ncaf\xe9")


def test_pages_of_a_process_whose_locale_is_not_utf8(make_archive):
    """Under an ASCII locale, text that UTF-8 would decode is refused by every read."""
    archive = make_archive({"l1.log": "caf\xe9 1\nplain\n"})
    code = textwrap.dedent(f"""
        import locale, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from parser_support import archive_class, run, section_of
        from torvane.log.commands.parser.base_parser import BaseResultsParser

        archive = archive_class()({str(archive.file)!r}, unzip_dir={str(archive.dir.parent)!r})
        archive.results = BaseResultsParser(archive)
        archive.results.results = {{"meta": {{}}, "scripts": [], "summary": {{}}}}
        s = section_of(archive, {{"id": "1", "log_file": "l1.log"}})
        print(locale.getpreferredencoding(False))
        for read in (s.read_log_lines(), s.read_log_lines(1, 1), s.all_executions()):
            try:
                print(run(read))
            except UnicodeDecodeError as e:
                print(e.encoding)
    """)
    env = dict(os.environ, LC_ALL="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["ANSI_X3.4-1968", "ascii", "ascii", "ascii"]


def test_log_section_is_a_real_mapping_class():
    assert LogSection.__hash__ is not None
    assert issubclass(LogSection, __import__("collections").UserDict)


def test_line_pages_are_asked_of_the_archive_read_lines(make_archive):
    # A read_lines replaced on the archive serves the section's and its executions' pages.
    log = "0: h: 2024-03-05T14:07:09: %A-6-B: %[pid=1]: +++ R1: config +++\nconf\n" \
          "1: h: 2024-03-05T14:07:10: %A-6-B: %[pid=1]: end\n"
    archive = make_archive({"task.log": log})
    calls = []

    async def read_lines(logfile, **kwargs):
        calls.append((logfile, kwargs))
        return {"count": 99, "file_content": "from the archive"}

    archive.read_lines = read_lines
    s = section_of(archive, {"id": "1", "log_file": "task.log", "log_start": "0", "log_size": 0},
                   host="h")
    assert run(s.read_log_lines(1, 2)) == {"count": 99, "file_content": "from the archive"}
    (execution,) = run(s.child_execute).values()
    assert run(execution.read_logs())["file_content"] == "from the archive"
    assert calls == [
        (s.logfile, {"offset": 1, "limit": 2, "log_start": 0, "log_size": 0}),
        (s.logfile, {"offset": 0, "limit": 2, "log_start": 0, "log_size": 0}),
    ]
    # The log file is still checked to lie inside the archive before the archive is asked.
    outside = section_of(archive, {"id": "2", "log_file": "../x.log"})
    with pytest.raises(FileNotFoundError):
        run(outside.read_log_lines())
    assert len(calls) == 2


# The same rules on every path a section's log is read by: a log on disk, a log read from the
# zip (under one of the viewer's own names), and an archive whose reads are overridden (given
# the log's path, they read it as the plain reads do).
def overriding(cls):
    class Overriding(cls):
        async def read_bytes(self, logfile, *args, **kwargs):
            assert isinstance(logfile, str)
            return await super().read_bytes(logfile, *args, **kwargs)

        async def read_lines(self, logfile, *args, **kwargs):
            assert isinstance(logfile, str)
            return await super().read_lines(logfile, *args, **kwargs)

    return Overriding


@pytest.fixture(params=["disk", "zip", "overridden"])
def logged(request, make_archive):
    """(archive, the log's name in it) for each path a section's log is read by."""
    archive = make_archive({"logs/task.log": LOG, ".parsing/task.log": LOG, "plain.txt": "p\n"})
    if request.param == "overridden":
        archive.__class__ = overriding(type(archive))
    return archive, ".parsing/task.log" if request.param == "zip" else "logs/task.log"


READS = ("read_logs", "read_log_lines", "all_executions")


@pytest.mark.parametrize("through, error", [("nope", FileNotFoundError),
                                            ("plain.txt", NotADirectoryError)])
def test_a_log_named_through_what_the_system_cannot_walk_fails_on_every_path(logged, through,
                                                                             error):
    archive, log = logged
    s = section_of(archive, {"id": "1", "log_file": f"{through}/../{log}"})
    for read in READS:
        with pytest.raises(error) as caught:
            run(getattr(s, read)())
        assert caught.value.filename == s.logfile, read


def test_a_negative_start_is_refused_alike_on_every_path(logged):
    archive, log = logged
    s = section_of(archive, {"id": "1", "log_file": log, "log_start": -3, "log_size": 20})
    for read in READS:
        with pytest.raises(ValueError, match=r"^negative seek position -3$"):
            run(getattr(s, read)())


def test_a_page_past_the_region_is_empty_without_opening_the_log(logged):
    archive, log = logged
    s = section_of(archive, {"id": "1", "log_file": log.replace("task", "missing"),
                             "log_size": 50})
    assert run(s.read_logs(60, 0)) == {"count": 50, "file_content": ""}
    assert run(s.read_logs(50, 5)) == {"count": 50, "file_content": ""}
    with pytest.raises(FileNotFoundError):
        run(s.read_logs(49, 5))
