"""A small running job to watch in the live view (`torvane logs view --liveview`).

    python examples/live_job.py [AREA] [--pace SECONDS] [--wait SECONDS]

It runs in the user archive area AREA (default build/examples/live), as a job of the framework
does: it makes the run directory AREA/runinfo/<run>/ with the reporter socket `reporter.sock`,
writes its task log TaskLog.Task-1 there through the framework's task-log handler, and reports
its test suite, task, sections and steps to the live view as they start and stop. At the end it
writes the run's results report "results.json" (the tree it reported, with results, times and
log slices) and zips the run directory into AREA/archive/<run>.zip, where the viewer kept alive
with `--keepalive` finds it and opens it. `--pace` is the pause between two log lines (default 0.5 s,
so the job takes about 17 s); `--wait` is how long it first waits for a viewer to connect
(default 30 s; it then runs anyway, and a viewer that comes later fetches what it missed).

In a second terminal, while it runs (the viewer picks the newest running job of the area):

    TORVANE_USER_ARCHIVES=build/examples/live torvane logs view --liveview --keepalive
"""

import argparse
import datetime
import getpass
import json
import logging
import os
import pathlib
import socket
import sys
import time
import zipfile

from torvane.log import threnn
from torvane.reporter import ReporterServer

TASK_LOG = "TaskLog.Task-1"


class Job:
    def __init__(self, run_dir, pace):
        self.run_dir = run_dir
        self.pace = pace
        self.reporter = ReporterServer(run_dir)
        self.tasklog = threnn.managed_handlers.tasklog
        self.log = logging.getLogger("torvane.examples.live_job")

    def line(self, message, level=logging.INFO):
        self.log.log(level, message)
        time.sleep(self.pace)

    def execute(self, device, command, output):
        self.line(f"+++ {device}: executing command '{command}' +++\n" + "\n".join(output))

    def section(self, name, parent, body, type="TestCase", result="passed", **more):
        """One section: its log is what the task log grows by while it runs."""
        self.tasklog.flush()
        seq = self.reporter.start_section(name=name, parent=parent, type=type, log_file=TASK_LOG,
                                          **more)
        self.line(f"Starting {type} {name}")
        body(seq)
        self.line(f"The result of {type} {name} is => {result.upper()}")
        self.tasklog.flush()
        self.reporter.stop_section(seq, result=result)

    def run(self, wait):
        self.tasklog.changeFile(str(self.run_dir / TASK_LOG))
        self.log.addHandler(self.tasklog)
        self.log.setLevel(logging.INFO)
        self.log.propagate = False
        (self.run_dir / "env.txt").write_text(f"RUN={self.run_dir.name}\nTESTBED=lab-a\n")
        with self.reporter:
            print(f"Run directory: {self.run_dir}", flush=True)
            if wait > 0:
                print(f"Waiting up to {wait:g} s for a viewer...", flush=True)
                self.reporter.wait_for_subscribers(1, timeout=wait)
            self.reporter.start_testsuite(name=self.run_dir.name)
            task = self.reporter.start_task(name="Task-1", logfile=TASK_LOG,
                                            xref={"file": __file__, "line": 1})
            self.line(f"Starting task Task-1 ({self.run_dir.name})")

            def connect(seq):
                for device in ("R1", "R2"):
                    self.execute(device, "show version", [
                        "Router OS Software, Version 17.3.4", f"{device} uptime is 3 weeks"])

            def configure(seq):
                self.line("+++ R1: config +++\ninterface Loopback0\n ip address 10.0.0.1 255.255.255.255")
                self.line("Configuration applied to R1")

            def setup(seq):
                self.section("connect", seq, connect, type="Subsection")
                self.section("configure", seq, configure, type="Subsection")

            def ping(seq):
                for step, target in enumerate(("10.0.0.2", "10.0.0.3", "10.0.0.4"), 1):
                    def body(_, target=target):
                        self.line(f"+++ R1: ping +++\nTarget IP address: {target}\n!!!!!")
                        self.line("Success rate is 100 percent (5/5)")
                    self.section(f"ping {target}", seq, body, type="Step", id=f"1.{step}")

            def routes(seq):
                self.execute("R1", "show ip route", [
                    "C    10.0.0.0/24 is directly connected, GigabitEthernet0/0"])
                self.line("Route to 10.9.9.9 is missing", level=logging.ERROR)

            def cleanup(seq):
                self.execute("R1", "clear logging", [])
                self.line("Devices disconnected")

            self.section("common_setup", task, setup, type="CommonSetup")
            self.section("ping_test", task, ping)
            self.section("routing_test", task, routes, result="failed")
            self.section("common_cleanup", task, cleanup, type="CommonCleanup")
            self.line("Task Task-1 done")
            self.tasklog.flush()
            self.reporter.stop_task(task, result="failed")
            self.reporter.stop_testsuite(result="failed")
            report = results_report(self.reporter.testsuite())
        (self.run_dir / "results.json").write_text(json.dumps(report, indent=2))
        self.log.removeHandler(self.tasklog)
        self.tasklog.changeFile(None)


# The report's counter of each result word; the run's and each task's counters count test cases.
COUNTERS = {"passed", "passx", "failed", "skipped", "unknown", "blocked", "aborted", "errored"}


def results_report(testsuite):
    """The framework's results report of the run, made from the test-suite tree that the job
    reported: the archived run shows the tree, the results and the log slices that the live view
    showed."""

    def times(node):
        return {"starttime": node["starttime"].isoformat(), "stoptime": node["stoptime"].isoformat(),
                "runtime": node["runtime"], "result": {"value": str(node["result"].value)}}

    def section(node):
        element = {"id": node.get("id", node["name"]), "name": node["name"], "type": node["type"], **times(node)}
        if "logs" in node:
            element["logs"] = dict(node["logs"])
        element["sections"] = [section(child) for child in node["sections"]]
        return element

    def count(nodes, into):
        for node in nodes:
            if node["type"].lower() == "testcase":
                word = str(node["result"].value)
                key = word if word in COUNTERS else "unknown"
                into[key] = into.get(key, 0) + 1
                into["total"] = into.get("total", 0) + 1
            count(node["sections"], into)
        return into

    tasks, summary = [], {}
    for node in testsuite["tasks"]:
        task_summary = count(node["sections"], {})
        for key, value in task_summary.items():
            summary[key] = summary.get(key, 0) + value
        tasks.append({
            "id": node["name"], "name": node["name"], "type": node["type"],
            "testscript": node.get("xref", {}).get("file", ""), "logfile": node["logfile"],
            **times(node), "summary": task_summary, "sections": [section(child) for child in node["sections"]],
        })
    return {"report": {
        "name": testsuite["name"], "id": testsuite["name"], "submitter": getpass.getuser(),
        "user": getpass.getuser(), "host": socket.gethostname(), **times(testsuite),
        "summary": summary, "tasks": tasks,
    }}


def write_archive(run_dir, archive_dir):
    """Zips the run directory into archive_dir/<run>.zip; written under another name first, so
    that a viewer searching for the archive never opens half a zip."""
    archive_dir.mkdir(parents=True, exist_ok=True)
    final = archive_dir / f"{run_dir.name}.zip"
    partial = archive_dir / f"{run_dir.name}.zip.part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as zf:
        for path in sorted(run_dir.iterdir()):
            if path.is_file():
                zf.write(path, path.name)
    os.replace(partial, final)
    return final


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default_area = pathlib.Path(__file__).resolve().parent.parent / "build" / "examples" / "live"
    parser.add_argument("area", nargs="?", type=pathlib.Path, default=default_area)
    parser.add_argument("--pace", type=float, default=0.5)
    parser.add_argument("--wait", type=float, default=30.0)
    args = parser.parse_args(argv)

    area = args.area.resolve()
    run_dir = area / "runinfo" / f"live-demo-{datetime.datetime.now():%Y%m%d-%H%M%S}"
    run_dir.mkdir(parents=True)
    Job(run_dir, args.pace).run(args.wait)
    print(f"Archive: {write_archive(run_dir, area / 'archive')}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
