"""Builds the example result archives that `./run view` opens.

Each archive is a small run as the framework leaves it: the task log "TaskLog.Task-1" (task-log
lines with device command executions), the run's environment "env.txt" and its results report,
"results.json" for the two test runs and "CleanResultsDetails.yaml" for the device-clean run
(clean_example.py). The viewer shows their tasks and sections, whose logs are slices of the task
log.

    python examples/make_examples.py [TARGET_DIR]     # default: build/examples

writes TARGET_DIR/archive/*.zip, the "archive" folder of a user archive area.
"""

import datetime
import json
import os
import pathlib
import sys
import zipfile

from robot_example import build_robot_example
from xunit_example import build_xunit_example

HOST = "exhost1"
TASK_LOG = "TaskLog.Task-1"


class TaskLog:
    """Writes task-log lines and remembers where each section's lines lie (bytes)."""

    def __init__(self, start):
        self.lines = []
        self.size = 0
        self.seq = 0
        self.clock = start

    def line(self, message, sev=6, msg="INFO", seconds=1):
        self.clock += datetime.timedelta(seconds=seconds)
        stamp = self.clock.strftime("%Y-%m-%dT%H:%M:%S")
        text = f"{self.seq}: {HOST}: {stamp}: %LOG-{sev}-{msg}: %[pid=4242][pname=MainProcess]: {message}\n"
        self.seq += 1
        self.lines.append(text)
        self.size += len(text.encode())

    def raw(self, text):
        self.lines.append(text + "\n")
        self.size += len(text.encode()) + 1

    def text(self):
        return "".join(self.lines)


def execution(log, device, kind, command, output):
    if kind == "ping":
        log.line(f"+++ {device}: ping +++")
        log.raw(f"Target IP address: {command}")
    elif kind == "config":
        log.line(f"+++ {device}: config +++")
        log.raw(command)
    else:
        log.line(f"+++ {device}: executing command '{command}' +++")
    for out in output:
        log.raw(out)


def build_run(name, start, failing=False):
    """The task log and results report of one run; returns (task log text, report dict)."""
    log = TaskLog(start)
    sections = []

    def section(sid, stype, body, result="passed", children=()):
        begin = log.size
        t0 = log.clock
        log.line(f"Starting {stype} {sid}")
        body(log)
        subs = [section(*child) for child in children]
        log.line(f"The result of {stype} {sid} is => {result.upper()}")
        return {
            "id": sid, "name": sid, "type": stype,
            "starttime": t0.isoformat(), "stoptime": log.clock.isoformat(),
            "runtime": (log.clock - t0).total_seconds(),
            "result": {"value": result},
            "logs": {"file": TASK_LOG, "begin": begin, "size": log.size - begin},
            "sections": subs,
        }

    def connect(log):
        execution(log, "R1", "execute", "show version", [
            "Router OS Software, Version 17.3.4", "R1 uptime is 3 weeks, 2 days", "Processor board ID 9XK1"])
        execution(log, "R2", "execute", "show version", ["Router OS Software, Version 17.3.4"])

    def configure(log):
        execution(log, "R1", "config", "interface Loopback0\n ip address 10.0.0.1 255.255.255.255", [])
        log.line("Configuration applied to R1")

    def ping(log):
        execution(log, "R1", "ping", "10.0.0.2", ["!!!!!", "Success rate is 100 percent (5/5)"])
        execution(log, "R1", "execute", "show ip route", [
            "C    10.0.0.0/24 is directly connected, GigabitEthernet0/0",
            "L    10.0.0.1/32 is directly connected, GigabitEthernet0/0"])
        if failing:
            log.line("Route to 10.9.9.9 is missing", sev=3, msg="ERROR")

    def cleanup(log):
        execution(log, "R1", "execute", "clear logging", [])
        log.line("Devices disconnected")

    begin = log.size
    log.line(f"Starting task Task-1 ({name}.py)")
    setup = section("common_setup", "CommonSetup", lambda log: None, "passed",
                    [("connect", "Subsection", connect), ("configure", "Subsection", configure)])
    test = section("ping_test", "TestCase", ping, result="failed" if failing else "passed")
    clean = section("common_cleanup", "CommonCleanup", cleanup)
    log.line("Task Task-1 done")
    passed, failed = (1, 1) if failing else (2, 0)
    task = {
        "id": "Task-1", "name": name, "type": "Task", "testscript": f"/srv/suites/{name}.py",
        "starttime": start.isoformat(), "stoptime": log.clock.isoformat(),
        "runtime": (log.clock - start).total_seconds(), "logfile": TASK_LOG,
        "result": {"value": "failed" if failing else "passed"},
        "logs": {"file": TASK_LOG, "begin": begin, "size": log.size - begin},
        "summary": {"passed": passed, "failed": failed, "total": 2},
        "sections": [setup, test, clean],
    }
    report = {"report": {
        "name": name, "id": f"{name}-{start:%Y%m%d%H%M%S}", "submitter": "tester",
        "user": "tester", "host": HOST, "runtime": task["runtime"],
        "starttime": task["starttime"], "stoptime": task["stoptime"],
        "result": {"value": task["result"]["value"]},
        "summary": {"passed": passed, "failed": failed, "total": 2},
        "tasks": [task],
    }}
    return log.text(), report


def write_archive(path, members, start):
    """Writes the zip of a run that started at `start` (a datetime; naive means local time).
    The zip and its members carry that time, as if the run had been archived as it began: the
    viewer lists runs newest first by the zip's time, and `./run view` opens the newest, so
    both must agree with the start times that the runs' pages show."""
    path.parent.mkdir(parents=True, exist_ok=True)
    stamp = start.timestamp()
    # Zip member times are local wall-clock times.
    member_time = datetime.datetime.fromtimestamp(stamp).timetuple()[:6]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for member, data in members.items():
            zf.writestr(zipfile.ZipInfo(member, date_time=member_time), data,
                        compress_type=zipfile.ZIP_DEFLATED)
    os.utime(path, (stamp, stamp))
    return path


def env_text(name):
    return f"RUN={name}\nHOST={HOST}\nPYTHON=3.11\nTESTBED=lab-a\n"


EXAMPLES = [
    # (name, start, failing)
    ("connectivity", datetime.datetime(2026, 3, 5, 14, 7, 0), False),
    ("routing", datetime.datetime(2026, 3, 6, 9, 30, 0), True),
]


def build_examples(target=None, xunit=True, legacyxml=True, robot=True):
    """Writes the example archives under `target`/archive; returns their paths, oldest first.
    `xunit`: also the xUnit run that pytest reports (xunit_example.py); `legacyxml`: also the
    run with a legacy XML results report (legacyxml_example.py); `robot`: also the Robot
    Framework run (robot_example.py)."""
    target = pathlib.Path(target or pathlib.Path(__file__).resolve().parent.parent / "build" / "examples")
    made = []
    for name, start, failing in EXAMPLES:
        text, report = build_run(name, start, failing)
        members = {TASK_LOG: text, "env.txt": env_text(name), "results.json": json.dumps(report, indent=2)}
        made.append(write_archive(target / "archive" / f"{name}.zip", members, start))
    if xunit:
        made.append(build_xunit_example(target))
    from clean_example import build_clean_archive  # a device-clean run

    made.append(build_clean_archive(target))
    if legacyxml:
        # Imported here: the legacy example builds its task log with this module's helpers.
        from legacyxml_example import build_legacyxml_example

        made.append(build_legacyxml_example(target))
    if robot:
        made.append(build_robot_example(target))
    return sorted(made, key=lambda path: path.stat().st_mtime)


if __name__ == "__main__":
    for path in build_examples(sys.argv[1] if len(sys.argv) > 1 else None):
        print(path)
