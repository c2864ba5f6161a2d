"""Benchmarks of the YAML results readers against the bare load of the same report.

A reader's parse loads the report (in a worker thread), then walks it into records on the event
loop and indexes the sections. The load is the floor: the walk must cost little next to it.

1. `YamlResultParser.parse` on a "results.yaml" of 150,000 sections against `yaml.load` of the
   same file with the same loader (libyaml's safe loader when PyYAML has it); target ratio at
   most 1.15.
2. The same report as "results.json" against `json.load`, at 150,000 and at 100,000 records;
   limit 2.0 times the peer.
3. `ScourelReader.parse` on a "CleanResultsDetails.yaml" of 100,000 steps against `yaml.load`.

Each figure is the best of several runs (one for the slow YAML loads): the machine may be
shared, and the best run is the one least disturbed.

A ticker task on the loop measures the longest stall of the event loop, for the parse (the walk
and the indexing run on the loop) and for the bare load run in a worker thread (a loader that
holds the interpreter lock stalls the loop too).

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python bench/bench_yaml.py
after ./run dev; name rows to run only those: `bench_yaml.py yaml json clean` (default: all).
"""

import asyncio
import datetime
import gc
import json
import pathlib
import shutil
import sys
import tempfile
import time

import yaml

from torvane.log.commands.parser.scourel_reader import ScourelReader
from torvane.log.commands.parser.yaml_reader import YamlResultParser

LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
DUMPER = getattr(yaml, "CSafeDumper", yaml.SafeDumper)
T0 = datetime.datetime(2024, 3, 5, 10, 0, 0)
TARGET = 1.15
JSON_LIMIT = 2.0


class Arch:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.file = self.dir / "bench.zip"
        self.results = None


def stamp(n):
    return (T0 + datetime.timedelta(seconds=n)).strftime("%Y-%m-%d %H:%M:%S")


def results_report(sections=150_000, tasks=50):
    """Tasks of sections three deep: per top section, two subsections with one below each,
    and one processor before and after every top section."""
    per_task = sections // tasks
    n = 0
    out = []
    for t in range(tasks):
        top = []
        made = 0
        while made < per_task:
            def sec(name, children=()):
                nonlocal n
                n += 1
                return {"id": name, "name": name, "type": "TestSection",
                        "starttime": stamp(n), "stoptime": stamp(n + 1), "runtime": 1.0,
                        "result": {"value": "passed"},
                        "logs": {"file": "TaskLog.Task-1", "begin": n * 100, "size": 100},
                        "sections": list(children)}
            subs = [sec(f"s{made}_{i}", [sec(f"s{made}_{i}_0")]) for i in range(2)]
            entry = sec(f"s{made}", subs)
            entry["processors"] = {"pre": [{"name": "pre", "type": "Check", "starttime": stamp(n),
                                            "stoptime": stamp(n), "runtime": 0}],
                                   "post": [{"name": "post", "type": "Check",
                                             "starttime": stamp(n), "stoptime": stamp(n),
                                             "runtime": 0}]}
            top.append(entry)
            made += 7  # five sections and two processor records
        out.append({"id": f"Task-{t}", "name": f"task{t}", "type": "Task", "starttime": stamp(0),
                    "stoptime": stamp(n), "runtime": n, "logfile": "TaskLog.Task-1",
                    "result": {"value": "passed"}, "summary": {"passed": 1, "total": 1},
                    "sections": top})
    return {"report": {"name": "bench", "id": "bench-1234567", "submitter": "b", "runtime": n,
                       "starttime": stamp(0), "stoptime": stamp(n),
                       "summary": {"passed": tasks}, "tasks": out}}


def clean_report(steps=100_000, tasks=10, devices=100):
    per_device = steps // (tasks * devices)
    logfile = {"name": "TaskLog.Task-1", "begin": 0, "size": 10, "begin_lines": 0,
               "size_lines": 1}

    def timed(n):
        return {"starttime": T0 + datetime.timedelta(seconds=n),
                "stoptime": T0 + datetime.timedelta(seconds=n + 1), "runtime": 1.0,
                "result": "passed", "logfile": dict(logfile)}

    out = {}
    n = 0
    for t in range(tasks):
        devs = {}
        for d in range(devices):
            dev = timed(n)
            dev["steps"] = {}
            for s in range(per_device):
                n += 1
                dev["steps"][s] = dict(timed(n), name=f"step{s}")
            devs[f"R{d}"] = dev
        out[f"task{t}"] = dict(timed(0), devices=devs, summary={"pass": 1, "fail": 0})
    return {"starttime": T0, "stoptime": T0 + datetime.timedelta(seconds=n), "runtime": n,
            "initinfo": {"resultid": "1", "submitter": "b", "cli": "c", "host": "h"},
            "summary": {"pass": tasks, "fail": 0, "total": tasks}, "tasks": out}


async def with_ticker(work):
    """(seconds for `await work()`, longest event-loop stall while it ran)."""
    stall = 0.0
    running = True

    async def ticker():
        nonlocal stall
        last = time.perf_counter()
        while running:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            stall = max(stall, now - last - 0.001)
            last = now

    tick = asyncio.create_task(ticker())
    await asyncio.sleep(0)
    t = time.perf_counter()
    await work()
    end = time.perf_counter()
    running = False
    await tick
    return end - t, stall, end


def in_worker(fn):
    """The bare load as the reader runs it: in a worker thread while the loop ticks."""
    gc.collect()
    took, stall, _ = asyncio.run(
        with_ticker(lambda: asyncio.get_running_loop().run_in_executor(None, fn)))
    return took, stall


def best(runs, fn):
    return min((fn() for _ in range(runs)), key=lambda r: r[0])


def report(name, ours, peer, records, on_loop, runs, limit=TARGET):
    (ours_t, ours_stall), (peer_t, peer_stall) = ours, peer
    print(f"{name}: ours {ours_t:.3f}s, peer {peer_t:.3f}s, limit {limit * peer_t:.3f}s, ratio "
          f"ours/peer {ours_t / peer_t:.3f} (limit {limit}; best of {runs} run(s) each); "
          f"{records} records, built and indexed on the loop in "
          f"{on_loop:.3f}s after the load; longest event-loop stall: ours "
          f"{ours_stall * 1000:.0f} ms, peer in a worker thread {peer_stall * 1000:.0f} ms")


def bench_reader(directory, reader_class, peer, runs):
    def ours():
        gc.collect()
        reader = reader_class(Arch(directory))
        # When the load ends: the rest of the parse is the walk and the indexing on the loop.
        loaded = []
        for name in ("get_yaml_data", "get_json_data"):
            if hasattr(reader, name):
                def load(original=getattr(reader, name)):
                    document = original()
                    loaded.append(time.perf_counter())
                    return document

                setattr(reader, name, load)
        took, stall, end = asyncio.run(with_ticker(reader.parse))
        count = sum(len(s.get("sections", ())) for s in reader.results["scripts"])
        return took, stall, count, end - loaded[0]

    ours_t, stall, count, on_loop = best(runs, ours)
    return (ours_t, stall), best(runs, lambda: in_worker(peer)), count, on_loop, runs


def load_yaml(path):
    with open(path) as f:
        return yaml.load(f, Loader=LOADER)


def load_json(path):
    with open(path) as f:
        return json.load(f)


def bench_results_yaml(tmp):
    with open(tmp / "results.yaml", "w") as f:
        yaml.dump(results_report(), f, Dumper=DUMPER)
    measured = bench_reader(tmp, YamlResultParser, lambda: load_yaml(tmp / "results.yaml"), 1)
    report("YamlResultParser.parse, results.yaml, 150,000 sections vs yaml.load", *measured)


def bench_results_json(tmp):
    for sections, name in ((150_000, "150,000 sections"), (100_000, "100,000 records")):
        with open(tmp / "results.json", "w") as f:
            json.dump(results_report(sections=sections), f)
        measured = bench_reader(tmp, YamlResultParser, lambda: load_json(tmp / "results.json"), 5)
        report(f"YamlResultParser.parse, results.json, {name} vs json.load", *measured,
               limit=JSON_LIMIT)


def bench_clean(tmp):
    with open(tmp / "CleanResultsDetails.yaml", "w") as f:
        yaml.dump(clean_report(), f, Dumper=DUMPER)
    measured = bench_reader(
        tmp, ScourelReader, lambda: load_yaml(tmp / "CleanResultsDetails.yaml"), 1)
    report("ScourelReader.parse, CleanResultsDetails.yaml, 100,000 steps vs yaml.load", *measured)


def main():
    rows = {"yaml": bench_results_yaml, "json": bench_results_json, "clean": bench_clean}
    print(f"loader: yaml.{LOADER.__name__}")
    for name in sys.argv[1:] or list(rows):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_yaml."))
        try:
            rows[name](tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
