"""ScourelReader: the device-clean report "CleanResultsDetails.yaml"."""

import datetime
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import zipfile

import pytest
import yaml

from parser_support import archive_class, run
from torvane.log.commands import parser as parser_pkg
from torvane.log.commands.parser.scourel_reader import ScourelReader

REPORT = "CleanResultsDetails.yaml"
COUNTERS = ["abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx",
            "skip", "total_tasks", "unknown"]
TASK_KEYS = ["start_time", "stop_time", "run_time", "section_name", "section_id", "section_type",
             "log_file", "log_start", "log_size", "log_start_line", "log_size_line", "result",
             "description", "parent_id", "parents", "source_file", "source_line",
             "sequence_number", "id"]
DEVICE_KEYS = ["parent_id", "start_time", "stop_time", "run_time", "result", "parents",
               "sequence_number", "id", "section_id", "section_name", "section_type",
               "description", "log_file", "log_start", "log_size", "log_start_line",
               "log_size_line", "source_file", "source_line"]
STEP_KEYS = ["start_time", "stop_time", "run_time", "result", "sequence_number", "id",
             "section_name", "section_id", "parent_id", "parents", "log_file", "log_start",
             "log_size", "log_line_start", "log_line_size", "source_file", "source_line",
             "section_type"]
T0 = datetime.datetime(2024, 3, 5, 10, 0, 0)


class Arch:
    def __init__(self, directory, file="/runs/clean.zip"):
        self.dir = pathlib.Path(directory)
        self.file = pathlib.Path(file)
        self.results = None


def logfile(name="CleanLog.txt", begin=0, size=10):
    return {"name": name, "begin": begin, "size": size, "begin_lines": 1, "size_lines": 2}


def timed(**extra):
    element = {"starttime": T0, "stoptime": T0 + datetime.timedelta(seconds=5), "runtime": 5,
               "result": "passed", "logfile": logfile()}
    element.update(extra)
    return element


def step(name, **extra):
    return timed(name=name, **extra)


def clean_task(devices, passed=1, failed=0):
    return timed(devices=devices, summary={"pass": passed, "fail": failed})


def report(**extra):
    doc = {"starttime": T0, "stoptime": T0 + datetime.timedelta(minutes=1), "runtime": 60,
           "initinfo": {"resultid": "RID", "submitter": "ann", "user": "u", "cli": "clean -x",
                        "testbed_name": "tb1", "host": "h1"},
           "summary": {"pass": 3, "fail": 2, "total": 7}}
    doc.update(extra)
    return doc


@pytest.fixture
def read(tmp_path):
    def parse(doc, **kwargs):
        (tmp_path / REPORT).write_text(yaml.safe_dump(doc, sort_keys=False))
        reader = ScourelReader(Arch(tmp_path), **kwargs)
        assert run(reader.parse()) is reader
        return reader

    return parse


def links(records):
    return [(r["sequence_number"], r["parent_id"], r["parents"], r["section_type"])
            for r in records]


def test_tasks_devices_and_steps(read):
    first = clean_task({"dev1": timed(steps={"s1": step("Erase"), "s2": step("Erase")}),
                        "dev2": timed()}, passed=3, failed=2)
    reader = read(report(tasks={"task-a": first, "task-b": clean_task({})}))
    results = reader.results
    assert list(results) == ["meta", "scripts", "summary"]
    a, b = results["scripts"]
    assert list(a) == ["meta", "sections", "summary"]
    assert a["meta"] == {"task_id": "task-a", "name": "task-a", "path": ""}
    records = a["sections"]
    assert links(records) == [(1, None, [], "testscript"), (2, "1", [1], "testcase"),
                              (3, "2", [1, 2], "step"), (4, "2", [1, 2], "step"),
                              (5, "1", [1], "testcase")]
    assert [list(r) for r in records[:3]] == [TASK_KEYS, DEVICE_KEYS, STEP_KEYS]
    assert [r["section_id"] for r in records] == ["task-a", "dev1", "Erase", "Erase", "dev2"]
    assert records[2]["source_line"] == "" and records[1]["source_line"] == 0
    # values stay as loaded: YAML time stamps are date-time values
    assert records[0]["start_time"] == T0 and records[2]["log_line_start"] == 1
    assert b["sections"][0]["sequence_number"] == 6
    assert list(a["summary"]) == COUNTERS
    assert (a["summary"]["total_tasks"], a["summary"]["applicable_tasks"]) == (5, 5)
    assert (results["summary"]["total_tasks"], results["summary"]["applicable_tasks"]) == (7, 7)
    assert {k for k, v in results["summary"].items() if v} == {"pass", "fail", "total_tasks",
                                                               "applicable_tasks"}
    assert reader.get_section("4")["section_name"] == "Erase"


def test_job_information(read):
    meta_info = {"m": 1}
    info = read(report(tasks={}), meta_info=meta_info, related_id="rel").results["meta"]
    assert list(info) == ["suite_name", "result_id", "result_format", "submitter", "user", "cli",
                          "start_time", "stop_time", "run_time", "testbed", "kelm_tree",
                          "exec_host", "archive_location", "related_id", "component", "branch",
                          "created_by", "job", "meta_info"]
    assert info["result_id"] == "RID" and info["result_format"] == "scourel"
    assert (info["suite_name"], info["job"], info["kelm_tree"]) == ("", "", "")
    assert (info["start_time"], info["testbed"], info["exec_host"]) == (T0, "tb1", "h1")
    assert (info["component"], info["related_id"]) == ("N/A", "rel")
    assert info["meta_info"] is meta_info and info["archive_location"] == "/runs/clean.zip"


def test_job_information_defaults(read):
    doc = report(tasks={})
    doc["initinfo"] = {"submitter": None, "user": None, "cli": "c", "host": "h"}
    info = read(doc, result_id="given").results["meta"]
    assert (info["result_id"], info["submitter"], info["user"], info["testbed"]) == (
        "given", "", None, "")


@pytest.mark.parametrize("path", [("initinfo", "resultid"), ("initinfo", "submitter"),
                                  ("initinfo", "host"), ("summary", "total"), ("runtime",)])
def test_required_keys(tmp_path, path):
    doc = report(tasks={})
    holder = doc
    for key in path[:-1]:
        holder = holder[key]
    del holder[path[-1]]
    (tmp_path / REPORT).write_text(yaml.safe_dump(doc))
    with pytest.raises(KeyError, match=path[-1]):
        run(ScourelReader(Arch(tmp_path)).parse())


@pytest.mark.parametrize("testbed, name", [("tb9", "tb9"), ("", "__dummy_testbed"),
                                           (None, "__dummy_testbed"), (..., "__dummy_testbed")])
def test_report_without_tasks_is_one_pseudo_task(read, testbed, name):
    doc = report(**clean_task({"dev": timed()}, passed=4, failed=1))
    doc["summary"]["total"] = 9
    if testbed is ...:
        del doc["initinfo"]["testbed_name"]
    else:
        doc["initinfo"]["testbed_name"] = testbed
    reader = read(doc)
    (only,) = reader.results["scripts"]
    assert only["meta"] == {"task_id": name, "name": name, "path": ""}
    assert [r["section_id"] for r in only["sections"]] == [name, "dev"]
    # the task record takes its times from the top level, like the job information
    assert only["sections"][0]["run_time"] == reader.results["meta"]["run_time"] == 5
    assert only["summary"]["total_tasks"] == 5


def test_empty_task_map(read):
    assert read(report(tasks={})).results["scripts"] == []


@pytest.mark.parametrize("steps, kept", [
    (None, []),
    ([step("a")], []),
    ({"a": None, "b": step("B")}, ["B"]),
    ({"a": {"starttime": T0}, "b": step("B")}, ["B"]),
    # lacking a key read before its number: dropped without using one
    ({"a": {k: v for k, v in step("A").items() if k != "runtime"}, "b": step("B")}, ["B"]),
    ({"a": {k: v for k, v in step("A").items() if k != "result"}, "b": step("B")}, ["B"]),
])
def test_step_faults(read, steps, kept):
    device = timed() if steps is None else timed(steps=steps)
    records = read(report(tasks={"t": clean_task({"dev": device})})).results["scripts"][0]
    records = records["sections"]
    assert [r["section_name"] for r in records[2:]] == kept
    assert [r["sequence_number"] for r in records] == list(range(1, len(records) + 1))


def test_step_without_logfile_keeps_what_it_has(read):
    steps = {"a": {k: v for k, v in step("A").items() if k != "logfile"}, "b": step("B")}
    records = read(report(tasks={"t": clean_task({"dev": timed(steps=steps)})}))
    a, b = records.results["scripts"][0]["sections"][2:]
    assert list(a) == STEP_KEYS[:10] and (a["id"], b["id"]) == ("3", "4")


@pytest.mark.parametrize("devices, error", [(None, TypeError),
                                            ({"d": {"starttime": T0}}, KeyError)])
def test_device_faults_fail_the_parse(tmp_path, devices, error):
    (tmp_path / REPORT).write_text(yaml.safe_dump(report(tasks={"t": clean_task(devices)})))
    with pytest.raises(error):
        run(ScourelReader(Arch(tmp_path)).parse())


def test_python_tags_are_refused(tmp_path):
    marker = tmp_path / "ran"
    (tmp_path / REPORT).write_text("!!python/object/apply:os.system ['touch %s']\n" % marker)
    with pytest.raises(yaml.YAMLError):
        run(ScourelReader(Arch(tmp_path)).parse())
    assert not marker.exists()


def test_a_report_that_contains_itself_is_refused(tmp_path):
    (tmp_path / REPORT).write_text("initinfo: &i {resultid: r, submitter: s, cli: c, host: h,"
                                   " again: *i}\n")
    with pytest.raises(yaml.YAMLError, match="contains itself"):
        run(ScourelReader(Arch(tmp_path)).parse())


def test_missing_or_empty_report(tmp_path):
    with pytest.raises(FileNotFoundError):
        run(ScourelReader(Arch(tmp_path)).parse())
    (tmp_path / REPORT).write_text("")
    with pytest.raises(TypeError):
        run(ScourelReader(Arch(tmp_path)).parse())


def test_through_the_archive_and_its_json_cache(tmp_path):
    """Date-time values stay in the record and reach the results JSON cache as text."""
    doc = report(tasks={"t": clean_task({"dev": timed(steps={"s": step("S")})})})
    zip_path = tmp_path / "clean.zip"
    with zipfile.ZipFile(zip_path, "w") as zf:
        zf.writestr(REPORT, yaml.safe_dump(doc))
        zf.writestr("CleanLog.txt", "0123456789\n")
    assert parser_pkg.FILE2PARSER[REPORT] is ScourelReader
    (tmp_path / "cache").mkdir()
    archive = archive_class()(zip_path, unzip_dir=tmp_path / "cache")

    async def go():
        await archive.parse_archive(result_store=True)
        return archive.results, await archive.results.get_section("3").read_logs()

    reader, page = run(go())
    assert isinstance(reader, ScourelReader) and page["file_content"] == "0123456789"
    assert reader.results["meta"]["start_time"] == T0
    cache = json.loads((archive.dir / ".torvane_results.json").read_text())
    assert cache["meta"]["start_time"] == str(T0)
    assert cache["scripts"][0]["sections"][2]["stop_time"] == str(T0 + datetime.timedelta(seconds=5))


def test_step_builder_is_looked_up_on_the_reader(tmp_path):
    class Custom(ScourelReader):
        def _parse_step_info(self, step_id, element, parent_dict):
            record = super()._parse_step_info(step_id, element, parent_dict)
            return dict(record, key=step_id) if record else record

    steps = {"k1": step("A"), "k2": {"name": "incomplete"}, "k3": step("C")}
    (tmp_path / REPORT).write_text(yaml.safe_dump(report(tasks={"t": clean_task(
        {"dev": timed(steps=steps)})})))
    records = run(Custom(Arch(tmp_path)).parse()).results["scripts"][0]["sections"]
    assert [(r["section_name"], r["key"], r["id"]) for r in records[2:]] == [
        ("A", "k1", "3"), ("C", "k3", "4")]


def test_a_step_builder_replaced_for_good_is_never_taken_for_the_compiled_one():
    """The class's compiled step builder replaced (nothing else keeping it) and a new object
    that comes to lie where it lay: the device stage still calls the replacement. Run in a
    child interpreter, as the class stays changed."""
    code = textwrap.dedent("""
        import functools
        from torvane.log.commands.parser.scourel_reader import ScourelReader as Reader

        def patched(step_id, element, parent_dict):
            return {"id": "patched"}

        old = id(Reader.__dict__["_parse_step_info"])
        Reader._parse_step_info = None
        keep = []
        for _ in range(100_000):
            replacement = functools.partial(patched)
            if id(replacement) == old:
                break
            keep.append(replacement)
        Reader._parse_step_info = replacement
        logfile = {"name": "l", "begin": 0, "size": 1, "begin_lines": 0, "size_lines": 1}
        step = {"name": "s", "starttime": 0, "stoptime": 1, "runtime": 1, "result": "passed",
                "logfile": logfile}
        device = dict(step, steps={"k": step})
        print(Reader(None)._parse_section("dev", device)[1]["id"])
        """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "patched"
