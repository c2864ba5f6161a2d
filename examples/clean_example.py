"""Builds the example device-clean run: "CleanResultsDetails.yaml" with its task log.

A clean run has one task per clean job; each task cleans devices, and each device goes
through steps. The report names, for every task, device and step, its slice of the task log
by bytes and by lines. Times are YAML time stamps, as the clean tool writes them, so the
reader hands date-time values to the viewer.
"""

import datetime

import yaml

from make_examples import HOST, TASK_LOG, TaskLog, env_text, execution, write_archive

NAME = "device-clean"
START = datetime.datetime(2026, 3, 7, 8, 15, 0)


class CountedLog(TaskLog):
    """A task log that also knows the line number at which each slice begins."""

    def slice(self, body):
        begin, begin_line, t0 = self.size, len(self.lines), self.clock
        body()
        return {"name": TASK_LOG, "begin": begin, "size": self.size - begin,
                "begin_lines": begin_line, "size_lines": len(self.lines) - begin_line}, t0


def timed(log, body, result="passed"):
    logfile, t0 = log.slice(body)
    return {"starttime": t0, "stoptime": log.clock, "runtime": (log.clock - t0).total_seconds(),
            "result": result, "logfile": logfile}


def device(log, name, image):
    steps = {}

    def step(key, title, body):
        def run():
            log.line(f"Starting step {title} on {name}")
            body()
            log.line(f"The result of step {title} on {name} is => PASSED")
        steps[key] = dict(name=title, **timed(log, run))

    def run():
        log.line(f"Starting clean of {name}")
        step(1, "connect", lambda: execution(log, name, "execute", "show version",
                                             [f"Router OS Software, Version {image}"]))
        step(2, "apply_configuration", lambda: execution(
            log, name, "config", "no logging console\nhostname " + name, []))
        step(3, "verify", lambda: execution(log, name, "ping", "10.0.0.254",
                                            ["!!!!!", "Success rate is 100 percent (5/5)"]))
        log.line(f"Clean of {name} done")

    record = timed(log, run)
    record["steps"] = steps
    return record


def build_clean_run():
    """The task log text and the clean report (a mapping with date-time values)."""
    log = CountedLog(START)
    devices = {}

    def run():
        log.line("Starting task Task-1 (device clean)")
        devices["R1"] = device(log, "R1", "17.3.4")
        devices["R2"] = device(log, "R2", "17.3.4")
        log.line("Task Task-1 done")

    task = timed(log, run)
    task["devices"] = devices
    task["summary"] = {"pass": 2, "fail": 0}
    report = {
        "starttime": task["starttime"], "stoptime": task["stoptime"],
        "runtime": task["runtime"],
        "initinfo": {"resultid": f"clean-{START:%Y%m%d%H%M%S}", "submitter": "tester",
                     "user": "tester", "cli": "clean --devices R1 R2", "testbed_name": "lab-a",
                     "host": HOST},
        "summary": {"pass": 2, "fail": 0, "total": 2},
        "tasks": {"Task-1": task},
    }
    return log.text(), report


class _PlainDumper(yaml.SafeDumper):
    # One time stamp often ends a step and starts the next: write it twice, not as an alias.
    def ignore_aliases(self, data):
        return True


def build_clean_archive(target):
    text, report = build_clean_run()
    members = {TASK_LOG: text, "env.txt": env_text(NAME),
               "CleanResultsDetails.yaml": yaml.dump(report, Dumper=_PlainDumper, sort_keys=False)}
    return write_archive(target / "archive" / f"{NAME}.zip", members, START)
