"""Robot Framework message pages of a section, and executions found in Robot messages."""

import logging
import subprocess
import sys

import pytest

from parser_support import run
from torvane.log.commands.parser.base_parser import BaseResultsParser

OUTPUT = """<?xml version="1.0" encoding="UTF-8"?>
<robot generator="hand">
<suite id="s1" name="S">
<test id="s1-t1" name="T1">
<kw name="Setup"><msg timestamp="t1" level="INFO">m1</msg><msg timestamp="t2" level="DEBUG">m2</msg>
<kw name="Nested"><msg timestamp="tn" level="INFO">nested keyword</msg></kw></kw>
<kw name="Check"><msg timestamp="t3" level="INFO">m3</msg><msg timestamp="t4" level="WARN"/>
<msg timestamp="t5" level="INFO">m5</msg></kw>
<for><msg timestamp="tf" level="INFO">not under a kw</msg></for>
</test>
<test id="s1-t2" name="T2">
<kw name="Check"><msg timestamp="u1" level="INFO">other test</msg></kw>
</test>
<test id="s1-t3" name="T3"><kw name="Deep"><kw name="Log"><msg timestamp="d" level="INFO">deep</msg></kw></kw></test>
<suite id="s1-s1" name="Inner"><test id="s1-s1-t1" name="I"><kw name="K">
<msg timestamp="i" level="INFO">nested suite</msg></kw></test></suite>
</suite>
</robot>
"""

T1 = [("t1", "INFO", "m1"), ("t2", "DEBUG", "m2"), ("t3", "INFO", "m3"), ("t4", "WARN", None),
      ("t5", "INFO", "m5")]


def robot_run(make_archive, output=OUTPUT):
    """A Robot run: sections as the Robot reader writes them, output.xml in the cache."""
    scripts = [{
        "meta": {"task_id": "S", "name": "S", "path": ""},
        "sections": [
            {"id": "1", "section_id": "s1", "section_type": "testscript", "parent_id": None},
            {"id": "2", "section_id": "s1-t1", "section_type": "testcase", "parent_id": "1"},
            {"id": "3", "section_name": "Check", "section_type": "testsection", "parent_id": "2"},
            {"id": "4", "section_id": "s1-t3", "section_type": "testcase", "parent_id": "1"},
            {"id": "5", "section_name": "Check", "section_type": "testsection", "parent_id": "99"},
            {"id": "6", "section_id": "x", "section_type": "step", "parent_id": "1"},
            {"id": "7", "section_id": "s1-t2", "section_type": "testcase", "parent_id": "1"},
        ],
    }]
    meta = {"result_format": "robot", "exec_host": ""}
    archive = make_archive({"output.xml": output}, meta, scripts)
    run(archive.extract_archive())
    archive.results.parse()
    return archive


def page(archive, section_id, offset=0, limit=-1):
    return run(archive.results.get_section(section_id).get_robot_log_content(offset, limit))


def test_selection_by_section_type(make_archive):
    archive = robot_run(make_archive)
    script = page(archive, "1")
    assert script == {"count": 6, "file_content": T1 + [("u1", "INFO", "other test")]}
    assert page(archive, "2") == {"count": 5, "file_content": T1}
    # The keyword "Check" of the test that the parent record stands for, not of other tests.
    assert page(archive, "3") == {"count": 3, "file_content": T1[2:]}
    # Messages only inside nested keywords are no candidates.
    assert page(archive, "4") == {"count": 0, "file_content": []}
    # A testsection whose parent record cannot be found, and an unknown type, select nothing.
    assert page(archive, "5") == {"count": 0, "file_content": []}
    assert page(archive, "6") == {"count": 0, "file_content": []}


@pytest.mark.parametrize(
    "offset, limit, expected",
    [(0, -1, T1), (0, 2, T1[:2]), (3, 2, T1[3:]), (4, 10, T1[4:]), (2, -1, T1[2:]),
     (7, 2, []), (0, 0, [])],
)
def test_paging(make_archive, offset, limit, expected):
    archive = robot_run(make_archive)
    assert page(archive, "2", offset, limit) == {"count": 5, "file_content": expected}


def test_read_logs_of_a_robot_run(make_archive):
    archive = robot_run(make_archive)
    section = archive.results.get_section("2")
    assert run(section.read_logs()) == {"count": 5, "file_content": []}
    assert run(section.read_logs(1, 1)) == {"count": 5, "file_content": T1[1:2]}
    with pytest.raises(Exception, match="Section 2 doesn't have a logfile."):
        run(section.read_log_lines())
    # Every call parses the file again.
    (archive.dir / "output.xml").write_text(OUTPUT.replace(">m1<", ">changed<"))
    assert run(section.read_logs(0, 1))["file_content"] == [("t1", "INFO", "changed")]


def test_missing_fields_and_files(make_archive):
    archive = robot_run(make_archive)
    section = archive.results.get_section("2")
    del section["section_id"]
    with pytest.raises(KeyError):
        run(section.get_robot_log_content(0, -1))
    del section["section_type"]
    with pytest.raises(KeyError):
        run(section.get_robot_log_content(0, -1))
    (archive.dir / "output.xml").unlink()
    with pytest.raises(OSError):
        run(archive.results.get_section("1").get_robot_log_content(0, -1))
    (archive.dir / "output.xml").write_text("<robot><suite>")
    with pytest.raises(Exception) as e:
        run(archive.results.get_section("1").get_robot_log_content(0, -1))
    assert type(e.value).__name__ == "XMLSyntaxError"


class ImportAborted(BaseException):
    pass


class AbortingFinder:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("lxml"):
            raise ImportAborted(name)


@pytest.mark.parametrize("failure", [ImportError, ImportAborted])
def test_without_lxml(make_archive, monkeypatch, caplog, failure):
    archive = robot_run(make_archive)
    if failure is ImportError:
        monkeypatch.setitem(sys.modules, "lxml.etree", None)
    else:
        # An import that fails with something other than an ordinary exception is logged too.
        import lxml

        monkeypatch.delitem(sys.modules, "lxml.etree")
        monkeypatch.delattr(lxml, "etree")
        monkeypatch.setattr(sys, "meta_path", [AbortingFinder()] + sys.meta_path)
    caplog.set_level(logging.ERROR, "torvane.log.commands.parser._base_reader_core")
    with pytest.raises(failure):
        run(archive.results.get_section("1").get_robot_log_content(0, -1))
    (record,) = caplog.records
    assert record.getMessage().startswith("Optional package 'lxml' is not found. \n")


def test_entities_are_not_resolved(make_archive, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP SECRET")
    hostile = OUTPUT.replace(
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<?xml version="1.0"?>\n<!DOCTYPE robot [<!ENTITY x SYSTEM "file://{secret}">'
        '<!ENTITY a "EXPANDED">]>',
    ).replace(">m1<", ">&x;<").replace(">m2<", ">&a;<")
    archive = robot_run(make_archive, hostile)
    items = page(archive, "2")["file_content"]
    # Neither the file entity nor the internal one is expanded; the message then has no text.
    assert [text for _, _, text in items[:2]] == [None, None]
    assert items[2:] == T1[2:]


def test_executions_in_robot_messages(make_archive):
    line = "0: h: 2024-01-01T10:00:00: %A-6-B: %[pid=1]: "
    output = OUTPUT.replace(
        '<kw name="Check">',
        '<kw name="Check"><msg timestamp="e1" level="INFO">'
        + line + "+++ R1: config +++\nconf a\nconf b</msg>"
        + '<msg timestamp="e2" level="INFO"/>'
        + '<msg timestamp="e3" level="INFO">' + line + "next</msg>", 1)
    archive = robot_run(make_archive, output)
    found = run(archive.results.get_section("3").all_executions())
    # Pieces carry no line ends, and the empty message counts as one empty line.
    assert [(r["device"], r["start_time"], r["logs"]) for r in found] == [
        ("R1", "10:00:00", line + "+++ R1: config +++conf aconf b")]
    execution = run(archive.results.get_section("3").get_execution(found[0]["execute_id"]))
    assert (execution.start_line, execution.end_line, execution.logfile) == (0, 4, "")
    with pytest.raises(FileNotFoundError):
        run(execution.read_logs())


ROBOT_SUITE = """\
*** Test Cases ***
First Test
    Log    hello one
    Log    multi\\nline
    My Keyword

Second Test
    Log    second says hi    WARN

*** Keywords ***
My Keyword
    [Documentation]    documented keyword
    Log    inside keyword
"""


def test_output_written_by_robot_framework(make_archive, tmp_path):
    pytest.importorskip("robot")
    (tmp_path / "suite.robot").write_text(ROBOT_SUITE)
    out = subprocess.run(
        [sys.executable, "-m", "robot", "--legacyoutput", "--output", "output.xml", "--log",
         "NONE", "--report", "NONE", "suite.robot"],
        cwd=tmp_path, capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    scripts = [{"meta": {"task_id": "s1", "name": "Suite", "path": ""}, "sections": [
        {"id": "1", "section_id": "s1", "section_type": "testscript", "parent_id": None},
        {"id": "2", "section_id": "s1-t1", "section_type": "testcase", "parent_id": "1"},
        {"id": "3", "section_name": "Log", "section_type": "testsection", "parent_id": "2"},
        {"id": "4", "section_id": "s1-t2", "section_type": "testcase", "parent_id": "1"},
    ]}]
    archive = make_archive({"output.xml": (tmp_path / "output.xml").read_bytes()},
                           {"result_format": "robot"}, scripts)
    run(archive.extract_archive())
    reader = archive.results
    texts = lambda sid: [m[1:] for m in run(reader.get_section(sid).read_logs(0, -1))["file_content"]]  # noqa: E731
    assert texts("1") == [("INFO", "hello one"), ("INFO", "multi\nline"), ("WARN", "second says hi")]
    assert texts("2") == [("INFO", "hello one"), ("INFO", "multi\nline")]
    assert texts("3") == texts("2")
    assert texts("4") == [("WARN", "second says hi")]
    assert run(reader.get_section("2").read_logs())["count"] == 2


def test_a_test_without_an_id_has_no_messages_and_spoils_no_other(make_archive):
    output = OUTPUT.replace('<test id="s1-t2" name="T2">', '<test name="T2">')
    archive = robot_run(make_archive, output)
    archive.results.get_section("7")["section_id"] = "T2"  # the reader's stand-in: the name
    assert page(archive, "2") == {"count": 5, "file_content": T1}
    assert page(archive, "7") == {"count": 0, "file_content": []}
    assert page(archive, "1")["count"] == 6


def test_the_record_keeps_robot_sections_indexable(make_archive):
    archive = robot_run(make_archive)
    restored = BaseResultsParser(archive)
    restored.results = archive.results.results
    archive.results = restored
    # The testsection's parent is found through a reader that was never parsed.
    assert page(archive, "3")["count"] == 3
