"""LedraXMLResultParser: the legacy XML results report ("ResultsDetails.xml")."""

import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import zipfile
from xml.etree import ElementTree

import pytest

from nesting import THREAD_STACKS, walks_in_threads
from parser_support import RecordingElementTree, TaskLog, archive_class, run
from step_wrappers import counting_lookups
from torvane.log.commands.parser import FILE2PARSER, xml_reader
from torvane.log.commands.parser.base_parser import BaseResultsParser, LogSection
from torvane.log.commands.parser.xml_reader import LedraXMLResultParser

URI = LedraXMLResultParser.NS["x"]
LOG = "<logfile>TaskLog.Task-1</logfile>"
XREF = "<xref><file>t.py</file><line>7</line></xref>"
SUMMARY = ("<summary><pass>5</pass><fail>2</fail><skip>1</skip><total>8</total>"
           "<success_rate>62.5</success_rate></summary>")
JOB_KEYS = ["suite_name", "result_id", "result_format", "submitter", "user", "testbed", "run_time",
            "start_time", "stop_time", "kelm_tree", "exec_host", "archive_location", "job",
            "related_id", "component", "branch", "created_by", "meta_info"]
SECTION_KEYS = ["parent_id", "result", "start_time", "stop_time", "run_time", "parents",
                "sequence_number", "id", "section_name", "section_id", "section_type",
                "description", "log_file", "log_start", "log_size", "source_file", "source_line",
                "steps"]
TASK_RECORD_KEYS = ["start_time", "stop_time", "run_time", "section_name", "section_id",
                    "section_type", "log_file", "log_start", "log_size", "result", "description",
                    "parent_id", "parents", "source_file", "source_line", "sequence_number",
                    "steps", "id"]
STEP_KEYS = ["step_id", "step_name", "start_time", "stop_time", "run_time", "result", "log_file",
             "log_start", "log_size", "source_file", "source_line", "id"]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


# -- report text ---------------------------------------------------------------------------------

def fields(name=None, sid=None, body=""):
    """The naming, log and source children of an init element."""
    out = "" if name is None else f"<name>{name}</name>"
    if sid is not None:
        out += f'<id name="{sid}"/>'
    return out + LOG + XREF + body


def section(tag, name=None, result="passed", body=""):
    """A section read from its own element (common sections, subsections, testsections)."""
    return f"<{tag}><result>{result}</result>{fields(name)}{body}</{tag}>"


def case(tag, name, result="passed", body=""):
    """A test case or subtest: names, log and source under its initinfo."""
    return f"<{tag}><result>{result}</result><initinfo>{fields(name)}</initinfo>{body}</{tag}>"


def step(sid, body="", result="PASSED"):
    return (f"<step><id>{sid}</id><name>step {sid}</name><result>{result}</result>"
            f"{LOG}{XREF}{body}</step>")


def script(body="", name="s1.py", taskid="Task-1", path="/scripts", summary=SUMMARY):
    info = "" if taskid is None else f"<taskid>{taskid}</taskid>"
    info += "<script>"
    info += "" if name is None else f"<name>{name}</name>"
    info += "" if path is None else f"<path>{path}</path>"
    info += "</script><logfile>TaskLog.Task-1</logfile><description>the script</description>"
    return (f"<testscript><initinfo>{info}</initinfo><starttime>s0</starttime>"
            f"<stoptime>e0</stoptime><runtime>0:00:09</runtime>{summary}{body}</testscript>")


def report(scripts="", initinfo="<name>nightly</name>", suite_extra="", summary=SUMMARY,
           suites=None):
    suite = (f"<testsuite><initinfo>{initinfo}</initinfo>{suite_extra}{summary}"
             f"<jobexecution>{scripts}</jobexecution></testsuite>")
    return f'<?xml version="1.0"?><report xmlns="{URI}">{suites or suite}</report>'


def element(xml):
    """One element in the report's namespace."""
    return ElementTree.fromstring(f'<w xmlns="{URI}">{xml}</w>')[0]


class Arch:
    """What the reader uses of the run archive: its directory and its file."""

    def __init__(self, directory, file="/runs/job.zip"):
        self.dir = pathlib.Path(directory)
        self.file = pathlib.Path(file)


def run_archive(tmp_path, members):
    """A run archive (the real one when it is built) over a zip of `members`."""
    zip_path = tmp_path / "legacy.zip"
    with zipfile.ZipFile(zip_path, "w") as zf:
        for name, text in members.items():
            zf.writestr(name, text)
    (tmp_path / "cache").mkdir()
    return archive_class()(zip_path, unzip_dir=tmp_path / "cache")


async def parsed(archive):
    """The archive's reader after its parse, chosen by the archive itself when it can."""
    if hasattr(archive, "parse_archive"):
        await archive.parse_archive()
    else:  # the archive double has no reader selection
        await archive.extract_archive()
        archive.results = await LedraXMLResultParser(archive).parse()
    assert isinstance(archive.results, LedraXMLResultParser)
    return archive.results


@pytest.fixture
def read(tmp_path):
    """read(report text, **reader keywords) -> the reader after parse()."""

    def parse(text, **kwargs):
        (tmp_path / "ResultsDetails.xml").write_text(text)
        reader = LedraXMLResultParser(Arch(tmp_path), **kwargs)
        assert run(reader.parse()) is reader
        return reader

    return parse


@pytest.fixture
def reader(tmp_path):
    return LedraXMLResultParser(Arch(tmp_path))


def sections_of(reader, task=0):
    return reader.results["scripts"][task]["sections"]


def table(records):
    """(id, section_type, section_name, parent_id, parents) of each record."""
    return [(r["id"], r["section_type"], r["section_name"], r["parent_id"], r["parents"])
            for r in records]


# -- the whole report ----------------------------------------------------------------------------

FULL = report(
    initinfo=("<name>nightly</name><jobid>nightly-20260305-1-123456</jobid><submitter>ann</submitter>"
              "<user>bob</user><testbed>lab-a</testbed><kelm><path>/kelm/tree</path></kelm>"
              "<host>exhost1</host>"),
    suite_extra="<runtime>1:02:03</runtime><starttime>2026-03-05 14:07</starttime><stoptime>later</stoptime>",
    scripts=script(
        section("commonSetup", "setup", body=section("subSection", "connect") + section("subSection", "configure"))
        + case("testcase", "ping", result="FAILED",
               body=case("subtest", "ping[0]", body=section("sec", "s1")) + section("check", "c1"))
        + section("commonCleanup", "cleanup")
    ) + script(case("testcase", "other"), name="s2.py", taskid="Task-2"),
)


def test_a_whole_report(read):
    reader = read(FULL)
    results = reader.results
    assert list(results) == ["meta", "summary", "scripts"]
    meta = results["meta"]
    assert list(meta) == JOB_KEYS
    assert meta == {
        "suite_name": "nightly", "result_id": "20260305", "result_format": "ledra",
        "submitter": "ann", "user": "bob", "testbed": "lab-a", "run_time": 3723.0,
        "start_time": "2026-03-05 14:07", "stop_time": "later", "kelm_tree": "/kelm/tree",
        "exec_host": "exhost1", "archive_location": "/runs/job.zip", "job": "nightly",
        "related_id": "N/A", "component": "N/A", "branch": "N/A", "created_by": "",
        "meta_info": {},
    }
    assert meta["meta_info"] is reader.meta_info
    expected_summary = {"pass": 5, "fail": 2, "skip": 1, "success_rate": 62.5,
                        "total_tasks": 8, "applicable_tasks": 7}
    assert list(results["summary"].items()) == list(expected_summary.items())

    first, second = results["scripts"]
    assert list(first) == ["meta", "sections", "summary"]
    assert first["meta"] == {"task_id": "Task-1", "name": "s1.py", "path": "/scripts"}
    assert first["summary"] == expected_summary and first["summary"] is not results["summary"]
    task = first["sections"][0]
    assert list(task) == TASK_RECORD_KEYS
    assert task == {
        "start_time": "s0", "stop_time": "e0", "run_time": 9.0, "section_name": "s1.py",
        "section_id": "Task-1", "section_type": "testscript", "log_file": "TaskLog.Task-1",
        "log_start": 0, "log_size": -1, "result": "", "description": "the script",
        "parent_id": None, "parents": [], "source_file": "/scripts/s1.py", "source_line": 0,
        "sequence_number": 1, "steps": "", "id": "1",
    }
    assert table(first["sections"]) == [
        ("1", "testscript", "s1.py", None, []),
        ("2", "commonSetup", "setup", "1", [1]),
        ("3", "subsection", "connect", "2", [1, 2]),
        ("4", "subsection", "configure", "2", [1, 2]),
        ("5", "testcase", "ping", "1", [1]),
        ("6", "subtest", "ping[0]", "5", [1, 5]),
        ("7", "testsection", "s1", "6", [1, 5, 6]),
        ("8", "testsection", "c1", "5", [1, 5]),
        ("9", "commonCleanup", "cleanup", "1", [1]),
    ]
    assert all(list(r) == SECTION_KEYS for r in first["sections"][1:])
    assert first["sections"][4]["result"] == "failed"
    # Numbers run on into the next task.
    assert table(second["sections"]) == [("10", "testscript", "s2.py", None, []),
                                         ("11", "testcase", "other", "10", [10])]
    # Every section is indexed for the log view; step records never are.
    assert sorted(reader.sections_dict, key=int) == [str(i) for i in range(1, 12)]
    assert isinstance(reader.get_section("7"), LogSection)
    assert reader.get_task_names() is not None


def test_the_archive_picks_the_reader_and_section_logs_read_through_it(tmp_path):
    assert FILE2PARSER["ResultsDetails.xml"] is LedraXMLResultParser
    assert issubclass(LedraXMLResultParser, BaseResultsParser)
    log = TaskLog().log("before").log("inside the test case").log("after")
    text = log.text()
    begin, size = log.span(1)
    tc = (f'<testcase><result>passed</result><initinfo><name>tc</name>'
          f'<logfile begin="{begin}" size="{size}">TaskLog.Task-1</logfile>{XREF}</initinfo></testcase>')
    archive = run_archive(tmp_path, {"ResultsDetails.xml": report(script(tc)), "TaskLog.Task-1": text})

    async def go():
        reader = await parsed(archive)
        record = reader.results["scripts"][0]["sections"][1]
        # The report's positions stay texts in the record; the log view takes them as integers.
        assert (record["log_start"], record["log_size"]) == (str(begin), str(size))
        page = await reader.get_section(record["id"]).read_logs()
        return page

    page = run(go())
    assert page["file_content"].endswith("inside the test case\n")
    assert "before" not in page["file_content"] and "after" not in page["file_content"]


# -- job information and summaries ---------------------------------------------------------------

def test_job_information_from_sparse_and_repeated_suites(read):
    bare = read(report(initinfo="")).results["meta"]
    for key in ("suite_name", "submitter", "user", "testbed", "kelm_tree", "exec_host",
                "result_id", "run_time", "start_time", "stop_time", "job"):
        assert bare[key] == "", key
    # Each field comes from the first suite that has it; the job summary from the first suite.
    second_summary = SUMMARY.replace("<pass>5</pass>", "<pass>50</pass>")
    two = report(suites=(
        f"<testsuite><initinfo><user>  spaced  </user></initinfo>{SUMMARY}</testsuite>"
        f"<testsuite><initinfo><name>second</name><jobid>j-1234567</jobid></initinfo>{second_summary}</testsuite>"))
    reader = read(two, result_id="R-7", created_by="me", meta_info={"k": 1})
    meta = reader.results["meta"]
    assert (meta["suite_name"], meta["job"], meta["user"]) == ("second", "second", "  spaced  ")
    assert (meta["result_id"], meta["created_by"], meta["meta_info"]) == ("R-7", "me", {"k": 1})
    assert reader.results["summary"]["pass"] == 5
    assert reader.results["scripts"] == []


@pytest.mark.parametrize("job_id, expected", [
    ("nightly12345678-1-123456", "12345678"),
    ("job-12-345-6789", "job-12-345-6789"),
    ("a12345b1234567", "1234567"),
    ("", ""),
    ("\u0661\u0662\u0663\u0664\u0665\u0666x", "\u0661\u0662\u0663\u0664\u0665\u0666"),
])
def test_result_id_from_the_job_id(job_id, expected):
    assert LedraXMLResultParser._parse_result_id(job_id) == expected
    assert LedraXMLResultParser._parse_result_id(str_=job_id) == expected


@pytest.mark.parametrize("runtime, expected", [
    ("1:02:03", 3723.0), ("1:75:03", 8103.0), (" 1 : -2 :+3 ", 3483.0), ("75", "75"),
    ("", ""), ("1:2", "1:2"), ("1:2:3:4", "1:2:3:4"), (None, None), (12, 12),
    ("99999999999:0:0", 359999999996400.0),
])
def test_run_time(reader, runtime, expected):
    got = reader._process_runtime(runtime)
    assert got == expected and type(got) is type(expected)


class Piece:
    """A run time piece whose int() empties the list it came from."""

    def __init__(self, parts, value):
        self.parts, self.value = parts, value

    def __int__(self):
        self.parts.clear()
        return self.value


class SplitsItsOwnWay(str):
    """A run time text whose split gives another sequence than a list of texts."""

    def split(self, sep):
        if self == "tuple":
            return ("1", "02", "03")
        if self == "pieces":
            parts = []
            parts.extend(Piece(parts, v) for v in (1, 2, 3))
            return parts
        return None


@pytest.mark.parametrize("runtime, expected", [("tuple", 3723.0), ("pieces", 3723.0),
                                               ("none", TypeError)])
def test_run_time_of_a_text_whose_split_is_its_own(reader, runtime, expected):
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        from test_xml_reader import SplitsItsOwnWay, LedraXMLResultParser, Arch
        try:
            print(repr(LedraXMLResultParser(Arch("."))._process_runtime(SplitsItsOwnWay({runtime!r}))))
        except Exception as error:
            print(type(error).__name__)
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (expected.__name__ if isinstance(expected, type) else repr(expected))


@pytest.mark.parametrize("runtime", ["0:00:01.5", "0::1", "a:b:c"])
def test_run_time_that_is_not_whole_numbers_fails(reader, runtime):
    with pytest.raises(ValueError):
        reader._process_runtime(runtime)


def test_a_fractional_job_run_time_fails_the_parse(tmp_path):
    (tmp_path / "ResultsDetails.xml").write_text(report(suite_extra="<runtime>0:00:01.5</runtime>"))
    reader = LedraXMLResultParser(Arch(tmp_path))
    with pytest.raises(ValueError):
        run(reader.parse())
    assert reader.results == {}


@pytest.mark.parametrize("children, expected", [
    ("<pass> 3 </pass><skip>1</skip><total>not a number</total><fail>2</fail>",
     [("pass", 3), ("skip", 1), ("fail", 2), ("total_tasks", 6), ("applicable_tasks", 5)]),
    # A repeated counter keeps its first place and its last value; both count.
    ("<pass>1</pass><skip>0</skip><pass>4</pass><total_tasks>100</total_tasks>",
     [("pass", 4), ("skip", 0), ("total_tasks", 105), ("applicable_tasks", 105)]),
    ("<skip>2</skip><block>-1</block>", [("skip", 2), ("block", -1), ("total_tasks", 1),
                                        ("applicable_tasks", -1)]),
])
def test_counters(reader, children, expected):
    summary = reader._parse_summary(element(f"<testscript><summary>{children}</summary></testscript>"))
    assert list(summary.items()) == expected


@pytest.mark.parametrize("xml, error", [
    ("<testscript/>", IndexError),
    ("<testscript><summary><pass>1</pass></summary></testscript>", KeyError),
    ("<testscript><summary><pass>1.5</pass><skip>0</skip></summary></testscript>", ValueError),
    ("<testscript><summary><pass/><skip>0</skip></summary></testscript>", TypeError),
    ("<testscript><summary><success_rate>high</success_rate><skip>0</skip></summary></testscript>", ValueError),
    ("<testscript><summary><success_rate/><skip>0</skip></summary></testscript>", TypeError),
])
def test_counters_that_cannot_be_read(reader, xml, error):
    with pytest.raises(error):
        reader._parse_summary(element(xml))


def test_a_report_without_a_suite_fails_at_the_summary(tmp_path):
    (tmp_path / "ResultsDetails.xml").write_text(f'<report xmlns="{URI}"/>')
    reader = LedraXMLResultParser(Arch(tmp_path))
    with pytest.raises(IndexError):
        run(reader.parse())
    assert list(reader.results) == ["meta"] and reader.results["meta"]["suite_name"] == ""


def test_text_and_tag_helpers(reader):
    el = element("<a><b/><b>second</b><c> kept </c><d>lead<e/>tail</d><f>&amp;&#65;</f></a>")
    assert reader._get_text(el, "./x:b", default=0) == 0  # the first match decides
    assert reader._get_text(el, "./x:c") == " kept "
    assert reader._get_text(el, "./x:d") == "lead"
    assert reader._get_text(el, "./x:f") == "&A"
    assert reader._get_text(el, "./x:missing") == ""
    assert reader._get_text(el, "./x:b/x:c", None) is None
    assert reader._remove_ns(f"{{{URI}}}step") == "step"
    assert reader._remove_ns("step") == "step"
    assert reader._remove_ns("{urn:other}step") == "{urn:other}step"
    assert reader._remove_ns(f"a{{{URI}}}b{{{URI}}}") == "ab"


@pytest.mark.parametrize("asks", [3, 70])  # more paths than the reader keeps compiled
def test_a_tag_whose_comparison_asks_the_reader_for_other_paths(reader, asks):
    """A child's tag compares through its own __eq__, which asks the reader for paths it has
    not seen: the lookup under way gives what it gives when nothing else is asked."""
    other = element("<o/>")

    class Tag(str):
        __hash__ = str.__hash__

        def __eq__(self, tag):
            for i in range(asks):
                reader._get_text(other, "./x:p" + str(i))  # a new path object every time
            return str.__eq__(self, tag)

    el = element("<a><b><c>one</c></b><c>two</c><b><d/><c>three</c></b></a>")
    for node in el.iter():
        node.tag = Tag(node.tag)
    assert reader._get_text(el, "./x:c") == "two"
    assert reader._get_text(el, "./x:b/x:c") == "one"
    assert [e.text for e in el.findall("./x:b/x:c", namespaces=reader.NS)] == ["one", "three"]


def test_elements_outside_the_namespace_are_not_read(read):
    other = '<o:testcase xmlns:o="urn:other"><result>passed</result><initinfo>' + fields("t") + "</initinfo></o:testcase>"
    reader = read(report(script(other), initinfo='<name xmlns="urn:other">n</name><user>u</user>'))
    assert (reader.results["meta"]["suite_name"], reader.results["meta"]["user"]) == ("", "u")
    assert len(sections_of(reader)) == 1


def test_the_prefix_map_is_read_through_the_instance(tmp_path):
    class Other(LedraXMLResultParser):
        NS = {"x": "urn:other:results"}

    (tmp_path / "ResultsDetails.xml").write_text(report(script(case("testcase", "t"))).replace(URI, "urn:other:results"))
    reader = run(Other(Arch(tmp_path)).parse())
    assert reader.results["meta"]["suite_name"] == "nightly"
    assert table(sections_of(reader))[1] == ("2", "testcase", "t", "1", [1])
    assert reader._remove_ns("{urn:other:results}step") == "step"


# -- section and step records --------------------------------------------------------------------

def test_section_record_fields(reader):
    bare = reader._parse_section(element(f"<testsection>{LOG}{XREF}</testsection>"))
    assert list(bare) == SECTION_KEYS
    assert bare == {
        "parent_id": None, "result": "", "start_time": "", "stop_time": "", "run_time": "",
        "parents": None, "sequence_number": 1, "id": "1", "section_name": "testsection",
        "section_id": "testsection", "section_type": "testsection", "description": "",
        "log_file": "TaskLog.Task-1", "log_start": 0, "log_size": -1, "source_file": "t.py",
        "source_line": "7", "steps": "",
    }
    parents = [1, 2]
    full = reader._parse_section(element(
        "<tc><result> PASSED </result><starttime>s</starttime><stoptime>e</stoptime>"
        "<runtime>75</runtime><initinfo><name>n</name><id name='abc'/><description>d</description>"
        "<logfile begin='100' size='200'>logs/x.log</logfile><xref><file>f.py</file><line/></xref>"
        "</initinfo><step><id>outside</id></step></tc>"),
        with_initinfo=1, parent="9", section_type="testcase", parents=parents)
    assert full["parents"] is parents
    assert {k: full[k] for k in SECTION_KEYS if k not in ("parents",)} == {
        "parent_id": "9", "result": " passed ", "start_time": "s", "stop_time": "e",
        "run_time": "75", "sequence_number": 2, "id": "2", "section_name": "n",
        "section_id": "abc", "section_type": "testcase", "description": "d",
        "log_file": "logs/x.log", "log_start": "100", "log_size": "200", "source_file": "f.py",
        "source_line": 0, "steps": "",  # the step outside initinfo is not read
    }


@pytest.mark.parametrize("xml, with_initinfo, name, sid", [
    ("<tc><initinfo><id name='abc'/>{f}</initinfo></tc>", True, "initinfo", "abc"),
    ("<commonSetup><id/>{f}</commonSetup>", False, "commonSetup", "commonSetup"),
    ("<x><name>n</name><id name=''/>{f}</x>", False, "n", ""),
    ("<x><name>n</name>{f}</x>", False, "n", "n"),
])
def test_section_names_and_ids(reader, xml, with_initinfo, name, sid):
    record = reader._parse_section(element(xml.format(f=LOG + XREF)), with_initinfo=with_initinfo)
    assert (record["section_name"], record["section_id"]) == (name, sid)


@pytest.mark.parametrize("xml, with_initinfo, error, counted", [
    ("<x><runtime>0:00:01.5</runtime>{log}{xref}</x>", False, ValueError, False),
    ("<x>{log}{xref}</x>", True, IndexError, False),
    ("<x>{xref}</x>", False, IndexError, True),
    ("<x>{log}</x>", False, IndexError, True),
])
def test_section_failures_and_the_counter(reader, xml, with_initinfo, error, counted):
    reader._parse_section(element(f"<x>{LOG}{XREF}</x>"))
    with pytest.raises(error):
        reader._parse_section(element(xml.format(log=LOG, xref=XREF)), with_initinfo=with_initinfo)
    assert reader._sequence_number == (2 if counted else 1)
    assert reader._parse_section(element(f"<x>{LOG}{XREF}</x>"))["id"] == ("3" if counted else "2")


def test_steps_are_flattened_in_pre_order(reader):
    record = reader._parse_section(element(
        f"<x>{LOG}{XREF}" + step("A", step("A1", step("A1a")) + step("A2")) + step("B") + "</x>"))
    steps = record["steps"]
    assert [s["step_id"] for s in steps] == ["A", "A1", "A1a", "A2", "B"]
    assert all(list(s) == STEP_KEYS for s in steps)
    assert steps[0] == {
        "step_id": "A", "step_name": "step A", "start_time": "", "stop_time": "", "run_time": "",
        "result": "passed", "log_file": "TaskLog.Task-1", "log_start": 0, "log_size": -1,
        "source_file": "t.py", "source_line": "7", "id": steps[0]["id"],
    }
    assert all(UUID4.match(s["id"]) for s in steps) and len({s["id"] for s in steps}) == 5
    assert record["sequence_number"] == 1  # steps take no numbers


def test_a_step_that_cannot_be_read_keeps_what_was_read(reader):
    steps = reader._parse_step_info(element(
        "<step><id>no-log</id><name>n</name><result>OK</result>"
        + step("inner")
        + "</step>"))
    assert list(steps[0]) == ["step_id", "step_name", "start_time", "stop_time", "run_time",
                              "result", "log_file"]
    assert steps[0]["result"] == "ok" and steps[1]["step_id"] == "inner"
    no_xref = reader._parse_step_info(element(f"<step>{LOG}</step>"))[0]
    assert list(no_xref) == STEP_KEYS[:9]
    bad_time = reader._parse_step_info(element(
        f"<step><runtime>0:00:01.5</runtime>{LOG}{XREF}{step('child')}</step>"))
    assert bad_time[0] == {} and bad_time[1]["step_id"] == "child"


def test_a_step_never_swallows_an_interrupt(tmp_path):
    """Only errors stay inside a step: Ctrl-C while a step is read stops the parse."""

    class Interrupted(LedraXMLResultParser):
        def _process_runtime(self, runtime):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupted(Arch(tmp_path))._parse_step_info(element(f"<step>{LOG}{XREF}</step>"))


# -- the script walk -----------------------------------------------------------------------------

def test_walk_order_and_shared_parents(read):
    tc = ("<testcase><result>passed</result><initinfo>" + fields("tc") + "</initinfo>"
          + section("tsA", "A") + case("subtest", "S", body=section("tsS1", "S1")) + section("tsB", "B")
          + "<note><inner><result>deep</result></inner></note>"     # result too deep: no section
          + f"<o:other xmlns:o='urn:x'><result>x</result>{fields('foreign')}</o:other>"  # any tag
          + case("subtest", "nested-parent", body=case("subtest", "never")) + "</testcase>")
    reader = read(report(script(section("commonCleanup", "cleanup") + tc
                                + section("commonSetup", "setup"))))
    records = sections_of(reader)
    assert table(records) == [
        ("1", "testscript", "s1.py", None, []),
        ("2", "commonSetup", "setup", "1", [1]),
        ("3", "testcase", "tc", "1", [1]),
        ("4", "subtest", "S", "3", [1, 3]),
        ("5", "testsection", "S1", "4", [1, 3, 4]),
        ("6", "subtest", "nested-parent", "3", [1, 3]),
        ("7", "testsection", "A", "3", [1, 3]),
        ("8", "testsection", "B", "3", [1, 3]),
        ("9", "testsection", "foreign", "3", [1, 3]),
        ("10", "commonCleanup", "cleanup", "1", [1]),
    ]
    # The testsections of one scan share one parents list; every other record has its own.
    assert records[6]["parents"] is records[7]["parents"] is records[8]["parents"]
    assert records[3]["parents"] is not records[5]["parents"]


def test_only_the_first_setup_and_cleanup_count(read):
    body = (section("commonSetup", "one", body=section("subSection", "a"))
            + section("commonSetup", "two", body=section("subSection", "b"))
            + section("commonCleanup", "c1") + section("commonCleanup", "c2"))
    names = [r["section_name"] for r in sections_of(read(report(script(body))))]
    assert names == ["s1.py", "one", "a", "c1"]


def test_unnamed_common_sections_take_their_kind(reader):
    records = reader._parse_common_section(
        element(f"<commonCleanup><id name=''/>{LOG}{XREF}</commonCleanup>"), "commonCleanup",
        parent="1", parents=[1])
    assert (records[0]["section_name"], records[0]["section_id"]) == ("commonCleanup", "commonCleanup")
    assert list(records[0]) == SECTION_KEYS


def test_steps_called_on_their_own(reader):
    """With their default `parents` (None), a step's own record starts its children's list."""
    setup = element(section("commonSetup", "setup", body=section("subSection", "a")))
    tc = element(case("testcase", "tc", body=case("subtest", "st", body=section("sec", "s"))
                      + section("sec", "own")))
    st = element(case("subtest", "st", body=section("sec", "s")))
    assert table(reader._parse_common_section(setup, "commonSetup")) == [
        ("1", "commonSetup", "setup", "script", None), ("2", "subsection", "a", "1", [1])]
    assert table(reader._parse_testcase(tc)) == [
        ("3", "testcase", "tc", "script", None), ("4", "subtest", "st", "3", [3]),
        ("5", "testsection", "s", "4", [3, 4]), ("6", "testsection", "own", "3", [3])]
    assert table(reader._parse_subtest(st)) == [
        ("7", "subtest", "st", "testcase", None), ("8", "testsection", "s", "7", [7])]


@pytest.mark.parametrize("name, path, taskid, source_file, section_id", [
    ("s.py", "/p", "", "/p/s.py", "s.py"),
    ("s.py", None, None, "s.py", "s.py"),
    (None, "/p", "T-9", "/p" + os.sep, "T-9"),
    (None, None, None, "", ""),
])
def test_task_names(read, name, path, taskid, source_file, section_id):
    reader = read(report(script(name=name, path=path, taskid=taskid)))
    task = reader.results["scripts"][0]
    assert task["meta"] == {"task_id": taskid or "", "name": name or "", "path": path or ""}
    record = task["sections"][0]
    assert (record["source_file"], record["section_id"]) == (source_file, section_id)


def test_a_failure_in_the_walk_keeps_the_earlier_tasks(tmp_path):
    broken = script(f"<testcase><result>passed</result>{LOG}{XREF}</testcase>", taskid="T-2")
    (tmp_path / "ResultsDetails.xml").write_text(report(script() + broken + script(taskid="T-3")))
    reader = LedraXMLResultParser(Arch(tmp_path))
    with pytest.raises(IndexError):  # a test case without initinfo
        run(reader.parse())
    assert list(reader.results) == ["meta", "summary", "scripts"]
    assert [t["meta"]["task_id"] for t in reader.results["scripts"]] == ["Task-1"]


def test_a_log_position_that_is_not_an_integer_fails_the_parse(tmp_path):
    tc = (f'<testcase><result>passed</result><initinfo><name>t</name>'
          f'<logfile begin="ten">TaskLog.Task-1</logfile>{XREF}</initinfo></testcase>')
    (tmp_path / "ResultsDetails.xml").write_text(report(script(tc)))
    with pytest.raises(ValueError):
        run(LedraXMLResultParser(Arch(tmp_path)).parse())


def test_parsing_again_numbers_on_and_renews_step_ids(tmp_path):
    (tmp_path / "ResultsDetails.xml").write_text(report(script(case("testcase", "t", body="") .replace(
        "</initinfo>", step("s") + "</initinfo>"))))
    first = run(LedraXMLResultParser(Arch(tmp_path)).parse())
    again = run(LedraXMLResultParser(Arch(tmp_path)).parse())
    one, two = sections_of(first)[1], sections_of(again)[1]
    assert one["id"] == two["id"] == "2"
    assert one["steps"][0]["id"] != two["steps"][0]["id"]
    run(first.parse())
    assert [r["id"] for r in sections_of(first)] == ["3", "4"]


def test_the_walk_calls_the_steps_through_the_instance(read, tmp_path):
    seen = []

    class Traced(LedraXMLResultParser):
        def _parse_section(self, element, with_initinfo=False, parent=None,
                           section_type="testsection", parents=None):
            seen.append((section_type, with_initinfo, parent))
            return super()._parse_section(element, with_initinfo, parent, section_type, parents)

        def _get_text(self, element, path, default=""):
            text = super()._get_text(element, path, default)
            return text.upper() if path == "./x:name" else text

    (tmp_path / "ResultsDetails.xml").write_text(report(script(
        section("commonSetup", "setup") + case("testcase", "tc", body=section("ts", "ts")))))
    reader = run(Traced(Arch(tmp_path)).parse())
    assert seen == [("commonSetup", False, "1"), ("testcase", True, "1"), ("testsection", False, "3")]
    assert [r["section_name"] for r in sections_of(reader)] == ["s1.py", "SETUP", "TC", "TS"]


def test_each_step_is_looked_up_once_per_call_and_that_answer_runs(read, tmp_path):
    counted = counting_lookups(LedraXMLResultParser, "_get_text", "_remove_ns", "_process_runtime")
    (tmp_path / "ResultsDetails.xml").write_text(FULL)
    reader = run(counted(Arch(tmp_path)).parse())
    assert counted.lookups and sorted(counted.calls) == counted.lookups
    plain = read(FULL)
    assert reader.results["meta"] == plain.results["meta"]
    for task, plain_task in zip(reader.results["scripts"], plain.results["scripts"]):
        assert table(task["sections"]) == table(plain_task["sections"])
        assert [r["run_time"] for r in task["sections"]] == [
            r["run_time"] for r in plain_task["sections"]]


def test_a_step_replaced_on_the_class_is_never_mistaken_for_the_compiled_one():
    """Once the class's own `_get_text` is replaced, a later replacement that the allocator may
    put where the compiled step lay must still be the one that the walk calls. Run apart: the
    class is changed for good, and nothing here may keep the compiled step alive."""
    code = (
        "import functools\n"
        "from xml.etree import ElementTree as ET\n"
        "from torvane.log.commands.parser.xml_reader import LedraXMLResultParser as L\n"
        "el = ET.fromstring(f'<w xmlns=\"{L.NS[\"x\"]}\"><name>n</name><logfile/><xref/></w>')\n"
        "where = id(L.__dict__['_get_text'])\n"
        "L._get_text = lambda self, element, path, default='': 'first'\n"
        "def patched(element, path, default=''):\n"
        "    return 'patched'\n"
        "made = [functools.partial(patched) for _ in range(100_000)]\n"
        "L._get_text = next((p for p in made if id(p) == where), made[-1])\n"
        "print(L('archive')._parse_init_info(el)['section_name'])\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "patched"


def test_keyword_arguments_and_wrong_calls(reader):
    record = reader._parse_section(element=element(f"<x>{LOG}{XREF}</x>"), section_type="custom")
    assert record["section_type"] == "custom"
    assert reader._get_text(element=element("<a><b>t</b></a>"), path="./x:b") == "t"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'element'"):
        reader._parse_testcase()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        reader._parse_section(element("<x/>"), bogus=1)


# -- loading and safety --------------------------------------------------------------------------

def test_a_missing_or_broken_report_fails_with_the_parser_error(tmp_path):
    reader = LedraXMLResultParser(Arch(tmp_path))
    with pytest.raises(FileNotFoundError):
        run(reader.parse())
    (tmp_path / "ResultsDetails.xml").write_text("<report><unclosed></report>")
    with pytest.raises(ElementTree.ParseError):
        run(reader.parse())
    assert reader.results == {} and reader._sequence_number == 0


def test_the_load_pool_is_shut_down_on_success_and_failure(tmp_path, monkeypatch):
    pools = []
    real = concurrent.futures.ThreadPoolExecutor

    class Recording(real):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            pools.append(self)

        def shutdown(self, wait=True, **kwargs):
            self.waited = wait
            super().shutdown(wait, **kwargs)

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", Recording)
    reader = LedraXMLResultParser(Arch(tmp_path))
    with pytest.raises(FileNotFoundError):
        run(reader.parse())
    (tmp_path / "ResultsDetails.xml").write_text(report())
    run(reader.parse())
    assert len(pools) == 2 and all(p.waited and p._shutdown for p in pools)


@pytest.mark.parametrize("doctype, entity", [
    ('<!DOCTYPE report [<!ENTITY xxe SYSTEM "file:///etc/hostname">]>', "&xxe;"),
    ('<!DOCTYPE report [<!ENTITY a "aaaaaaaaaa">'
     + "".join(f'<!ENTITY {chr(98 + i)} "{("&" + chr(97 + i) + ";") * 10}">' for i in range(9))
     + "]>", "&j;"),
])
def test_entities_are_refused(tmp_path, doctype, entity):
    """External entities are not fetched, and entity expansion is bounded: both refuse the
    report rather than read a local file or grow it a billion times."""
    text = report(initinfo=f"<name>{entity}</name>").replace("<report", doctype + "<report", 1)
    (tmp_path / "ResultsDetails.xml").write_text(text)
    with pytest.raises(ElementTree.ParseError):
        run(LedraXMLResultParser(Arch(tmp_path)).parse())


def test_a_large_token_reaches_the_parser_in_one_piece(tmp_path, monkeypatch):
    """(The time it saves: bench/bench_large_token.py.)"""
    big = "x" * (3 << 20)
    text = report(initinfo=f'<name big="{big}">nightly</name>')
    (tmp_path / "ResultsDetails.xml").write_text(text)
    recording = RecordingElementTree()
    monkeypatch.setattr(xml_reader, "ElementTree", recording)
    reader = run(LedraXMLResultParser(Arch(tmp_path)).parse())
    assert recording.reads == [len(text)]
    assert reader.results["meta"]["suite_name"] == "nightly"


@pytest.mark.parametrize("depth", [5_000, 100_000])
def test_deeply_nested_steps_fail_cleanly(tmp_path, depth):
    inner = "<step><id>s</id>" * depth + "</step>" * depth
    tc = f"<testcase><result>passed</result><initinfo>{fields('deep')}{inner}</initinfo></testcase>"
    (tmp_path / "ResultsDetails.xml").write_text(report(script(tc)))
    with pytest.raises(RecursionError):
        run(LedraXMLResultParser(Arch(tmp_path)).parse())


def test_steps_nest_as_deep_as_the_recursion_limit_allows(tmp_path):
    inner = "<step><id>s</id>" * 300 + "</step>" * 300
    tc = f"<testcase><result>passed</result><initinfo>{fields('deep')}{inner}</initinfo></testcase>"
    (tmp_path / "ResultsDetails.xml").write_text(report(script(tc)))
    reader = run(LedraXMLResultParser(Arch(tmp_path)).parse())
    assert len(sections_of(reader)[1]["steps"]) == 300


STEP_WALK = """
from xml.etree import ElementTree
from torvane.log.commands.parser.xml_reader import LedraXMLResultParser as L

def nest(depth):
    top = step = ElementTree.Element("{%s}step" % L.NS["x"])
    for _ in range(depth - 1):
        step = ElementTree.SubElement(step, "{%s}step" % L.NS["x"])
    return top

def walk(top, depth):
    assert len(L("archive")._parse_step_info(top)) == depth
"""


def test_the_step_walk_in_threads_with_small_stacks():
    assert walks_in_threads(STEP_WALK) == [("walked", "refused")] * (len(THREAD_STACKS) + 1)


def test_a_raised_recursion_limit_still_stops_before_the_stack_runs_out(tmp_path):
    code = (
        "import asyncio, pathlib, sys\n"
        "sys.setrecursionlimit(1_000_000)\n"
        "from torvane.log.commands.parser.xml_reader import LedraXMLResultParser as L\n"
        "class A: dir = pathlib.Path(sys.argv[1]); file = 'a.zip'\n"
        "try:\n"
        "    asyncio.run(L(A()).parse())\n"
        "except RecursionError:\n"
        "    print('refused')\n"
    )
    inner = "<step>" * 100_000 + "</step>" * 100_000
    tc = f"<testcase><result>p</result><initinfo>{fields('deep')}{inner}</initinfo></testcase>"
    (tmp_path / "ResultsDetails.xml").write_text(report(script(tc)))
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "refused"


def test_a_log_file_named_by_the_report_is_read_only_inside_the_archive(tmp_path):
    outside = tmp_path / "secret.txt"
    outside.write_text("secret\n")
    tc = "".join(
        f"<testcase><result>passed</result><initinfo><name>t</name>"
        f"<logfile>{name}</logfile>{XREF}</initinfo></testcase>"
        for name in ("../../secret.txt", str(outside), "sub/../../../secret.txt"))
    archive = run_archive(tmp_path, {"ResultsDetails.xml": report(script(tc))})

    async def go():
        reader = await parsed(archive)
        for record in sections_of(reader)[1:]:
            assert record["log_file"].endswith("secret.txt")  # kept as the report's text
            with pytest.raises(FileNotFoundError):
                await reader.get_section(record["id"]).read_logs()
            with pytest.raises(FileNotFoundError):
                await reader.get_section(record["id"]).read_log_lines()

    run(go())


# -- the native lookups against the element tree's own ----------------------------------------

class OrdinaryPath(LedraXMLResultParser):
    """The same reader kept off its native paths: a prefix map that is not a plain dict sends
    every lookup to the element's own findall, and the overrides send every step through a
    Python call."""

    NS = type("PrefixMap", (dict,), {})(LedraXMLResultParser.NS)

    def _get_text(self, element, path, default=""):
        return super()._get_text(element, path, default)

    def _remove_ns(self, text):
        return super()._remove_ns(text)

    def _process_runtime(self, runtime):
        return super()._process_runtime(runtime)


def without_step_ids(results):
    for task in results["scripts"]:
        for record in task["sections"]:
            for s in record["steps"] or ():
                s.pop("id", None)
    return results


@pytest.mark.parametrize("text, prefix_map", [
    (FULL, None),
    (report(script(case("testcase", "tc", body=section("o:ts", "foreign").replace(
        "<o:ts>", "<o:ts xmlns:o='urn:o'>") + section("ts", "mine"))
        .replace("</initinfo>", step("a", step("b")) + "<o:step xmlns:o='urn:o'/></initinfo>"))),
     None),
    # A report without a namespace, read with an empty namespace in the prefix map.
    (report(script(section("commonSetup", "setup") + case("testcase", "tc"))).replace(
        f' xmlns="{URI}"', ""), {"x": ""}),
    # The element tree's wildcard: the name in any namespace or none.
    (FULL.replace(f' xmlns="{URI}"', ""), {"x": "*"}),
])
def test_native_lookups_read_what_the_element_tree_reads(tmp_path, text, prefix_map):
    (tmp_path / "ResultsDetails.xml").write_text(text)
    fast_cls, slow_cls = LedraXMLResultParser, OrdinaryPath
    if prefix_map is not None:
        fast_cls = type("Fast", (LedraXMLResultParser,), {"NS": dict(prefix_map)})
        slow_cls = type("Slow", (OrdinaryPath,), {"NS": OrdinaryPath.NS.__class__(prefix_map)})
    fast = without_step_ids(run(fast_cls(Arch(tmp_path)).parse()).results)
    slow = without_step_ids(run(slow_cls(Arch(tmp_path)).parse()).results)
    assert fast == slow and len(fast["scripts"][0]["sections"]) > 1


@pytest.mark.parametrize("path", [
    "./x:a", "./x:a/x:b", "./x:a/x:b/x:c", "./x:c", ".//x:b", "./x:a[2]", "x:a", "./x:",
    "./y:a", "./x:a/", "./*", "./x:a-b", "./x:\u00e9", "./x:a//x:b", "./x:a /x:b",
])
def test_native_text_lookups_match_findall(path):
    el = element("<w><a><b/><b>second</b></a><a><b>third<c>deep</c></b></a><a-b>dash</a-b>"
                 "<\u00e9>e</\u00e9><c xmlns=''>bare</c></w>")
    results = []
    for reader in (LedraXMLResultParser(Arch(".")), OrdinaryPath(Arch("."))):
        try:
            results.append(("text", reader._get_text(el, path, None)))
        except Exception as exc:  # the element tree's own refusal of the path
            results.append(("error", type(exc)))
    assert results[0] == results[1]


class DroppingTag:
    """A tag whose comparison is Python code: it counts itself and drops its parent's last child."""

    calls = 0
    __hash__ = None

    def __init__(self, parent):
        self.parent = parent

    def __eq__(self, other):
        DroppingTag.calls += 1
        if len(self.parent):
            self.parent.remove(self.parent[-1])
        return False


@pytest.mark.parametrize("path", ["./x:a", "./x:a/x:b"])
def test_tags_compared_by_python_code_are_met_as_findall_meets_them(path):
    results = []
    for reader in (LedraXMLResultParser(Arch(".")), OrdinaryPath(Arch("."))):
        el = element("<w><a><b>one</b></a><x/><a><b>two</b></a><a/><y/><z/></w>")
        el[1].tag = DroppingTag(el)
        DroppingTag.calls = 0
        text = reader._get_text(el, path, None)
        results.append((text, DroppingTag.calls, len(el)))
    assert results[0] == results[1]
