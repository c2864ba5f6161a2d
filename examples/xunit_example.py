"""Builds the xUnit example run: a real `pytest --junitxml` run over a small suite.

The suite has passing, failing, erroring and skipped tests; pytest writes "xunit.xml" itself,
with the suite properties that the viewer reads ("script", "log", "submitter"). The archive also
carries the run's task log "TaskLog.Task-1" (named by the "log" property) and "env.txt".

    python examples/xunit_example.py [TARGET_DIR]     # default: build/examples

Needs pytest in the running interpreter (`./run view` installs it).
"""

import datetime
import os
import pathlib
import subprocess
import sys
import tempfile
from xml.etree import ElementTree

NAME = "smoke-xunit"
SCRIPT = "/srv/suites/test_smoke.py"

SUITE = '''\
import pytest


@pytest.fixture(scope="session", autouse=True)
def run_properties(record_testsuite_property):
    record_testsuite_property("script", "{script} --testbed lab-a")
    record_testsuite_property("log", "TaskLog.Task-1")
    record_testsuite_property("submitter", "tester")


@pytest.fixture
def router():
    raise ConnectionError("R2 did not answer on its console")


def test_ping_r1():
    print("R1: Success rate is 100 percent (5/5)")


def test_show_version():
    print("Router OS Software, Version 17.3.4")


def test_route_to_10_9_9_9():
    routes = ["10.0.0.0/24", "10.0.0.1/32"]
    assert "10.9.9.9/32" in routes, "route to 10.9.9.9 is missing"


def test_interface_counters(router):
    assert router


@pytest.mark.skip(reason="no IPv6 on lab-a")
def test_ipv6_neighbours():
    pass


class TestBgp:
    def test_session_up(self):
        assert "Established" == "Established"

    def test_prefix_count(self):
        print("BGP: 12 prefixes received")
        assert 12 == 10, "expected 10 prefixes"
'''


def run_pytest(workdir):
    """Runs pytest over the suite; returns the text of the report it wrote."""
    (workdir / "test_smoke.py").write_text(SUITE.format(script=SCRIPT))
    report = workdir / "xunit.xml"
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
               f"--junitxml={report}", "-o", "junit_family=xunit1",
               "-o", "junit_logging=system-out", "-o", "junit_suite_name=smoke", "test_smoke.py"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    done = subprocess.run(command, cwd=workdir, env=env, capture_output=True, text=True)
    if not report.exists():
        raise RuntimeError("building the xUnit example needs pytest:\n" + done.stdout + done.stderr)
    # pytest names the suite's file where it ran (a skip's place), a temporary folder of this
    # machine; in the run that the example stands for it lies beside the script.
    text = report.read_text()
    for folder in {str(workdir), os.path.realpath(workdir)}:
        text = text.replace(folder + "/", os.path.dirname(SCRIPT) + "/")
    return text


def run_start(report_text):
    """When pytest began the run: its suite's time stamp (local time, or with its offset)."""
    root = ElementTree.fromstring(report_text)
    suite = root if root.tag == "testsuite" else root.find("testsuite")
    return datetime.datetime.fromisoformat(suite.get("timestamp"))


def task_log(report_text):
    """The run's task log: one section of lines per test case of the report."""
    from make_examples import TaskLog  # late: make_examples imports this module

    log = TaskLog(run_start(report_text))
    log.line("Starting task Task-1 (test_smoke.py)")
    for case in ElementTree.fromstring(report_text).iter("testcase"):
        outcome = next((child.tag for child in case if child.tag in ("failure", "error", "skipped")),
                       "passed")
        log.line(f"Starting testcase {case.get('name')}")
        log.line(f"The result of testcase {case.get('name')} is => {outcome.upper()}",
                 sev=6 if outcome in ("passed", "skipped") else 3,
                 msg="INFO" if outcome in ("passed", "skipped") else "ERROR")
    log.line("Task Task-1 done")
    return log.text()


def build_xunit_example(target):
    """Writes target/archive/smoke-xunit.zip; returns its path."""
    from make_examples import env_text, write_archive  # late: make_examples imports this module

    with tempfile.TemporaryDirectory() as work:
        report = run_pytest(pathlib.Path(work))
    members = {"xunit.xml": report, "TaskLog.Task-1": task_log(report), "env.txt": env_text(NAME)}
    return write_archive(pathlib.Path(target) / "archive" / f"{NAME}.zip", members, run_start(report))


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    here = pathlib.Path(__file__).resolve().parent
    print(build_xunit_example(sys.argv[1] if len(sys.argv) > 1 else here.parent / "build" / "examples"))
