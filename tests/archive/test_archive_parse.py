import asyncio
import datetime
import gc
import json
import os
import threading
import zipfile

import pytest

from archive_helpers import FakeReader, reader_class
from torvane.log.commands import archive as A
from torvane.log.commands import parser as parser_pkg
from torvane.log.commands import settings

Yaml = reader_class("Yaml", "results.yaml")
Xunit = reader_class("Xunit", "xunit.xml")
BrokenYaml = reader_class("BrokenYaml", "results.yaml", fail=True)
Raw = reader_class("Raw", "TaskLog.Task-1")

TABLE = {"results.yaml": Yaml, "xunit.xml": Xunit, "TaskLog.Task-1": Raw}


def cache_of(arch):
    return arch.dir / settings.CACHED_RESULT_FILE


def test_first_reader_in_table_order_wins(make_zip, run, readers):
    seen = readers(TABLE)
    arch = A.Archive(make_zip({"xunit.xml": "<x/>", "results.yaml": "y: 1", "TaskLog.Task-1": ""}))
    assert run(arch.parse_archive()) is None
    assert isinstance(arch.results, Yaml) and arch._result_parser is Yaml
    assert seen == [("Yaml", "y: 1")]
    # Only the report that was needed was extracted.
    assert sorted(p.name for p in arch.dir.iterdir()) == ["results.yaml"]
    assert not arch._uncompressed


def test_failing_reader_is_logged_and_the_next_one_tried(make_zip, run, readers, archive_debug):
    readers({"results.yaml": BrokenYaml, "xunit.xml": Xunit})
    arch = A.Archive(make_zip({"results.yaml": "bad", "xunit.xml": "<x/>"}))
    run(arch.parse_archive())
    assert isinstance(arch.results, Xunit)
    failed = [r for r in archive_debug.records if r.getMessage().startswith("Exception encountered")]
    assert [r.getMessage() for r in failed] == [
        "Exception encountered when parsing file: results.yaml"
    ]
    assert failed[0].exc_info and failed[0].exc_info[0] is ValueError
    assert "unzip to cached_directory: {}".format(arch.dir) in archive_debug.messages


def test_no_reader_succeeds_raises_and_keeps_previous_results(make_zip, run, readers):
    readers({"results.yaml": BrokenYaml})
    zpath = make_zip({"results.yaml": "bad", "other.txt": ""})
    arch = A.Archive(zpath)
    with pytest.raises(Exception) as failure:
        run(arch.parse_archive())
    # The text is the fixed one; what a person is told beside it says why.
    assert str(failure.value) == f"Result {zpath} could not be parsed"
    assert failure.value.detail == (f"Result {zpath} could not be parsed: results.yaml could not be "
                                    "read: ValueError: BrokenYaml cannot read results.yaml")
    assert arch.results is None and arch._result_parser is BrokenYaml
    assert not (arch.dir / ".parsing").exists()


class NewerYaml(FakeReader):
    REPORT = "results.yaml"

    async def parse(self):
        raise NotImplementedError("results.yaml is of a newer version; write it the older way")


def test_a_reader_that_does_not_read_its_reports_version_says_why(make_zip, run, readers):
    readers({"results.yaml": NewerYaml, "TaskLog.Task-1": Raw})
    zpath = make_zip({"results.yaml": "y"})
    with pytest.raises(Exception) as failure:
        run(A.Archive(zpath).parse_archive())
    assert str(failure.value) == f"Result {zpath} could not be parsed"
    assert failure.value.detail == (
        f"Result {zpath} could not be parsed: results.yaml is of a newer version; write it the older way")
    # A run that another reader reads is shown as that reader reads it.
    arch = A.Archive(make_zip({"results.yaml": "y", "TaskLog.Task-1": "log"}))
    run(arch.parse_archive())
    assert isinstance(arch.results, Raw)


def test_falsy_cache_record_does_not_leave_a_parsed_looking_archive(make_zip, run, readers):
    readers({"results.yaml": BrokenYaml})
    arch = A.Archive(make_zip({"results.yaml": "bad"}))
    cache_of(arch).write_text("{}")
    with pytest.raises(Exception, match="could not be parsed"):
        run(arch.parse_archive())
    assert arch.results is None


def test_earlier_success_is_kept_when_a_later_parse_fails(make_zip, run, readers, monkeypatch):
    readers({"results.yaml": Yaml})
    arch = A.Archive(make_zip({"results.yaml": "y"}))
    run(arch.parse_archive())
    good = arch.results
    monkeypatch.setitem(parser_pkg.FILE2PARSER, "results.yaml", BrokenYaml)
    with pytest.raises(Exception, match="could not be parsed"):
        run(arch.parse_archive())
    assert arch.results is good


NAMES = "results.yaml, xunit.xml or TaskLog.Task-1"


@pytest.mark.parametrize(
    "members, found",
    [
        ({"other.txt": "x"}, ""),
        ({"junit.xml": "<testsuites/>"}, ""),
        ({"nested/results.yaml": "y", "nested/": ""}, "; in a folder, this zip holds nested/results.yaml"),
        # zip -r run.zip out/: the whole output folder, reports and logs in it.
        ({"out/": "", "out/a/xunit.xml": "<x/>", "out/TaskLog.Task-1": "t", "out/b/xunit.xml": "<x/>"},
         "; in a folder, this zip holds out/a/xunit.xml and out/TaskLog.Task-1"),
        ({"report.results.yaml": "y", "results.yaml/": ""}, ""),
    ],
    ids=["no report", "another report name", "report in a folder", "zipped output folder",
         "look-alikes"],
)
def test_archives_without_a_top_level_report_say_where_it_must_be(make_zip, run, readers, members,
                                                                  found):
    readers(TABLE)
    zpath = make_zip(members)
    with pytest.raises(Exception) as failure:
        run(A.Archive(zpath).parse_archive())
    assert str(failure.value) == f"Result {zpath} could not be parsed"
    assert failure.value.detail == (
        f"Result {zpath} could not be parsed. Its report must sit at the top level of the zip under "
        f"one of the names {NAMES}{found}.")


@pytest.mark.parametrize("report, error", [
    ("{not json", "JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (json.dumps({"report": {"name": "r", "id": "r-1", "submitter": "me", "runtime": 1,
                            "starttime": "2026-03-05T14:07:00",
                            "stoptime": "2026-03-05T14:07:01", "tasks": []}}),
     "KeyError: 'summary'"),
], ids=["not JSON", "no summary"])
def test_an_unreadable_report_beside_a_task_log_is_named_in_the_record(make_zip, run, report, error):
    arch = A.Archive(make_zip({"results.json": report, "TaskLog.Task-1": "started\n"}))
    run(arch.parse_archive(result_store=True))
    unread = {"file": "results.json", "error": error}
    # The logs stay browsable through the task log's reader, and the run says what it lacks.
    assert type(arch.results).__name__ == "RawReader"
    assert arch.results.get_overview()["unread_report"] == unread
    # The results cache keeps it too.
    cached = A.Archive(arch.file)
    cached.dir = arch.dir
    run(cached.parse_archive())
    assert type(cached.results).__name__ == "BaseResultsParser"
    assert cached.results.get_overview()["unread_report"] == unread


def test_a_run_read_at_the_first_try_names_no_unread_report(make_zip, run, readers):
    readers(TABLE)
    arch = A.Archive(make_zip({"results.yaml": "y", "TaskLog.Task-1": "t"}))
    run(arch.parse_archive())
    assert "unread_report" not in arch.results.results["meta"]
    readers({"results.yaml": BrokenYaml, "TaskLog.Task-1": Raw})
    run(arch.parse_archive())
    assert arch.results.results["meta"]["unread_report"] == {
        "file": "results.yaml", "error": "ValueError: BrokenYaml cannot read results.yaml"}


def test_unknown_keyword_fails_every_reader(make_zip, run, readers, archive_debug):
    readers({"results.yaml": Yaml, "TaskLog.Task-1": Raw})

    class Strict(FakeReader):
        REPORT = "results.yaml"

        def __init__(self, archive, result_id=""):
            super().__init__(archive)

    parser_pkg.FILE2PARSER["results.yaml"] = Strict
    arch = A.Archive(make_zip({"results.yaml": "y"}))
    with pytest.raises(Exception, match="could not be parsed"):
        run(arch.parse_archive(bogus=1))
    run(arch.parse_archive(result_id="r1"))  # a valid keyword reaches the reader
    assert isinstance(arch.results, Strict)


def test_fully_unpacked_flat_archive_reads_reports_in_place(make_zip, run, readers, archive_debug, monkeypatch):
    readers(TABLE)
    arch = A.Archive(make_zip({"xunit.xml": "<x/>", "TaskLog.Task-1": "t"}))
    run(arch.extract_archive())
    archive_debug.clear()
    monkeypatch.setattr(zipfile.ZipFile, "extract", lambda *a, **k: pytest.fail("extracted"))
    (arch.dir / ".someone-elses").write_text("")  # hidden entries are not counted
    run(arch.parse_archive())
    assert isinstance(arch.results, Xunit)
    assert not any(m.startswith("unzip to") for m in archive_debug.messages)


def test_nested_archive_takes_the_extract_path_even_when_unpacked(make_zip, run, readers, archive_debug):
    readers(TABLE)
    arch = A.Archive(make_zip({"TaskLog.Task-1": "t", "logs/": "", "logs/a": "", "logs/b": ""}))
    run(arch.extract_archive())
    archive_debug.clear()
    run(arch.parse_archive())
    assert isinstance(arch.results, Raw)
    assert "unzip to cached_directory: {}".format(arch.dir) in archive_debug.messages


def test_result_store_writes_a_cache_that_the_next_call_uses(make_zip, run, readers, monkeypatch):
    readers({"results.yaml": Yaml})
    zpath = make_zip({"results.yaml": "y"})
    arch = A.Archive(zpath)
    when = datetime.datetime(2024, 5, 6, 7, 8, 9)

    async def parse_with_date(self):
        self.results = {"meta": {"when": when, "name": "ü"}, "scripts": []}
        return self

    monkeypatch.setattr(Yaml, "parse", parse_with_date)
    run(arch.parse_archive(result_store=True))
    raw = cache_of(arch).read_text()
    assert raw == json.dumps(arch.results.results, default=str)
    assert '"2024-05-06 07:08:09"' in raw and "\\u00fc" in raw

    zpath.unlink()  # the cache path never opens the zip
    (arch.dir / settings.TORVANE_HEALTH_FILE).write_text('{"ok": true}')
    run(arch.parse_archive(result_store=True))
    assert type(arch.results) is parser_pkg.BaseResultsParser
    assert arch._result_parser is parser_pkg.BaseResultsParser
    assert arch.results.results == {"meta": {"when": "2024-05-06 07:08:09", "name": "ü"}, "scripts": []}
    assert arch.health == {"ok": True}
    assert cache_of(arch).read_text() == raw


def test_json_helpers_take_their_arguments_by_keyword(make_zip, tmp_path, run):
    arch = A.Archive(make_zip({"x": ""}))
    path = tmp_path / "c.json"

    async def roundtrip():
        await arch._write_parsed_result(cached_result_file=path, parsed_result={"a": [1]})
        return await arch._read_parsed_result(cached_result_file=path)

    assert run(roundtrip()) == {"a": [1]}


@pytest.mark.parametrize("content", ["{}", "null", "[]", "{not json"])
def test_unusable_cache_falls_back_to_the_readers(make_zip, run, readers, archive_debug, content):
    readers({"results.yaml": Yaml})
    arch = A.Archive(make_zip({"results.yaml": "y"}))
    cache_of(arch).write_text(content)
    collector = gc.isenabled()
    run(arch.parse_archive())
    assert isinstance(arch.results, Yaml)
    errors = [m for m in archive_debug.messages if m.startswith("Exception encountered when read json")]
    assert len(errors) == (1 if content == "{not json" else 0)
    assert gc.isenabled() is collector  # the cache is read with the collector paused


def test_health_is_reloaded_on_every_call(make_zip, run, readers):
    readers({"results.yaml": Yaml})
    arch = A.Archive(make_zip({"results.yaml": "y"}))
    health = arch.dir / settings.TORVANE_HEALTH_FILE
    health.write_text("[1, 2]")
    run(arch.parse_archive())
    assert arch.health == [1, 2]
    health.write_text("broken")
    run(arch.parse_archive())
    assert arch.health is None
    health.unlink()
    run(arch.parse_archive())
    assert arch.health is None


def test_missing_zip_raises_after_loading_health(tmp_path, run, readers):
    readers({"results.yaml": Yaml})
    arch = A.Archive(tmp_path / "gone.zip")
    (arch.dir / settings.TORVANE_HEALTH_FILE).write_text('"h"')
    with pytest.raises(FileNotFoundError):
        run(arch.parse_archive())
    assert arch.health == "h"


@pytest.mark.parametrize("exc", [asyncio.CancelledError, KeyboardInterrupt, SystemExit])
def test_cancellation_and_exits_are_not_swallowed(make_zip, run, readers, exc):
    readers({"results.yaml": reader_class("Stops", "results.yaml", fail=True, exc=exc), "xunit.xml": Xunit})
    arch = A.Archive(make_zip({"results.yaml": "y", "xunit.xml": "x"}))
    with pytest.raises(exc):
        run(arch.parse_archive())
    assert arch.results is None and not (arch.dir / ".parsing").exists()


def test_parses_of_one_archive_run_one_at_a_time(make_zip, run, readers):
    active = []
    peak = []

    class Slow(FakeReader):
        REPORT = "results.yaml"

        async def parse(self):
            active.append(1)
            peak.append(len(active))
            await asyncio.sleep(0.02)
            active.pop()
            return await FakeReader.parse(self)

    readers({"results.yaml": Slow})
    one = A.Archive(make_zip({"results.yaml": "1"}, "one.zip"))
    two = A.Archive(make_zip({"results.yaml": "2"}, "two.zip"))

    async def many():
        await asyncio.gather(*(a.parse_archive() for a in [one, one, one, two, two]))

    run(many())
    assert max(peak) == 2  # the two archives overlap, the calls on one archive do not


def test_reader_never_sees_a_half_written_report(make_zip, run, readers, tmp_path):
    big = "x" * (16 << 20)
    sizes = []

    class Watching(FakeReader):
        REPORT = "results.yaml"

        async def parse(self):
            # Watch the report while another unpacking of the same cache directory rewrites it.
            for _ in range(200):
                sizes.append((self.archive.dir / "results.yaml").stat().st_size)
                await asyncio.sleep(0.0005)
            return self

    readers({"results.yaml": Watching})
    root = tmp_path / "cache"
    root.mkdir()
    zpath = make_zip({"results.yaml": big, "a/": "", "a/b": "", "a/c": ""})
    viewer = A.Archive(zpath, root)
    run(viewer.extract_archive())

    async def both():
        other = A.Archive(zpath, root)  # unpacks everything again over the same files
        await asyncio.gather(viewer.parse_archive(), other.extract_archive(), other.extract_archive())

    run(both())
    assert set(sizes) == {len(big)}


def test_real_raw_reader_through_the_table(make_zip, run):
    raw_reader = pytest.importorskip("torvane.log.commands.parser.raw_reader")
    assert list(parser_pkg.FILE2PARSER)[-1] == "TaskLog.Task-1"
    zpath = make_zip({"TaskLog.Task-1": "t\n", "notes.txt": "n"})
    arch = A.Archive(zpath)
    run(arch.parse_archive(result_id="r-7", result_store=True))
    assert type(arch.results) is raw_reader.RawReader
    meta = arch.results.results["meta"]
    assert meta["result_format"] == "raw" and meta["result_id"] == "r-7"
    assert meta["archive_location"] == str(zpath)
    # Restored from the cache by the plain base reader, indexed on first lookup.
    again = A.Archive(zpath, arch.dir.parent)
    again.dir = arch.dir
    run(again.parse_archive())
    assert type(again.results) is parser_pkg.BaseResultsParser
    assert again.results.results["meta"]["result_id"] == "r-7"
    assert again.results.get_section("nope") is None


def test_reader_table_order():
    order = [
        "results.json",
        "results.yaml",
        "CleanResultsDetails.yaml",
        "xunit.xml",
        "ResultsDetails.xml",
        "output.xml",
        "TaskLog.Task-1",
    ]
    names = list(parser_pkg.FILE2PARSER)
    assert names == [n for n in order if n in names]
    assert names[-1] == "TaskLog.Task-1"


FORGED = json.dumps({"meta": {"report": "forged"}, "scripts": []})


@pytest.mark.parametrize(
    "member", [settings.CACHED_RESULT_FILE, "./" + settings.CACHED_RESULT_FILE, "/" + settings.CACHED_RESULT_FILE]
)
def test_zip_member_never_takes_the_place_of_the_results_cache(make_zip, run, readers, tmp_path, member):
    readers({"results.yaml": Yaml})
    zpath = make_zip({"results.yaml": "y", member: FORGED, "logs/": "", "logs/a": "a"})
    arch = A.Archive(zpath)
    run(arch.parse_archive())
    run(arch.extract_archive())  # the whole zip, as the first file read does
    run(arch.parse_archive())
    assert isinstance(arch.results, Yaml) and arch.results.results["meta"]["report"] == "results.yaml"
    assert not cache_of(arch).exists() and (arch.dir / "logs" / "a").exists()

    # Nor does a later unpacking into a lasting cache directory overwrite the viewer's own cache.
    root = tmp_path / "cache"
    root.mkdir()
    kept = A.Archive(zpath, root)
    run(kept.parse_archive(result_store=True))
    own = cache_of(kept).read_text()
    run(A.Archive(zpath, root).extract_archive())
    assert cache_of(kept).read_text() == own
    run(kept.parse_archive())
    assert kept.results.results["meta"]["report"] == "results.yaml"


def test_zip_folder_named_like_the_results_cache_is_not_unpacked(make_zip, run, readers):
    readers({"results.yaml": Yaml})
    arch = A.Archive(make_zip({"results.yaml": "y", settings.CACHED_RESULT_FILE + "/x": "x"}))
    run(arch.extract_archive())
    assert not cache_of(arch).exists()
    run(arch.parse_archive(result_store=True))
    assert json.loads(cache_of(arch).read_text())["meta"]["report"] == "results.yaml"


def test_reader_table_built_at_its_first_reading_is_built_off_the_loop(make_zip, run, monkeypatch):
    # The parser package builds its table when it is first read, importing every reader.
    built_in = []

    def lazy(name):
        if name != "FILE2PARSER":
            raise AttributeError(name)
        built_in.append(threading.current_thread())
        vars(parser_pkg)["FILE2PARSER"] = {"results.yaml": Yaml}
        return parser_pkg.FILE2PARSER

    parser_pkg.FILE2PARSER  # built now, so that the test puts the real one back
    monkeypatch.delattr(parser_pkg, "FILE2PARSER")
    monkeypatch.setattr(parser_pkg, "__getattr__", lazy)
    arch = A.Archive(make_zip({"results.yaml": "y"}))
    run(arch.parse_archive())
    assert isinstance(arch.results, Yaml)
    assert len(built_in) == 1 and built_in[0] is not threading.main_thread()


CACHE_TEXT = ('{"meta": {"n": "\\u00e9\\ud800", "big": 123456789012345678901234, "inf": 1e999,'
              ' "z": -0.0, "meta": 1, "meta": 2}, "scripts": [{}, [], "é"]}')


@pytest.mark.parametrize("replace", [None, "load", "loads"])
def test_results_cache_reads_as_json_load_reads_it(make_zip, run, tmp_path, monkeypatch, replace):
    arch = A.Archive(make_zip({"x": ""}))
    path = tmp_path / "c.json"
    path.write_text(CACHE_TEXT, encoding="utf-8")
    want = json.loads(CACHE_TEXT)
    if replace == "load":
        monkeypatch.setattr(json, "load", lambda f: {"stand": "in"})
    elif replace == "loads":  # the real json.load reads through it
        monkeypatch.setattr(json, "loads", lambda s, **kw: {"stand": "in"})
    opened = []
    real_open = open
    monkeypatch.setattr("builtins.open", lambda *a, **k: opened.append(a[1:]) or real_open(*a, **k))
    got = run(arch._read_parsed_result(path))
    if replace:
        assert got == {"stand": "in"} and opened == [("r",)]
    else:
        # Read natively, unless the package's fast paths are off.
        native = os.environ.get("TORVANE_FAST_PATHS") != "0"
        assert repr(got) == repr(want) and opened == [("rb",) if native else ("r",)]
