"""The base results reader: construction, indexing, lookups, overview, pickling."""

import concurrent.futures
import multiprocessing
import pickle
import subprocess
import sys
import textwrap

import pytest

from parser_support import run
from torvane.log.commands.parser import _base_reader_core as core
from torvane.log.commands.parser.base_parser import BaseResultsParser, LogSection


class PlainArchive:
    """Picklable: what a reader needs of an archive when it is sent to a worker process."""

    def __init__(self, file="run.zip", dir="/tmp/cache"):
        self.file = file
        self.dir = dir
        self.results = None


class TwoStepReader(BaseResultsParser):
    """A reader as the reader modules write one: an async parse ending in the base parse."""

    async def parse(self):
        self._sequence_number += 1
        self.results["meta"] = {"exec_host": "h", "result_format": "x"}
        self.results["scripts"] = [task("t1", [section(self._sequence_number)])]
        self.results["summary"] = {"pass": 1}
        return super().parse()


def section(n, parent=None, **extra):
    record = {"id": str(n), "sequence_number": n, "parent_id": parent, "parents": []}
    record.update(extra)
    return record


def task(task_id, sections=None):
    entry = {"meta": {"task_id": task_id, "name": task_id + ".py", "path": ""}}
    if sections is not None:
        entry["sections"] = sections
    return entry


def restored(record):
    reader = BaseResultsParser(PlainArchive())
    reader.results = record
    return reader


def two_task_record():
    return {
        "meta": {"exec_host": "host1", "result_format": "yaml"},
        "scripts": [
            task("a", [section(1), section(2, "1", log_file="a.log")]),
            task("b", [section(3), section(4, "3")]),
            task("c"),
        ],
        "summary": {"pass": 2, "total_tasks": 3},
    }


def test_constructor_attributes_and_defaults():
    archive = PlainArchive()
    reader = BaseResultsParser(archive)
    assert list(vars(reader)) == [
        "archive", "results", "_sequence_number", "uuid", "result_id", "related_id",
        "component", "branch", "store_results", "created_by", "meta_info", "BLANK",
    ]
    assert reader.archive is archive
    assert (reader.results, reader._sequence_number, reader.BLANK) == ({}, 0, "")
    assert (reader.related_id, reader.component, reader.branch) == ("N/A", "N/A", "N/A")
    assert (reader.result_id, reader.created_by, reader.store_results) == ("", "", False)
    # One default meta_info dict, shared by every reader built without one.
    assert reader.meta_info == {} and BaseResultsParser(archive).meta_info is reader.meta_info
    mine = {"k": 1}
    assert BaseResultsParser(archive, meta_info=mine).meta_info is mine
    assert not hasattr(reader, "sections_dict")


@pytest.mark.parametrize(
    "result_id, uuid, expected",
    [("r1", "", "r1"), ("r1", "u1", "u1"), ("", "", ""), ("", "u1", "u1")],
)
def test_uuid_falls_back_to_result_id(result_id, uuid, expected):
    assert BaseResultsParser(PlainArchive(), result_id, uuid).uuid == expected


def test_positional_and_keyword_arguments():
    a = PlainArchive()
    r = BaseResultsParser(a, "rid", "uid", True, "rel", "comp", "br", "me", {"x": 1})
    assert (r.result_id, r.uuid, r.store_results, r.related_id) == ("rid", "uid", True, "rel")
    assert (r.component, r.branch, r.created_by, r.meta_info) == ("comp", "br", "me", {"x": 1})
    r = BaseResultsParser(archive=a, branch="b2")
    assert r.branch == "b2" and r.archive is a


def test_parse_indexes_every_section_sharing_the_records():
    record = two_task_record()
    reader = restored(record)
    assert reader.parse() is reader
    assert reader.meta is record["meta"] and reader.scripts is record["scripts"]
    assert reader.summary is record["summary"]
    assert list(reader.sections_dict) == ["1", "2", "3", "4"]
    s2 = reader.get_section("2")
    assert isinstance(s2, LogSection)
    assert s2.data is record["scripts"][0]["sections"][1]
    assert s2.host == "host1" and s2.archive is reader.archive
    assert s2.logfile.endswith("/a.log")
    # Ids are text.
    assert reader.get_section(1) is None and reader.get_section("9") is None
    s2["seen"] = True
    assert record["scripts"][0]["sections"][1]["seen"] is True


def test_parse_again_builds_new_sections_over_the_same_records():
    reader = restored(two_task_record())
    reader.parse()
    first = reader.get_section("1")
    reader.parse()
    again = reader.get_section("1")
    assert again is not first and again.data is first.data


def test_missing_meta_and_keys():
    reader = restored({"scripts": []})
    reader.parse()
    assert (reader.meta, reader.summary, reader.sections_dict) == (None, None, {})
    assert reader.get_task_names() == []


@pytest.mark.parametrize("first_call", ["get_section", "get_task_names", "get_overview"])
def test_restored_record_is_indexed_once_on_first_use(first_call, monkeypatch):
    reader = restored(two_task_record())
    calls, parses = [], []
    original = BaseResultsParser.prepare_sections
    monkeypatch.setattr(
        BaseResultsParser, "prepare_sections", lambda self: (calls.append(1), original(self))[1]
    )
    # The object's own parse does the indexing, looked up when the lookup runs.
    own_parse = reader.parse
    reader.parse = lambda: (parses.append(1), own_parse())[1]
    arg = ("1",) if first_call == "get_section" else ()
    getattr(reader, first_call)(*arg)
    assert calls == [1] and parses == [1]
    reader.get_section("2")
    reader.get_task_names()
    reader.get_overview()
    assert calls == [1] and parses == [1]


def test_reader_with_async_parse_is_indexed_by_lookups_too():
    # A reader that a lookup reaches before its own parse ran: the base indexing runs, no
    # coroutine is left un-awaited and nothing raises for want of parse.
    reader = TwoStepReader(PlainArchive())
    reader.results = two_task_record()
    assert reader.get_section("3")["id"] == "3"
    reader = TwoStepReader(PlainArchive())
    assert run(reader.parse()) is reader
    assert list(reader.sections_dict) == ["1"]


def test_indexing_walks_the_tasks_as_they_were_when_it_began(monkeypatch):
    record = two_task_record()

    class DroppingSection(LogSection):
        # A section class that empties the task list while the walk is under way.
        def __init__(self, *args):
            super().__init__(*args)
            record["scripts"].clear()

    monkeypatch.setattr(core, "LogSection", DroppingSection)
    reader = restored(record)
    reader.parse()
    assert list(reader.sections_dict) == ["1", "2", "3", "4"] and record["scripts"] == []


def test_named_parameters_are_taken_by_keyword(make_archive):
    reader = restored(two_task_record())
    assert reader.get_section(section_uuid="2")["id"] == "2"
    section = reader.get_section("2")
    line = "0: host1: 2024-03-05T14:07:09: %LOG-6-INFO: %[pid=1]: text"
    assert section._has_line_prefix(line=line) is True
    assert section._get_time(line=line) == "14:07:09"


class Falsy:
    """A value whose truth test fails, as an array of several elements does."""

    def __bool__(self):
        raise ValueError("truth value is ambiguous")


@pytest.mark.parametrize(
    "build",
    [
        lambda: BaseResultsParser(PlainArchive(), uuid=Falsy()),
        lambda: LogSection(PlainArchive(), {"id": "1", "log_file": Falsy()}, "h"),
        lambda: LogSection(PlainArchive(), {"id": "1"}, "h", Falsy()),
    ],
)
def test_failing_truth_tests_reach_the_caller(build, monkeypatch):
    monkeypatch.setattr(core, "ADVERTISED_URL", "https://results/")
    with pytest.raises(ValueError, match="ambiguous"):
        build()


def test_failed_indexing_installs_no_partial_index():
    record = two_task_record()
    del record["scripts"][1]["sections"][0]["id"]
    reader = restored(record)
    for _ in range(2):
        # Every lookup tries again and fails again, instead of reporting "1" alone.
        with pytest.raises(KeyError):
            reader.get_section("1")
        assert not hasattr(reader, "sections_dict")
    # A failing re-index drops the earlier index too.
    good = restored(two_task_record())
    good.parse()
    del good.results["scripts"][0]["sections"][0]["id"]
    with pytest.raises(KeyError):
        good.parse()
    assert not hasattr(good, "sections_dict")


@pytest.mark.parametrize(
    "record, call, error",
    [
        ({"meta": {}}, "parse", TypeError),
        ({"meta": {}, "scripts": None}, "parse", TypeError),
        ({"scripts": [task("a", [section(1)])]}, "parse", AttributeError),
        ({"meta": None, "scripts": [task("a", [section(1)])]}, "parse", AttributeError),
        ({"meta": {}, "scripts": ["not a mapping"]}, "parse", AttributeError),
        ({"meta": None, "scripts": []}, "get_overview", TypeError),
        ({"meta": {}, "scripts": [{"sections": []}]}, "get_task_names", KeyError),
        ({"meta": {}, "scripts": [{"meta": {}}]}, "get_task_names", KeyError),
    ],
)
def test_malformed_records_raise_the_interpreters_errors(record, call, error):
    with pytest.raises(error):
        getattr(restored(record), call)()


def test_task_names_count_positions_not_sections():
    reader = restored(two_task_record())
    assert reader.get_task_names() == [
        {"task_id": "a", "sequence_number": 0},
        {"task_id": "b", "sequence_number": 1},
        {"task_id": "c", "sequence_number": 2},
    ]
    assert [list(n) for n in reader.get_task_names()] == [["task_id", "sequence_number"]] * 3


def test_overview_copies_job_info_and_shares_the_counters():
    record = {"meta": {"a": 1, "b": 2}, "scripts": [], "summary": {"pass": 0}}
    reader = restored(record)
    overview = reader.get_overview()
    assert list(overview) == ["a", "b", "summary"]
    assert overview["summary"] is record["summary"]
    overview["result_id"] = "x"
    overview["status"] = "done"
    overview["a"] = 9
    assert record["meta"] == {"a": 1, "b": 2}


def test_section_links_use_the_reader_uuid(monkeypatch):
    monkeypatch.setattr(core, "ADVERTISED_URL", "https://results/")
    reader = BaseResultsParser(PlainArchive(), result_id="rid")
    reader.results = two_task_record()
    reader.parse()
    url = reader.results["scripts"][1]["sections"][1]["light_logviewer_url"]
    assert url == "https://results/results/rid/run-results/section/4"
    # A restored record (no uuid) adds none.
    plain = restored(two_task_record())
    plain.parse()
    assert "light_logviewer_url" not in plain.results["scripts"][0]["sections"][0]


def _index_in_worker(reader):
    reader.parse()
    return sorted(reader.sections_dict), type(reader).__name__, reader.meta_info


def test_readers_pickle_and_travel_to_a_process_pool():
    reader = TwoStepReader(PlainArchive(), result_id="r", meta_info={"m": 1})
    run(reader.parse())
    copy = pickle.loads(pickle.dumps(reader))
    assert type(copy) is TwoStepReader
    assert copy.results == reader.results and copy.uuid == "r"
    assert isinstance(copy.get_section("1"), LogSection)
    assert copy.get_section("1").data is copy.results["scripts"][0]["sections"][0]
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        ids, name, meta_info = pool.submit(_index_in_worker, reader).result(timeout=60)
    assert (ids, name, meta_info) == (["1"], "TwoStepReader", {"m": 1})


@pytest.mark.parametrize(
    "settings, expected",
    [
        (None, ""),
        ("ADVERTISED_URL = 'https://res.example/'\n", "https://res.example/"),
        ("OTHER = 1\n", ""),
        ("raise RuntimeError('broken settings')\n", ""),
    ],
)
def test_advertised_url_comes_from_the_optional_settings(tmp_path, settings, expected):
    if settings is not None:
        pkg = tmp_path / "tolvan" / "results"
        pkg.mkdir(parents=True)
        (tmp_path / "tolvan" / "__init__.py").write_text("")
        (pkg / "__init__.py").write_text("")
        (pkg / "settings.py").write_text(settings)
    code = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = [{str(tmp_path)!r}, {sys.path[0]!r}]
        from torvane.log.commands.parser import _base_reader_core as core
        print(repr(core.ADVERTISED_URL))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(expected)


def _env():
    import os

    import torvane

    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(torvane.__file__))
    return env


def test_every_module_imports_in_a_fresh_interpreter():
    code = (
        "import torvane.log.commands.parser.raw_reader as r, "
        "torvane.log.commands.parser.base_parser as b, "
        "torvane.log.commands.parser._base_reader_core as c, logging;"
        "assert b.BaseResultsParser is c.BaseResultsParser;"
        "assert r.RawReader.__mro__[1] is c.BaseResultsParser;"
        "assert c.logger is logging.getLogger('torvane.log.commands.parser._base_reader_core');"
        "print([n for n in ('BaseResultsParser','Pattern','LogSection','LogExecute')])"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_env())
    assert out.returncode == 0, out.stderr


def test_class_shapes():
    assert BaseResultsParser.__module__ == "torvane.log.commands.parser._base_reader_core"
    assert LogSection.__mro__[1].__name__ == "UserDict"
    members = [k for k in vars(LogSection) if not k.startswith("__") or k == "__hash__"]
    assert members[:9] == [
        "_has_line_prefix", "_get_time", "get_robot_log_content", "child_execute",
        "all_executions", "get_execution", "read_logs", "read_log_lines", "__hash__",
    ]
    assert isinstance(vars(LogSection)["child_execute"], property)


def test_the_module_needs_aiofiles():
    code = (
        "import sys; sys.modules['aiofiles'] = None\n"
        "try:\n"
        "    import torvane.log.commands.parser._base_reader_core\n"
        "except ImportError:\n"
        "    print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_env())
    assert out.stdout.strip() == "refused", out.stderr


def test_a_reader_over_the_real_archive_pickles(tmp_path):
    archive_module = pytest.importorskip("torvane.log.commands.archive")
    (tmp_path / "cache").mkdir()
    archive = archive_module.Archive(tmp_path / "run.zip", unzip_dir=tmp_path / "cache")
    reader = TwoStepReader(archive, result_id="r")
    run(reader.parse())
    copy = pickle.loads(pickle.dumps(reader))
    assert copy.results == reader.results and str(copy.archive.dir) == str(archive.dir)
