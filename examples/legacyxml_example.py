"""Builds the example run archive with a legacy XML results report ("ResultsDetails.xml").

The run has one test script with a common setup of two subsections, a passing test case with a
subtest per device and testsections, a failing test case, and a common cleanup; sections and
their steps point into the task log "TaskLog.Task-1" by byte position and size, as the legacy
report does. make_examples.build_examples() writes it next to the other examples.

    python examples/legacyxml_example.py [TARGET_DIR]     # default: build/examples
"""

import datetime
import pathlib
from xml.dom import minidom
from xml.sax.saxutils import escape

from make_examples import HOST, TASK_LOG, TaskLog, env_text, execution, write_archive

# The legacy report's namespace, as the reader's prefix map names it.
NAMESPACE = "urn:torvane:ledra:results"
NAME = "bgp_regression"
START = datetime.datetime(2026, 3, 5, 16, 30, 0)


def duration(seconds):
    """Hours, minutes and seconds joined by colons, as the legacy report writes run times."""
    seconds = int(seconds)
    return f"{seconds // 3600}:{seconds % 3600 // 60:02d}:{seconds % 60:02d}"


class Node:
    """One section or step of the report, with the part of the task log that it wrote."""

    def __init__(self, log, kind, name, result="passed", steps=(), children=(), body=None):
        self.kind, self.name, self.result = kind, name, result
        self.begin, self.start = log.size, log.clock
        log.line(f"Starting {kind} {name}")
        if body:
            body(log)
        self.steps = [make(log) for make in steps]
        self.children = [child(log) for child in children]
        log.line(f"The result of {kind} {name} is => {result.upper()}")
        self.size, self.stop = log.size - self.begin, log.clock

    def times(self):
        return (f"<starttime>{self.start:%Y-%m-%d %H:%M:%S}</starttime>"
                f"<stoptime>{self.stop:%Y-%m-%d %H:%M:%S}</stoptime>"
                f"<runtime>{duration((self.stop - self.start).total_seconds())}</runtime>")

    def naming(self, line):
        return (f"<name>{escape(self.name)}</name><id name=\"{escape(self.name)}\"/>"
                f"<logfile begin=\"{self.begin}\" size=\"{self.size}\">{TASK_LOG}</logfile>"
                f"<xref><file>/srv/suites/{NAME}.py</file><line>{line}</line></xref>")

    def step_xml(self, number):
        nested = "".join(s.step_xml(f"{number}.{i + 1}") for i, s in enumerate(self.steps))
        return (f"<step><id>{number}</id><name>{escape(self.name)}</name>{self.times()}"
                f"<result>{self.result.upper()}</result>"
                f"<logfile begin=\"{self.begin}\" size=\"{self.size}\">{TASK_LOG}</logfile>"
                f"<xref><file>/srv/suites/{NAME}.py</file><line>{40 + len(number)}</line></xref>"
                f"{nested}</step>")

    def steps_xml(self):
        return "".join(s.step_xml(str(i + 1)) for i, s in enumerate(self.steps))


def step(name, body, result="passed", steps=()):
    return lambda log: Node(log, "step", name, result, steps, body=body)


def section(kind, name, result="passed", steps=(), children=(), body=None):
    return lambda log: Node(log, kind, name, result, steps, children, body)


def show_bgp(device):
    def body(log):
        execution(log, device, "execute", "show bgp summary", [
            "BGP router identifier 10.0.0.1, local AS number 65001",
            "Neighbor        V    AS MsgRcvd MsgSent   Up/Down  State/PfxRcd",
            "10.0.0.2        4 65002     120     118  01:02:03            12"])
    return body


def configure_bgp(log):
    execution(log, "R1", "config", "router bgp 65001\n neighbor 10.0.0.2 remote-as 65002", [])


def connect(log):
    execution(log, "R1", "execute", "show version", ["Router OS Software, Version 17.3.4"])
    execution(log, "R2", "execute", "show version", ["Router OS Software, Version 17.3.4"])


def missing_route(log):
    execution(log, "R2", "execute", "show ip route 192.0.2.0", ["% Network not in table"])
    log.line("Route 192.0.2.0/24 was not learned from R1", sev=3, msg="ERROR")


def nothing(log):
    pass


def build_run():
    """The task log text and the report text of the example run."""
    log = TaskLog(START)
    script_begin = log.size
    log.line(f"Starting task Task-1 ({NAME}.py)")
    setup = section("commonSetup", "common_setup", children=[
        section("subSection", "connect", body=connect),
        section("subSection", "configure_bgp", body=configure_bgp)])(log)
    neighbors = section("testcase", "verify_neighbors", children=[
        section("subtest", f"neighbors[{device}]", children=[
            section("testsection", "check_state", steps=[
                step("collect summary", show_bgp(device), steps=[step("parse table", nothing)]),
                step("compare state", nothing)])])
        for device in ("R1", "R2")] + [section("testsection", "report", body=nothing)])(log)
    routes = section("testcase", "verify_routes", result="failed", children=[
        section("testsection", "learned_routes", result="failed",
                steps=[step("look up 192.0.2.0/24", missing_route, result="failed")])])(log)
    cleanup = section("commonCleanup", "common_cleanup", body=lambda log: execution(
        log, "R1", "config", "no router bgp 65001", []))(log)
    log.line("Task Task-1 done")
    stop = log.clock

    def plain(node, line):
        """A section read from its own element: setup, cleanup, subsections, testsections."""
        children = "".join(plain(c, line + 10 * (i + 1)) for i, c in enumerate(node.children))
        return (f"<{node.kind}><result>{node.result.upper()}</result>{node.times()}"
                f"{node.naming(line)}{node.steps_xml()}{children}</{node.kind}>")

    def with_initinfo(node, line):
        """Test cases and subtests keep their names, log and steps under initinfo."""
        inner = "".join((with_initinfo if c.kind == "subtest" else plain)(c, line + 5 * (i + 1))
                        for i, c in enumerate(node.children))
        return (f"<{node.kind}><result>{node.result.upper()}</result>{node.times()}"
                f"<initinfo>{node.naming(line)}<description>{node.name} of {NAME}</description>"
                f"{node.steps_xml()}</initinfo>{inner}</{node.kind}>")

    counters = "<pass>3</pass><fail>1</fail><block>0</block><skip>0</skip><total>4</total>"
    summary = f"<summary>{counters}<success_rate>75.0</success_rate></summary>"
    runtime = duration((stop - START).total_seconds())
    times = (f"<starttime>{START:%Y-%m-%d %H:%M:%S}</starttime>"
             f"<stoptime>{stop:%Y-%m-%d %H:%M:%S}</stoptime><runtime>{runtime}</runtime>")
    script = (
        f"<testscript><initinfo><taskid>Task-1</taskid><script><name>{NAME}.py</name>"
        f"<path>/srv/suites</path></script><logfile>{TASK_LOG}</logfile>"
        f"<description>BGP neighbours and routes between R1 and R2</description></initinfo>"
        f"{times}{summary}{plain(setup, 10)}{with_initinfo(neighbors, 40)}"
        f"{with_initinfo(routes, 90)}{plain(cleanup, 120)}</testscript>")
    report = (
        f'<resultsdetails xmlns="{NAMESPACE}">'
        f"<testsuite><initinfo><name>{NAME}</name>"
        f"<jobid>{NAME}-{START:%Y%m%d}-1-{START:%H%M%S}</jobid>"
        f"<submitter>tester</submitter><user>tester</user><testbed>lab-a</testbed>"
        f"<kelm><path>/srv/kelm</path></kelm><host>{HOST}</host></initinfo>"
        f"{times}{summary}<jobexecution>{script}</jobexecution></testsuite></resultsdetails>")
    assert script_begin == 0
    # Indented for people who open the file in the viewer; only leaf texts are data.
    return log.text(), minidom.parseString(report).toprettyxml(indent="  ", encoding="UTF-8")


def build_legacyxml_example(target):
    """Writes target/archive/<NAME>.zip; returns its path."""
    text, report = build_run()
    members = {TASK_LOG: text, "env.txt": env_text(NAME), "ResultsDetails.xml": report}
    return write_archive(pathlib.Path(target) / "archive" / f"{NAME}.zip", members, START)


if __name__ == "__main__":
    import sys

    here = pathlib.Path(__file__).resolve().parent
    print(build_legacyxml_example(sys.argv[1] if len(sys.argv) > 1 else here.parent / "build" / "examples"))
