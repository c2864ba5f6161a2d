"""XunitReader on reports that real tools wrote: pytest --junitxml (both report families, with
and without captured output), ctest --output-junit, robot --xunit, googletest, Boost.Test,
Node's own test reporter, and reports in the shapes that other producers write (Maven Surefire
with and without reruns, Gradle, JUnit 5, go-junit-report, jest-junit, PHPUnit, Ant's
junitreport, prove's JUnit formatter, gotestsum, Catch2). Whatever a report's own counters say,
the run counts the cases it lists, and an entry for what its counters count outside them."""

import datetime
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
    # pytest writes the run's time on its suite only.
    seconds = float(reader.get_root().getroot().find("testsuite").get("time"))
    assert reader.meta["run_time"] == str(datetime.timedelta(seconds=int(seconds)))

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
        "set_tests_properties(skipped PROPERTIES SKIP_REGULAR_EXPRESSION \"skip me\")\n"
        "add_test(NAME off COMMAND ${CMAKE_COMMAND} -E echo off)\n"
        "set_tests_properties(off PROPERTIES DISABLED TRUE)\n")
    build = tmp_path / "build"
    subprocess.run([cmake, *generator, "-S", source, "-B", build], check=True, capture_output=True)
    report = tmp_path / "ctest.xml"
    subprocess.run([ctest, "--output-junit", report], cwd=build, capture_output=True)
    (tmp_path / "cache").mkdir()
    reader = parse_report(tmp_path, report)
    # The disabled test, which ctest writes with no result element, did not run: a skip.
    assert results_of(reader) == {"passes": "passed", "fails": "fail", "skipped": "skip",
                                  "off": "skip"}
    for summary in (reader.summary, reader.scripts[0]["summary"]):
        assert counts(summary) == {"pass": 1, "fail": 1, "error": 0, "skip": 2, "total_tasks": 4}
    ((ts, _),) = reader.parse_root(reader.get_root().getroot())
    assert "all good" in {c.methodname: c for c in ts}["passes"].stdout


def test_robot_xunit_report(tmp_path):
    pytest.importorskip("robot")
    suites = tmp_path / "suites"
    (suites / "sub").mkdir(parents=True)
    (suites / "sub" / "first.robot").write_text(
        "*** Test Cases ***\nPasses\n    Log    fine\nFails\n    Fail    broken link\n"
        "Skips\n    Skip    not in this lab\n")
    (suites / "second.robot").write_text(
        "*** Test Cases ***\nAlso Passes\n    Log    ok\nAlso Fails\n    Should Be Equal    1    2\n")
    done = subprocess.run([sys.executable, "-m", "robot", "--xunit", "xunit.xml", "--output",
                           "NONE", "--log", "NONE", "--report", "NONE", "suites"],
                          cwd=tmp_path, capture_output=True, text=True, check=False)
    assert "5 tests, 2 passed, 2 failed, 1 skipped" in done.stdout
    (tmp_path / "cache").mkdir()
    reader = parse_report(tmp_path, tmp_path / "xunit.xml")
    assert counts(reader.summary) == {"pass": 2, "fail": 2, "error": 0, "skip": 1, "total_tasks": 5}
    assert [t["meta"]["task_id"] for t in reader.scripts] == ["Suites", "Second", "Sub", "First"]
    assert [results_of(reader, n) for n in range(4)] == [
        {}, {"Also Passes": "passed", "Also Fails": "fail"}, {},
        {"Passes": "passed", "Fails": "fail", "Skips": "skip"}]


def pytest_run(tmp_path, source, *options):
    (tmp_path / "cache").mkdir()
    (tmp_path / "test_demo.py").write_text(source)
    report = tmp_path / "report.xml"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                    f"--junitxml={report}", *options, "test_demo.py"],
                   cwd=tmp_path, env=env, capture_output=True, check=False)
    return parse_report(tmp_path, report)


def test_pytest_with_a_suite_property_recorded_twice(tmp_path):
    # Two fixtures record one name: pytest writes the property twice, the later value last.
    reader = pytest_run(tmp_path, """
import pytest

@pytest.fixture
def first(record_testsuite_property):
    record_testsuite_property("log", "TaskLog.first")

@pytest.fixture
def second(record_testsuite_property):
    record_testsuite_property("log", "TaskLog.second")

def test_one(first):
    pass

def test_two(second):
    pass
""")
    assert results_of(reader) == {"test_one": "passed", "test_two": "passed"}
    assert {s["log_file"] for s in reader.scripts[0]["sections"]} == {"TaskLog.second"}


def tool(name):
    return shutil.which(name, path=os.path.dirname(sys.executable)) or shutil.which(name)


def compiled_run(tmp_path, source, libraries, *arguments):
    """Builds `source` (C++) against `libraries` and runs it with `arguments`."""
    if not tool("g++"):
        pytest.skip("g++ is not installed")
    (tmp_path / "t.cpp").write_text(source)
    built = subprocess.run(["g++", "-std=c++17", "t.cpp", *libraries, "-pthread", "-o", "t"],
                           cwd=tmp_path, capture_output=True, text=True)
    if built.returncode:
        pytest.skip(f"the test library is not installed: {built.stderr[:200]}")
    return subprocess.run(["./t", *arguments], cwd=tmp_path, capture_output=True, text=True)


def test_googletest_report(tmp_path):
    done = compiled_run(tmp_path, """#include <gtest/gtest.h>
TEST(Router, Pings) { EXPECT_EQ(1, 1); }
TEST(Router, Routes) { EXPECT_EQ(3, 4); }
TEST(Router, Skips) { GTEST_SKIP() << "no lab"; }
TEST(Router, DISABLED_Vlan) { EXPECT_EQ(1, 1); }
TEST(Link, Up) { EXPECT_TRUE(true); }
TEST(Link, Mtu) { EXPECT_TRUE(true); }
""", ["-lgtest", "-lgtest_main"], "--gtest_output=xml:report.xml")
    assert "[  PASSED  ] 3 tests." in done.stdout and "1 DISABLED TEST" in done.stdout
    (tmp_path / "cache").mkdir()
    reader = parse_report(tmp_path, tmp_path / "report.xml")
    # googletest's own count: 3 passed, 1 failed, 1 skipped and 1 disabled, neither run.
    assert counts(reader.summary) == {"pass": 3, "fail": 1, "error": 0, "skip": 2, "total_tasks": 6}
    assert [results_of(reader, n) for n in range(2)] == [
        {"Pings": "passed", "Routes": "fail", "Skips": "skip", "DISABLED_Vlan": "skip"},
        {"Up": "passed", "Mtu": "passed"}]
    assert [counts(t["summary"]) for t in reader.scripts] == [
        {"pass": 1, "fail": 1, "error": 0, "skip": 2, "total_tasks": 4},
        {"pass": 2, "fail": 0, "error": 0, "skip": 0, "total_tasks": 2}]


def test_a_test_that_failed_and_then_skipped_in_googletest(tmp_path):
    # googletest writes such a test as <failure> then <skipped>, counts it as failed and exits 1.
    done = compiled_run(tmp_path, """#include <gtest/gtest.h>
TEST(Lab, FailsThenSkips) { EXPECT_EQ(3, 4); GTEST_SKIP() << "no lab"; }
class Teardown : public ::testing::Test {
 protected:
  void TearDown() override { GTEST_SKIP() << "lab gone"; }
};
TEST_F(Teardown, Fails) { FAIL() << "link down"; }
TEST(Lab, Passes) {}
""", ["-lgtest", "-lgtest_main"], "--gtest_output=xml:report.xml")
    assert done.returncode == 1 and "2 FAILED TESTS" in done.stdout
    (tmp_path / "cache").mkdir()
    reader = parse_report(tmp_path, tmp_path / "report.xml")
    assert counts(reader.summary) == {"pass": 1, "fail": 2, "error": 0, "skip": 0, "total_tasks": 3}
    assert [results_of(reader, n) for n in range(2)] == [
        {"FailsThenSkips": "fail", "Passes": "passed"}, {"Fails": "fail"}]


def test_a_test_that_failed_and_then_skipped_in_pytest(tmp_path):
    # A failing test and a setup error, each with a fixture whose teardown skips.
    reader = pytest_run(tmp_path, """
import pytest

@pytest.fixture
def skips_after():
    yield
    pytest.skip("lab gone")

@pytest.fixture
def broken():
    raise RuntimeError("setup broke")

def test_fails(skips_after):
    assert 1 == 2

def test_setup_error(skips_after, broken):
    pass

def test_passes():
    pass
""")
    assert results_of(reader) == {"test_fails": "fail", "test_setup_error": "error",
                                  "test_passes": "passed"}
    assert counts(reader.summary) == {"pass": 1, "fail": 1, "error": 1, "skip": 0, "total_tasks": 3}
    ((ts, _),) = reader.parse_root(reader.get_root().getroot())
    assert {c.methodname: c.message for c in ts}["test_fails"] == "assert 1 == 2"


def test_boost_test_report(tmp_path):
    done = compiled_run(tmp_path, """#define BOOST_TEST_MODULE lab
#define BOOST_TEST_DYN_LINK
#include <boost/test/unit_test.hpp>
#include <stdexcept>
namespace utf = boost::unit_test;
BOOST_AUTO_TEST_SUITE(router)
BOOST_AUTO_TEST_CASE(pings) { BOOST_CHECK(true); }
BOOST_AUTO_TEST_CASE(routes) { BOOST_CHECK_EQUAL(3, 4); }
BOOST_AUTO_TEST_CASE(vlan, *utf::disabled()) { BOOST_CHECK(true); }
BOOST_AUTO_TEST_SUITE_END()
BOOST_AUTO_TEST_CASE(link_up) { BOOST_CHECK(true); }
BOOST_AUTO_TEST_CASE(link_err) { throw std::runtime_error("console closed"); }
""", ["-lboost_unit_test_framework"], "--log_format=JUNIT", "--log_sink=report.xml",
        "--report_level=short")
    assert "2 test cases out of 5 passed" in done.stdout + done.stderr
    assert "1 test case out of 5 skipped" in done.stdout + done.stderr
    (tmp_path / "cache").mkdir()
    reader = parse_report(tmp_path, tmp_path / "report.xml")
    # Its root's `tests` leaves the skipped case out; the run counts the five cases it lists.
    assert 'tests="4"' in (tmp_path / "report.xml").read_text()
    assert counts(reader.summary) == {"pass": 2, "fail": 1, "error": 1, "skip": 1, "total_tasks": 5}
    assert results_of(reader) == {"pings": "passed", "routes": "fail", "vlan": "skip",
                                  "link_up": "passed", "link_err": "error"}


def test_node_test_runner_report(tmp_path):
    node = tool("node")
    if not node:
        pytest.skip("node is not installed")
    (tmp_path / "lab.test.js").write_text("""
const test = require('node:test');
const assert = require('node:assert');
test('top passes', () => {});
test.describe('group', () => {
  test('inner passes', () => {});
  test('inner fails', () => { assert.strictEqual(1, 2); });
});
test('top fails', () => { assert.strictEqual(1, 2); });
test('top skipped', { skip: 'not here' }, () => {});
""")
    done = subprocess.run([node, "--test", "--test-reporter=junit",
                           "--test-reporter-destination=report.xml", "lab.test.js"],
                          cwd=tmp_path, capture_output=True, text=True)
    report = (tmp_path / "report.xml").read_text()
    if "<testsuites" not in report:
        pytest.skip(f"this node has no junit reporter: {done.stderr[:200]}")
    assert "<!-- pass 2 -->" in report and "<!-- fail 2 -->" in report
    (tmp_path / "cache").mkdir()
    reader = parse_report(tmp_path, tmp_path / "report.xml")
    # The tests outside any describe() stand under the root: a suite of their own, first here.
    assert [t["meta"]["task_id"] for t in reader.scripts] == ["(root)", "group"]
    assert [results_of(reader, n) for n in range(2)] == [
        {"top passes": "passed", "top fails": "fail", "top skipped": "skip"},
        {"inner passes": "passed", "inner fails": "fail"}]
    assert counts(reader.summary) == {"pass": 2, "fail": 2, "error": 0, "skip": 1, "total_tasks": 5}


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
    assert (reader.summary["error"], reader.summary["fail"], reader.summary["skip"]) == (1, 1, 1)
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


# Reports in the shapes that other producers write, each with the counts that the producer
# itself gives for the run (its summary line, or the counters it writes), and the run's duration
# as the report gives it. A producer that writes no root `testsuites` counters, or writes its
# skips under another name, must still come out with its own counts; a report whose suites nest
# must keep every case.
GRADLE = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="com.example.LinkTest" tests="5" skipped="1" failures="1" errors="0" timestamp="2026-03-05T14:07:00" hostname="builder" time="2.231">
  <properties/>
  <testcase name="upWhenCabled()" classname="com.example.LinkTest" time="0.012"/>
  <testcase name="flapsCounted()" classname="com.example.LinkTest" time="2.101">
    <failure message="org.opentest4j.AssertionFailedError: expected: &lt;3&gt; but was: &lt;4&gt;" type="org.opentest4j.AssertionFailedError">org.opentest4j.AssertionFailedError: expected: &lt;3&gt; but was: &lt;4&gt;
	at com.example.LinkTest.flapsCounted(LinkTest.java:22)
</failure>
  </testcase>
  <testcase name="mtu()" classname="com.example.LinkTest" time="0.003">
    <skipped/>
  </testcase>
  <testcase name="speed()" classname="com.example.LinkTest" time="0.001"/>
  <testcase name="duplex()" classname="com.example.LinkTest" time="0.001"/>
  <system-out><![CDATA[]]></system-out>
  <system-err><![CDATA[]]></system-err>
</testsuite>
"""

JUNIT5_LEGACY = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="JUnit Jupiter" tests="4" skipped="1" failures="1" errors="1" time="3.087" hostname="builder" timestamp="2026-03-05T14:07:00">
<properties>
<property name="java.version" value="17.0.9"/>
</properties>
<testcase name="pings()" classname="com.example.PingTest" time="0.011">
<system-out><![CDATA[
unique-id: [engine:junit-jupiter]/[class:com.example.PingTest]/[method:pings()]
display-name: pings()
]]></system-out>
</testcase>
<testcase name="routes()" classname="com.example.PingTest" time="0.02">
<failure message="expected: &lt;true&gt; but was: &lt;false&gt;" type="org.opentest4j.AssertionFailedError"><![CDATA[org.opentest4j.AssertionFailedError: expected: <true> but was: <false>
]]></failure>
</testcase>
<testcase name="vlan()" classname="com.example.PingTest" time="0">
<skipped><![CDATA[public void com.example.PingTest.vlan() is @Disabled]]></skipped>
</testcase>
<testcase name="bgp()" classname="com.example.PingTest" time="3.05">
<error message="peer down" type="java.lang.IllegalStateException"><![CDATA[java.lang.IllegalStateException: peer down
]]></error>
</testcase>
</testsuite>
"""

GO_JUNIT_REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="4" failures="1" skipped="1">
	<testsuite name="example.com/lab/link" tests="4" failures="1" errors="0" id="0" hostname="builder" skipped="1" time="7.012" timestamp="2026-03-05T14:07:00Z">
		<properties>
			<property name="go.version" value="go1.22.1 linux/amd64"></property>
		</properties>
		<testcase name="TestUp" classname="example.com/lab/link" time="0.000"></testcase>
		<testcase name="TestFlap" classname="example.com/lab/link" time="7.010">
			<failure message="Failed"><![CDATA[    link_test.go:14: flaps: got 4, want 3]]></failure>
		</testcase>
		<testcase name="TestMTU" classname="example.com/lab/link" time="0.000">
			<skipped message="Skipped"><![CDATA[    link_test.go:20: no jumbo frames here]]></skipped>
		</testcase>
		<testcase name="TestSpeed" classname="example.com/lab/link" time="0.001"></testcase>
	</testsuite>
</testsuites>
"""

JEST_JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites name="jest tests" tests="5" failures="1" errors="0" time="2.345">
  <testsuite name="router" errors="0" failures="1" skipped="2" timestamp="2026-03-05T14:07:00" time="2.1" tests="5">
    <testcase classname="router pings" name="router pings" time="0.004">
    </testcase>
    <testcase classname="router routes" name="router routes" time="0.01">
      <failure>Error: expect(received).toBe(expected) // Object.is equality

Expected: 3
Received: 4
    at Object.toBe (/srv/lab/router.test.js:9:17)</failure>
    </testcase>
    <testcase classname="router vlans" name="router vlans" time="0">
      <skipped/>
    </testcase>
    <testcase classname="router bgp" name="router bgp" time="0">
      <skipped/>
    </testcase>
    <testcase classname="router ospf" name="router ospf" time="0.002">
    </testcase>
  </testsuite>
</testsuites>
"""

# As ctest --output-junit writes it (cmake 4): a disabled test is counted as "disabled" and
# written without a result element.
CTEST = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)"
	tests="5"
	failures="1"
	disabled="1"
	skipped="1"
	hostname=""
	time="0"
	timestamp="2026-03-05T14:07:00"
	>
	<testcase name="passes" classname="passes" time="0.0348223" status="run">
		<properties/>
		<system-out>all good
</system-out>
	</testcase>
	<testcase name="fails" classname="fails" time="0.00996181" status="fail">
		<failure message="Failed"/>
		<properties/>
		<system-out></system-out>
	</testcase>
	<testcase name="skipped" classname="skipped" time="0.0159933" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<properties/>
		<system-out>skip me
</system-out>
	</testcase>
	<testcase name="off" classname="off" time="0" status="disabled">
		<properties/>
		<system-out>Disabled</system-out>
	</testcase>
	<testcase name="also_passes" classname="also_passes" time="0.0236631" status="run">
		<properties/>
		<system-out>fine
</system-out>
	</testcase>
</testsuite>
"""

PHPUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites>
  <testsuite name="" tests="6" assertions="6" errors="1" failures="1" skipped="1" time="4.512345">
    <testsuite name="Lab\\RouterTest" file="/srv/lab/tests/RouterTest.php" tests="6" assertions="6" errors="1" failures="1" skipped="1" time="4.512345">
      <testcase name="testPing" file="/srv/lab/tests/RouterTest.php" line="12" class="Lab\\RouterTest" classname="Lab.RouterTest" assertions="1" time="0,004"/>
      <testcase name="testRoute" file="/srv/lab/tests/RouterTest.php" line="17" class="Lab\\RouterTest" classname="Lab.RouterTest" assertions="1" time="4.5">
        <failure type="PHPUnit\\Framework\\ExpectationFailedException">Lab\\RouterTest::testRoute
Failed asserting that 4 matches expected 3.

/srv/lab/tests/RouterTest.php:20</failure>
      </testcase>
      <testcase name="testVlan" file="/srv/lab/tests/RouterTest.php" line="23" class="Lab\\RouterTest" classname="Lab.RouterTest" assertions="0" time="0.001">
        <error type="RuntimeException">Lab\\RouterTest::testVlan
RuntimeException: no such vlan

/srv/lab/tests/RouterTest.php:25</error>
      </testcase>
      <testcase name="testMtu" file="/srv/lab/tests/RouterTest.php" line="28" class="Lab\\RouterTest" classname="Lab.RouterTest" assertions="0" time="0.000">
        <skipped/>
      </testcase>
      <testsuite name="Lab\\RouterTest::testSpeed" tests="2" assertions="2" errors="0" failures="0" skipped="0" time="0.002">
        <testcase name="testSpeed with data set #0" file="/srv/lab/tests/RouterTest.php" line="33" class="Lab\\RouterTest" classname="Lab.RouterTest" assertions="1" time="0.001"/>
        <testcase name="testSpeed with data set #1" file="/srv/lab/tests/RouterTest.php" line="33" class="Lab\\RouterTest" classname="Lab.RouterTest" assertions="1" time="0.001"/>
      </testsuite>
    </testsuite>
  </testsuite>
</testsuites>
"""

ANT_JUNITREPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites>
  <testsuite errors="0" failures="1" hostname="builder" id="0" name="LinkTest" package="com.example" skipped="0" tests="2" time="0.02" timestamp="2026-03-05T14:07:00">
    <properties>
      <property name="ant.version" value="Apache Ant(TM) version 1.10.14"/>
    </properties>
    <testcase classname="com.example.LinkTest" name="testUp" time="0.001"/>
    <testcase classname="com.example.LinkTest" name="testFlap" time="0.01">
      <failure message="expected:&lt;3&gt; but was:&lt;4&gt;" type="junit.framework.AssertionFailedError">junit.framework.AssertionFailedError: expected:&lt;3&gt; but was:&lt;4&gt;
	at com.example.LinkTest.testFlap(LinkTest.java:22)
</failure>
    </testcase>
    <system-out><![CDATA[]]></system-out>
    <system-err><![CDATA[]]></system-err>
  </testsuite>
  <testsuite errors="1" failures="0" hostname="builder" id="1" name="PingTest" package="com.example" skipped="1" tests="3" time="1.5" timestamp="2026-03-05T14:07:01">
    <properties/>
    <testcase classname="com.example.PingTest" name="testPing" time="1.2"/>
    <testcase classname="com.example.PingTest" name="testPeer" time="0.3">
      <error message="peer down" type="java.lang.IllegalStateException">java.lang.IllegalStateException: peer down</error>
    </testcase>
    <testcase classname="com.example.PingTest" name="testVlan" time="0">
      <skipped message="no vlans"/>
    </testcase>
    <system-out><![CDATA[]]></system-out>
    <system-err><![CDATA[]]></system-err>
  </testsuite>
</testsuites>
"""

# As robot --xunit writes it (Robot Framework 7): one testsuite root, a suite per folder and
# file nested in it, the test cases in the innermost ones.
ROBOT_XUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Suites" tests="5" errors="0" failures="2" skipped="1" time="65.542" timestamp="2026-03-05T14:07:00.351001">
<testsuite name="Second" tests="2" errors="0" failures="1" skipped="0" time="0.060" timestamp="2026-03-05T14:07:00.736405">
<testcase classname="Suites.Second" name="Also Passes" time="0.020">
</testcase>
<testcase classname="Suites.Second" name="Also Fails" time="0.024">
<failure message="1 != 2" type="AssertionError"/>
</testcase>
</testsuite>
<testsuite name="Sub" tests="3" errors="0" failures="1" skipped="1" time="0.087" timestamp="2026-03-05T14:07:00.797477">
<testsuite name="First" tests="3" errors="0" failures="1" skipped="1" time="0.058" timestamp="2026-03-05T14:07:00.816394">
<testcase classname="Suites.Sub.First" name="Passes" time="0.019">
</testcase>
<testcase classname="Suites.Sub.First" name="Fails" time="0.018">
<failure message="broken link" type="AssertionError"/>
</testcase>
<testcase classname="Suites.Sub.First" name="Skips" time="0.015">
<skipped message="not in this lab" type="SkipExecution"/>
</testcase>
</testsuite>
</testsuite>
</testsuite>
"""

# pytest --junitxml: the run's time is on its one suite, none on the root.
PYTEST = """<?xml version="1.0" encoding="utf-8"?><testsuites name="pytest tests"><testsuite name="pytest" errors="1" failures="1" skipped="1" tests="5" time="5.020" timestamp="2026-03-05T14:07:00.052301+00:00" hostname="builder"><testcase classname="test_demo" name="test_pass" time="5.001" /><testcase classname="test_demo" name="test_fail" time="0.001"><failure message="assert 1 == 2">def test_fail():
&gt;       assert 1 == 2
E       assert 1 == 2</failure></testcase><testcase classname="test_demo" name="test_error" time="0.001"><error message="failed on setup with &quot;RuntimeError: x&quot;">RuntimeError: x</error></testcase><testcase classname="test_demo" name="test_skip" time="0.000"><skipped type="pytest.skip" message="no">test_demo.py:16: no</skipped></testcase><testcase classname="test_demo" name="test_pass2" time="0.001" /></testsuite></testsuites>"""


# Maven Surefire 3.2 with rerunFailingTestsCount=2: the root's counters are those of the last
# rerun round, around every case. Surefire's summary: Tests run: 9, Failures: 2, Errors: 1,
# Skipped: 0, Flakes: 1.
SUREFIRE_RERUNS = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="https://maven.apache.org/surefire/maven-surefire-plugin/xsd/surefire-test-report-3.0.xsd" version="3.0" name="com.example.FlakyTest" time="0.35" tests="3" errors="1" skipped="0" failures="2">
  <properties>
    <property name="java.version" value="17.0.9"/>
  </properties>
  <testcase name="steady" classname="com.example.FlakyTest" time="0.01"/>
  <testcase name="flaky" classname="com.example.FlakyTest" time="0.02">
    <flakyFailure message="expected: &lt;1&gt; but was: &lt;2&gt;" type="org.opentest4j.AssertionFailedError"><stackTrace>org.opentest4j.AssertionFailedError</stackTrace></flakyFailure>
  </testcase>
  <testcase name="alsoSteady" classname="com.example.FlakyTest" time="0.01"/>
  <testcase name="broken" classname="com.example.FlakyTest" time="0.03">
    <failure message="expected: &lt;3&gt; but was: &lt;4&gt;" type="org.opentest4j.AssertionFailedError">trace</failure>
    <rerunFailure message="expected: &lt;3&gt; but was: &lt;4&gt;" type="org.opentest4j.AssertionFailedError"><stackTrace>trace</stackTrace></rerunFailure>
    <rerunFailure message="expected: &lt;3&gt; but was: &lt;4&gt;" type="org.opentest4j.AssertionFailedError"><stackTrace>trace</stackTrace></rerunFailure>
  </testcase>
  <testcase name="worse" classname="com.example.FlakyTest" time="0.03">
    <failure message="off by one" type="org.opentest4j.AssertionFailedError">trace</failure>
    <rerunFailure message="off by one" type="org.opentest4j.AssertionFailedError"><stackTrace>trace</stackTrace></rerunFailure>
  </testcase>
  <testcase name="crashes" classname="com.example.FlakyTest" time="0.03">
    <error message="console closed" type="java.io.IOException">trace</error>
    <rerunError message="console closed" type="java.io.IOException"><stackTrace>trace</stackTrace></rerunError>
  </testcase>
  <testcase name="pings" classname="com.example.FlakyTest" time="0.01"/>
  <testcase name="routes" classname="com.example.FlakyTest" time="0.01"/>
  <testcase name="counts" classname="com.example.FlakyTest" time="0.01"/>
</testsuite>
"""

# As googletest 1.12 writes it: a GTEST_SKIP() test with <skipped>, a disabled one with
# status="notrun" result="suppressed" and no child; the root counts it as "disabled".
GOOGLETEST = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="4" failures="1" disabled="1" errors="0" time="0.002" timestamp="2026-03-05T14:07:00.326" name="AllTests">
  <testsuite name="Router" tests="4" failures="1" disabled="1" skipped="1" errors="0" time="0.002" timestamp="2026-03-05T14:07:00.326">
    <testcase name="Pings" file="t.cpp" line="2" status="run" result="completed" time="0" timestamp="2026-03-05T14:07:00.326" classname="Router" />
    <testcase name="Routes" file="t.cpp" line="3" status="run" result="completed" time="0.001" timestamp="2026-03-05T14:07:00.326" classname="Router">
      <failure message="t.cpp:3&#x0A;Expected equality of these values:&#x0A;  3&#x0A;  4" type=""><![CDATA[t.cpp:3
Expected equality of these values:
  3
  4]]></failure>
    </testcase>
    <testcase name="Skips" file="t.cpp" line="4" status="run" result="skipped" time="0" timestamp="2026-03-05T14:07:00.326" classname="Router">
      <skipped message="t.cpp:4&#x0A;no lab"><![CDATA[t.cpp:4
no lab]]></skipped>
    </testcase>
    <testcase name="DISABLED_Vlan" file="t.cpp" line="5" status="notrun" result="suppressed" time="0" timestamp="1970-01-01T00:00:00.000" classname="Router" />
  </testsuite>
</testsuites>
"""

# As Boost.Test 1.74 writes it with --log_format=JUNIT: its `tests` leaves the skipped
# (disabled) case out. Boost says: 2 test cases out of 4 passed, 1 failed, 1 skipped.
BOOST_TEST = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite tests="3" skipped="1" errors="0" failures="1" id="0" name="lab" time="0.000331">
<testcase assertions="1" classname="router" name="pings" time="5.5e-05">
</testcase>
<testcase assertions="1" classname="router" name="routes" time="4.7e-05">
<failure message="failure" type="assertion error"><![CDATA[
ASSERTION FAILURE:
- file   : t.cpp
- line   : 6
- message: check 3 == 4 has failed [3 != 4]
]]></failure>
</testcase>
<testcase assertions="0" classname="router" name="vlan" time="0">
<skipped/>
<system-out><![CDATA[Test case disabled because of the following chain of decision:
- disabled test unit: 'router/vlan'
- reason: 'disabled']]></system-out>
</testcase>
<testcase assertions="1" name="link_up" time="4e-05">
</testcase>
</testsuite>
"""

# As Node 20's own reporter writes it (node --test --test-reporter=junit): the tests outside any
# describe() stand directly under the root, which has no counters and no name.
NODE = """<?xml version="1.0" encoding="utf-8"?>
<testsuites>
	<testcase name="top passes" time="0.000986" classname="test"/>
	<testsuite name="group" time="0.014278" disabled="0" errors="0" tests="2" failures="1" skipped="0" hostname="builder">
		<testcase name="inner passes" time="0.000155" classname="test"/>
		<testcase name="inner fails" time="0.013742" classname="test" failure="Expected values to be strictly equal:1 !== 2">
			<failure type="testCodeFailure" message="Expected values to be strictly equal:1 !== 2">
Error [ERR_TEST_FAILURE]: Expected values to be strictly equal:
			</failure>
		</testcase>
	</testsuite>
	<testcase name="top skipped" time="0.000151" classname="test">
		<skipped type="skipped" message="not here"/>
	</testcase>
	<!-- tests 4 -->
	<!-- suites 1 -->
	<!-- pass 2 -->
	<!-- fail 1 -->
	<!-- skipped 1 -->
	<!-- duration_ms 301.335802 -->
</testsuites>
"""


# As prove writes it with TAP::Formatter::JUnit: a script that died after its tests passed is an
# <error> directly under its suite. prove: "Result: FAIL".
PROVE = """<testsuites>
  <testsuite failures="0" errors="1" name="t_router_t" tests="2" time="0.0345">
    <testcase name="1 - pings"></testcase>
    <testcase name="2 - routes"></testcase>
    <error message="Dubious, test returned 255 (wstat 65280, 0xff00)" />
    <system-out><![CDATA[ok 1 - pings
ok 2 - routes
]]></system-out>
    <system-err><![CDATA[died at t/router.t line 5.
]]></system-err>
  </testsuite>
</testsuites>
"""

# As gotestsum writes `go test ./...` where one package does not build: only the root counts it.
# gotestsum: "DONE 1 tests, 1 error".
GOTESTSUM = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="1" failures="0" errors="1" time="0.520000">
	<testsuite tests="1" failures="0" time="0.004000" name="example.com/lab/link" timestamp="2026-03-05T14:07:00Z">
		<properties>
			<property name="go.version" value="go1.22.2 linux/amd64"></property>
		</properties>
		<testcase classname="example.com/lab/link" name="TestUp" time="0.000000"></testcase>
	</testsuite>
</testsuites>
"""

# As Catch2 3.7 writes it: a failed CHECK and then SKIP() in one test case; its counters count
# assertions.
CATCH2 = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites>
  <testsuite name="lab" errors="0" failures="1" skipped="2" tests="5" hostname="tbd" time="0.001" timestamp="2026-03-05T14:07:00Z">
    <properties>
      <property name="random-seed" value="2873416395"/>
    </properties>
    <testcase classname="lab.global" name="fails then skips" time="0" status="run">
      <failure message="3 == 4" type="CHECK">
FAILED:
  CHECK( 3 == 4 )
at t.cpp:5
      </failure>
      <skipped message="SKIP()" type="SKIP">
SKIPPED:
no lab
at t.cpp:6
      </skipped>
    </testcase>
    <testcase classname="lab.global" name="passes" time="0" status="run"/>
    <testcase classname="lab.global" name="skips" time="0" status="run">
      <skipped message="SKIP()" type="SKIP">
SKIPPED:
at t.cpp:10
      </skipped>
    </testcase>
  </testsuite>
</testsuites>
"""


def counts(summary):
    return {k: summary[k] for k in ("pass", "fail", "error", "skip", "total_tasks")}


@pytest.mark.parametrize("report, producer, run_time, tasks", [
    # report, the producer's own counts (pass, fail, error, skip, total), run time, task names
    (SUREFIRE, (1, 1, 1, 1, 4), "0:00:00", ["com.example.RouterTest"]),
    (GRADLE, (3, 1, 0, 1, 5), "0:00:02", ["com.example.LinkTest"]),
    (JUNIT5_LEGACY, (1, 1, 1, 1, 4), "0:00:03", ["JUnit Jupiter"]),
    (GO_JUNIT_REPORT, (2, 1, 0, 1, 4), "0:00:07", ["example.com/lab/link"]),
    (JEST_JUNIT, (2, 1, 0, 2, 5), "0:00:02", ["router"]),
    (CTEST, (2, 1, 0, 2, 5), "0:00:00", ["(empty)"]),
    (PHPUNIT, (3, 1, 1, 1, 6), "0:00:04", ["", "Lab\\RouterTest", "Lab\\RouterTest::testSpeed"]),
    (ANT_JUNITREPORT, (2, 1, 1, 1, 5), "0:00:01", ["LinkTest", "PingTest"]),
    (ROBOT_XUNIT, (2, 2, 0, 1, 5), "0:01:05", ["Suites", "Second", "Sub", "First"]),
    (PYTEST, (2, 1, 1, 1, 5), "0:00:05", ["pytest"]),
    (SUREFIRE_RERUNS, (6, 2, 1, 0, 9), "0:00:00", ["com.example.FlakyTest"]),
    (GOOGLETEST, (1, 1, 0, 2, 4), "0:00:00", ["Router"]),
    (BOOST_TEST, (2, 1, 0, 1, 4), "0:00:00", ["lab"]),
    (NODE, (2, 1, 0, 1, 4), "0:00:00", ["(root)", "group"]),
    # The error outside every case is an entry of its suite (of the run, for gotestsum's).
    (PROVE, (2, 0, 1, 0, 3), "0:00:00", ["t_router_t"]),
    (GOTESTSUM, (1, 0, 1, 0, 2), "0:00:00", ["example.com/lab/link", "(root)"]),
    (CATCH2, (1, 1, 0, 1, 3), "0:00:00", ["lab"]),
], ids=["surefire", "gradle", "junit5-legacy", "go-junit-report", "jest-junit", "ctest", "phpunit",
        "ant-junitreport", "robot-xunit", "pytest", "surefire-reruns", "googletest", "boost-test",
        "node", "prove", "gotestsum", "catch2"])
def test_producer_shapes(tmp_path, report, producer, run_time, tasks):
    path = tmp_path / "report.xml"
    path.write_text(report)
    (tmp_path / "cache").mkdir()
    reader = parse_report(tmp_path, path)
    assert counts(reader.summary) == dict(zip(("pass", "fail", "error", "skip", "total_tasks"),
                                              producer))
    assert reader.meta["run_time"] == run_time
    assert [t["meta"]["task_id"] for t in reader.scripts] == tasks
    # Every test case once, in the suite that holds it.
    case_sections = [s for t in reader.scripts for s in t["sections"][1:]]
    assert len(case_sections) == producer[-1]
    assert sum(t["summary"]["total_tasks"] for t in reader.scripts) == producer[-1]
