"""XunitReader on reports that real tools wrote: pytest --junitxml (both report families, with
and without captured output), ctest --output-junit, and a Maven Surefire report."""

import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

from parser_support import archive_class, run
from torvane.log.commands.parser import xunit_reader as xr

SUITE = '''
import pytest


@pytest.fixture(scope="session", autouse=True)
def run_properties(record_testsuite_property):
    record_testsuite_property("script", "/srv/tests/test_demo.py -k all")
    record_testsuite_property("log", "TaskLog.Task-1")


@pytest.fixture
def broken():
    raise RuntimeError("fixture broke")


def test_pass():
    print("hello from test_pass")


def test_fail():
    print("before failing")
    assert 1 == 2


def test_error(broken):
    pass


@pytest.mark.skip(reason="not today")
def test_skip():
    pass


class TestGroup:
    def test_inner(self):
        pass
'''


def parse_report(tmp_path, report):
    zpath = tmp_path / "run.zip"
    with zipfile.ZipFile(zpath, "w") as zf:
        zf.write(report, "xunit.xml")
    archive = archive_class()(zpath, unzip_dir=tmp_path / "cache")
    run(archive.parse_archive())
    reader = archive.results
    assert type(reader) is xr.XunitReader
    return reader


def results_of(reader, task=0):
    return {s["section_name"]: s["result"] for s in reader.scripts[task]["sections"][1:]}


@pytest.mark.parametrize("family", ["xunit1", "xunit2"])
@pytest.mark.parametrize("logging", ["no", "system-out"])
def test_pytest_reports(tmp_path, family, logging):
    (tmp_path / "cache").mkdir()
    (tmp_path / "test_demo.py").write_text(SUITE)
    report = tmp_path / "report.xml"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                    f"--junitxml={report}", "-o", f"junit_family={family}",
                    "-o", f"junit_logging={logging}", "test_demo.py"],
                   cwd=tmp_path, env=env, capture_output=True, check=False)
    reader = parse_report(tmp_path, report)

    assert reader.summary == {"error": 1, "fail": 1, "skip": 1, "pass": 2, "never_ran": 0,
                              "block": 0, "passx": 0, "unknown": 0, "total_tasks": 5,
                              "applicable_tasks": 5}
    (task,) = reader.scripts
    assert task["meta"] == {"task_id": "pytest", "name": "test_demo.py", "path": "/srv/tests"}
    assert results_of(reader) == {"test_pass": "passed", "test_fail": "fail", "test_error": "error",
                                  "test_skip": "skip", "test_inner": "passed"}
    suite = task["sections"][0]
    assert (suite["section_type"], suite["log_file"], suite["source_file"]) == (
        "testscript", "TaskLog.Task-1", "/srv/tests/test_demo.py")
    assert reader.meta["start_time"] == suite["start_time"] and suite["start_time"]

    # The model behind the records: what pytest captured and reported, case by case.
    root = reader.get_root().getroot()
    ((ts, tr),) = reader.parse_root(root)
    cases = {c.methodname: c for c in ts}
    assert cases["test_inner"].classname == "test_demo.TestGroup"
    assert cases["test_inner"].basename == "TestGroup"
    assert cases["test_fail"].message.startswith("assert 1 == 2")
    assert "def test_fail():" in cases["test_fail"].trace
    assert cases["test_error"].message == 'failed on setup with "RuntimeError: fixture broke"'
    assert (cases["test_skip"].typename, cases["test_skip"].message) == ("pytest.skip", "not today")
    assert len(tr.errors) == len(tr.failures) == len(tr.skipped) == 1
    if logging == "no":
        assert all(c.stdout is None for c in ts)
    else:
        assert "hello from test_pass" in cases["test_pass"].stdout
        assert "before failing" in cases["test_fail"].stdout


def test_ctest_report(tmp_path):
    ctest = shutil.which("ctest", path=os.path.dirname(sys.executable)) or shutil.which("ctest")
    cmake = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")
    if not (ctest and cmake):
        pytest.skip("cmake is not installed")
    # cmake wants a build program even for a project that builds nothing: make by default,
    # else Ninja where only that is installed.
    ninja = shutil.which("ninja", path=os.path.dirname(sys.executable)) or shutil.which("ninja")
    if shutil.which("make"):
        generator = []
    elif ninja:
        generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    else:
        pytest.skip("neither make nor ninja is installed")
    source = tmp_path / "src"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.18)\nproject(demo NONE)\nenable_testing()\n"
        "add_test(NAME passes COMMAND ${CMAKE_COMMAND} -E echo all good)\n"
        "add_test(NAME fails COMMAND ${CMAKE_COMMAND} -E false)\n"
        "add_test(NAME skipped COMMAND ${CMAKE_COMMAND} -E echo skip me)\n"
        "set_tests_properties(skipped PROPERTIES SKIP_REGULAR_EXPRESSION \"skip me\")\n")
    build = tmp_path / "build"
    subprocess.run([cmake, *generator, "-S", source, "-B", build], check=True, capture_output=True)
    report = tmp_path / "ctest.xml"
    subprocess.run([ctest, "--output-junit", report], cwd=build, capture_output=True)
    (tmp_path / "cache").mkdir()
    reader = parse_report(tmp_path, report)
    assert results_of(reader) == {"passes": "passed", "fails": "fail", "skipped": "skip"}
    # A ctest report is one testsuite root with its own counters; it counts skips as "skipped",
    # which the job counters do not read (only "skip").
    assert reader.summary["total_tasks"] == 3 and reader.summary["fail"] == 1
    assert reader.summary["skip"] == 0 and reader.summary["pass"] == 2
    task_summary = reader.scripts[0]["summary"]
    assert (task_summary["skip"], task_summary["fail"], task_summary["pass"]) == (1, 1, 1)
    ((ts, _),) = reader.parse_root(reader.get_root().getroot())
    assert "all good" in {c.methodname: c for c in ts}["passes"].stdout


SUREFIRE = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="https://maven.apache.org/surefire/maven-surefire-plugin/xsd/surefire-test-report-3.0.xsd" version="3.0" name="com.example.RouterTest" time="0.412" tests="4" errors="1" skipped="1" failures="1">
  <properties>
    <property name="java.version" value="17.0.9"/>
    <property name="user.name" value="builder"/>
    <property name="os.name" value="Linux"/>
  </properties>
  <testcase name="pingsNeighbour" classname="com.example.RouterTest" time="0.021"/>
  <testcase name="countsPrefixes" classname="com.example.RouterTest" time="0.118">
    <failure message="expected: &lt;10&gt; but was: &lt;12&gt;" type="org.opentest4j.AssertionFailedError"><![CDATA[org.opentest4j.AssertionFailedError: expected: <10> but was: <12>
	at com.example.RouterTest.countsPrefixes(RouterTest.java:31)
]]></failure>
    <system-out><![CDATA[prefixes: 12
]]></system-out>
  </testcase>
  <testcase name="readsCounters" classname="com.example.RouterTest" time="0.002">
    <error message="console closed" type="java.io.IOException">java.io.IOException: console closed
	at com.example.RouterTest.readsCounters(RouterTest.java:40)</error>
  </testcase>
  <testcase name="ipv6" classname="com.example.RouterTest" time="0">
    <skipped message="no IPv6 in this lab"/>
  </testcase>
</testsuite>
"""


def test_surefire_report(tmp_path):
    report = tmp_path / "TEST-com.example.RouterTest.xml"
    report.write_text(SUREFIRE)
    (tmp_path / "cache").mkdir()
    reader = parse_report(tmp_path, report)
    assert results_of(reader) == {"pingsNeighbour": "passed", "countsPrefixes": "fail",
                                  "readsCounters": "error", "ipv6": "skip"}
    assert reader.summary["total_tasks"] == 4
    assert (reader.summary["error"], reader.summary["fail"], reader.summary["skip"]) == (1, 1, 0)
    assert reader.meta["run_time"] == "0:00:00"
    task = reader.scripts[0]
    assert task["meta"] == {"task_id": "com.example.RouterTest", "path": "", "name": ""}
    assert [s["run_time"] for s in task["sections"]] == ["00:00:00"] * 5
    ((ts, tr),) = reader.parse_root(reader.get_root().getroot())
    failed = {c.methodname: c for c in ts}["countsPrefixes"]
    assert failed.stdout == "prefixes: 12"
    assert tr.failures[0][1].startswith("org.opentest4j.AssertionFailedError: expected: <10> but "
                                        "was: <12>\n\norg.opentest4j")
    assert ts.properties["java.version"] == "17.0.9"
