"""RobotReader: Robot Framework output ("output.xml", --legacyoutput) as a results record."""

import datetime
import gc
import importlib.util
import inspect
import logging
import pathlib
import pickle
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET
import zipfile

import pytest

from parser_support import archive_class, run
from step_wrappers import counting_lookups
from torvane.log.commands.parser import FILE2PARSER, robot_reader
from torvane.log.commands.parser.base_parser import BaseResultsParser
from torvane.log.commands.parser.robot_reader import RobotReader

etree = pytest.importorskip("lxml.etree")

FMT = "%Y%m%d %H:%M:%S.%f"
JOB_KEYS = [
    "suite_name", "result_id", "result_format", "submitter", "testbed", "start_time", "stop_time",
    "run_time", "kelm_tree", "exec_host", "archive_location", "job", "related_id", "component",
    "branch", "created_by", "meta_info",
]
COUNTERS = ["abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx",
            "skip", "total_tasks", "unknown"]
SUITE_KEYS = [
    "start_time", "stop_time", "run_time", "section_name", "section_id", "section_type",
    "log_file", "log_start", "log_size", "result", "description", "parent_id", "parents",
    "source_file", "source_line", "sequence_number", "id",
]
SECTION_KEYS = [
    "parent_id", "start_time", "stop_time", "run_time", "result", "parents", "sequence_number",
    "id", "section_name", "section_id", "section_type", "description", "log_file", "log_start",
    "log_size", "source_file", "source_line",
]


class Arch:
    """What the reader uses of the run archive: its directory and zip path."""

    def __init__(self, directory, file="/runs/robot.zip"):
        self.dir = pathlib.Path(directory)
        self.file = pathlib.Path(file)
        self.results = None


def status(start="20240305 12:00:03.120", end="20240305 12:00:04.620", result="PASS"):
    return f'<status status="{result}" starttime="{start}" endtime="{end}"/>'


def kw(name, doc=None, extra=""):
    doc_el = f"<doc>{doc}</doc>" if doc is not None else ""
    return f'<kw name="{name}">{extra}{doc_el}{status()}</kw>'


def stats(*rows, total='<stat pass="1" fail="1" skip="0">All Tests</stat>'):
    return f"<statistics><total>{total}</total><suite>{''.join(rows)}</suite></statistics>"


def output(*suites, statistics=None):
    if statistics is None:
        statistics = stats('<stat id="s1" pass="1" fail="1" skip="0" name="S">S</stat>')
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<robot>{"".join(suites)}{statistics}</robot>'


def suite(sid="s1", name="S", body="", st=None):
    return f'<suite id="{sid}" name="{name}" source="/src/{name}.robot">{body}{st or status()}</suite>'


def case(tid, name, body="", st=None):
    tid_attr = f' id="{tid}"' if tid else ""
    return f'<test{tid_attr} name="{name}">{body}{st or status()}</test>'


def reader_for(tmp_path, xml, **kwargs):
    (tmp_path / "output.xml").write_text(xml)
    return RobotReader(Arch(tmp_path), **kwargs)


def parsed(tmp_path, xml, **kwargs):
    return run(reader_for(tmp_path, xml, **kwargs).parse())


def py_time(text):
    return str(datetime.datetime.strptime(text, FMT))


# -- Output written by Robot Framework itself ---------------------------------------------------

SUITE = """\
*** Settings ***
Documentation    Checks of the example lab

*** Test Cases ***
Passing Test
    [Documentation]    A test that passes
    Log    hello
    Documented Step    one
    Undocumented Step

Failing Test
    Documented Step    two
    Should Be Equal    1    2

*** Keywords ***
Documented Step
    [Arguments]    ${arg}
    [Documentation]    A documented keyword
    Log    step ${arg}

Undocumented Step
    No Operation
"""

FIRST = "*** Test Cases ***\nFirst A\n    Log    a\nFirst B\n    Fail    broken\n"
SECOND = "*** Test Cases ***\nSecond A\n    Log    b\n"
ONE_OF_EACH = ("*** Test Cases ***\nPasses\n    Log    a\nFails\n    Fail    broken\n"
               "Skipped\n    Skip    not today\n")
TWO_AND_A_SKIP = ("*** Test Cases ***\nA\n    Log    a\nB\n    Log    b\n"
                  "C\n    Skip    later\n")
TASKS = ("*** Tasks ***\nFile The Report\n    Log    done\nClose The Books\n    Fail    no books\n"
         "Wait\n    Skip    not yet\n")


def teardown(keyword):
    return f"*** Settings ***\nSuite Teardown    {keyword}\n\n"


def robot_output(directory, source, *options):
    """Runs Robot Framework on `source` (inside `directory`); returns the output.xml path (or
    that of an --output among `options`)."""
    out = subprocess.run(
        [sys.executable, "-m", "robot", "--legacyoutput", "--output", "output.xml", "--log",
         "NONE", "--report", "NONE", *options, source],
        cwd=directory, capture_output=True, text=True)
    path = directory / (options[options.index("--output") + 1] if "--output" in options
                        else "output.xml")
    assert path.exists(), out.stdout + out.stderr
    return path


@pytest.fixture(scope="module")
def robot_runs(tmp_path_factory):
    pytest.importorskip("robot")
    single = tmp_path_factory.mktemp("single")
    (single / "checks.robot").write_text(SUITE)
    directory = tmp_path_factory.mktemp("tree")
    (directory / "suites").mkdir()
    (directory / "suites" / "first.robot").write_text(FIRST)
    (directory / "suites" / "second.robot").write_text(SECOND)
    skips = tmp_path_factory.mktemp("skips")
    (skips / "mixed.robot").write_text(ONE_OF_EACH)
    nested = tmp_path_factory.mktemp("nested")
    (nested / "top" / "inner").mkdir(parents=True)
    (nested / "top" / "mixed.robot").write_text(ONE_OF_EACH)
    (nested / "top" / "inner" / "more.robot").write_text(TWO_AND_A_SKIP)
    rpa = tmp_path_factory.mktemp("rpa")
    (rpa / "books.robot").write_text(TASKS)
    runs = {"single": robot_output(single, "checks.robot"),
            "directory": robot_output(directory, "suites"),
            "skips": robot_output(skips, "mixed.robot"),
            "nested": robot_output(nested, "top"),
            "rpa": robot_output(rpa, "books.robot", "--rpa")}
    # Suite teardowns that fail or skip: in flat runs, and at every level of a tree.
    tree = {"top/__init__.robot": teardown("Fail    top teardown"),
            "top/mixed.robot": teardown("Fail    own teardown") + ONE_OF_EACH,
            "top/calm.robot": teardown("Log    fine") + TWO_AND_A_SKIP,
            "top/inner/__init__.robot": teardown("Skip    inner teardown"),
            "top/inner/more.robot": ONE_OF_EACH}
    for name, files, options in [
        ("teardown_fails", {"s.robot": teardown("Fail    broken") + ONE_OF_EACH}, []),
        ("teardown_skips", {"s.robot": teardown("Skip    later") + ONE_OF_EACH}, []),
        ("teardown_fails_tasks", {"s.robot": teardown("Fail    broken") + TASKS}, ["--rpa"]),
        ("child_teardown_fails", {"top/first.robot": teardown("Fail    broken") + TWO_AND_A_SKIP,
                                  "top/second.robot": TWO_AND_A_SKIP}, []),
        ("nested_teardowns", tree, []),
        ("setup_fails", {"s.robot": "*** Settings ***\nSuite Setup    Fail    no lab\n\n"
                                    + ONE_OF_EACH}, []),
        ("dry_run", {"s.robot": teardown("Fail    broken") + ONE_OF_EACH
                                + "Unknown\n    No Such Keyword\n"}, ["--dryrun"]),
    ]:
        where = tmp_path_factory.mktemp(name)
        for file_name, text in files.items():
            (where / file_name).parent.mkdir(parents=True, exist_ok=True)
            (where / file_name).write_text(text)
        runs[name] = robot_output(where, next(iter(files)).split("/")[0], *options)
    # rebot writes the tests' statuses with the teardowns applied.
    rebot = tmp_path_factory.mktemp("rebot")
    subprocess.run([sys.executable, "-m", "robot.rebot", "--legacyoutput", "--output", "output.xml",
                    "--log", "NONE", "--report", "NONE", str(runs["nested_teardowns"])],
                   cwd=rebot, capture_output=True)
    runs["rebot_nested_teardowns"] = rebot / "output.xml"
    assert runs["rebot_nested_teardowns"].exists()
    # Robot's documented flow for failed tests: run them again and merge the two outputs
    # (`rebot --merge`); and outputs of two runs combined into one (`rebot a.xml b.xml`). The top
    # suite of both has no times of its own, and a combined one no source.
    combined = tmp_path_factory.mktemp("rebot_combine")
    (combined / "b.robot").write_text(TWO_AND_A_SKIP)
    first = runs["skips"]
    rerun = robot_output(skips, "mixed.robot", "--rerunfailed", str(first), "--output", "rerun.xml")
    for name, where, options in [("rebot_merge", skips, ["--merge", first, rerun]),
                                 ("rebot_combine", combined,
                                  [first, robot_output(combined, "b.robot")])]:
        out = where / f"{name}.xml"
        subprocess.run([sys.executable, "-m", "robot.rebot", "--legacyoutput", "--output", out,
                        "--log", "NONE", "--report", "NONE", *options],
                       cwd=where, capture_output=True)
        merged = tmp_path_factory.mktemp(name) / "output.xml"
        merged.write_bytes(out.read_bytes())
        runs[name] = merged
    return runs


def archive_of(tmp_path, output_xml):
    zip_path = tmp_path / "robot_run.zip"
    with zipfile.ZipFile(zip_path, "w") as zf:
        zf.writestr("output.xml", output_xml.read_bytes())
    (tmp_path / "cache").mkdir()
    return archive_class()(zip_path, unzip_dir=tmp_path / "cache")


def test_a_passing_and_failing_suite_written_by_robot(robot_runs, tmp_path):
    xml = robot_runs["single"]
    archive = archive_of(tmp_path, xml)
    run(archive.parse_archive(result_id="R-9"))
    reader = archive.results
    assert type(reader) is RobotReader and FILE2PARSER["output.xml"] is RobotReader
    results = reader.results
    assert list(results) == ["meta", "scripts", "summary"]

    doc = ET.parse(xml).getroot()
    top = doc.find("suite")
    top_status = top.find("status")
    info = results["meta"]
    assert list(info) == JOB_KEYS
    start, end = top_status.get("starttime"), top_status.get("endtime")
    assert info["start_time"] == py_time(start) and info["stop_time"] == py_time(end)
    assert info["run_time"] == str(datetime.datetime.strptime(end, FMT)
                                   - datetime.datetime.strptime(start, FMT))
    assert (info["suite_name"], info["job"], info["result_format"], info["result_id"]) == (
        "Checks", "Checks", "robot", "R-9")
    assert info["archive_location"] == str(archive.file) and info["exec_host"] == ""

    (task,) = results["scripts"]
    assert list(task) == ["meta", "sections", "summary"]
    assert task["meta"] == {"task_id": "s1", "name": "Checks", "path": top.get("source")}
    expected_summary = dict.fromkeys(COUNTERS, 0)
    expected_summary.update({"pass": 1, "fail": 1, "total_tasks": 2, "applicable_tasks": 2})
    assert task["summary"] == expected_summary and results["summary"] == expected_summary
    assert task["summary"] is not results["summary"]

    sections = task["sections"]
    rows = [(s["id"], s["parent_id"], s["parents"], s["section_type"], s["section_name"],
             s["section_id"], s["result"], s["description"]) for s in sections]
    # The undocumented keyword is skipped; the library keywords carry their own documentation.
    log_doc = doc.find("suite/test/kw[@name='Log']/doc").text
    equal_doc = doc.find("suite/test/kw[@name='Should Be Equal']/doc").text
    assert rows == [
        ("1", None, [], "testscript", "Checks", "s1", "failed", ""),
        ("2", "1", [1], "testcase", "Passing Test", "s1-t1", "passed", "A test that passes"),
        ("3", "2", [1, 2], "testsection", "Log", "Log", "passed", log_doc),
        ("4", "2", [1, 2], "testsection", "Documented Step", "Documented Step", "passed",
         "A documented keyword"),
        ("5", "1", [1], "testcase", "Failing Test", "s1-t2", "failed", ""),
        ("6", "5", [1, 5], "testsection", "Documented Step", "Documented Step", "passed",
         "A documented keyword"),
        ("7", "5", [1, 5], "testsection", "Should Be Equal", "Should Be Equal", "failed",
         equal_doc),
    ]
    assert list(sections[0]) == SUITE_KEYS and sections[0]["source_file"] == top.get("source")
    assert all(list(s) == SECTION_KEYS for s in sections[1:])
    assert [s["sequence_number"] for s in sections] == list(range(1, 8))
    assert {(s["log_file"], s["log_start"], s["log_size"]) for s in sections} == {("", 0, 0)}
    failing = doc.find("suite/test[@id='s1-t2']/status")
    assert sections[4]["start_time"] == py_time(failing.get("starttime"))
    assert sections[4]["stop_time"] == py_time(failing.get("endtime"))

    # The sections are indexed, and their logs are the Robot messages of the same file.
    texts = lambda sid: [m[1:] for m in run(reader.get_section(sid).read_logs(0, -1))["file_content"]]  # noqa: E731
    assert texts("1") == [("INFO", "hello"), ("FAIL", "1 != 2")]
    assert texts("2") == [("INFO", "hello")]
    assert texts("3") == [("INFO", "hello")]
    # The documented step logs through a nested keyword, which the message view does not show.
    assert texts("4") == []
    assert texts("7") == [("FAIL", "1 != 2")]
    with pytest.raises(Exception, match="Section 2 doesn't have a logfile."):
        run(reader.get_section("2").read_log_lines())


def test_a_directory_of_suites_written_by_robot(robot_runs, tmp_path):
    xml = robot_runs["directory"]
    reader = run(RobotReader(Arch(xml.parent)).parse())
    (task,) = reader.results["scripts"]
    # Child suites make no task and no record of their own; the counters are the top suite's.
    assert task["meta"]["name"] == "Suites" and task["meta"]["task_id"] == "s1"
    assert [s["section_type"] for s in task["sections"]] == ["testscript"]
    assert task["sections"][0]["result"] == "failed"
    assert (task["summary"]["pass"], task["summary"]["fail"], task["summary"]["total_tasks"]) == (2, 1, 3)
    assert reader.results["summary"] == task["summary"]


@pytest.mark.parametrize("run_name, total_row, counts", [
    ("skips", "All Tests", (1, 1, 1)),
    ("nested", "All Tests", (3, 1, 2)),
    ("rpa", "All Tasks", (1, 1, 1)),
])
def test_skipped_tests_and_tasks_written_by_robot_are_counted(robot_runs, run_name, total_row,
                                                               counts):
    xml = robot_runs[run_name]
    assert f">{total_row}</stat>" in xml.read_text()
    reader = run(RobotReader(Arch(xml.parent)).parse())
    (task,) = reader.results["scripts"]
    passed, failed, skipped = counts
    expected = dict.fromkeys(COUNTERS, 0)
    # A skipped test is one of the run's tasks, but not one that counts towards the result.
    expected.update({"pass": passed, "fail": failed, "skip": skipped,
                     "total_tasks": passed + failed + skipped,
                     "applicable_tasks": passed + failed})
    assert reader.results["summary"] == expected and task["summary"] == expected


def robot_model(xml):
    """Robot Framework's own reading of `xml` (robot.api): the statuses of its tests and suites
    by id, as this reader words them, and the run's statistics."""
    from robot.api import ExecutionResult

    result = ExecutionResult(str(xml))
    words = {"PASS": "passed", "FAIL": "failed"}
    tests, suites = {}, {}

    def walk(each):
        suites[each.id] = words.get(each.status, each.status)
        tests.update((t.id, words.get(t.status, t.status)) for t in each.tests)
        for child in each.suites:
            walk(child)

    walk(result.suite)
    return tests, suites, result.suite.statistics


@pytest.mark.parametrize("run_name", [
    "single", "directory", "skips", "nested", "rpa", "teardown_fails", "teardown_skips",
    "teardown_fails_tasks", "child_teardown_fails", "nested_teardowns", "rebot_nested_teardowns",
    "setup_fails", "dry_run", "rebot_merge", "rebot_combine",
])
def test_results_are_those_of_robot_frameworks_result_model(robot_runs, run_name):
    xml = robot_runs[run_name]
    tests, suites, stats = robot_model(xml)
    reader = run(RobotReader(Arch(xml.parent)).parse())
    (task,) = reader.results["scripts"]
    counts = (stats.passed, stats.failed, stats.skipped, stats.total, stats.passed + stats.failed)
    for summary in (reader.results["summary"], task["summary"]):
        assert (summary["pass"], summary["fail"], summary["skip"], summary["total_tasks"],
                summary["applicable_tasks"]) == counts
    walked = {s["section_id"]: s["result"] for s in task["sections"]
              if s["section_type"] == "testcase"}
    assert task["sections"][0]["result"] == suites["s1"]
    # Child suites make no task of their own; walked one by one, each gives Robot's results of
    # its tests, the teardowns of the suites around it included.
    found = {}
    for suite_element in reader.get_root().xpath("//suite[@id]"):
        found.update((s["section_id"], s["result"]) for s in reader._parse_script(suite_element)
                     if s["section_type"] == "testcase")
    assert found == tests
    assert walked == {k: v for k, v in tests.items() if k.count("-") == 1}


@pytest.mark.parametrize("run_name", ["rebot_merge", "rebot_combine"])
def test_outputs_merged_or_combined_by_rebot_have_no_run_time(robot_runs, run_name):
    reader = run(RobotReader(Arch(robot_runs[run_name].parent)).parse())
    meta, (task,) = reader.results["meta"], reader.results["scripts"]
    top = task["sections"][0]
    assert (meta["start_time"], meta["stop_time"], meta["run_time"]) == ("", "", "")
    assert (top["start_time"], top["stop_time"], top["run_time"]) == ("", "", "")
    # Their tests ran, at times of their own.
    assert all(s["start_time"] and s["run_time"] for s in task["sections"][1:])
    assert top["source_file"] == task["meta"]["path"] == ("" if run_name == "rebot_combine"
                                                          else top["source_file"])


# As Robot Framework 6.1 writes them: `rebot --merge` marks the top suite's times "N/A", and
# `rebot a.xml b.xml` also gives the top suite no source. Robot 7's legacy output leaves the
# time attributes out instead; an empty time is no time either. Only a top suite without any
# status is no run.
@pytest.mark.parametrize("top_status, source", [
    ('<status status="FAIL" starttime="N/A" endtime="N/A" elapsedtime="9"/>', True),
    ('<status status="FAIL" starttime="N/A" endtime="N/A" elapsedtime="9"/>', False),
    ('<status status="FAIL"/>', True),
    ('<status status="FAIL" starttime="" endtime="20240305 12:00:04.620"/>', True),
    ('<status status="FAIL" starttime="20240305 12:00:03.120" endtime="N/A"/>', True),
])
def test_suites_without_times(tmp_path, top_status, source):
    tests = case("s1-t1", "T", st=status()) + case("s1-t2", "U", st=status(result="FAIL"))
    xml = output(suite(body=tests, st=top_status))
    if not source:
        xml = xml.replace(' source="/src/S.robot"', "")
    for reader in (parsed(tmp_path, xml), run(QueriesInPython(Arch(tmp_path)).parse())):
        meta, (task,) = reader.results["meta"], reader.results["scripts"]
        top, first, second = task["sections"]
        known = {"starttime": top_status.find('starttime="2') > 0,
                 "endtime": top_status.find('endtime="2') > 0}
        assert (meta["start_time"] != "", meta["stop_time"] != "") == (
            known["starttime"], known["endtime"])
        assert meta["run_time"] == top["run_time"] == ""
        assert (top["start_time"], top["stop_time"]) == (meta["start_time"], meta["stop_time"])
        assert (first["run_time"], second["result"]) == ("0:00:01.500000", "failed")
        assert top["source_file"] == task["meta"]["path"] == ("/src/S.robot" if source else "")
        assert reader.results["summary"]["total_tasks"] == 2


def teardown_output(generator, teardown_type="TEARDOWN", teardown_status=status(result="FAIL")):
    tests = (case("s1-t1", "Passes") + case("s1-t2", "Fails", st=status(result="FAIL"))
             + case("s1-t3", "Skipped", st=status(result="SKIP")))
    td = f'<kw name="Td" type="{teardown_type}">{teardown_status}</kw>'
    xml = output(suite(body=tests + td), statistics=stats(
        '<stat id="s1" pass="0" fail="2" skip="1">S</stat>',
        total='<stat pass="0" fail="2" skip="1">All Tests</stat>'))
    return xml.replace("<robot>", f'<robot generator="{generator}">' if generator else "<robot>")


@pytest.mark.parametrize("xml, results", [
    (teardown_output("Robot 7.0 (Python 3.11 on linux)"), ["failed", "failed", "SKIP"]),
    # Older output words its teardowns in lower case.
    (teardown_output("ROBOT 3.2.2", "teardown"), ["failed", "failed", "SKIP"]),
    # A teardown without a status counts as failed.
    (teardown_output("Robot 7.0", teardown_status=""), ["failed", "failed", "SKIP"]),
    (teardown_output("Robot 7.0", teardown_status=status(result="SKIP")), ["SKIP"] * 3),
    (teardown_output("Robot 7.0", teardown_status=status(result="PASS")),
     ["passed", "failed", "SKIP"]),
    (teardown_output("Robot 7.0", "SETUP"), ["passed", "failed", "SKIP"]),
    # rebot has applied the teardown already, and output of unknown origin is taken as written.
    (teardown_output("Rebot 7.0"), ["passed", "failed", "SKIP"]),
    (teardown_output(None), ["passed", "failed", "SKIP"]),
])
def test_suite_teardowns_of_written_output(tmp_path, xml, results):
    reader = parsed(tmp_path, xml)
    sections = reader.results["scripts"][0]["sections"]
    assert [s["result"] for s in sections if s["section_type"] == "testcase"] == results
    if importlib.util.find_spec("robot"):  # and so Robot Framework reads them
        assert list(robot_model(tmp_path / "output.xml")[0].values()) == results


# -- Job information and counters ---------------------------------------------------------------

@pytest.mark.parametrize("start, end, start_text, stop_text, run_time", [
    ("20240305 12:00:03.12", "20240305 12:00:04.62", "2024-03-05 12:00:03.120000",
     "2024-03-05 12:00:04.620000", "0:00:01.500000"),
    ("20240305 12:00:03.000", "20240305 12:01:03.0", "2024-03-05 12:00:03",
     "2024-03-05 12:01:03", "0:01:00"),
    ("20240305 12:00:00.000", "20240306 14:00:00.000", "2024-03-05 12:00:00",
     "2024-03-06 14:00:00", "1 day, 2:00:00"),
    ("20240305 12:00:00.500", "20240305 12:00:00.000", "2024-03-05 12:00:00.500000",
     "2024-03-05 12:00:00", "-1 day, 23:59:59.500000"),
    ("20240305 12:00:00.5", "20240305 12:00:00.5", "2024-03-05 12:00:00.500000",
     "2024-03-05 12:00:00.500000", "0:00:00"),
    ("20240228 23:59:59.999999", "20240301 00:00:00.000001", "2024-02-28 23:59:59.999999",
     "2024-03-01 00:00:00.000001", "1 day, 0:00:00.000002"),
])
def test_job_times(tmp_path, start, end, start_text, stop_text, run_time):
    xml = output(suite(st=status(start, end)))
    info = parsed(tmp_path, xml).results["meta"]
    assert (info["start_time"], info["stop_time"], info["run_time"]) == (start_text, stop_text,
                                                                       run_time)
    # Every record reads its times the same way.
    assert parsed(tmp_path, xml).results["scripts"][0]["sections"][0]["run_time"] == run_time


def test_job_information_from_the_reader(tmp_path):
    reader = parsed(tmp_path, output(suite()), related_id="REL", component="c", branch="b",
                    created_by="me")
    info = reader.results["meta"]
    assert info == {
        "suite_name": "S", "result_id": "", "result_format": "robot", "submitter": "",
        "testbed": "", "start_time": "2024-03-05 12:00:03.120000",
        "stop_time": "2024-03-05 12:00:04.620000", "run_time": "0:00:01.500000",
        "kelm_tree": "", "exec_host": "", "archive_location": "/runs/robot.zip", "job": "S",
        "related_id": "REL", "component": "c", "branch": "b", "created_by": "me",
        "meta_info": {},
    }
    # Readers built without meta_info share the base class's one dict.
    other = parsed(tmp_path, output(suite()))
    assert info["meta_info"] is other.results["meta"]["meta_info"]
    assert info["meta_info"] is BaseResultsParser(Arch(tmp_path)).meta_info


@pytest.mark.parametrize("total, expected", [
    ('<stat pass="3" fail="0">Critical</stat><stat pass="7" fail="2" skip="4">All Tests</stat>',
     (7, 2, 4)),
    ('<stat pass="7" fail="2">All Tests </stat>', (0, 0, 0)),
    # Output written before skipping existed has no "skip".
    ('<stat pass="7" fail="2">All Tests</stat><stat pass="1" fail="1">All Tests</stat>', (7, 2, 0)),
    ('<stat pass="2" fail="0" skip="1">All Tasks</stat>', (2, 0, 1)),
    ('<stat pass="0" fail="0" skip="3">All Tests</stat>', (0, 0, 3)),
    ("", (0, 0, 0)),
])
def test_job_counters(tmp_path, total, expected):
    xml = output(suite(), statistics=stats(total=total))
    summary = parsed(tmp_path, xml).results["summary"]
    assert list(summary) == COUNTERS
    p, f, s = expected
    assert summary == dict(dict.fromkeys(COUNTERS, 0), **{
        "pass": p, "fail": f, "skip": s, "total_tasks": p + f + s, "applicable_tasks": p + f})


def test_suite_counters(tmp_path):
    rows = ('<stat id="s2" pass="5" fail="5">B</stat>'
            '<stat id="s1" pass="4" fail="1" skip="9">A</stat>'
            '<stat id="s1" pass="0" fail="0">A again</stat>')
    xml = output(suite("s1", "A"), suite("s3", "C"), statistics=stats(rows))
    a, c = [t["summary"] for t in parsed(tmp_path, xml).results["scripts"]]
    assert (a["pass"], a["fail"], a["skip"], a["total_tasks"], a["applicable_tasks"]) == (4, 1, 9, 14, 5)
    assert c == dict.fromkeys(COUNTERS, 0)
    # A row without id before the matching one fails the search.
    rows = '<stat pass="1" fail="1">no id</stat><stat id="s1" pass="1" fail="0">A</stat>'
    with pytest.raises(KeyError):
        parsed(tmp_path, output(suite("s1", "A"), statistics=stats(rows)))


@pytest.mark.parametrize("xml, error", [
    (output(statistics=stats()), ValueError),  # no top-level suite: no run start
    (output(suite().replace(' name="S"', "")), KeyError),
    (output(suite(st=status(start="20240305 12:00:03"))), ValueError),
    (output(suite(st="<doc/>")), ValueError),  # a top suite without a status
    (output(suite(), statistics="<statistics/>"), IndexError),
    (output(suite(), statistics=stats(total='<stat fail="1">All Tests</stat>')), KeyError),
    (output(suite(), statistics=stats(total='<stat pass="x" fail="1">All Tests</stat>')), ValueError),
    (output(suite(), statistics=stats(total='<stat pass="1" fail="1" skip="">All Tests</stat>')),
     ValueError),
    (output(suite(body=case("t", "T", body=kw("K", "d").replace(' name="K"', "")))), KeyError),
    (output(suite(body=case("t", "T", st="<doc/>"))), ValueError),  # a test without status
    (output(suite(body=case("t", "T", st=status(start="2024-03-05 12:00:03.1")))), ValueError),
    ("<robot><suite>", etree.XMLSyntaxError),
])
def test_bad_reports_fail_parse(tmp_path, xml, error):
    with pytest.raises(error):
        parsed(tmp_path, xml)


def test_missing_statistics_fails_after_the_job_information(tmp_path):
    reader = reader_for(tmp_path, output(suite(), statistics=""))
    with pytest.raises(IndexError):
        run(reader.parse())
    assert list(reader.results) == ["meta"]


def test_missing_file(tmp_path):
    with pytest.raises(OSError):
        run(RobotReader(Arch(tmp_path)).parse())


# -- The suite walk ----------------------------------------------------------------------------

def test_walk_records(tmp_path):
    keywords = (kw("K1", "one") + kw("Plain") + kw("K2", " ")
                + '<kw name="K3" id="k-3"><doc>three</doc>' + status(result="SKIP") + "</kw>"
                + '<kw name="K4"><doc><b>bold</b> text</doc>' + status(result="fail") + "</kw>")
    tests = case("s1-t1", "T1", body=keywords) + case(None, "No Id", st=status(result=""))
    reader = parsed(tmp_path, output(suite(body=tests)))
    rows = [(s["id"], s["parent_id"], s["parents"], s["section_type"], s["section_name"],
             s["section_id"], s["result"], s["description"])
            for s in reader.results["scripts"][0]["sections"]]
    assert rows == [
        ("1", None, [], "testscript", "S", "s1", "passed", ""),
        ("2", "1", [1], "testcase", "T1", "s1-t1", "passed", ""),
        ("3", "2", [1, 2], "testsection", "K1", "K1", "passed", "one"),
        # A blank documentation is kept as it stands; only an empty one becomes "".
        ("4", "2", [1, 2], "testsection", "K2", "K2", "passed", " "),
        ("5", "2", [1, 2], "testsection", "K3", "k-3", "SKIP", "three"),
        # Status words other than PASS and FAIL, and empty ones, are kept as they stand.
        ("6", "2", [1, 2], "testsection", "K4", "K4", "fail", ""),
        ("7", "1", [1], "testcase", "No Id", "No Id", "", ""),
    ]


def test_two_suites_and_what_is_skipped(tmp_path):
    first = suite("s1", "A", body=(
        case("s1-t1", "T1", body=kw("K1", "one") + "<!-- note --><?pi x?>" + kw("K2", "two"))
        + suite("s1-s1", "Inner", body=case("s1-s1-t1", "Nested", body=kw("K4", "x")))
        + case("s1-t2", "T2")))
    second = suite("s2", "B", body=case("s2-t1", "T", body=kw("K5", "five")))
    reader = parsed(tmp_path, output(first, second))
    a, b = reader.results["scripts"]
    assert [(s["id"], s["section_name"], s["parents"]) for s in a["sections"]] == [
        ("1", "A", []), ("2", "T1", [1]), ("3", "K1", [1, 2]), ("4", "K2", [1, 2]),
        ("5", "T2", [1])]
    # The second suite's records continue the numbering; nested suites leave no record.
    assert [(s["id"], s["section_name"], s["parents"]) for s in b["sections"]] == [
        ("6", "B", []), ("7", "T", [6]), ("8", "K5", [6, 7])]
    assert b["meta"] == {"task_id": "s2", "name": "B", "path": "/src/B.robot"}
    assert reader._sequence_number == 8 and sorted(reader.sections_dict, key=int) == [
        str(n) for n in range(1, 9)]


def test_steps_called_on_their_own(tmp_path):
    reader = reader_for(tmp_path, output(suite(body=case("s1-t1", "T", body=kw("K", "d")))))
    root = reader.get_root()
    test_el = root.xpath("suite/test")[0]
    records = reader._parse_testcase(test_el)
    assert [(r["parent_id"], r["parents"], r["id"]) for r in records] == [
        ("script", None, "1"), ("1", [1], "2")]
    (section,) = reader._parse_testsections(test_el)
    assert (section["parent_id"], section["parents"], section["id"]) == ("testcase", None, "3")
    assert reader._parse_init_info(test_el[0])["section_type"] == "testsection"
    assert reader._parse_section(test_el, True, "p", "testcase", [7])["parents"] == [7]
    with pytest.raises(TypeError, match=r"_parse_section\(\) missing 1 required positional"):
        reader._parse_section()
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        reader._parse_section(test_el, nope=1)
    with pytest.raises(TypeError, match="multiple values for argument 'parent'"):
        reader._parse_section(test_el, False, "a", parent="b")
    with pytest.raises(TypeError, match=r"takes from 2 to 6 positional arguments but 7 were"):
        reader._parse_section(test_el, 1, 2, 3, 4, 5)


def test_query_helpers(tmp_path):
    root = etree.fromstring('<r><a x="1" e="">lead<b/>tail</a><a y="2"> </a><c><d/></c><n/></r>')
    reader = RobotReader(Arch(tmp_path))
    assert reader._get_text(root, "a") == "lead"
    assert reader._get_text(root, "a[2]") == " "
    assert reader._get_text(root, "c", "dflt") == "dflt"  # only a child element
    assert reader._get_text(root, "missing", default="none") == "none"
    assert reader._get_attrib(root, "a", "x") == "1"
    assert reader._get_attrib(root, "a", "e", "empty") == "empty"
    assert reader._get_attrib(root, "missing", "x", default=None) is None
    # Only the first match counts, even when a later one has the attribute.
    with pytest.raises(KeyError):
        reader._get_attrib(root, "a", "y")
    doc = etree.ElementTree(root)
    assert reader._get_attrib(doc, "a", "x") == "1" and reader._get_text(doc, "a") == "lead"


# -- Fast paths against the reader's own query methods -------------------------------------------

class QueriesInPython(RobotReader):
    """The reader with its queries and time reading done by the interpreter: the walk then asks
    these methods, as it must for any subclass that replaces them."""

    def _get_text(self, element, path, default=""):
        found = element.xpath(path)
        if not found or not found[0].text:
            return default
        return found[0].text

    def _get_attrib(self, element, path, attrib, default=""):
        found = element.xpath(path)
        if len(found) == 0:
            return default
        return found[0].attrib[attrib] or default


TIMES = [
    "20240305 12:00:03.120", "20240305 12:00:03.1", "20240305 12:00:03.123456",
    "20240305 12:00:03.000000", "20240229 23:59:59.999", "00010101 00:00:00.0",
    "99991231 23:59:59.999999", "20240305  12:00:03.5", "2024035 12:00:03.5",
    "20240305 1:2:3.5", "20240305\t12:00:03.5", "２０２４0305 12:00:03.5",
]
BAD_TIMES = ["20230229 12:00:00.0", "20240305 24:00:00.0", "20240305 12:60:00.0",
             "20240305 12:00:60.0", "20241305 12:00:00.0", "20240305 12:00:00.1234567",
             "00000101 00:00:00.0", "20240305 12:00:00", "20240305 12:00:00.+5"]


@pytest.mark.parametrize("start", TIMES)
def test_times_read_natively_match_the_interpreter(tmp_path, monkeypatch, start):
    end = "20240306 12:00:03.7"
    xml = output(suite(body=case("t", "T", body=kw("K", "d", ), st=status(start, end)),
                       st=status(start, end)))
    native = parsed(tmp_path, xml).results
    monkeypatch.setattr(robot_reader, "datetime", type("dt", (datetime.datetime,), {}))
    (tmp_path / "p").mkdir(exist_ok=True)
    (tmp_path / "p" / "output.xml").write_text(xml)
    python = run(QueriesInPython(Arch(tmp_path / "p")).parse()).results
    assert native == python
    assert native["meta"]["start_time"] == py_time(start)
    assert native["meta"]["run_time"] == str(datetime.datetime.strptime(end, FMT)
                                             - datetime.datetime.strptime(start, FMT))


@pytest.mark.parametrize("bad", BAD_TIMES)
def test_bad_times_fail_as_the_interpreter_does(tmp_path, bad):
    with pytest.raises(ValueError) as native:
        parsed(tmp_path, output(suite(), suite("s2", "B", st=status(end=bad))))
    with pytest.raises(ValueError) as python:
        datetime.datetime.strptime(bad, FMT)
    assert str(native.value) == str(python.value)


def test_walk_fast_path_matches_the_query_methods(tmp_path):
    xml = output(suite(body=(
        case("s1-t1", "T1", body=kw("K1", "one") + kw("Plain") + kw("K2", "")
             + '<kw name="K3" id="k3"><doc>a<!--c-->b</doc>'
             + '<status status="" starttime="20240305 12:00:03.1" endtime="20240305 12:00:03.1"/></kw>'
             + '<kw name="K4"><doc xmlns="urn:x">namespaced</doc>' + status() + "</kw>"
             + '<kw name="K5"><doc>first</doc><doc>second</doc><status status="FAIL" '
             'starttime="20240305 12:00:03.1" endtime="20240305 12:00:03.2"/>' + status() + "</kw>")
        + case("s1-t2", "T2", body='<kw name="K6"><doc>d</doc><status status="PASS" starttime="" '
                                   'endtime=""/></kw>'))))
    native = reader_for(tmp_path, xml)
    python = QueriesInPython(Arch(tmp_path))
    for reader in (native, python):
        run(reader.parse())
    assert native.results == python.results and native._sequence_number == python._sequence_number
    # K6's empty times are no times.
    k6 = native.results["scripts"][0]["sections"][-1]
    assert (k6["section_name"], k6["start_time"], k6["stop_time"], k6["run_time"]) == ("K6", "", "", "")
    fine = xml.replace('starttime="" endtime=""', 'starttime="20240305 12:00:03.1" endtime="20240305 12:00:03.1"')
    assert parsed(tmp_path, fine).results == run(QueriesInPython(Arch(tmp_path)).parse()).results



@pytest.mark.parametrize("on_class", [True, False])
def test_replaced_query_methods_are_called_by_the_walk(tmp_path, monkeypatch, on_class):
    xml = output(suite(body=case("s1-t1", "T", body=kw("K", "d"))))
    reader = reader_for(tmp_path, xml)
    own_text, own_attrib = RobotReader._get_text, RobotReader._get_attrib
    if on_class:
        monkeypatch.setattr(RobotReader, "_get_text",
                            lambda self, element, path, default="": "text:" + own_text(self, element, path, default))
        monkeypatch.setattr(RobotReader, "_get_attrib",
                            lambda self, element, path, attrib, default="":
                            "X" + own_attrib(self, element, path, attrib, default) if attrib == "status"
                            else own_attrib(self, element, path, attrib, default))
    else:
        reader._get_text = lambda element, path, default="": "text:" + own_text(reader, element, path, default)
        reader._get_attrib = lambda element, path, attrib, default="": (
            "X" + own_attrib(reader, element, path, attrib, default) if attrib == "status"
            else own_attrib(reader, element, path, attrib, default))
    sections = run(reader.parse()).results["scripts"][0]["sections"]
    assert [(s["result"], s["description"]) for s in sections] == [
        ("XPASS", ""), ("XPASS", "text:"), ("XPASS", "text:d")]

def test_each_query_is_looked_up_once_per_call_and_that_answer_runs(tmp_path):
    xml = output(suite(body=case("s1-t1", "T", body=kw("K", "d"))))
    counted = counting_lookups(RobotReader, "_get_text", "_get_attrib")
    (tmp_path / "output.xml").write_text(xml)
    got = run(counted(Arch(tmp_path)).parse()).results
    assert got == parsed(tmp_path, xml).results
    assert counted.lookups and sorted(counted.calls) == counted.lookups


# -- Loading, safety and shape ---------------------------------------------------------------------

def test_parse_loads_in_a_worker_thread(tmp_path, monkeypatch):
    seen = []
    original = RobotReader.get_root

    def get_root(self):
        seen.append(threading.current_thread())
        return original(self)

    monkeypatch.setattr(RobotReader, "get_root", get_root)
    reader = reader_for(tmp_path, output(suite()))
    assert inspect.iscoroutinefunction(RobotReader.parse)
    assert run(reader.parse()) is reader
    assert seen and seen[0] is not threading.main_thread()


def test_without_lxml(tmp_path, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "lxml.etree", None)
    caplog.set_level(logging.ERROR, "torvane.log.commands.parser.robot_reader")
    with pytest.raises(ImportError):
        run(reader_for(tmp_path, output(suite())).parse())
    (record,) = caplog.records
    assert record.getMessage().startswith("Optional package 'lxml' is not found. \n")


def test_entities_and_dtds_are_not_loaded(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP SECRET")
    (tmp_path / "ext.dtd").write_text('<!ENTITY ext "FROM DTD">')
    prolog = ('<?xml version="1.0"?>\n<!DOCTYPE robot SYSTEM "ext.dtd" ['
              f'<!ENTITY x SYSTEM "file://{secret}"><!ENTITY a "EXPANDED">]>\n')
    xml = output(suite(body=case("t", "T", body=kw("K", "&x;&a;&ext;"))))
    xml = prolog + xml.split("\n", 1)[1]
    reader = parsed(tmp_path, xml)
    sections = reader.results["scripts"][0]["sections"]
    assert sections[2]["description"] == ""
    assert "TOP SECRET" not in repr(reader.results) and "EXPANDED" not in repr(reader.results)
    assert "FROM DTD" not in repr(reader.results)


DEEP = """\
*** Test Cases ***
Deep
    Nest    84
    Log    after the nest

*** Keywords ***
Nest
    [Documentation]    one more level
    [Arguments]    ${n}
    IF    ${n} > 0
        Nest    ${${n} - 1}
    ELSE
        Log    at the bottom
    END
"""


def test_a_deep_run_written_by_robot_is_read(tmp_path):
    """Keywords nested 84 deep make an output.xml deeper than libxml2's default limit (256)."""
    pytest.importorskip("robot")
    (tmp_path / "deep.robot").write_text(DEEP)
    xml = robot_output(tmp_path, "deep.robot")
    depth = max(len(el.xpath("ancestor::*")) for el in etree.parse(
        str(xml), etree.XMLParser(huge_tree=True)).iter())
    assert depth > 256
    archive = archive_of(tmp_path, xml)
    run(archive.parse_archive())
    reader = archive.results
    assert isinstance(reader, RobotReader) and reader.summary["pass"] == 1
    test = next(s for s in reader.sections_dict.values() if s["section_type"] == "testcase")
    page = run(test.read_logs(0, -1))
    assert [m[1:] for m in page["file_content"]] == [("INFO", "after the nest")]


def test_a_deeply_nested_document_fails_cleanly(tmp_path):
    depth = 100_000
    xml = output(suite(body=case("t", "T", body='<kw name="K">' * depth + "</kw>" * depth)))
    with pytest.raises(etree.XMLSyntaxError):
        parsed(tmp_path, xml)
    # Through the archive: the reader's failure is logged and the next reader is tried.
    zip_path = tmp_path / "deep.zip"
    with zipfile.ZipFile(zip_path, "w") as zf:
        zf.writestr("output.xml", xml)
    (tmp_path / "cache").mkdir()
    archive = archive_class()(zip_path, unzip_dir=tmp_path / "cache")
    with pytest.raises(Exception, match="could not be parsed"):
        run(archive.parse_archive())


def test_module_shape_and_pickling(tmp_path):
    assert RobotReader.__bases__ == (BaseResultsParser,)
    assert "__init__" not in vars(RobotReader)
    assert [k for k in vars(RobotReader) if not k.startswith("__")] == [
        "get_root", "parse", "_parse_job_summary", "_parse_job_info", "_parse_job",
        "_parse_script_info", "_parse_script", "_parse_testcase", "_parse_testsections",
        "_parse_section", "_parse_init_info", "_parse_summary", "_parse_script_summary",
        "_get_text", "_get_attrib"]
    assert robot_reader.logger.name == "torvane.log.commands.parser.robot_reader"
    assert robot_reader.datetime is datetime.datetime
    reader = parsed(tmp_path, output(suite(body=case("t", "T"))))
    copy = pickle.loads(pickle.dumps(reader))
    assert type(copy) is RobotReader and copy.results == reader.results


class WatchingCollector(RobotReader):
    def _parse_job(self, root_element):
        self.collector_during_walk = gc.isenabled()
        return RobotReader._parse_job(self, root_element)


@pytest.mark.parametrize("statistics", [None, ""])
def test_the_collector_is_paused_only_for_the_walk(tmp_path, statistics):
    (tmp_path / "output.xml").write_text(output(suite(), statistics=statistics))
    reader = WatchingCollector(Arch(tmp_path))
    assert gc.isenabled()
    try:
        run(reader.parse())
    except IndexError:
        assert statistics == ""
    assert reader.collector_during_walk is False and gc.isenabled()
    gc.disable()
    try:
        run(reader.parse()) if statistics is None else None
        assert not gc.isenabled()
    finally:
        gc.enable()


class FixedClock(datetime.datetime):
    @classmethod
    def strptime(cls, text, fmt):
        return datetime.datetime(2000, 1, 1)


def test_a_clock_replaced_between_two_reads_reads_the_second(tmp_path, monkeypatch):
    """The module's `datetime`, replaced while the walk asks a step for the stop time, reads
    that stop time (and the ones after it)."""
    class SwitchingClock(RobotReader):
        def _get_attrib(self, element, path, attrib, default=""):
            if attrib == "endtime":
                robot_reader.datetime = FixedClock
            return super()._get_attrib(element, path, attrib, default)

    monkeypatch.setattr(robot_reader, "datetime", robot_reader.datetime)
    start = "20240305 12:00:03.120"
    xml = output(suite(body=case("t", "T", st=status(start)), st=status(start)))
    (tmp_path / "output.xml").write_text(xml)
    meta = run(SwitchingClock(Arch(tmp_path)).parse()).results["meta"]
    assert (meta["start_time"], meta["stop_time"]) == (py_time(start), "2000-01-01 00:00:00")


@pytest.mark.parametrize("reader_class", [RobotReader, QueriesInPython])
def test_a_query_replaced_while_a_time_is_read_serves_the_next_reads(tmp_path, monkeypatch,
                                                                     reader_class):
    """Reading the suite's start time (a stamp that the interpreter parses) replaces the
    reader's _get_attrib: its stop time and status come from the replacement."""
    calls = []

    class Clock(datetime.datetime):
        @classmethod
        def strptime(cls, text, fmt):
            calls.append(text)
            if len(calls) == 3:  # the job's start and stop, then the suite's start
                reader._get_attrib = lambda element, path, attrib, default="": {
                    "starttime": "20231231 00:00:00.000", "endtime": "20240101 00:00:00.000",
                    "status": "FAIL"}.get(attrib, default)
            return datetime.datetime.strptime(text, fmt)

    monkeypatch.setattr(robot_reader, "datetime", Clock)
    xml = output(suite(body=case("t", "T", st=status()), st=status("20240305 1:2:3.5")))
    (tmp_path / "output.xml").write_text(xml)
    reader = reader_class(Arch(tmp_path))
    suite_record = run(reader.parse()).results["scripts"][0]["sections"][0]
    assert (suite_record["stop_time"], suite_record["result"]) == ("2024-01-01 00:00:00",
                                                                   "failed")
