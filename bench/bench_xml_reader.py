"""Benchmark of the legacy XML report reader, ours against a plain-Python reader.

`LedraXMLResultParser.parse` of a 10 MB "ResultsDetails.xml" (2,000 test cases with a subtest and
four testsections each, about 14,000 sections and 36,000 steps) against the same reading written
in plain Python over the element tree (`findall` with a prefix map, as such a reader is written),
with the element tree's own load of the file as the limit: both readers start with it. The two
readers' records are compared before anything is timed.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python bench/bench_xml_reader.py
after ./run dev.
"""

import asyncio
import os
import pathlib
import re
import tempfile
import time
import uuid
from xml.etree import ElementTree

from torvane.log.commands.parser.xml_reader import LedraXMLResultParser

NS = dict(LedraXMLResultParser.NS)
URI = NS["x"]
REPEATS = 3
LOG = '<logfile begin="10" size="20">TaskLog.Task-1</logfile><xref><file>t.py</file><line>7</line></xref>'
TIMES = "<starttime>2026-03-05 18:00:00</starttime><stoptime>2026-03-05 18:00:02</stoptime><runtime>0:00:02</runtime>"


def step(i, inner=""):
    return f"<step><id>{i}</id><name>step {i}</name>{TIMES}<result>PASSED</result>{LOG}{inner}</step>"


def section(tag, name, body=""):
    return (f"<{tag}><result>PASSED</result>{TIMES}<name>{name}</name><id name='{name}'/>"
            f"<description>d</description>{LOG}{body}</{tag}>")


def case(tag, name, body=""):
    return (f"<{tag}><result>PASSED</result>{TIMES}<initinfo><name>{name}</name><id name='{name}'/>"
            f"{LOG}{step(1)}</initinfo>{body}</{tag}>")


def report(cases=2000):
    parts = []
    for c in range(cases):
        sections = "".join(section("testsection", f"ts{c}_{t}", step(1, step(2)) + step(3)) for t in range(4))
        parts.append(case("testcase", f"tc{c}", case("subtest", f"st{c}", section("testsection", "x", step(1))) + sections))
    summary = "<summary><pass>1</pass><fail>0</fail><skip>0</skip><total>1</total><success_rate>100.0</success_rate></summary>"
    script = (f"<testscript><initinfo><taskid>T</taskid><script><name>s.py</name><path>/srv/suites</path></script>"
              f"</initinfo>{TIMES}{summary}{section('commonSetup', 'setup', section('subSection', 'a'))}"
              f"{''.join(parts)}{section('commonCleanup', 'cleanup')}</testscript>")
    return (f'<report xmlns="{URI}"><testsuite><initinfo><name>bench</name><jobid>bench-12345678</jobid>'
            f"</initinfo>{TIMES}{summary}<jobexecution>{script}</jobexecution></testsuite></report>")


class PlainReader:
    """The legacy report read in plain Python: the same records, key orders and numbering."""

    def __init__(self, archive):
        self.archive = archive
        self.results = {}
        self._sequence_number = 0

    def text(self, element, path, default=""):
        found = element.findall(path, NS)
        return found[0].text if found and found[0].text else default

    @staticmethod
    def local(tag):
        return tag.replace("{" + URI + "}", "")

    @staticmethod
    def runtime(value):
        if not isinstance(value, str) or len(value.split(":")) != 3:
            return value
        h, m, s = (int(p) for p in value.split(":"))
        return float(h * 3600 + m * 60 + s)

    def summary(self, element):
        out, total = {}, 0
        for child in element.findall("./x:summary", NS)[0]:
            name = self.local(child.tag)
            if name == "success_rate":
                out[name] = float(child.text)
            elif name != "total":
                out[name] = int(child.text)
                total += out[name]
        out["total_tasks"] = total
        out["applicable_tasks"] = total - out["skip"]
        return out

    def steps(self, element):
        record = {}
        try:
            values = [self.text(element, "./x:id"), self.text(element, "./x:name"),
                      self.text(element, "./x:starttime"), self.text(element, "./x:stoptime"),
                      self.runtime(self.text(element, "./x:runtime")),
                      self.text(element, "./x:result").lower()]
            record.update(zip(["step_id", "step_name", "start_time", "stop_time", "run_time", "result"], values))
            record["log_file"] = self.text(element, "./x:logfile")
            log = element.findall("./x:logfile", NS)[0]
            record["log_start"] = log.get("begin", 0)
            record["log_size"] = log.get("size", -1)
            xref = element.findall("./x:xref", NS)[0]
            record["source_file"] = self.text(xref, "./x:file")
            record["source_line"] = self.text(xref, "./x:line", 0)
            record["id"] = str(uuid.uuid4())
        except Exception:
            pass
        out = [record]
        for child in element:
            if self.local(child.tag) == "step":
                out += self.steps(child)
        return out

    def section(self, element, with_initinfo=False, parent=None, section_type="testsection", parents=None):
        record = {"parent_id": parent, "result": self.text(element, "./x:result").lower(),
                  "start_time": self.text(element, "./x:starttime"),
                  "stop_time": self.text(element, "./x:stoptime"),
                  "run_time": self.runtime(self.text(element, "./x:runtime")), "parents": parents}
        init = element.findall("./x:initinfo", NS)[0] if with_initinfo else element
        self._sequence_number += 1
        record["sequence_number"] = self._sequence_number
        record["id"] = str(self._sequence_number)
        name = self.text(init, "./x:name") or self.local(init.tag)
        try:
            sid = init.findall("./x:id", NS)[0].get("name", name)
        except Exception:
            sid = name
        log = init.findall("./x:logfile", NS)[0]
        xref = init.findall("./x:xref", NS)[0]
        record.update(section_name=name, section_id=sid, section_type=section_type,
                      description=self.text(init, "./x:description"), log_file=self.text(init, "./x:logfile"),
                      log_start=log.get("begin", 0), log_size=log.get("size", -1),
                      source_file=self.text(xref, "./x:file"), source_line=self.text(xref, "./x:line", 0))
        steps = []
        for child in init:
            if self.local(child.tag) == "step":
                steps += self.steps(child)
        record["steps"] = steps or ""
        return record

    @staticmethod
    def below(record):
        return {"parent": record["id"], "parents": record["parents"] + [record["sequence_number"]]}

    def testsections(self, element, parent, parents):
        return [self.section(c, parent=parent, parents=parents) for c in element
                if self.local(c.tag) != "subtest" and c.findall("./x:result", NS)]

    def testcase(self, element, section_type, parent, parents):
        record = self.section(element, True, parent, section_type, parents)
        out = [record]
        if section_type == "testcase":
            for sub in element.findall("./x:subtest", NS):
                out += self.testcase(sub, "subtest", **self.below(record))
        return out + self.testsections(element, **self.below(record))

    def common(self, element, section_type, parent, parents):
        record = self.section(element, section_type=section_type, parent=parent, parents=parents)
        record["section_id"] = record["section_id"] or section_type
        record["section_name"] = record["section_name"] or section_type
        return [record] + [self.section(s, section_type="subsection", **self.below(record))
                           for s in element.findall("./x:subSection", NS)]

    def script(self, element):
        name = self.text(element, "./x:initinfo/x:script/x:name")
        record = {"start_time": self.text(element, "./x:starttime"), "stop_time": self.text(element, "./x:stoptime"),
                  "run_time": self.runtime(self.text(element, "./x:runtime")), "section_name": name,
                  "section_id": self.text(element, "./x:initinfo/x:taskid", name), "section_type": "testscript",
                  "log_file": self.text(element, "./x:initinfo/x:logfile"), "log_start": 0, "log_size": -1,
                  "result": "", "description": self.text(element, "./x:initinfo/x:description"),
                  "parent_id": None, "parents": [],
                  "source_file": os.path.join(self.text(element, "./x:initinfo/x:script/x:path"), name),
                  "source_line": 0}
        self._sequence_number += 1
        record.update(sequence_number=self._sequence_number, steps="", id=str(self._sequence_number))
        out = [record]
        setup = element.findall("./x:commonSetup", NS)
        if setup:
            out += self.common(setup[0], "commonSetup", **self.below(record))
        for tc in element.findall("./x:testcase", NS):
            out += self.testcase(tc, "testcase", **self.below(record))
        cleanup = element.findall("./x:commonCleanup", NS)
        if cleanup:
            out += self.common(cleanup[0], "commonCleanup", **self.below(record))
        return out

    def parse(self):
        doc = ElementTree.parse(os.path.join(self.archive.dir, "ResultsDetails.xml"))
        t = lambda path: self.text(doc, "./x:testsuite/" + path)  # noqa: E731
        match = re.search(r"\d{6,}", t("x:initinfo/x:jobid"))
        self.results["meta"] = {
            "suite_name": t("x:initinfo/x:name"), "result_id": match.group() if match else t("x:initinfo/x:jobid"),
            "result_format": "ledra", "submitter": t("x:initinfo/x:submitter"), "user": t("x:initinfo/x:user"),
            "testbed": t("x:initinfo/x:testbed"), "run_time": self.runtime(t("x:runtime")),
            "start_time": t("x:starttime"), "stop_time": t("x:stoptime"), "kelm_tree": t("x:initinfo/x:kelm/x:path"),
            "exec_host": t("x:initinfo/x:host"), "archive_location": str(self.archive.file),
            "job": t("x:initinfo/x:name"), "related_id": "N/A", "component": "N/A", "branch": "N/A",
            "created_by": "", "meta_info": {}}
        self.results["summary"] = self.summary(doc.findall("./x:testsuite", NS)[0])
        self.results["scripts"] = [
            {"meta": {"task_id": self.text(s, "./x:initinfo/x:taskid"), "name": self.text(s, "./x:initinfo/x:script/x:name"),
                      "path": self.text(s, "./x:initinfo/x:script/x:path")},
             "sections": self.script(s), "summary": self.summary(s)}
            for s in doc.findall("./x:testsuite/x:jobexecution/x:testscript", NS)]
        return self


class Archive:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.file = self.dir / "bench.zip"
        self.results = None


def without_step_ids(results):
    for task in results["scripts"]:
        for record in task["sections"]:
            for s in record["steps"] or ():
                s.pop("id", None)
    return results


def best(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "ResultsDetails.xml"
        path.write_text(report())
        archive = Archive(tmp)
        ours = asyncio.run(LedraXMLResultParser(archive).parse())
        peer = PlainReader(archive).parse()
        ours.results["meta"]["meta_info"] = peer.results["meta"]["meta_info"] = {}
        assert without_step_ids(ours.results) == without_step_ids(peer.results), "readers disagree"
        sections = sum(len(t["sections"]) for t in ours.results["scripts"])
        size = path.stat().st_size / 1e6

        ours_ms = best(lambda: asyncio.run(LedraXMLResultParser(archive).parse()))
        peer_ms = best(lambda: PlainReader(archive).parse())
        limit_ms = best(lambda: ElementTree.parse(str(path)))
        print(f"legacy XML report parse ({size:.0f} MB, {sections} sections): ours {ours_ms:.0f} ms, "
              f"peer {peer_ms:.0f} ms, ratio ours/peer {ours_ms / peer_ms:.2f}; "
              f"limit (the element tree's load alone) {limit_ms:.0f} ms")


if __name__ == "__main__":
    main()
