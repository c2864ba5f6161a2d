"""Benchmarks of the live view, ours against plain-Python peers.

1. Section events per second through `SectionHandler.parse_section`, on the event mix of a real
   job as the stand-in reporter sends it (start and stop of tasks, sections and steps, with
   times, results, source places and log slices), against a plain-Python `SectionHandler`
   written from the same rules (tests/live/section_reference.py). Higher is better.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python bench/bench_live.py
after ./run dev.
"""

import datetime
import gc
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "live"))

import section_reference  # noqa: E402

from torvane.log.commands.parser.live import SectionHandler  # noqa: E402
from torvane.reporter import Result  # noqa: E402

LOG = "TaskLog.Task-1"


def job_events(count):
    """`count` events of a job: tasks of 50 test cases, each with 3 steps, as they start and
    stop."""
    t0 = datetime.datetime(2026, 3, 5, 14, 7, 0, 123456)
    events = []
    seq = 1
    offset = 0
    clock = t0

    def stamp():
        nonlocal clock
        clock += datetime.timedelta(milliseconds=350)
        return clock

    def section(event, seq_num, parent, type_, name, started, stopped=None, **more):
        ev = {"event": event, "seq_num": seq_num, "parent_seq_num": parent, "type": type_,
              "name": name, "fullid": f"run.{name}", "starttime": started,
              "xref": {"file": "/srv/suites/connectivity.py", "line": 40 + seq_num % 300}}
        if stopped is not None:
            ev.update(stoptime=stopped, runtime=(stopped - started).total_seconds(),
                      result=Result("passed" if seq_num % 7 else "failed", None, None))
        ev.update(more)
        return ev

    while len(events) < count:
        task, seq = seq, seq + 1
        task_start = stamp()
        events.append(section("start_task", task, 1, "Task", f"Task-{task}", task_start,
                              logfile=LOG))
        for tc in range(50):
            tc_seq, seq = seq, seq + 1
            begin = offset
            tc_start = stamp()
            events.append(section("start_section", tc_seq, task, "TestCase", f"tc{tc}", tc_start,
                                  logs={"file": LOG, "begin": begin}))
            for step in range(3):
                st_seq, seq = seq, seq + 1
                st_start = stamp()
                events.append(section("start_section", st_seq, tc_seq, "Step", f"check{step}",
                                      st_start, id=f"{step + 1}.1",
                                      logs={"file": LOG, "begin": offset}))
                offset += 2048
                events.append(section("stop_section", st_seq, tc_seq, "Step", f"check{step}",
                                      st_start, stamp(), id=f"{step + 1}.1",
                                      logs={"file": LOG, "begin": offset - 2048, "size": 2048}))
            events.append(section("stop_section", tc_seq, task, "TestCase", f"tc{tc}", tc_start,
                                  stamp(), logs={"file": LOG, "begin": begin,
                                                 "size": offset - begin}))
        events.append(section("stop_task", task, 1, "Task", f"Task-{task}", task_start, stamp(),
                              logfile=LOG))
    return events[:count]


def best_of(n, fn):
    times = []
    for _ in range(n):
        gc.collect()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def bench_parse_section(count=100_000):
    events = job_events(count)
    ours, peer = SectionHandler(), section_reference.SectionHandler()
    # Same records first: the figures compare equal work.
    for event in events[:2000]:
        assert list(ours.parse_section(event).items()) == list(peer.parse_section(event).items())

    def run(handler):
        parse = handler.parse_section
        return lambda: [parse(e) for e in events]

    ours_t = best_of(5, run(ours))
    peer_t = best_of(5, run(peer))
    ours_rate, peer_rate = count / ours_t, count / peer_t
    print("parse_section: ours %.0f events/s, peer %.0f events/s, ratio ours/peer %.2f"
          % (ours_rate, peer_rate, ours_rate / peer_rate))


if __name__ == "__main__":
    bench_parse_section()
