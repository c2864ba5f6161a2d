"""XunitReader: reading "xunit.xml" into suites and cases, the results record, and the entry
through the run archive (worker process, safety of the report and of the paths it names)."""

import asyncio
import concurrent.futures
import logging
import os
import pickle
import signal
import socket
import subprocess
import sys
import time
import zipfile
from xml.etree import ElementTree

import pytest

from parser_support import RecordingElementTree, archive_class, run
from torvane.log.commands.parser import FILE2PARSER
from torvane.log.commands.parser import xunit_reader as xr
from torvane.log.commands.parser.base_parser import LogSection

# The worker parses straight into the packed form, and the walk reads that form, only with the
# package's fast paths on.
FAST_PATHS = os.environ.get("TORVANE_FAST_PATHS") != "0"

JOB_KEYS = ["suite_name", "result_id", "result_format", "submitter", "testbed", "run_time",
            "start_time", "stop_time", "kelm_tree", "exec_host", "archive_location", "job",
            "related_id", "component", "branch", "created_by", "meta_info"]
COUNTER_KEYS = ["error", "fail", "skip", "pass", "never_ran", "block", "passx", "unknown",
                "total_tasks", "applicable_tasks"]


def element(xml):
    return ElementTree.fromstring(xml)


@pytest.fixture
def reader(tmp_path):
    (tmp_path / "cache").mkdir()
    return xr.XunitReader(archive_class()(tmp_path / "run.zip", unzip_dir=tmp_path / "cache"))


def one_case(reader, body, attrs='name="t"', suite_name="S"):
    ts = xr.TestSuite()
    ts.name = suite_name
    reader.parse_testcase(element(f"<testcase {attrs}>{body}</testcase>"), ts)
    (case,) = list(ts)
    return case


def fields(case):
    return (case.result, case.typename, case.message, case.trace, case.stdout, case.stderr)


# -- reading the report ----------------------------------------------------------------------

@pytest.mark.parametrize("body, expected", [
    ("", ("success", None, None, None, None, None)),
    ("own text", ("success", None, None, "own text", None, None)),
    ('<failure message="m" type="T">trace</failure>', ("fail", "T", "m", "trace", None, None)),
    ('<error type="E"/>', ("error", "E", None, None, None, None)),
    ('<skipped message="why"/>', ("skip", None, "why", None, None, None)),
    # The last result child decides; message and text carry over from earlier ones.
    ('<failure type="A" message="m1">t1</failure><failure type="B" message="">t2</failure>',
     ("fail", "B", "m1", "t2", None, None)),
    ('<failure type="F" message="m">t</failure><error type="E"/>', ("error", "E", "m", "t", None, None)),
    # But a skip never hides a failure or an error, before or after it (googletest's FAIL() then
    # GTEST_SKIP(), pytest's failed test whose teardown skips): the skip is passed over.
    ('<failure message="m" type="T">trace</failure><skipped message="s">why</skipped>'
     '<system-out>out</system-out>', ("fail", "T", "m", "trace", "out", None)),
    ('<error message="setup"/><skipped message="s"/>', ("error", None, "setup", None, None, None)),
    ('<skipped message="s"/><failure type="T"/>', ("fail", "T", "s", None, None, None)),
    ('<error/><failure message="m"/><skipped message="s"/>', ("fail", None, "m", None, None, None)),
    # Output before the result child is lost with the case it was recorded on.
    ('<system-out>early</system-out><failure/><system-out> late \n</system-out>',
     ("fail", None, None, None, "late", None)),
    ("<system-out>  </system-out><system-err>e1</system-err><system-err></system-err>",
     ("success", None, None, None, "", "e1")),
    # Own text is not carried into a result; other children are passed over.
    ("own<properties/><failure/>", ("fail", None, None, None, None, None)),
])
def test_test_case_outcomes(reader, body, expected):
    assert fields(one_case(reader, body)) == expected


def test_test_case_names_and_time(reader):
    case = one_case(reader, "<error/>", 'name="t" classname="" time="2.9"', suite_name="Suite")
    assert (case.classname, case.methodname, case.time) == ("Suite", "t", xr.to_timedelta(2))
    case = one_case(reader, "", 'name="t" classname="C"')
    assert (case.classname, case.time) == ("C", None)
    with pytest.raises(KeyError):
        one_case(reader, "", 'classname="C"')


# A case that its producer marks as never run, with no result element, is a skip: googletest's
# disabled test (status="notrun" result="suppressed"), ctest's (status="disabled"). A result
# element still decides.
@pytest.mark.parametrize("attrs, body, result", [
    ('status="notrun" result="suppressed"', "", "skip"),
    ('status="disabled"', "<system-out>Disabled</system-out>", "skip"),
    ('status="notrun"', "", "skip"),
    ('result="skipped"', "", "skip"),
    ('status="run" result="completed"', "", "success"),
    ('status="NOTRUN"', "", "success"),
    ('status="notrun"', '<failure message="m"/>', "fail"),
    ('status="run" result="skipped"', '<skipped message="no lab"/>', "skip"),
])
def test_cases_marked_as_not_run(reader, attrs, body, result):
    case = one_case(reader, body, f'name="t" {attrs}')
    assert case.result == result
    if not body:
        assert (case.typename, case.message, case.trace) == (None, None, None)
    # The walk over the whole report counts it so, in its task and in the run.
    xml = f'<testsuites tests="1"><testsuite name="S"><testcase name="t" {attrs}>{body}</testcase>' \
          f'<testcase name="u"/></testsuite></testsuites>'
    (reader.archive.dir / "xunit.xml").write_text(xml)
    walked = run(xr.XunitReader(reader.archive).parse())
    word = "passed" if result == "success" else result
    assert walked.scripts[0]["sections"][1]["result"] == word
    for summary in (walked.summary, walked.scripts[0]["summary"]):
        assert (summary["total_tasks"], summary[{"passed": "pass"}.get(word, word)]) == (
            2, 2 if word == "passed" else 1)


# A time that cannot be read is taken as absent, not a reason to refuse the report; one written
# with a decimal comma or with group separators is read as its producer meant it.
@pytest.mark.parametrize("time, seconds", [
    ("2.9", 2), ("0,004", 0), ("12,5", 12), ("1,020.331", 1020), ("1,234,567", 1234567),
    ("fast", None), ("", None), ("inf", None), ("1e30", None), ("nan", None),
])
def test_times_as_read(reader, time, seconds):
    expected = None if seconds is None else xr.to_timedelta(seconds)
    assert one_case(reader, "<failure/>", f'name="t" time="{time}"').time == expected
    assert reader.parse_testsuite(element(f'<testsuite time="{time}"/>'))[1].time == expected


SUITE = """<testsuite name="S" package="p" timestamp="2026-03-05T14:07:00" time="65.9">
  <properties><property name="script" value="/a/b/run.py --x"/><other/></properties>
  <system-out>suite out</system-out><system-out></system-out>
  <testcase name="a"/><testcase name="b"><failure/></testcase>
  <properties><property name="log" value="TaskLog.Task-1"/></properties>
  <testsuite name="nested"><testcase name="hidden"/></testsuite>
</testsuite>"""


def test_a_suite_and_its_collector(reader):
    ts, tr = reader.parse_testsuite(element(SUITE))
    assert (ts.name, ts.package, ts.timestamp, ts.stdout, ts.stderr) == (
        "S", "p", "2026-03-05T14:07:00", "suite out", None)
    assert ts.properties == {"script": "/a/b/run.py --x", "log": "TaskLog.Task-1"}
    assert [c.methodname for c in ts] == ["a", "b"]
    assert (tr.testsRun, len(tr.failures), tr.time) == (2, 1, xr.to_timedelta(65))
    assert (type(ts), type(tr)) == (xr.TestSuite, xr.TestResult)


@pytest.mark.parametrize("xml, count", [
    ("<testsuite/>", 1),
    ("<testsuites/>", 0),
    ("<testsuites><testsuite/><testsuite/></testsuites>", 2),
])
def test_root_shapes(reader, xml, count):
    pairs = reader.parse_root(element(xml))
    assert isinstance(pairs, list) and len(pairs) == count
    assert all(isinstance(p, tuple) and len(p) == 2 for p in pairs)


NESTED = ("<testsuites><testsuite name='A'><testcase name='a1'/><testsuite name='B'>"
          "<testcase name='b1'/><testsuite name='C'><testcase name='c1'/></testsuite></testsuite>"
          "<testcase name='a2'/><testsuite name='D'><testcase name='d1'><failure/></testcase>"
          "</testsuite></testsuite><testsuite name='E'/></testsuites>")


# A suite nested in a suite is a suite of its own, after its parent (document order); each case
# belongs to its nearest suite alone.
@pytest.mark.parametrize("xml, suites", [
    (NESTED, {"A": ["a1", "a2"], "B": ["b1"], "C": ["c1"], "D": ["d1"], "E": []}),
    ("<testsuite name='R'><testsuite name='S'><testcase name='s1'/></testsuite>"
     "<testcase name='r1'/><other><testsuite name='hidden'/></other></testsuite>",
     {"R": ["r1"], "S": ["s1"]}),
])
def test_nested_suites_follow_their_parent(reader, xml, suites):
    pairs = reader.parse_root(element(xml))
    assert [(ts.name, [c.methodname for c in ts]) for ts, _ in pairs] == list(suites.items())
    (reader.archive.dir / "xunit.xml").write_text(xml)
    walked = run(xr.XunitReader(reader.archive).parse())
    assert [(t["meta"]["task_id"], [s["section_name"] for s in t["sections"][1:]])
            for t in walked.scripts] == list(suites.items())
    assert walked.summary["total_tasks"] == sum(map(len, suites.values()))


@pytest.mark.parametrize("xml, error", [
    ("<testsuites><properties/><testsuite/></testsuites>", AssertionError),
    ('<testsuite xmlns="urn:x"/>', AssertionError),
    ("<report/>", AssertionError),
    ('<testsuite><properties><property value="v"/></properties></testsuite>', KeyError),
    ('<testsuite><properties><property name="n"/></properties></testsuite>', KeyError),
])
def test_reading_errors(reader, xml, error):
    with pytest.raises(error):
        reader.parse_root(element(xml))


# A property given twice (pytest writes one twice when two fixtures record it) takes the later
# value.
def test_a_property_given_twice_takes_the_later_value(reader):
    xml = ('<testsuite name="S"><properties><property name="n" value="1"/></properties>'
           '<testcase name="a"/><properties><property name="n" value="2"/>'
           '<property name="log" value="L"/><property name="n" value="3"/></properties></testsuite>')
    ((ts, _),) = reader.parse_root(element(xml))
    assert ts.properties == {"n": "3", "log": "L"}
    (reader.archive.dir / "xunit.xml").write_text(xml)
    walked = run(xr.XunitReader(reader.archive).parse())
    assert walked.scripts[0]["sections"][0]["log_file"] == "L"


# The cases that stand directly under a testsuites root (Node's own reporter writes there the
# tests that are in no describe()) form one suite of their own, named after the root, placed
# where the first of them stands among the suites.
ROOT_CASES = ('<testsuites{name}><testsuite name="A"><testcase name="a1"/></testsuite>'
              '<testcase name="r1" time="2"/><testsuite name="B"><testcase name="b1"><failure/>'
              '</testcase><testsuite name="C"><testcase name="c1"/></testsuite></testsuite>'
              '<testcase name="r2"><skipped/></testcase><testcase name="r3" status="notrun"/>'
              '</testsuites>')


@pytest.mark.parametrize("name, suite_name", [("", "(root)"), (' name=""', "(root)"),
                                              (' name="all tests"', "all tests")])
def test_cases_directly_under_the_root(reader, name, suite_name):
    xml = ROOT_CASES.format(name=name)
    expected = [("A", ["a1"]), (suite_name, ["r1", "r2", "r3"]), ("B", ["b1"]), ("C", ["c1"])]
    pairs = reader.parse_root(element(xml))
    assert [(ts.name, [c.methodname for c in ts]) for ts, _ in pairs] == expected
    ts, tr = pairs[1]
    assert (ts.package, ts.timestamp, tr.time, tr.testsRun, len(tr.skipped)) == (
        None, None, None, 3, 2)
    (reader.archive.dir / "xunit.xml").write_text(xml)
    walked = run(xr.XunitReader(reader.archive).parse())
    assert [(t["meta"]["task_id"], [s["section_name"] for s in t["sections"][1:]])
            for t in walked.scripts] == expected
    assert [s["run_time"] for s in walked.scripts[1]["sections"]] == ["00:00:00", "0:00:02",
                                                                      "00:00:00", "00:00:00"]
    assert {k: walked.summary[k] for k in ("total_tasks", "pass", "fail", "skip")} == {
        "total_tasks": 6, "pass": 3, "fail": 1, "skip": 2}


def test_assertions_are_skipped_in_optimised_mode(tmp_path):
    code = """
import sys
from xml.etree import ElementTree as ET
sys.path.insert(0, sys.argv[1])
from parser_support import archive_class
from torvane.log.commands.parser.xunit_reader import XunitReader
r = XunitReader(archive_class()(sys.argv[2]))
(ts, tr), = r.parse_root(ET.fromstring('<testsuites><report name="R"><properties>'
    '<property name="n" value="1"/><property name="n" value="2"/></properties></report></testsuites>'))
print(ts.name, ts.properties)
"""
    out = subprocess.run([sys.executable, "-O", "-c", code, os.path.dirname(__file__),
                          str(tmp_path / "x.zip")], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[0] == "R {'n': '2'}"


def test_the_factories_are_taken_from_the_instance(reader):
    made = []

    class Case(xr.TestCase):
        def __init__(self, classname, methodname):
            made.append(methodname)
            super().__init__(classname, methodname)

    reader.TC_CLASS = Case
    ((ts, _),) = reader.parse_root(element('<testsuite><testcase name="a"><error/></testcase></testsuite>'))
    assert made == ["a", "a"] and type(list(ts)[0]) is Case

    # Looked up for every case made, so a factory replaced meanwhile makes the next one.
    class Later(xr.TestCase):
        pass

    class Switching(xr.TestCase):
        def __init__(self, classname, methodname):
            super().__init__(classname, methodname)
            reader.TC_CLASS = Later

    reader.TC_CLASS = Switching
    ((ts, _),) = reader.parse_root(element('<testsuite><testcase name="a"><failure/></testcase></testsuite>'))
    assert type(list(ts)[0]) is Later


# -- the results record ----------------------------------------------------------------------

REPORT = """<testsuites tests="5" failures="1" time="65.9">
  <testsuite name="A" timestamp="" time="0.4">
    <properties>
      <property name="script" value="  /a/b/run.py --testbed lab"/>
      <property name="log" value="TaskLog.Task-1"/>
      <property name="submitter" value=""/>
      <property name="stop_time" value="s1"/>
    </properties>
    <testcase classname="m.C" name="ok" time="3"/>
    <testcase classname="m.C" name="bad" time="0.2"><failure message="no">tb</failure></testcase>
  </testsuite>
  <testsuite name="B" timestamp="t2">
    <properties><property name="submitter" value="ann"/><property name="stop_time" value="s2"/></properties>
    <testcase name="skipped"><skipped/></testcase>
  </testsuite>
</testsuites>"""


def organised(reader, xml):
    root = element(xml)
    reader.organize_result(root, reader.parse_root(root), "xunit")
    return reader.results


def test_the_whole_record(reader):
    results = organised(reader, REPORT)
    assert list(results) == ["summary", "meta", "scripts"]
    summary = results["summary"]
    assert list(summary) == COUNTER_KEYS
    # The root's counters say 5 tests: the run's are those of the three cases listed.
    assert summary == dict.fromkeys(COUNTER_KEYS, 0) | {
        "total_tasks": 3, "applicable_tasks": 3, "fail": 1, "skip": 1, "pass": 1}
    meta = results["meta"]
    assert list(meta) == JOB_KEYS
    assert meta == {
        "suite_name": "", "result_id": "", "result_format": "xunit", "submitter": "ann",
        "testbed": "", "run_time": "0:01:05", "start_time": "t2", "stop_time": "s2",
        "kelm_tree": "", "exec_host": "", "archive_location": str(reader.archive.file), "job": "",
        "related_id": "N/A", "component": "N/A", "branch": "N/A", "created_by": "",
        "meta_info": {}}
    assert meta["meta_info"] is reader.meta_info
    a, b = results["scripts"]
    assert [list(t) for t in (a, b)] == [["meta", "sections", "summary"]] * 2
    assert list(a["meta"].items()) == [("task_id", "A"), ("name", "run.py"), ("path", "/a/b")]
    assert list(b["meta"].items()) == [("task_id", "B"), ("path", ""), ("name", "")]
    assert a["summary"] == dict.fromkeys(COUNTER_KEYS, 0) | {
        "fail": 1, "pass": 1, "total_tasks": 2, "applicable_tasks": 2}
    assert b["summary"]["skip"] == 1 and b["summary"]["pass"] == 0

    suite, ok, bad = a["sections"]
    assert list(suite.items()) == [
        ("start_time", None), ("stop_time", "s1"), ("run_time", "00:00:00"),
        ("section_name", "run.py"), ("log_file", "TaskLog.Task-1"), ("section_id", "A"),
        ("section_type", "testscript"), ("log_start", 0), ("log_size", -1), ("result", ""),
        ("description", "Test Suite Section"), ("parent_id", None), ("parents", []),
        ("source_file", "/a/b/run.py"), ("source_line", 0), ("sequence_number", 1), ("id", "1"),
        ("steps", "")]
    assert list(ok.items()) == [
        ("start_time", None), ("stop_time", None), ("run_time", "0:00:03"),
        ("section_name", "ok"), ("section_id", "ok"), ("section_type", "testcase"),
        ("log_file", "TaskLog.Task-1"), ("log_start", 0), ("log_size", -1), ("result", "passed"),
        ("description", "Test Case Section"), ("parent_id", "1"), ("parents", [1]),
        ("source_file", "/a/b/run.py"), ("source_line", 0), ("sequence_number", 2), ("id", "2"),
        ("steps", "")]
    assert (bad["result"], bad["run_time"], bad["id"]) == ("fail", "00:00:00", "3")
    suite_b, skipped = b["sections"]
    assert (suite_b["id"], suite_b["section_name"], suite_b["log_file"], suite_b["stop_time"]) == (
        "4", "", "", "s2")
    assert (skipped["id"], skipped["parent_id"], skipped["parents"], skipped["result"],
            skipped["source_file"]) == ("5", "4", [4], "skip", "")
    # The numbers run on: a second organisation continues from 5.
    reader.organize_result(element("<testsuite/>"), reader.parse_root(element("<testsuite/>")), "x")
    assert reader.results["scripts"][0]["sections"][0]["id"] == "6"


# The run's counters are the sums over the cases that the report lists, whatever the root's own
# counters say (Boost.Test leaves the skipped cases out of its `tests`; Surefire with reruns
# writes the last round's counters around every case); the root's are read only where no case
# is listed. A count attribute that is not read refuses nothing.
LISTED = ("<testsuite><testcase name='a'/><testcase name='b'><error/></testcase></testsuite>"
          "<testsuite><testcase name='c'><failure/></testcase><testcase name='d'><skipped/>"
          "</testcase></testsuite>")
FROM_CASES = {"total_tasks": 4, "error": 1, "fail": 1, "skip": 1, "pass": 1}


@pytest.mark.parametrize("attrs, listed, expected", [
    ("", True, FROM_CASES),
    ('tests="3" failures="1"', True, FROM_CASES),
    ('tests="0"', True, FROM_CASES),
    # Errors and failures that the root counts beyond its cases are an entry of their own.
    ('tests="3" failures="2" errors="1" skipped="0"', True, dict(FROM_CASES, total_tasks=5, fail=2)),
    ('tests="x" skipped="" disabled="x" skip="1.0" failures="?"', True, FROM_CASES),
    # No case listed: the root's counters, skips counted as "skip", else as "skipped" and
    # "disabled" where those can be read. Failures or errors it counts are listed as an entry,
    # which the run then counts.
    ('tests="3" failures="1"', False, {"total_tasks": 1, "fail": 1}),
    ('tests="1" failures="3"', False, {"total_tasks": 1, "fail": 1}),
    ('tests=" 4 " skipped="2" errors="1"', False, {"total_tasks": 1, "error": 1}),
    ('tests="5" failures="1" disabled="1" skipped="1"', False, {"total_tasks": 1, "fail": 1}),
    ('tests="5" disabled="1" skipped="1"', False, {"total_tasks": 5, "skip": 2, "pass": 3}),
    ('tests="4" skip="2" skipped="3"', False, {"total_tasks": 4, "skip": 2, "pass": 2}),
    ('tests="4" skipped="1.0" disabled="1"', False, {"total_tasks": 4, "skip": 1, "pass": 3}),
    ("", False, {}),
])
def test_job_counters(reader, attrs, listed, expected):
    xml = f"<testsuites {attrs}>{LISTED if listed else '<testsuite/>'}</testsuites>"
    summary = organised(reader, xml)["summary"]
    expected = dict(expected, applicable_tasks=expected.get("total_tasks", 0))
    assert summary == dict.fromkeys(COUNTER_KEYS, 0) | expected
    tasks = reader.results["scripts"]
    if listed:  # the run adds up its tasks
        assert {k: sum(t["summary"][k] for t in tasks) for k in COUNTER_KEYS} == summary


# A failure that no case holds is an entry of its suite (of the run, for the root's counters),
# listed and counted like a case, so that the run is never greener than its report.
PROVE = """<testsuites>
  <testsuite name="t_router_t" errors="1" failures="0" tests="2" time="0.1">
    <testcase name="1 - pings"/><testcase name="2 - routes"/>
    <error message="Dubious, test returned 255 (wstat 65280, 0xff00)"/>
    <system-out>ok 1 - pings</system-out>
  </testsuite>
</testsuites>"""
GOTESTSUM = """<testsuites tests="1" failures="0" errors="1" time="0.52">
  <testsuite tests="1" failures="0" time="0.01" name="example.com/lab/link">
    <testcase classname="example.com/lab/link" name="TestUp" time="0.00"/>
  </testsuite>
</testsuites>"""
# Errors and failures counted at every level: a failed case that then skipped, an <error> under
# a suite, a suite (B) that counts one failure more than it and its nested suite (C) hold, and
# a root that counts one error more than all of them.
SEVERAL = """<testsuites name="run" errors="3" failures="2">
  <testsuite name="A" errors="1"><testcase name="a1"/>
    <testcase name="a2"><failure message="f"/><skipped message="s"/></testcase>
    <error type="Died" message="died">trace</error></testsuite>
  <testsuite name="B" failures="2"><testcase name="b1"/>
    <testsuite name="C" failures="1"><testcase name="c1"><error/><skipped/></testcase></testsuite>
  </testsuite>
  <testcase name="r1"/>
</testsuites>"""
IN_SUITE = '(error outside the test cases)'
MORE_IN_RUN = "(1 more error in the report's counters)"


@pytest.mark.parametrize("xml, tasks", [
    (PROVE, {"t_router_t": [("1 - pings", "passed"), ("2 - routes", "passed"), (IN_SUITE, "error")]}),
    (GOTESTSUM, {"example.com/lab/link": [("TestUp", "passed")], "(root)": [(MORE_IN_RUN, "error")]}),
    ('<testsuites tests="0" errors="1"/>', {"(root)": [(MORE_IN_RUN, "error")]}),
    ('<testsuite name="S" failures="3"><testcase name="a"><failure/></testcase><testcase name="b"/>'
     "</testsuite>", {"S": [("a", "fail"), ("b", "passed"),
                            ("(2 more failures in the suite's counters)", "fail")]}),
    (SEVERAL, {"A": [("a1", "passed"), ("a2", "fail"), (IN_SUITE, "error")],
               "B": [("b1", "passed"), ("(1 more failure in the suite's counters)", "fail")],
               "C": [("c1", "error")], "run": [("r1", "passed"), (MORE_IN_RUN, "error")]}),
    # Counters that their failure elements account for make no entry: Catch2 counts assertions
    # (two <failure> in one case), mocha's xunit reporter counts failures as errors, nested
    # suites' counters are their parents' too, a count that is not a number counts nothing.
    ('<testsuites failures="2"><testsuite failures="2"><testcase name="a"><failure/><failure/>'
     "</testcase></testsuite></testsuites>", {None: [("a", "fail")]}),
    ('<testsuite name="M" errors="1" failures="0"><testcase name="a"><failure/></testcase>'
     "</testsuite>", {"M": [("a", "fail")]}),
    ('<testsuite name="P" errors="1"><testsuite name="Q" errors="1"><testcase name="q">'
     "<error/></testcase></testsuite></testsuite>", {"P": [], "Q": [("q", "error")]}),
    ('<testsuites errors="x" failures="-2"><testsuite errors="1e3"><testcase name="a"/>'
     "</testsuite></testsuites>", {None: [("a", "passed")]}),
], ids=["prove", "gotestsum", "no-suite", "suite-counters", "several", "assertions", "mocha",
        "nested", "not-numbers"])
def test_failures_outside_every_case(reader, xml, tasks):
    (reader.archive.dir / "xunit.xml").write_text(xml)
    stepwise = xr.XunitReader(reader.archive)
    organised(stepwise, xml)
    walked = run(xr.XunitReader(reader.archive).parse())
    assert walked.results == stepwise.results
    listed = {t["meta"]["task_id"]: [(s["section_name"], s["result"]) for s in t["sections"][1:]]
              for t in walked.scripts}
    assert listed == tasks
    # What the page lists is what the run's and each task's counters add up.
    results = [result for cases in tasks.values() for _, result in cases]
    expected = {k: results.count(word) for k, word in (("pass", "passed"), ("fail", "fail"),
                                                        ("error", "error"), ("skip", "skip"))}
    assert {k: walked.summary[k] for k in expected} == expected
    assert walked.summary["total_tasks"] == len(results)
    for task in walked.scripts:
        task_results = [s["result"] for s in task["sections"][1:]]
        assert task["summary"]["total_tasks"] == len(task_results)
        assert task["summary"]["error"] == task_results.count("error")


def test_an_entry_outside_every_case_gives_its_reason(reader):
    pairs = reader.parse_root(element(SEVERAL))
    cases = {c.methodname: c for ts, _ in pairs for c in ts}
    died = cases[IN_SUITE]
    assert (died.classname, died.result, died.typename, died.message, died.trace, died.time) == (
        "A", "error", "Died", "died", "trace", None)
    more = cases[MORE_IN_RUN]
    assert (more.classname, more.result, more.typename, more.trace) == ("run", "error", None, None)
    assert more.message == '<testsuites errors="3" failures="2">: its test cases hold 4'
    (run_suite, run_tr), = [p for p in pairs if p[0].name == "run"]
    assert (run_tr.testsRun, len(run_tr.errors)) == (2, 1)


@pytest.mark.parametrize("xml, error", [
    ('<testsuites tests="3.0"/>', ValueError),
    ('<testsuites tests="3" errors="x"/>', ValueError),
    ('<testsuites tests="3" skip="some"/>', ValueError),
    ('<testsuite><properties><property name="script" value="  "/></properties></testsuite>', IndexError),
])
def test_organisation_errors(reader, xml, error):
    with pytest.raises(error):
        organised(reader, xml)


@pytest.mark.parametrize("xml, run_time", [
    ('<testsuites time="0.4"/>', "0:00:00"),
    ("<testsuites/>", "00:00:00"),
    ('<testsuites time="90061"/>', "1 day, 1:01:01"),
    ('<testsuites time="-5"/>', "-1 day, 23:59:55"),
    ('<testsuites time="nan"/>', "None"),
    ('<testsuites time="1,234.5"/>', "0:20:34"),
    # Without a time on the root that can be read: the sum of the times of its own suites.
    ('<testsuites time="later"/>', "00:00:00"),
    ('<testsuites time="later"><testsuite time="3"/></testsuites>', "0:00:03"),
    ('<testsuites><testsuite time="2.6"/><testsuite time="0,5"/><testsuite/></testsuites>',
     "0:00:03"),
    ('<testsuites><testsuite time="0.4"/></testsuites>', "0:00:00"),
    ('<testsuites><testsuite time="x"/><testsuite/></testsuites>', "00:00:00"),
    ('<testsuites><testsuite time="4"><testsuite time="4"/></testsuite></testsuites>', "0:00:04"),
    ('<testsuite><testsuite time="61"/></testsuite>', "0:01:01"),
    ('<testsuites time="0.4"><testsuite time="30"/></testsuites>', "0:00:00"),
])
def test_job_run_time(reader, xml, run_time):
    meta = organised(reader, xml)["meta"]
    assert meta["run_time"] == run_time
    assert (meta["start_time"], meta["stop_time"]) == (None, None)


@pytest.mark.parametrize("script, name, path", [
    ("run.py", "run.py", ""), ("/run.py", "run.py", "/"), ("a//b/run.py -x", "run.py", "a//b"),
    ("dir/", "", "dir"),
])
def test_script_names(reader, script, name, path):
    xml = f'<testsuite><properties><property name="script" value="{script}"/></properties></testsuite>'
    task = organised(reader, xml)["scripts"][0]
    assert (task["meta"]["name"], task["meta"]["path"]) == (name, path)
    assert task["sections"][0]["section_name"] == name


def test_a_suite_without_a_name(reader):
    task = organised(reader, "<testsuite><testcase name='a'/></testsuite>")["scripts"][0]
    assert task["meta"]["task_id"] is None and task["sections"][0]["section_id"] is None


# -- the entry: parse through the run archive ------------------------------------------------

def make_zip(tmp_path, members, name="run.zip"):
    path = tmp_path / name
    with zipfile.ZipFile(path, "w") as zf:
        for member, data in members.items():
            zf.writestr(member, data)
    return path


def test_the_archive_parses_an_xunit_run(tmp_path):
    assert FILE2PARSER["xunit.xml"] is xr.XunitReader
    zpath = make_zip(tmp_path, {"xunit.xml": REPORT, "TaskLog.Task-1": "line one\nline two\n"})
    archive = archive_class()(zpath)

    async def view():
        async with archive:
            await archive.parse_archive()
            reader = archive.results
            section = reader.get_section("2")
            return reader, section, await section.read_log_lines(), archive.dir

    reader, section, page, cache = run(view())
    assert type(reader) is xr.XunitReader
    assert (reader.meta, reader.scripts, reader.summary) == (
        reader.results["meta"], reader.results["scripts"], reader.results["summary"])
    assert sorted(reader.sections_dict, key=int) == [str(n) for n in range(1, 6)]
    assert isinstance(section, LogSection) and section.data is reader.scripts[0]["sections"][1]
    assert page["count"] == 2
    assert not cache.exists()  # removed by the archive itself, on exit


def test_the_worker_copy_never_removes_the_cache(tmp_path):
    # An archive without an unzip directory owns a temporary cache directory; the reader goes
    # to the worker with it, and twice over the cache must survive.
    archive = archive_class()(make_zip(tmp_path, {"xunit.xml": "<testsuite/>"}))
    run(archive.extract_archive())
    for _ in range(2):
        reader = xr.XunitReader(archive)
        assert run(reader.parse()) is reader
        assert archive.dir.is_dir() and (archive.dir / "xunit.xml").is_file()
    copy = pickle.loads(pickle.dumps(archive))
    cache = archive.dir
    assert copy.dir == cache and copy.file == archive.file
    run(copy.__aexit__(None, None, None))
    assert cache.is_dir()
    run(archive.__aexit__(None, None, None))
    assert not cache.exists()


class MarkingReader(xr.XunitReader):
    """Marks the copy that loads the report (the worker's, pickled by reference)."""

    def get_root(self):
        self.touched = True
        return super().get_root()


def test_only_the_document_comes_back(reader):
    (reader.archive.dir / "xunit.xml").write_text("<testsuite name='S'><testcase name='a'/></testsuite>")
    marking = MarkingReader(reader.archive)
    run(marking.parse())
    assert not hasattr(marking, "touched")
    assert marking.scripts[0]["meta"]["task_id"] == "S"


def test_a_worker_that_starts_afresh(reader, monkeypatch):
    # Under the spawn start method the worker shares nothing with this process: the reader and
    # its archive reach it by pickling alone, as they will where fork is not the default.
    import concurrent.futures
    import functools
    import multiprocessing

    spawn = functools.partial(concurrent.futures.ProcessPoolExecutor,
                              mp_context=multiprocessing.get_context("spawn"))
    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", spawn)
    (reader.archive.dir / "xunit.xml").write_text(REPORT)
    run(reader.parse())
    assert reader.summary["total_tasks"] == 3 and len(reader.sections_dict) == 5


# A viewer stand-in: its event loop handles SIGTERM as the viewer's does (and cancels what runs),
# and its xUnit parse never ends on its own. It prints its workers' ids once they run.
VIEWER = r"""
import asyncio, multiprocessing, os, pathlib, signal, sys, time
from xml.etree import ElementTree
from torvane.log.commands.parser import xunit_reader as xr

class Arch:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.file = self.dir / "run.zip"
        self.results = None

class EndlessTree:
    def __getattr__(self, name):
        return getattr(ElementTree, name)

    def parse(self, source):
        time.sleep(600)

xr.ElementTree = EndlessTree()

async def main():
    loop = asyncio.get_running_loop()
    parse = asyncio.ensure_future(xr.XunitReader(Arch(sys.argv[1])).parse())
    loop.add_signal_handler(signal.SIGTERM, parse.cancel)
    while not multiprocessing.active_children():
        await asyncio.sleep(0.02)
    await asyncio.sleep(0.2)  # the pool starts all its workers at once
    print(*[p.pid for p in multiprocessing.active_children()], flush=True)
    try:
        await parse
    except BaseException as e:
        print(type(e).__name__, flush=True)

asyncio.run(main())
"""


def handles_sigterm(pid):
    """Whether `pid` has a handler of its own for SIGTERM (its caught-signals mask)."""
    with open(f"/proc/{pid}/status") as f:
        caught = next(line for line in f if line.startswith("SigCgt:")).split()[1]
    return bool(int(caught, 16) >> (signal.SIGTERM - 1) & 1)


def process_gone(pid, within=10):
    """True once `pid` has ended (a zombie counts as ended), within `within` seconds."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("signal_to, sig", [
    ("viewer", signal.SIGKILL), ("viewer", signal.SIGTERM), ("worker", signal.SIGTERM)])
def test_one_worker_per_parse_and_none_outlives_the_viewer(tmp_path, signal_to, sig):
    (tmp_path / "xunit.xml").write_text("<testsuite/>")
    viewer = subprocess.Popen([sys.executable, "-c", VIEWER, str(tmp_path)],
                              stdout=subprocess.PIPE, text=True)
    try:
        workers = [int(pid) for pid in viewer.stdout.readline().split()]
        assert len(workers) == 1
        # Forked from a loop that handles SIGTERM, the worker first puts its own handling back.
        deadline = time.monotonic() + 10
        while handles_sigterm(workers[0]) and time.monotonic() < deadline:
            time.sleep(0.02)
        os.kill(viewer.pid if signal_to == "viewer" else workers[0], sig)
        if signal_to == "worker":
            # The worker ends, and the viewer's own SIGTERM handling is not set off by it.
            assert process_gone(workers[0])
            assert viewer.stdout.readline().strip() == "BrokenProcessPool"
        else:
            assert viewer.wait(timeout=10) is not None
            assert process_gone(workers[0])
    finally:
        viewer.kill()
        viewer.wait()


def large_report(suites, cases):
    out = ["<testsuites>"]
    for s in range(suites):
        out.append(f'<testsuite name="S{s}" time="1"><properties><property name="log" value="L"/>'
                   '</properties>')
        for c in range(cases):
            result = ("<failure message='m'>t</failure>", "<skipped/>", "", "")[c % 4]
            out.append(f'<testcase classname="k" name="c{c}" time="0.5">{result}'
                       f"<system-out>o{c}</system-out></testcase>")
        out.append("</testsuite>")
    return "".join(out + ["</testsuites>"])


class Turns:
    """The loop's turns so far, and the count at each case made."""
    count = 0
    seen = []


class CountingCase(xr.TestCase):
    __test__ = False  # a model of a case, not a test of this suite

    def __init__(self, classname, methodname):
        Turns.seen.append(Turns.count)
        super().__init__(classname, methodname)


class CountingReader(xr.XunitReader):
    TC_CLASS = CountingCase


class ReplacedSteps(CountingReader):
    """Each step of the walk replaced by one that calls the reader's own."""

    def parse_root(self, root):
        return super().parse_root(root)

    def parse_testsuite(self, root):
        return super().parse_testsuite(root)

    def organize_result(self, root, test_suites_obj, _format):
        return super().organize_result(root, test_suites_obj, _format)

    def _parse_script_sections(self, script):
        return super()._parse_script_sections(script)

    def prepare_sections(self):
        return super().prepare_sections()


@pytest.mark.parametrize("reader_class", [CountingReader, ReplacedSteps])
def test_a_large_walk_lets_the_loop_run(reader, reader_class):
    # One suite large enough that the walk must stop within it; the records and index come out
    # as the steps called whole make them.
    xml = large_report(2, 12000)
    (reader.archive.dir / "xunit.xml").write_text(xml)
    Turns.count, Turns.seen = 0, []

    async def parse():
        parsing = asyncio.ensure_future(reader_class(reader.archive).parse())
        while not parsing.done():
            Turns.count += 1
            await asyncio.sleep(0)
        return await parsing

    walked = run(parse())
    first_suite = Turns.seen[:len(Turns.seen) // 2]
    if reader_class is CountingReader:
        assert first_suite[-1] > first_suite[0]  # the loop ran within one suite's walk
    whole = xr.XunitReader(reader.archive)
    root = element(xml)
    whole.organize_result(root, whole.parse_root(root), "xunit")
    assert walked.results == whole.results
    assert list(walked.sections_dict) == [str(n) for n in range(1, 24003)]
    assert walked.sections_dict["24002"].data is walked.scripts[1]["sections"][-1]


@pytest.mark.parametrize("xml", [
    REPORT, SUITE, "<testsuites/>", "<testsuite/>",
    '<testsuites><testsuite name="A"><testcase name="a"><system-out>early</system-out>'
    '<failure message="m">t</failure><system-out> late </system-out><properties/></testcase>'
    "<other><testcase name='hidden'/></other><system-err>e</system-err></testsuite></testsuites>",
    '<testsuite><testcase name="a" classname=""><extra><failure/><deeper><x/></deeper></extra>'
    '<error type="E">e<b>inner</b>tail</error></testcase><properties><other>'
    '<property name="n" value="v"/></other><property name="m" value="w"/></properties></testsuite>',
    '<testsuite><properties><property value="v"/></properties></testsuite>',
    '<testsuite><properties><property name="n"/></properties></testsuite>',
    '<testsuite><properties><property name="n" value="1"/><property name="n" value="2"/>'
    "</properties></testsuite>",
    "<testsuites><testsuite/><report/></testsuites>",
    '<testsuite><testcase classname="c"/></testsuite>',
    '<testsuite><testcase name="a" time="soon"/></testsuite>',
    '<testsuites tests="x"><testsuite/></testsuites>',
    NESTED, NESTED.replace("<testsuites>", '<testsuites tests="5" time="2">'),
    '<testsuite name="R"><testcase name="r1"/><testsuite name="S" time="9"><properties>'
    '<property name="log" value="L"/></properties><testcase name="s1"/></testsuite></testsuite>',
    '<testsuites><testsuite time="2.6"><testcase name="a" time="1,5"/></testsuite>'
    '<testsuite time="0,5"/><testsuite time="soon"/></testsuites>',
])
def test_the_walk_reads_the_packed_form_as_the_steps_read_elements(reader, xml):
    (reader.archive.dir / "xunit.xml").write_text(xml)

    def outcome(read):
        try:
            return read().results
        except Exception as e:
            return type(e), str(e)

    def by_steps():
        stepwise = xr.XunitReader(reader.archive)
        root = element(xml)
        stepwise.organize_result(root, stepwise.parse_root(root), "xunit")
        return stepwise

    assert ("_packed" in vars(reader.get_root())) == FAST_PATHS
    assert outcome(lambda: run(xr.XunitReader(reader.archive).parse())) == outcome(by_steps)


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    ("<testsuite>", ElementTree.ParseError),
    ("<testsuites><oops/></testsuites>", AssertionError),
])
def test_reports_that_cannot_be_read(reader, content, error):
    if content is not None:
        (reader.archive.dir / "xunit.xml").write_text(content)
    with pytest.raises(error):
        run(reader.parse())


# A report refused for its shape is refused with the exception the walk raises, and why goes
# beside it as `detail`: the element, its line and what the reader expected there. The first
# that the walk meets is named: a suite's own cases before the suites nested in it.
@pytest.mark.parametrize("xml, error, detail", [
    ("<report>\n</report>", AssertionError,
     "<report> at line 1 (the root): expected <testsuites> or <testsuite>"),
    ('<testsuite xmlns="urn:x"/>', AssertionError,
     "<{urn:x}testsuite> at line 1 (the root): expected <testsuites> or <testsuite>"),
    ('<testsuites>\n <testsuite name="A"><testcase name="a"/></testsuite>\n <properties/>\n'
     "</testsuites>", AssertionError,
     "<properties> at line 3 (under <testsuites>): expected <testsuite> or <testcase>"),
    ('<testsuites>\n<testcase name="r"/>\n<testcase classname="c"/></testsuites>', KeyError,
     "<testcase> at line 3: expected a name attribute"),
    ('<testsuites>\n<testsuite name="A"><testsuite name="B">\n<testcase/></testsuite>\n'
     "<testcase/>\n</testsuite>\n</testsuites>", KeyError,
     "<testcase> at line 4: expected a name attribute"),
    ('<testsuite>\n<testsuite name="B">\n<properties>\n<property name="p"/></properties>'
     "</testsuite>\n<testcase/></testsuite>", KeyError,
     "<testcase> at line 5: expected a name attribute"),
    ('<testsuite>\n<testsuite name="B">\n<properties>\n<property name="p"/></properties>'
     "</testsuite></testsuite>", KeyError, "<property> at line 4: expected a value attribute"),
    ('<testsuites>\n<testsuite>\n<properties>\n<property value="p"/></properties>'
     "</testsuite><oops/></testsuites>", KeyError,
     "<property> at line 4: expected a name attribute"),
])
def test_a_refused_report_says_why(tmp_path, xml, error, detail):
    archive = archive_class()(make_zip(tmp_path, {"xunit.xml": xml}))
    with pytest.raises(Exception) as refused:
        run(archive.parse_archive())
    with pytest.raises(error) as raised:
        run(xr.XunitReader(archive).parse())
    # The exception itself is the one the walk raises, the reason beside it.
    attribute = "name" if "name" in detail else "value"
    assert (raised.value.detail, str(raised.value)) == (
        detail, "" if error is AssertionError else repr(attribute))
    # The viewer's answer (and the run's page) names the exception and the reason.
    said = "AssertionError" if error is AssertionError else f"KeyError: '{attribute}'"
    assert refused.value.detail.endswith(f"xunit.xml could not be read: {said}: {detail}")


def test_the_archive_falls_back_to_the_next_reader(tmp_path, caplog):
    archive = archive_class()(make_zip(tmp_path, {"xunit.xml": "<report/>", "TaskLog.Task-1": "x\n"}))
    # Straight from the package's logger: the viewer's logging set-up, once applied in this
    # process, keeps the package's records from reaching the root logger.
    package = logging.getLogger("torvane.log.commands")
    package.addHandler(caplog.handler)
    try:
        with caplog.at_level(logging.DEBUG, logger="torvane.log.commands"):
            run(archive.parse_archive())
    finally:
        package.removeHandler(caplog.handler)
    assert type(archive.results).__name__ == "RawReader"
    assert "Exception encountered when parsing file: xunit.xml" in caplog.text
    # The run's page names the report that could not be read, and why.
    assert archive.results.results["meta"]["unread_report"] == {
        "file": "xunit.xml",
        "error": "AssertionError: <report> at line 1 (the root): expected <testsuites> or <testsuite>"}


@pytest.mark.parametrize("xml", [
    '<?xml version="1.0"?><!DOCTYPE t [<!ENTITY x SYSTEM "file://{secret}">]>'
    '<testsuite name="&x;"/>',
    '<!DOCTYPE t [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>'
    '<testsuite name="&b;"/>',
    '<!DOCTYPE t [<!ENTITY % p SYSTEM "file://{secret}"> %p;]><testsuite/>',
    '<!DOCTYPE t [<!ENTITY u SYSTEM "file://{secret}" NDATA gif>]><testsuite/>',
    # Declared after a long prolog, past the first block the scan reads.
    '<?xml version="1.0"?>' + "<!-- pad -->" * 8000 + '<!DOCTYPE t [<!ENTITY a "x">]><testsuite/>',
])
def test_entity_declarations_are_refused(reader, tmp_path, xml):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOPSECRET")
    (reader.archive.dir / "xunit.xml").write_text(xml.replace("{secret}", str(secret)))
    with pytest.raises(ElementTree.ParseError, match="entity declarations are not allowed") as info:
        run(reader.parse())
    assert "TOPSECRET" not in str(info.value)
    assert reader.results == {}


@pytest.mark.parametrize("xml, refused", [
    # Entity declarations behind what could hide them from a scan of the prolog.
    ('<!DOCTYPE t [<!-- ]> --><!ENTITY a "x">]><testsuite/>', True),
    ('<!DOCTYPE t SYSTEM "a[b>" [<?pi ]> ?><!ATTLIST t x CDATA "]>"><!ENTITY a "x">]>'
     '<testsuite/>', True),
    ('\ufeff<!DOCTYPE t [ %p; <!ELEMENT t ANY><!ENTITY a "x">]><testsuite/>', True),
    # In another encoding (markup not in ASCII) the parser is asked.
    ('<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE t [<!ENTITY a "x">]><testsuite/>', True),
    # What only looks like a declaration.
    ('<!-- <!ENTITY a "x"> --><testsuite name="&lt;!ENTITY"/>', False),
    ('<!DOCTYPE t SYSTEM "<!ENTITY" [<!-- <!ENTITY a "x"> --><!ATTLIST t n CDATA "a]>b">]>'
     '<testsuite/>', False),
    ('<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE t><testsuite/>', False),
])
def test_the_prolog_scan(reader, xml, refused):
    encoding = "utf-16" if "UTF-16" in xml else "utf-8"
    (reader.archive.dir / "xunit.xml").write_bytes(xml.encode(encoding))
    if refused:
        with pytest.raises(ElementTree.ParseError, match="entity declarations are not allowed"):
            reader.get_root()
    else:
        assert reader.get_root().getroot().tag == "testsuite"


def test_a_large_token_reaches_the_parser_in_one_piece(reader, monkeypatch):
    """Fed in blocks, expat scans an unfinished token again for every block: a 64 MB attribute
    would cost minutes. (The time itself: bench/bench_large_token.py.)"""
    big = "x" * (3 << 20)
    xml = f'<testsuite name="S"><testcase name="t" big="{big}"/></testsuite>'
    (reader.archive.dir / "xunit.xml").write_text(xml)
    recording = RecordingElementTree()
    monkeypatch.setattr(xr, "ElementTree", recording)
    doc = reader.get_root()
    assert recording.reads == [len(xml)]
    assert doc.getroot()[0].get("big") == big


def test_an_external_document_type_is_never_fetched(reader):
    with socket.create_server(("127.0.0.1", 0)) as server:
        server.settimeout(0.2)
        port = server.getsockname()[1]
        (reader.archive.dir / "xunit.xml").write_text(
            f'<!DOCTYPE testsuite SYSTEM "http://127.0.0.1:{port}/x.dtd"><testsuite name="S"/>')
        run(reader.parse())
        with pytest.raises(socket.timeout):
            server.accept()
    assert reader.scripts[0]["meta"]["task_id"] == "S"


@pytest.mark.parametrize("log", ["../../secret.log", "{secret}"])
def test_paths_named_by_properties_stay_text_and_stay_inside(tmp_path, log):
    secret = tmp_path / "secret.log"
    secret.write_text("TOPSECRET\n")
    log = log.replace("{secret}", str(secret))
    xml = (f'<testsuite name="S"><properties><property name="log" value="{log}"/>'
           f'<property name="script" value="{secret}"/></properties><testcase name="a"/></testsuite>')
    (tmp_path / "cache").mkdir()
    archive = archive_class()(make_zip(tmp_path, {"xunit.xml": xml}), unzip_dir=tmp_path / "cache")
    run(archive.parse_archive())
    reader = archive.results
    assert reader.scripts[0]["sections"][1]["log_file"] == log
    assert reader.scripts[0]["sections"][0]["source_file"] == str(secret)
    for section_id in ("1", "2"):
        with pytest.raises(FileNotFoundError):
            run(reader.get_section(section_id).read_log_lines())


# -- the document's transfer form ------------------------------------------------------------

def test_the_document_round_trips_packed(reader):
    xml = ('<testsuites a="1"><testsuite name="caf\u00e9 \U0001f600" e="">text<testcase name="x"/>tail'
           '<system-out>\n  out\n</system-out></testsuite><testsuite/>\n</testsuites>')
    (reader.archive.dir / "xunit.xml").write_text(xml, encoding="utf-8")
    doc = reader.get_root()
    assert isinstance(doc, ElementTree.ElementTree)
    data = pickle.dumps(doc)
    assert b"XUD2" in data
    back = pickle.loads(data)
    assert ElementTree.tostring(back.getroot()) == ElementTree.tostring(doc.getroot())
    assert type(back.getroot()) is ElementTree.Element


def shape(el):
    return (el.tag, list(el.attrib.items()), el.text, el.tail, [shape(child) for child in el])


class TreeOnly:
    """The element tree module behind another object: the worker then parses with the tree."""

    def __getattr__(self, name):
        return getattr(ElementTree, name)


@pytest.mark.parametrize("data, direct", [
    (b'<a>x<!--c-->y<?pi z?>w<b/>t<!--c-->u</a><!--after-->', True),
    (b"<a><![CDATA[<x> & y]]>z<b>\r\n q \r</b>\n</a>", True),
    ('<a n="&lt;&#65;&#x1F600;" m="x\ty\nz" e="">&amp;&gt;&#10;\u00e9\U0001f600</a>'.encode(), True),
    ('<?xml version="1.0" encoding="ISO-8859-1"?><a n="\u00e9">\u00ff</a>'.encode("latin-1"), True),
    ('<?xml version="1.0" encoding="cp1252"?><a>\u20ac</a>'.encode("cp1252"), True),
    ('<?xml version="1.0" encoding="UTF-16"?><a>\u00e9</a>'.encode("utf-16"), True),
    (b'\xef\xbb\xbf<a/>', True),
    (b'<a xmlns:p="urn:p" x="1"><b></b></a>', True),
    (b'<p:a xmlns:p="urn:p" p:x="1"/>', False),
    (b'<a xmlns="urn:x"><b/></a>', False),
    (b'<!DOCTYPE a [<!ATTLIST a x CDATA "d">]><a/>', False),
    (b"<a>" * 260 + b"</a>" * 260, False),
])
def test_the_worker_parses_as_the_element_tree_does(reader, monkeypatch, data, direct):
    (reader.archive.dir / "xunit.xml").write_bytes(data)
    doc = reader.get_root()
    assert ("_packed" in vars(doc)) == (direct and FAST_PATHS)  # parsed straight into the form
    monkeypatch.setattr(xr, "ElementTree", TreeOnly())
    tree = reader.get_root()
    assert "_packed" not in vars(tree)
    assert shape(doc.getroot()) == shape(tree.getroot())
    if direct and FAST_PATHS:
        assert shape(pickle.loads(pickle.dumps(doc)).getroot()) == shape(tree.getroot())


def test_the_worker_parse_in_several_threads_at_once(reader):
    (reader.archive.dir / "xunit.xml").write_text(large_report(3, 300))
    expected = shape(pickle.loads(pickle.dumps(reader.get_root())).getroot())
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        docs = list(pool.map(lambda _: reader.get_root(), range(8)))
    assert all(("_packed" in vars(doc)) == FAST_PATHS for doc in docs)
    assert all(shape(doc.getroot()) == expected for doc in docs)


@pytest.mark.parametrize("data", [b"<a>", b"<a></b>", b"<a>&foo;</a>", b"<a/><b/>", b"", b"<a x='1' x='2'/>",
                                  b'<?xml version="1.0" encoding="nope"?><a/>'])
def test_reports_that_are_not_well_formed_fail_as_the_tree_fails(reader, monkeypatch, data):
    (reader.archive.dir / "xunit.xml").write_bytes(data)
    with pytest.raises(Exception) as direct:
        reader.get_root()
    monkeypatch.setattr(xr, "ElementTree", TreeOnly())
    with pytest.raises(Exception) as tree:
        reader.get_root()
    assert (type(direct.value), str(direct.value)) == (type(tree.value), str(tree.value))


def test_trees_the_packed_form_does_not_carry_pickle_the_standard_way():
    root = ElementTree.fromstring("<testsuite><testcase name='a'/></testsuite>")
    root.append(ElementTree.Comment("note"))
    root[0].text = "lone \udcff surrogate"
    back = pickle.loads(pickle.dumps(xr._Document(root)))
    assert ElementTree.tostring(back.getroot()) == ElementTree.tostring(root)
    # An attribute set to None (the form's "no text") by code that edits the tree.
    root = ElementTree.fromstring("<testsuite><testcase name='a'/></testsuite>")
    root[0].set("time", None)
    back = pickle.loads(pickle.dumps(xr._Document(root)))
    assert back.getroot()[0].attrib == {"name": "a", "time": None}


class _Mapping(dict):
    pass


@pytest.mark.parametrize("edit, packed", [
    (lambda el: None, True),  # never read, so never made
    (lambda el: el.attrib, True),  # read, so made empty
    (lambda el: el.set("k", "v"), True),
    (lambda el: setattr(el, "attrib", _Mapping()), False),
    (lambda el: setattr(el, "attrib", _Mapping(k="v")), False),
])
def test_attribute_mappings_travel_as_they_stand(edit, packed):
    root = ElementTree.fromstring("<testsuite><system-out>o</system-out></testsuite>")
    edit(root[0])
    data = pickle.dumps(xr._Document(root))
    assert (b"XUD2" in data) == packed
    back = pickle.loads(data).getroot()[0]
    assert type(back.attrib) is type(root[0].attrib)
    assert back.attrib == root[0].attrib


@pytest.mark.parametrize("data", [b"", b"XUD2", b"XUD1\x00\x01", b"XUD1\x01", b"nope"])
def test_corrupt_packed_documents_fail_cleanly(data):
    with pytest.raises(ValueError, match="corrupt"):
        xr._load_document(data)
