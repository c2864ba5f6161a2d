"""YamlResultParser: the framework's results report ("results.json" / "results.yaml")."""

import concurrent.futures
import copy
import datetime
import gc
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import types
import zipfile

import pytest
import yaml

from nesting import THREAD_STACKS, refused_depth, walks_in_threads
from parser_support import archive_class, run
from step_wrappers import counting_lookups, logged
from torvane.log.commands import parser as parser_pkg
from torvane.log.commands.parser import yaml_reader
from torvane.log.commands.parser.base_parser import BaseResultsParser
from torvane.log.commands.parser.yaml_reader import YamlResultParser


FAST_PATHS = os.environ.get("TORVANE_FAST_PATHS") != "0"


class Arch:
    def __init__(self, directory, file="/runs/job.zip"):
        self.dir = pathlib.Path(directory)
        self.file = pathlib.Path(file)
        self.results = None


def job(**extra):
    report = {"name": "nightly", "id": "R-1234567", "submitter": "ann", "runtime": 12.5,
              "starttime": "2024-03-05 10:00:00", "stoptime": "2024-03-05 10:00:12",
              "summary": {"passed": 1}}
    report.update(extra)
    return report


def section(sid, stype="testsection", **extra):
    element = {"id": sid, "name": sid.upper(), "type": stype, "starttime": "", "stoptime": "",
               "runtime": 0}
    element.update(extra)
    return element


def task(tid="t1", **extra):
    element = {"id": tid, "name": tid, "type": "Task", "starttime": "", "stoptime": "",
               "runtime": 1, "summary": {"passed": 1}}
    element.update(extra)
    return element


def write(directory, report, form="json", document=None):
    document = {"report": report} if document is None else document
    if form == "json":
        (directory / "results.json").write_text(json.dumps(document))
    else:
        (directory / "results.yaml").write_text(yaml.safe_dump(document, sort_keys=False))


@pytest.fixture
def read(tmp_path):
    """read(report, form="json", **reader_kwargs) -> the parsed reader."""

    def parse(report, form="json", **kwargs):
        write(tmp_path, report, form)
        reader = YamlResultParser(Arch(tmp_path), **kwargs)
        assert run(reader.parse()) is reader
        return reader

    return parse


def links(records):
    return [(r["sequence_number"], r["id"], r.get("parent_id"), r["parents"]) for r in records]


# ---------------------------------------------------------------------------------------------
# The section tree

TASK_KEYS = ["start_time", "stop_time", "run_time", "section_name", "section_id", "section_type",
             "log_file", "log_start", "log_size", "result", "description", "parent_id", "parents",
             "fullid", "source_file", "source_line", "sequence_number", "id", "params", "extra",
             "processors"]
SECTION_KEYS = ["result", "start_time", "stop_time", "run_time", "description", "parents",
                "details", "extra", "section_type", "section_id", "section_name", "fullid",
                "parent_id", "sequence_number", "id", "processors"]


def test_task_tree_flattens_in_pre_order(read):
    tree = task(fullid="T", processors={"pre": [{"name": "P", "type": "Proc"}],
                                        "post": [{"name": "Q", "type": "Proc"}]},
                sections=[section("a", sections=[section("b")]), section("c")])
    reader = read(job(tasks=[tree, task("t2")]))
    first, second = reader.results["scripts"]
    records = first["sections"]
    assert [r["section_name"] for r in records] == ["t1", "P", "A", "B", "C", "Q"]
    assert links(records) == [(1, "1", None, []), (2, "2", "1", [1]), (3, "3", "1", [1]),
                              (4, "4", "3", [1, 3]), (5, "5", "1", [1]), (6, "6", "1", [1])]
    assert [r["fullid"] for r in records] == ["T", "T.P", "T.a", "T.a.b", "T.c", "T.Q"]
    assert list(records[0]) == TASK_KEYS
    assert list(records[2]) == SECTION_KEYS
    # the next task numbers on, and the index reaches every record
    assert links(second["sections"]) == [(7, "7", None, [])]
    assert sorted(reader.sections_dict, key=int) == [str(n) for n in range(1, 8)]
    assert reader.get_section("4")["section_name"] == "B"


def test_task_level_plugins_and_containers(read):
    plugin = {"name": "pre-plug", "type": "TaskPlugin", "starttime": "", "stoptime": "",
              "runtime": 0, "sections": [section("ps")]}
    standalone = section("sa", "standalone", sections=[section("x"), section("y")],
                         processors={"pre": [{"name": "p1"}], "post": [{"name": "p2"}]})
    reader = read(job(tasks=[task(plugins={"pre": [plugin], "post": []}, sections=[standalone])]))
    records = reader.results["scripts"][0]["sections"]
    assert [r["section_name"] for r in records] == ["t1", "pre-plug", "PS", "p1", "X", "Y", "p2"]
    assert links(records)[:3] == [(1, "1", None, []), (2, "2", "1", [1]), (3, "3", "2", [1, 2])]
    # the standalone container makes no record: its lists hang under the task's own record
    assert [(r["parent_id"], r["parents"]) for r in records[3:]] == [("1", [1])] * 4
    plugin_record = records[1]
    assert list(plugin_record) == [
        "start_time", "stop_time", "run_time", "section_name", "section_id", "section_type",
        "log_file", "log_start", "log_size", "result", "description", "parents", "parent_id",
        "fullid", "source_file", "source_line", "sequence_number", "steps", "params", "extra",
        "id"]
    assert plugin_record["section_type"] == "taskplugin" and plugin_record["fullid"] == "pre-plug"


def test_task_type_in_lower_case_makes_a_second_record(read):
    records = read(job(tasks=[task(type="task", sections=[section("s")],
                                   processors={"pre": [{"name": "p"}]})]))
    records = records.results["scripts"][0]["sections"]
    assert [(r["section_name"], r.get("section_type"), r.get("parent_id")) for r in records] == [
        ("t1", "testscript", None), ("t1", "task", "1"), ("p", "", "2"), ("S", "testsection", "2")]
    assert "processors" not in records[0] and records[1]["processors"] == {}


def test_plugin_walk(read):
    plugin = {"name": "plug", "type": "PreJobPlugin", "starttime": "", "stoptime": "",
              "runtime": 0, "logfile": "plug.log",
              "processors": {"pre": [{"name": "ignored"}], "post": [{"name": "after"}]},
              "sections": [section("s1", processors={"pre": [{"name": "s1pre"}]}),
                           section("s2", "Task")],
              "summary": {"passed": 2, "failed": 1}}
    other = dict(copy.deepcopy(plugin), name="other", type="setup", sections=[section("o1")],
                 summary={})
    empty = {"name": "quiet", "logfile": "quiet.log", "sections": []}
    reader = read(job(plugins={"pre": [plugin, empty], "post": [other]}, tasks=[task()]))
    pre, quiet, first, post = reader.results["scripts"]
    assert [r["section_name"] for r in pre["sections"]] == ["plug", "S1", "s1pre", "S2", "after"]
    assert links(pre["sections"]) == [(1, "1", None, []), (2, "2", "1", [1]),
                                      (3, "3", "2", [1, 2]), (4, "4", "1", [1]),
                                      (5, "5", "1", [1])]
    assert pre["sections"][3]["section_type"] == "task"
    assert pre["meta"] == {"task_id": "plug", "name": "plug.log", "path": ""}
    assert (pre["summary"]["pass"], pre["summary"]["total_tasks"]) == (2, 3)
    # a job-level plugin without sections or summary is its meta alone, and takes no number
    assert quiet == {"meta": {"task_id": "quiet", "name": "quiet.log", "path": ""}}
    assert first["sections"][0]["sequence_number"] == 6
    # a plugin of another type gets a second record, and its sections go below that
    assert [(r["section_name"], r["parent_id"]) for r in post["sections"]] == [
        ("other", None), ("other", "7"), ("ignored", "8"), ("O1", "8"), ("after", "8")]
    assert "summary" not in post


def test_processor_item_is_rewritten_in_place(read):
    item = {"type": "Check", "name": "chk", "starttime": "2024-01-01 00:00:01", "stoptime": "",
            "runtime": 2, "logs": {"file": "TaskLog.Task-1"}, "result": {"value": "passed"},
            "returned": 7}
    reader = read(job(tasks=[task(fullid="T", sections=[
        section("a"), section("b"), section("c", processors={"post": [item, {"id": 9}]})])]))
    records = reader.results["scripts"][0]["sections"]
    proc, bare = records[-2:]
    assert list(proc) == ["result", "returned", "start_time", "stop_time", "run_time",
                          "log_file", "log_start", "log_size", "parent_id", "parents",
                          "result_reason", "result_data", "section_type", "section_name",
                          "section_id", "sequence_number", "id", "fullid"]
    assert proc == {"result": "passed", "returned": 7, "start_time": "2024-01-01T00:00:01",
                    "stop_time": "", "run_time": 2, "log_file": "TaskLog.Task-1",
                    "log_start": 0, "log_size": -1, "parent_id": "4", "parents": [1, 4],
                    "result_reason": None, "result_data": None, "section_type": "check",
                    "section_name": "chk", "section_id": "chk", "sequence_number": 5,
                    "id": "5", "fullid": "T.c.chk"}
    # an item's own id becomes its section id; its id key then holds its number, in place
    assert list(bare)[0] == "id" and (bare["id"], bare["section_id"]) == ("6", 9)
    assert bare["fullid"] == "T.c.9" and bare["section_name"] == ""


def test_section_record_values(read):
    full = section("s", "TestCase", testcase_type="smoke", description="d", details=[1],
                   extra={"k": 1}, result={"value": 3, "reason": "r"},
                   logs={"file": "TaskLog.Task-1", "begin": 10, "size": 20},
                   xref={"file": "t.py", "line": 4, "source_hash": "h", "git": {"sha": "1"}})
    bare = section("b", logs="not a mapping", result="passed", xref={"git": "g"})
    reader = read(job(tasks=[task(fullid="T", sections=[full, bare])]))
    rec, plain = reader.results["scripts"][0]["sections"][1:]
    assert list(rec) == ["result", "result_reason", "result_data", "log_file", "log_start",
                         "log_size", "source_file", "source_line", "source_hash", "git_info",
                         "start_time", "stop_time", "run_time", "description", "parents",
                         "details", "extra", "section_type", "section_id", "section_name",
                         "testcase_type", "fullid", "parent_id", "sequence_number", "id",
                         "processors"]
    assert (rec["result"], rec["result_reason"], rec["result_data"]) == (3, "r", None)
    assert (rec["log_start"], rec["log_size"], rec["section_type"]) == (10, 20, "testcase")
    assert "log_file" not in plain and "result_reason" not in plain
    assert (plain["result"], plain["source_file"], plain["source_line"]) == ("", "", 0)
    assert plain["git_info"] == "g" and "source_hash" not in plain


def test_section_without_parent(tmp_path):
    reader = YamlResultParser(Arch(tmp_path))
    record = reader._parse_section(section("s", fullid=""))
    assert record["parents"] == [] and "parent_id" not in record and record["fullid"] == ""
    assert reader._parse_processor(None, record) == {} == reader._parse_processor([], record)
    assert reader._sequence_number == 1


# ---------------------------------------------------------------------------------------------
# Job information and summaries

JOB_KEYS = ["suite_name", "result_id", "result_format", "submitter", "user", "testbed",
            "run_time", "start_time", "stop_time", "kelm_tree", "exec_host", "extra", "job",
            "result", "result_reason", "result_data", "jobfile", "jobfile_hash", "job_type",
            "archive_location", "totaltasks", "related_id", "component", "branch", "image",
            "release", "label", "request_id", "backend", "created_by", "meta_info", "git_info"]


def test_job_information_with_every_key(read):
    extra = {k: k.upper() for k in ("testbed", "component", "branch", "image", "release",
                                    "label", "request_id", "backend")}
    meta_info = {"m": 1}
    reader = read(job(suite_name="suite", user="u", extra=extra, torvanepath="/tree",
                      host="h1", result={"value": None, "data": [1]}, jobfile="j.py",
                      jobfile_hash="abc", job_type="regression", totaltasks=3,
                      xref={"git": {"sha": "1"}}), meta_info=meta_info, related_id="rel",
                  component="ignored")
    info = reader.results["meta"]
    assert list(info) == JOB_KEYS
    assert list(reader.results) == ["meta", "summary", "scripts"]
    assert (info["suite_name"], info["job"], info["result_id"]) == ("suite", "nightly", "1234567")
    assert (info["result"], info["result_reason"], info["result_data"]) == ("None", None, [1])
    assert info["component"] == "COMPONENT" and info["related_id"] == "rel"
    assert info["extra"] == extra and info["meta_info"] is meta_info
    assert (info["start_time"], info["archive_location"]) == ("2024-03-05T10:00:00",
                                                             "/runs/job.zip")
    assert reader.meta is info and reader.get_overview()["summary"] is reader.summary


def test_job_information_defaults(read):
    info = read(job(id="x", suite_name=None, result="passed", jobfile_hash=""),
                result_id="given").results["meta"]
    assert info["result_id"] == "given" and info["suite_name"] is None
    assert list(info)[13:15] == ["result", "jobfile"] and info["result"] == ""
    assert "jobfile_hash" not in info and "git_info" not in info
    assert [info[k] for k in ("testbed", "extra", "component", "backend")] == [None] * 4


@pytest.mark.parametrize("missing", ["name", "id", "submitter", "runtime", "starttime",
                                     "stoptime", "summary"])
def test_required_report_keys(tmp_path, missing):
    report = job()
    del report[missing]
    write(tmp_path, report)
    reader = YamlResultParser(Arch(tmp_path))
    with pytest.raises(KeyError, match=missing):
        run(reader.parse())
    assert ("meta" in reader.results) == (missing == "summary")


def test_a_report_that_is_no_mapping():
    reader = YamlResultParser(Arch("."))
    for report in ([1, 2], "text", None):
        with pytest.raises(AttributeError):
            reader._parse_job_info(report)
        with pytest.raises(AttributeError):
            reader._parse_summary(report)
    assert reader.results == {}


@pytest.mark.parametrize("given, expected", [
    ("xyz13060256-1-831131-patch_job-ssr", "13060256"),
    ("run-12345-x", "run-12345-x"),
    ("job\u0661\u0662\u0663\u0664\u0665\u0666end", "\u0661\u0662\u0663\u0664\u0665\u0666"),
])
def test_result_id(given, expected):
    assert YamlResultParser._parse_result_id(given) == expected


UTC = datetime.timezone.utc


@pytest.mark.parametrize("given, expected", [
    (datetime.datetime(2024, 3, 5, 10, 0, 1), "2024-03-05T10:00:01"),
    (datetime.datetime(2024, 3, 5, 10, 0, 1, 5), "2024-03-05T10:00:01.000005"),
    (datetime.datetime(2024, 3, 5, 10, 0, 1, tzinfo=UTC), "2024-03-05T10:00:01+00:00"),
    ("2024-03-05 10:00:01", "2024-03-05T10:00:01"),
    ("a b-003-05 10:00:01", "aTb-003-05 10:00:01"),
    ("2024-03-05T10:00:01", "2024-03-05T10:00:01"),
    ("2024-03-05", "2024-03-05"),
    ("2024-03-05 ", "2024-03-05T"),
    ("", ""),
    (datetime.date(2024, 3, 5), None),
    (17, None),
    (None, None),
])
def test_process_datetime(given, expected):
    assert YamlResultParser._process_datetime(given) == expected


class Text(str):
    pass


@pytest.mark.parametrize("text", [
    "2024-03-05 10:00:00é", "2024-03-05 \u2028", "２０２４-03-05 10:00", "2024-03-05 \U0001f600 x",
    " 024-03-05 10:00:00", "\x00" * 10 + " ", Text("2024-03-05 10:00:00"), "2024-03-05\u300010:00",
])
def test_process_datetime_text_parity(text):
    """The native replacement of the first space against str.replace, on texts of every width."""
    ours = YamlResultParser._process_datetime(text)
    expected = str.replace(text, " ", "T", 1) if len(text) >= 11 and text[10] == " " else text
    assert ours == expected and type(ours) is type(expected)


@pytest.mark.parametrize("element, counters", [
    ({}, [0] * 10 + [0, 0]),
    ({"passed": 3, "failed": 1, "skipped": 2, "success_rate": 50},
     [3, 0, 1, 2, 0, 0, 0, 0, 50, 0, 6, 4]),
    ({"passed": 3, "failed": 1, "skipped": 2, "total": 10}, [3, 0, 1, 2] + [0] * 6 + [10, 8]),
    ({"passed": 1, "other": 4, "never_run": 2}, [1] + [0] * 8 + [2, 7, 7]),
    ({"blocked": None, "total": 1}, [0] * 5 + [None] + [0] * 4 + [1, 1]),
])
def test_summary_counters(element, counters):
    summary = YamlResultParser(Arch("."))._parse_summary(element)
    assert list(summary) == ["pass", "passx", "fail", "skip", "unknown", "block", "abort",
                             "error", "success_rate", "never_run", "total_tasks",
                             "applicable_tasks"]
    assert list(summary.values()) == counters


@pytest.mark.parametrize("plugin_summary, total", [({"passed": 5}, 5), (None, 0), ("bad", 0)])
def test_summary_falls_back_to_the_plugin_summary(read, plugin_summary, total):
    extra = {} if plugin_summary is None else {"pluginsummary": plugin_summary}
    reader = read(job(summary={"passed": 0}, **extra,
                      tasks=[task(summary={"total": 0}, **extra)]))
    assert reader.results["summary"]["total_tasks"] == total
    assert reader.results["scripts"][0]["summary"]["total_tasks"] == total


def test_script_info():
    reader = YamlResultParser(Arch("."))
    assert reader._parse_script_info({"id": 7, "name": "a.py", "testscript": "/x/y/a.py"}) == {
        "task_id": 7, "name": "a.py", "path": "/x/y"}
    assert reader._parse_script_info({"id": 1, "name": "A.PY"})["name"] == "A.PY.py"
    assert reader._parse_script_info({"id": 1, "name": "a", "testscript": "a.py"})["path"] == ""


# ---------------------------------------------------------------------------------------------
# Loading

def full_report():
    plugin = {"name": "plug", "type": "PreJobPlugin", "starttime": "2024-03-05 09:59:00",
              "stoptime": "2024-03-05 09:59:59", "runtime": 59, "logfile": "plug.log",
              "sections": [section("ps")], "summary": {"passed": 1}}
    return job(plugins={"pre": [plugin]}, tasks=[task(
        fullid="T", starttime="2024-03-05 10:00:00", stoptime="2024-03-05 10:00:10",
        result={"value": "passed"}, processors={"pre": [{"name": "p", "type": "Check"}]},
        sections=[section("a", "TestCase", result={"value": "passed"},
                          sections=[section("b", processors={"post": [{"name": "q"}]})])])])


def test_json_and_yaml_forms_give_the_same_record(tmp_path):
    readers = []
    for form in ("json", "yaml"):
        directory = tmp_path / form
        directory.mkdir()
        write(directory, full_report(), form)
        readers.append(run(YamlResultParser(Arch(directory)).parse()))
    as_json, as_yaml = (json.dumps(r.results) for r in readers)
    assert as_json == as_yaml
    assert readers[1].results["meta"]["result_format"] == "yaml"


def test_yaml_date_times_become_iso_text(tmp_path):
    text = ("report:\n  name: n\n  id: '1234567'\n  submitter: s\n  runtime: 1\n"
            "  starttime: 2024-03-05 10:00:00.250000\n  stoptime: 2024-03-05\n  summary: {}\n")
    (tmp_path / "results.yaml").write_text(text)
    info = run(YamlResultParser(Arch(tmp_path)).parse()).results["meta"]
    assert (info["start_time"], info["stop_time"]) == ("2024-03-05T10:00:00.250000", None)


def test_json_report_is_preferred(tmp_path):
    write(tmp_path, job(name="from-json"))
    (tmp_path / "results.yaml").write_text(": not yaml [")
    reader = run(YamlResultParser(Arch(tmp_path)).parse())
    assert reader.results["meta"]["job"] == "from-json"


def test_no_report_file(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(YamlResultParser, "get_yaml_data", lambda self: calls.append(1))
    reader = YamlResultParser(Arch(tmp_path))
    with pytest.raises(FileNotFoundError) as err:
        run(reader.parse())
    assert str(err.value) == "Cannot find results.json or reuslts.yaml"
    assert calls == [] and reader.results == {}


def test_document_without_report(tmp_path):
    (tmp_path / "results.json").write_text(json.dumps({"other": 1}))
    with pytest.raises(KeyError, match="name"):
        run(YamlResultParser(Arch(tmp_path)).parse())


@pytest.mark.parametrize("with_libyaml", [True, False])
def test_python_tags_are_refused(tmp_path, monkeypatch, with_libyaml):
    if not with_libyaml:
        monkeypatch.delattr(yaml, "CLoader", raising=False)
    elif not hasattr(yaml, "CLoader"):
        pytest.skip("PyYAML without libyaml")
    marker = tmp_path / "ran"
    (tmp_path / "results.yaml").write_text(
        "report: !!python/object/apply:os.system ['touch %s']\n" % marker)
    with pytest.raises(yaml.YAMLError):
        run(YamlResultParser(Arch(tmp_path)).parse())
    assert not marker.exists()


# ---------------------------------------------------------------------------------------------
# Anchors and aliases: the loaders share an anchored node between its aliases

REPORT_HEAD = textwrap.dedent("""\
    report:
      name: n
      id: '1234567'
      submitter: s
      runtime: 1
      starttime: ''
      stoptime: ''
      summary: {passed: 1}
    """)
SECTION = "id: s, name: s, type: testsection, starttime: '', stoptime: '', runtime: 0"


def aliases_of_aliases(levels, width):
    """A section holding `width` aliases of a section holding `width` aliases of ... ."""
    lines = ["  extra:", f"    s0: &s0 {{{SECTION}}}"]
    for i in range(1, levels + 1):
        lines.append(f"    l{i}: &l{i} [" + ", ".join([f"*s{i - 1}"] * width) + "]")
        lines.append(f"    s{i}: &s{i} {{{SECTION}, sections: *l{i}}}")
    lines.append(f"  tasks: [{{id: t, name: t, type: Task, starttime: '', stoptime: '', runtime: 1,"
                 f" summary: {{passed: 1}}, sections: [*s{levels}]}}]")
    return REPORT_HEAD + "\n".join(lines) + "\n"


def alias_chain(length):
    """Each list holds an alias of the one before: nested `length` deep, one line each."""
    return REPORT_HEAD + "  extra:\n    l0: &l0 [x]\n" + "".join(
        f"    l{i}: &l{i} [*l{i - 1}]\n" for i in range(1, length + 1))


@pytest.fixture(params=[True, False], ids=["libyaml", "pure"])
def loader(request, monkeypatch):
    if not request.param:
        monkeypatch.delattr(yaml, "CLoader", raising=False)
    elif not hasattr(yaml, "CLoader"):
        pytest.skip("PyYAML without libyaml")
    return "libyaml" if request.param else "pure"


@pytest.mark.parametrize("text, error", [
    (REPORT_HEAD + "  tasks: [{id: t, name: t, type: Task, starttime: '', stoptime: '',"
     f" runtime: 1, summary: {{passed: 1}}, sections: &s [{{{SECTION}, sections: *s}}]}}]\n",
     "a list or mapping contains itself"),
    (REPORT_HEAD + "  extra: &e {testbed: tb, again: *e}\n", "a list or mapping contains itself"),
    (aliases_of_aliases(3, 1000), "aliases expand the document past 10 times its own size"),
    (REPORT_HEAD + "  extra:\n    text: &t " + "x" * 10000 + "\n    copies: ["
     + ", ".join(["*t"] * 2000) + "]\n", "aliases expand the document past 10 times"),
    (alias_chain(600), "the document nests deeper than 500 levels"),
    (REPORT_HEAD + "  extra: {a: " + "[" * 600 + "]" * 600 + "}\n",
     "the document nests deeper than 500 levels"),
], ids=["sections", "mapping", "aliases-of-aliases", "long-text", "chain", "deep"])
def test_reports_that_make_no_tree_fail_the_load(tmp_path, loader, text, error):
    if loader == "pure" and "[" * 600 in text:
        pytest.skip("the pure loader stops at the interpreter's recursion limit before")
    (tmp_path / "results.yaml").write_text(text)
    reader = YamlResultParser(Arch(tmp_path))
    with pytest.raises(yaml.YAMLError, match=f"^results.yaml: {error}"):
        run(reader.parse())
    assert reader.results == {}


def test_aliases_that_share_a_little_are_read(tmp_path, loader):
    params = "{" + ", ".join(f"p{i}: {i}" for i in range(30)) + "}"
    sections = ", ".join(f"{{id: s{i}, name: s, type: testsection, starttime: '', stoptime: '',"
                         f" runtime: 0, extra: *p}}" for i in range(20))
    (tmp_path / "results.yaml").write_text(
        REPORT_HEAD + f"  extra: {{shared: &p {params}}}\n  tasks: [{{id: t, name: t, type: Task,"
        f" starttime: '', stoptime: '', runtime: 1, summary: {{passed: 1}},"
        f" sections: [{sections}]}}]\n")
    reader = YamlResultParser(Arch(tmp_path))
    run(reader.parse())
    records = reader.results["scripts"][0]["sections"][1:]
    assert len(records) == 20 and records[0]["extra"] is records[19]["extra"]
    assert json.loads(json.dumps(records))[5]["extra"]["p29"] == 29


def test_the_archive_tries_its_next_reader(tmp_path):
    zip_path = tmp_path / "run.zip"
    with zipfile.ZipFile(zip_path, "w") as zf:
        zf.writestr("results.yaml", aliases_of_aliases(3, 1000))
        zf.writestr("TaskLog.Task-1", "a line\n")
    (tmp_path / "cache").mkdir()
    archive = archive_class()(zip_path, unzip_dir=tmp_path / "cache")
    run(archive.parse_archive())
    assert type(archive.results).__name__ == "RawReader"


def test_section_walks_stop_at_a_nesting_bound():
    """A section tree nested deeper than the walk may go (past the loaders' own limits) fails
    the parse with RecursionError, never the process."""
    tree = leaf = section("s0")
    for n in range(1, 100_000):
        leaf["sections"] = [section(f"s{n}")]
        leaf = leaf["sections"][0]
    reader = YamlResultParser(Arch("."))
    with pytest.raises(RecursionError):
        reader._flat_sections(tree)
    with pytest.raises(RecursionError):
        reader._flat_plugin_sections(tree)


SECTION_WALK = """
from torvane.log.commands.parser.yaml_reader import YamlResultParser

class Arch:
    dir = file = "."

def section(n):
    return {"id": str(n), "name": "S", "type": "testsection", "starttime": "", "stoptime": "",
            "runtime": 0}

def nest(depth):
    tree = leaf = section(0)
    for n in range(1, depth):
        leaf["sections"] = [section(n)]
        leaf = leaf["sections"][0]
    return tree

def walk(tree, depth):
    reader = YamlResultParser(Arch())
    assert len(reader._flat_sections(tree)) == depth
    assert len(reader._flat_plugin_sections(tree)) == depth
"""


def test_section_walks_in_threads_with_small_stacks():
    """A few levels walk in a thread of 256 KiB; far too many end in RecursionError in every
    thread, never in a stack overflow."""
    assert walks_in_threads(SECTION_WALK) == [("walked", "refused")] * (len(THREAD_STACKS) + 1)


def test_a_collector_callback_that_empties_the_parents_list():
    """Making a record's list of ancestors may run the collector, whose callbacks are Python
    code: one that empties the parent's list leaves the record with the whole list or with
    what stands after it, never a read of what was taken away. The collector runs at every
    other allocation here; which of its runs empties the list, and the objects made before the
    call, move where in the call that happens."""
    step = YamlResultParser(Arch("."))._parse_section
    threshold, enabled = gc.get_threshold(), gc.isenabled()
    for made_before in (0, 1):
        for emptying_run in range(1, 6):
            ancestors = list(range(100, 150))
            parent = {"id": "7", "sequence_number": 7, "parents": ancestors, "fullid": "f"}
            element, runs = section("s"), []

            def empty(phase, info, ancestors=ancestors, runs=runs, at=emptying_run):
                if phase == "start":
                    runs.append(phase)
                    if len(runs) == at:
                        ancestors.clear()

            gc.disable()
            gc.collect()
            gc.callbacks.append(empty)
            made = [[] for _ in range(made_before)] if made_before else None  # noqa: F841
            gc.set_threshold(1)
            gc.enable()
            try:
                record = step(element, parent)
            finally:
                gc.set_threshold(*threshold)
                gc.callbacks.remove(empty)
                if not enabled:
                    gc.disable()
            assert record["parents"] in ([*range(100, 150), 7], [7])


def test_steps_are_looked_up_on_the_reader(tmp_path, monkeypatch):
    """Subclass overrides and patches of the class or the instance take part in the walk."""
    class Custom(YamlResultParser):
        def _parse_section(self, element, parent_dict=None):
            record = super()._parse_section(element, parent_dict=parent_dict)
            record["custom"] = True
            return record

        def _flat_sections(self, element, parent_dict=None):
            self.walked.append(element.get("id"))
            return super()._flat_sections(element, parent_dict=parent_dict)

    monkeypatch.setattr(YamlResultParser, "_process_runtime", staticmethod(lambda r: r * 2))
    write(tmp_path, job(tasks=[task(sections=[section("s", runtime=4, sections=[section("u")],
                                                      processors={"pre": [{"name": "p"}]})])]))
    reader = Custom(Arch(tmp_path))
    reader.walked = []
    reader._process_datetime = lambda dt: "patched"
    reader._parse_processor = lambda items, parent: [{"id": "from the patch"}] if items else {}
    run(reader.parse())
    records = reader.results["scripts"][0]["sections"]
    assert reader.walked == ["t1", "s", "u"]
    assert [r.get("custom") for r in records] == [None, True, None, True]
    assert records[1]["run_time"] == 8 and records[1]["start_time"] == "patched"
    assert records[2] == {"id": "from the patch"}
    assert reader.results["meta"]["run_time"] == 25


def test_a_step_replaced_for_good_is_never_taken_for_the_compiled_one():
    """A class whose compiled step is replaced (nothing else keeping it) and a new object that
    comes to lie where the compiled step lay: the walk still calls the replacement. Run in a
    child interpreter, as the class stays changed."""
    code = textwrap.dedent("""
        import functools, pathlib
        from torvane.log.commands.parser.yaml_reader import YamlResultParser as Reader

        def patched(element, parent_dict=None):
            return {"id": "patched"}

        class Arch:
            dir, file = pathlib.Path("."), "a.zip"

        old = id(Reader.__dict__["_parse_section"])
        Reader._parse_section = None
        keep = []
        for _ in range(100_000):
            replacement = functools.partial(patched)
            if id(replacement) == old:
                break
            keep.append(replacement)
        Reader._parse_section = replacement
        reader = Reader(Arch())
        section = {"id": "s", "name": "s", "type": "x", "starttime": "", "stoptime": "",
                   "runtime": 0}
        task = {"id": "t", "name": "t", "type": "Task", "starttime": "", "stoptime": "",
                "runtime": 0, "sections": [section]}
        print(reader._parse_script(task)[1]["id"])
        """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "patched"


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("fails", [None, "walk", "load"])
def test_collector_state_is_put_back(tmp_path, enabled, fails):
    write(tmp_path, job(tasks=[task(sections=[section("s", **({"type": 5} if fails else {}))])]))
    if fails == "load":
        (tmp_path / "results.json").write_text('{"report": [1, 2')
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        if fails:
            with pytest.raises(AttributeError if fails == "walk" else ValueError):
                run(YamlResultParser(Arch(tmp_path)).parse())
        else:
            run(YamlResultParser(Arch(tmp_path)).parse())
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_through_the_archive(tmp_path):
    """The reader table picks the reader for a real zip, and the section logs read through it."""
    log = "".join(f"line {n}\n" for n in range(10))
    report = job(tasks=[task(sections=[section("s", logs={"file": "TaskLog.Task-1",
                                                           "begin": 7, "size": 14})])])
    zip_path = tmp_path / "run.zip"
    with zipfile.ZipFile(zip_path, "w") as zf:
        zf.writestr("results.json", json.dumps({"report": report}))
        zf.writestr("TaskLog.Task-1", log)
    assert parser_pkg.FILE2PARSER["results.json"] is YamlResultParser
    assert parser_pkg.FILE2PARSER["results.yaml"] is YamlResultParser
    (tmp_path / "cache").mkdir()
    archive = archive_class()(zip_path, unzip_dir=tmp_path / "cache")

    async def go():
        await archive.parse_archive()
        page = await archive.results.get_section("2").read_logs()
        return archive.results, page

    reader, page = run(go())
    assert isinstance(reader, YamlResultParser) and isinstance(reader, BaseResultsParser)
    assert page["file_content"] == "line 1\nline 2\n"


def test_module_surface():
    assert yaml_reader.YamlResultParser.__module__ == "torvane.log.commands.parser.yaml_reader"
    assert yaml_reader.BaseResultsParser is BaseResultsParser
    assert YamlResultParser.__mro__[1] is BaseResultsParser


class PythonSteps(YamlResultParser):
    """Every step replaced by a Python call of the compiled one: the walk then takes none of
    its direct paths, so its records are what the Python calls make."""

    def _flat_sections(self, element, parent_dict=None):
        return super()._flat_sections(element, parent_dict=parent_dict)

    def _flat_plugin_sections(self, element, parent_dict=None):
        return super()._flat_plugin_sections(element, parent_dict=parent_dict)

    def _parse_section(self, element, parent_dict=None):
        return super()._parse_section(element, parent_dict=parent_dict)

    def _parse_processor(self, element, parent_dict=None):
        return super()._parse_processor(element, parent_dict=parent_dict)

    _process_datetime = staticmethod(lambda dt: YamlResultParser._process_datetime(dt))
    _process_runtime = staticmethod(lambda runtime: YamlResultParser._process_runtime(runtime))


def test_direct_walk_equals_the_python_calls(tmp_path):
    wide = section("\u00e9t\U0001f600", fullid="", xref={}, processors={},
                   sections=[section("inner", processors={"pre": None, "post": []})])
    numbered = dict(section("n", sections=[section("m")]), id=17)
    report = job(plugins={"pre": [{"name": "plug", "type": "PreJobPlugin", "starttime": "",
                                   "stoptime": "", "runtime": 0, "sections": [
                                       section("ps", processors={"pre": [{"name": "pp"}]})]}]},
                 tasks=[task(fullid="T\u2028", processors={"pre": [{"name": "P", "id": 3}]},
                             sections=[wide, numbered, section(
                                 "x", "TestCase", testcase_type="smoke",
                                 xref={"file": "f.py", "source_hash": "h", "git": "g"},
                                 processors={"post": [{"name": "Q", "type": "Proc",
                                                       "logs": {"file": "L"}}]})]),
                        task("t2", type="task", sections=[section("s")])])
    write(tmp_path, report)
    direct = YamlResultParser(Arch(tmp_path))
    through_python = PythonSteps(Arch(tmp_path))
    run(direct.parse())
    run(through_python.parse())
    assert json.dumps(direct.results) == json.dumps(through_python.results)
    records = {r["section_name"]: r for r in direct.results["scripts"][1]["sections"]}
    assert records["\u00c9T\U0001f600"]["fullid"] == "T\u2028.\u00e9t\U0001f600"
    assert records["N"]["fullid"] == "T\u2028.17" and records["P"]["fullid"] == "T\u2028.3"
    # Lists that are not mappings fail both ways alike.
    for bad in ({"processors": None}, {"xref": None}, {"processors": {"pre": 5}}):
        write(tmp_path, job(tasks=[task(sections=[section("s", **bad)])]))
        errors = []
        for reader_class in (YamlResultParser, PythonSteps):
            with pytest.raises(Exception) as caught:
                run(reader_class(Arch(tmp_path)).parse())
            errors.append((type(caught.value), str(caught.value)))
        assert errors[0] == errors[1]


class Key(str):
    """A key that hashes as its text but equals only itself: a lookup of the text misses it."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return self is other


class Mapping(dict):
    pass


class Loud:
    """A value whose truth is Python code: it replaces the reader's steps, as a step or a
    finalizer of the report could, mid-record."""

    reader = None

    def __init__(self, step="_process_runtime", element=None):
        self.step, self.element = step, element

    def __bool__(self):
        if self.element is not None:  # the element's lists, read after this, change instead
            self.element.update(sections=[section("new")], processors={"post": [proc("new")]})
            return True
        setattr(Loud.reader, self.step, staticmethod(lambda *args, **kw: "from " + self.step)
                if self.step.startswith("_process") else
                (lambda items, parent: [{"replaced": len(items)}] if items else {}))
        return True


class Dying:
    """A report value whose release is Python code that replaces the datetime step."""

    reader = None

    def __del__(self):
        if type(self).reader is not None:
            type(self).reader._process_datetime = lambda dt: "after a finalizer"


def walk_with(reader_class, tree, number=0):
    """The records that `reader_class` makes of the task `tree` (a copy), and the error, with
    the collector off as during a parse, and the reader's number after."""
    reader = reader_class(Arch("."))
    reader._sequence_number = number
    Loud.reader = Dying.reader = reader
    tree = copy.deepcopy(tree)
    was = gc.isenabled()
    gc.disable()
    try:
        records = re.sub(r" at 0x[0-9a-f]+", "", repr(reader._parse_script(tree)))
        return records, repr(reader._sequence_number)
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return type(error), str(error)
    finally:
        Loud.reader = Dying.reader = None
        (gc.enable if was else gc.disable)()


def proc(name="p", **extra):
    return dict({"name": name, "type": "Check", "starttime": "2024-03-05 10:00:00",
                 "stoptime": "", "runtime": 1}, **extra)


def walked(*sections, **extra):
    return task(fullid="T", sections=list(sections), **extra)


def changing():
    """A section whose testcase_type's truth changes its lists."""
    element = section("a", type="TestCase", sections=[section("old")])
    element["testcase_type"] = Loud(element=element)
    return element


WALKS = {
    "plain": walked(section("a", processors={"pre": [proc()], "post": [proc("q")]},
                            sections=[section("b", logs={"file": "L", "begin": 3})])),
    "str subclass keys": walked(
        {Key("id"): "a", "name": "A", "type": "x", "starttime": "", "stoptime": "",
         "runtime": 0, Key("fullid"): ""},
        section("b", result={Key("value"): 1}, logs={Key("file"): "L"},
                xref={Key("git"): "g"}, processors={Key("pre"): [{Key("name"): "p", "id": 2}]})),
    "mappings of a subclass": walked(
        Mapping(section("a")), section("b", result=Mapping(value=2), logs=Mapping(file="L"),
                                       xref=Mapping(file="f"), processors=Mapping(
                                           post=[Mapping(proc())]))),
    "lists of other types": walked(section("a", sections=(section("b"),),
                                           processors={"pre": (proc(),)})),
    "values of other types": walked(
        section("z"), section("a", type="TestCase", testcase_type=Loud("_parse_processor"),
                processors={"post": [proc()]}),
        section("b", processors={"pre": [proc()]})),
    "an element changed mid-record": walked(section("z"), changing(), section("c")),
    "a step replaced mid-record": walked(
        section("z"), section("a", fullid=Loud(), sections=[section("b")]), section("c")),
    "a finalizer replaces a step": walked(
        section("a", processors={"pre": [proc(starttime=Dying(), stoptime="2024-03-05 10:00:01"),
                                         proc("q")]}),
        section("b")),
    "date-times": walked(section(
        "a", starttime=datetime.datetime(2024, 3, 5, 10, 0, 1),
        stoptime=datetime.datetime(2024, 3, 5, 10, 0, 2, tzinfo=datetime.timezone.utc),
        processors={"pre": [proc(starttime=datetime.datetime(2024, 3, 5))]})),
    "ids that need format": walked(section("a", id=3.5, sections=[section("b", id=True)]),
                                   section("c", id=None, processors={"pre": [
                                       {"name": "n", "id": [1]}, {"id": 2, "fullid": 0}]})),
    "keys that the records overwrite": walked(section("a", processors={"pre": [proc(
        parents=[9], result={"value": "v", "data": {"deep": [1]}}, logs={"file": "L", "x": [2]},
        section_id="old", sequence_number=0, start_time=[1])]})),
    "a type beyond ASCII": walked(section("a", type="T\u00c9ST")),
    "a type that is no text": walked(section("a", type=5)),
    "a missing name": walked({k: v for k, v in section("a").items() if k != "name"}),
    "logs without a file": walked(section("a", logs={"begin": 1})),
    "a processor item without logs file": walked(section("a", processors={"pre": [proc(
        logs={"size": 2})]})),
    "an element that is no mapping": walked(section("a"), ["not", "a", "mapping"]),
    "processors that are no mapping": walked(section("a", processors=[proc()])),
    "an xref that is no mapping": walked(section("a", xref="x")),
}


@pytest.mark.parametrize("number", [0, 2**63 - 3, 1.5, True])
@pytest.mark.parametrize("case", list(WALKS))
def test_the_walk_equals_the_plain_steps(case, number):
    """Reports and readers where Python code runs inside a record (a value's truth, a finalizer,
    a replaced step), and values of every kind: the records (or the error), as the Python calls
    of every step make them."""
    tree = WALKS[case]
    assert walk_with(YamlResultParser, tree, number) == walk_with(PythonSteps, tree, number)


class NumberedByProperty(YamlResultParser):
    @property
    def _sequence_number(self):
        return self.__dict__.get("numbers", 0) + 10

    @_sequence_number.setter
    def _sequence_number(self, value):
        self.__dict__["numbers"] = value


def test_a_number_kept_elsewhere_is_read_and_written_as_an_attribute():
    records = eval(walk_with(NumberedByProperty, WALKS["plain"])[0])  # noqa: S307 - our own repr
    assert [r["sequence_number"] for r in records] == [11, 22, 33, 44, 55]


def test_walks_in_threads_equal_the_plain_steps():
    """Parses on several threads at once, each switching away wherever Python code runs (the
    truth of a value of a Python class), give what the plain steps give."""
    class Flag:
        def __bool__(self):
            return True

    tree = walked(*[section(f"s{n}", testcase_type=Flag(), type="TestCase",
                            processors={"pre": [proc()]}, sections=[section(f"u{n}")])
                    for n in range(200)])
    expected = walk_with(PythonSteps, tree)
    interval = sys.getswitchinterval()
    collector = gc.isenabled()  # each walk turns it off and back on, racing with the others
    sys.setswitchinterval(1e-6)
    try:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(lambda _: walk_with(YamlResultParser, tree), range(16)))
    finally:
        sys.setswitchinterval(interval)
        (gc.enable if collector else gc.disable)()
    assert results == [expected] * 16


TRICKY_JSON = ('{"report": {"name": "n\\u00e9", "id": "R-1234567", "submitter": "\\ud83d\\ude00",'
               ' "runtime": 1e400, "starttime": "", "stoptime": "", "summary": {"passed": -0},'
               ' "extra": {"big": 123456789012345678901234567890, "x": -0.0, "c": [NaN, {}]},'
               ' "name": "n2"}}')


@pytest.fixture
def opened(monkeypatch):
    """The modes after the path of every builtin open() call."""
    calls = []
    real_open = open
    monkeypatch.setattr("builtins.open", lambda *a, **k: calls.append(a[1:]) or real_open(*a, **k))
    return calls


def test_json_report_loads_as_json_load_gives_it(tmp_path, opened):
    (tmp_path / "results.json").write_text(TRICKY_JSON, encoding="utf-8")
    want = json.loads(TRICKY_JSON)["report"]
    got = YamlResultParser(Arch(tmp_path)).get_json_data()
    assert repr(got) == repr(want) and list(got["extra"]) == list(want["extra"])
    # the native loader read it (json was not asked), unless the fast paths are off
    assert opened == ([("rb",)] if FAST_PATHS else [()])


@pytest.mark.parametrize("replace", ["module", "load", "loads", "encoding"])
def test_json_report_goes_to_the_json_module_when_it_is_replaced(tmp_path, monkeypatch, opened,
                                                                 replace):
    (tmp_path / "results.json").write_text(TRICKY_JSON, encoding="utf-8")
    stand_in = {"report": {"from": "stand-in"}}
    want = stand_in["report"]
    if replace == "module":
        monkeypatch.setattr(yaml_reader, "json", types.SimpleNamespace(load=lambda f: stand_in))
    elif replace == "load":
        monkeypatch.setattr(json, "load", lambda f: stand_in)
    elif replace == "loads":  # the real json.load reads through it
        monkeypatch.setattr(json, "loads", lambda s, **kw: stand_in)
    else:  # bytes read as UTF-8 would not be the text that the default encoding gives
        monkeypatch.setattr("locale.getpreferredencoding", lambda do_setlocale=True: "latin-1")
        want = json.loads(TRICKY_JSON)["report"]
    assert YamlResultParser(Arch(tmp_path)).get_json_data() == want
    assert opened == [()]  # opened once, in text mode, by the plain path


@pytest.mark.parametrize("text", ['{"report": {"a": 1,}}', '\ufeff{"report": {}}', '{"report": {}} x',
                                  '{"report": "\\x"}', pytest.param(None, id="too-deep")])
def test_json_report_that_json_refuses_fails_as_json_load_does(tmp_path, text):
    if text is None:  # nested as deep as the interpreter's json refuses
        text = "[" * refused_depth() + "]" * refused_depth()
    (tmp_path / "results.json").write_text(text, encoding="utf-8")
    with pytest.raises(Exception) as plain:
        json.loads(text)
    with pytest.raises(type(plain.value)) as got:
        YamlResultParser(Arch(tmp_path)).get_json_data()
    assert str(got.value) == str(plain.value)


# ---------------------------------------------------------------------------------------------
# Python code run inside the walk: keys of the reader's own dict that are not exact str compare
# with Python code, which may change the report, the reader or its class mid-record.

COLLIDING_KEY_WALK = textwrap.dedent("""
    import gc, os, pathlib, re, sys
    from torvane.log.commands.parser.yaml_reader import YamlResultParser
    name, action = sys.argv[1:]
    class Arch: dir, file = pathlib.Path("."), "a.zip"
    armed = busy = False
    class Key(str):
        # Found wherever the walk looks `name` up in the reader's own dict: acts once, when the
        # first record has its number.
        def __hash__(self): return hash(name)
        def __eq__(self, other):
            global armed, busy
            if armed and not busy:
                busy = True
                armed = dict.get(d, "_sequence_number", 0) < 1
                busy = False
                if armed:
                    return False
                if action == "clear":
                    for section in sections:
                        section.clear()
                elif action == "replace":
                    YamlResultParser._parse_section = lambda self, element, parent_dict=None: {
                        "id": "replaced"}
                else:
                    reader.__dict__["_process_runtime"] = lambda runtime: "instance"
            return False
    reader = YamlResultParser(Arch())
    d = vars(reader); saved = dict(d); d.clear(); d[Key("zz")] = 0; d.update(saved)
    big = lambda c: "".join([c] * 2000)
    def section(sid, **extra):
        return dict({"id": sid, "name": big(sid), "type": "testsection", "starttime": big("1"),
                     "stoptime": big("2"), "runtime": 0}, **extra)
    inner = section("b", processors={"pre": [{"name": big("p"), "type": "Check"}]})
    sections = [section("a", sections=[inner]), inner, section("c")]
    element = {"id": "t", "name": "t", "type": "testscript", "starttime": "", "stoptime": "",
               "runtime": 0, "sections": [sections[0], sections[2]]}
    armed = True; gc.disable()
    try:
        records = reader._flat_sections(element)
        print(re.sub(r" at 0x[0-9a-f]+", "", repr([{k: (v[:12] if isinstance(v, str) else v)
                                                    for k, v in r.items()} for r in records])))
    except Exception as error:
        print(type(error).__name__, error)
    """)


@pytest.mark.parametrize("name", ["_sequence_number", "_parse_section", "_process_datetime",
                                  "_flat_sections", "_parse_processor"])
@pytest.mark.parametrize("action", ["clear", "replace", "shadow"])
def test_python_code_in_a_dict_lookup_gives_the_plain_walk(name, action):
    """A key of the reader's dict that collides with a step or the number clears a section,
    replaces a step on the class or shadows one on the instance while it is compared. The walk
    neither crashes nor keeps what it read before: the records are those of the plain path.
    Run in child interpreters, as the class may stay changed (and a fault is a crash)."""
    outputs = []
    for fast in ("1", "0"):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TORVANE_FAST_PATHS=fast)
        out = subprocess.run([sys.executable, "-c", COLLIDING_KEY_WALK, name, action],
                             capture_output=True, text=True, env=env)
        assert out.returncode == 0, out.stderr
        outputs.append(out.stdout)
    assert outputs[0] == outputs[1]


def test_each_step_is_looked_up_once_per_call_and_that_answer_runs():
    """A reader whose own lookup hands out a new answer each time: the walk calls every answer
    it asked for, once, as Python calls what its one lookup found."""
    steps = ["_parse_section", "_flat_sections", "_parse_processor", "_process_datetime",
             "_process_runtime"]
    counted = counting_lookups(YamlResultParser, *steps)
    assert walk_with(counted, WALKS["plain"]) == walk_with(PythonSteps, WALKS["plain"])
    assert counted.lookups and sorted(counted.calls) == counted.lookups


@pytest.mark.parametrize("step", ["_parse_section", "_flat_sections", "_parse_processor",
                                  "_process_datetime", "_process_runtime"])
def test_a_step_wrapped_by_a_descriptor_is_called(step):
    """Each time the walk runs the step, through the wrapper, as often as the plain steps do."""
    calls, plain_calls = [], []
    wrapped = type("Wrapped", (YamlResultParser,),
                   {step: logged(YamlResultParser.__dict__[step], calls)})
    plain = type("Plain", (PythonSteps,), {step: logged(PythonSteps.__dict__[step], plain_calls)})
    assert walk_with(wrapped, WALKS["plain"]) == walk_with(plain, WALKS["plain"])
    assert len(calls) == len(plain_calls) > 0
