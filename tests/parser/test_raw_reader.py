"""RawReader: a results record without tasks."""

import getpass
import inspect
import pathlib
import pickle

import pytest

from parser_support import run
from torvane.log.commands.parser import raw_reader
from torvane.log.commands.parser.base_parser import BaseResultsParser
from torvane.log.commands.parser.raw_reader import RawReader

JOB_KEYS = [
    "suite_name", "result_id", "result_format", "submitter", "user", "testbed", "run_time",
    "start_time", "stop_time", "kelm_tree", "exec_host", "archive_location", "related_id",
    "component", "branch", "created_by", "job", "meta_info",
]
COUNTERS = ["pass", "passx", "fail", "abort", "block", "skip", "error", "total_tasks",
            "applicable_tasks"]


class Arch:
    def __init__(self, file):
        self.file = file
        self.dir = None
        self.results = None


def test_a_record_without_tasks(monkeypatch):
    monkeypatch.setattr(getpass, "getuser", lambda: "viewer")
    archive = Arch(pathlib.Path("/runs/job.2024.zip"))
    reader = RawReader(archive)
    assert run(reader.parse()) is reader
    results = reader.results
    assert list(results) == ["meta", "scripts", "summary"]
    info = results["meta"]
    assert list(info) == JOB_KEYS
    assert info == {
        "suite_name": "", "result_id": "", "result_format": "raw", "submitter": "",
        "user": "viewer", "testbed": "", "run_time": "", "start_time": None, "stop_time": None,
        "kelm_tree": "", "exec_host": "", "archive_location": "/runs/job.2024.zip",
        "related_id": "N/A", "component": "N/A", "branch": "N/A", "created_by": "", "job": "",
        "meta_info": {},
    }
    assert info["meta_info"] is BaseResultsParser(archive).meta_info
    assert results["scripts"] == [] and list(results["summary"]) == COUNTERS
    assert set(results["summary"].values()) == {0}
    assert reader.get_task_names() == [] and reader.get_section("1") is None
    overview = reader.get_overview()
    assert list(overview) == JOB_KEYS + ["summary"]
    assert overview["summary"] is results["summary"]


def test_reader_attributes_reach_the_job_info():
    reader = RawReader(Arch("a.zip"), result_id="R-7", related_id="REL", created_by="me",
                       component="c", branch="b", meta_info={"k": "v"})
    info = run(reader.parse()).results["meta"]
    assert (info["result_id"], info["related_id"], info["created_by"]) == ("R-7", "REL", "me")
    reader._parse_job_info(_format="other")
    assert reader.results["meta"]["result_format"] == "other"
    assert (info["component"], info["branch"], info["meta_info"]) == ("c", "b", {"k": "v"})
    assert info["suite_name"] == info["job"] == ""


def test_parse_again_gives_an_equal_fresh_record():
    reader = RawReader(Arch("a.zip"))
    first = run(reader.parse()).results
    meta, scripts = first["meta"], first["scripts"]
    run(reader.parse())
    assert reader.results is first and list(first) == ["meta", "scripts", "summary"]
    assert reader.results["meta"] == meta and reader.results["meta"] is not meta
    assert reader.results["scripts"] is not scripts


def test_user_lookup_failure_propagates(monkeypatch):
    def no_user():
        raise OSError("No username set in the environment")

    monkeypatch.setattr(raw_reader.getpass, "getuser", no_user)
    with pytest.raises(OSError, match="No username"):
        run(RawReader(Arch("a.zip")).parse())


def test_parse_is_a_coroutine_that_awaits_nothing():
    reader = RawReader(Arch("a.zip"))
    assert inspect.iscoroutinefunction(RawReader.parse)
    coro = reader.parse()
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert done.value.value is reader


def test_module_shape_and_pickling():
    assert RawReader.__bases__ == (BaseResultsParser,)
    assert "__init__" not in vars(RawReader)
    assert [k for k in vars(RawReader) if not k.startswith("__")] == [
        "parse", "_parse_job_info", "_parse_job", "_parse_job_summary"]
    reader = run(RawReader(Arch("a.zip"), result_id="r").parse())
    copy = pickle.loads(pickle.dumps(reader))
    assert type(copy) is RawReader and copy.results == reader.results
    assert hasattr(copy, "sections_dict")


def test_through_the_archive_and_its_results_cache(tmp_path):
    archive_module = pytest.importorskip("torvane.log.commands.archive")
    import zipfile

    from parser_support import TaskLog

    zip_path = tmp_path / "run.zip"
    log = TaskLog().log("+++ R1: config +++").log("done")
    with zipfile.ZipFile(zip_path, "w") as zf:
        zf.writestr("TaskLog.Task-1", log.text())
    (tmp_path / "cache").mkdir()
    archive = archive_module.Archive(zip_path, unzip_dir=tmp_path / "cache")
    run(archive.parse_archive(result_store=True, result_id="R-1"))
    assert type(archive.results) is RawReader
    assert archive.results.results["meta"]["archive_location"] == str(zip_path)
    assert archive.results.results["meta"]["result_id"] == "R-1"
    # A second archive over the same cache restores the record into a plain, unindexed reader;
    # its lookups index it on first use.
    again = archive_module.Archive(zip_path, unzip_dir=tmp_path / "cache")
    run(again.parse_archive())
    assert type(again.results) is BaseResultsParser
    assert not hasattr(again.results, "sections_dict")
    assert again.results.get_task_names() == [] and again.results.get_section("1") is None
    assert list(again.results.get_overview())[-1] == "summary"
