"""A run's first open through the viewer, side by side with reading its report by hand.

1. A results.json run of about 20 MB (RESULTS_MB): the first request for its outline by a viewer
   that has never seen it (a new viewer, archive, cache directory and results store each time),
   against unzipping the report and `json.load` of it; limit 2.0 times the peer.
2. An xUnit run (XUNIT_SUITES x 200 cases): the same first request, against unzipping the report
   and reading it with junitparser (every suite and case walked); limit 1.5 times the peer.
3. The same results.json run opened by a viewer started anew, from the lasting copy of its
   record that the first open left: the keeper's open alone (the reply to a request left out),
   against `json.load` of that lasting copy; limit 1.2 times the peer.
4. The loop's longest stall while a run of TASKS (default 20,000) tasks opens, through a parse
   worker and from its lasting copy; limit 100 ms.

Each viewer runs in this process on the main thread's loop and is asked over HTTP by a client
thread (bench_viewer_cache's `Viewer`); ours and the peer's runs alternate, and the best of each
is set side by side.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python
bench/bench_viewer_open.py after ./run dev.
"""

import asyncio
import gc
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_viewer_cache import Ticker, Viewer  # noqa: E402
from bench_xunit import peer_walk, write_report  # noqa: E402
from bench_yaml import results_report  # noqa: E402

from torvane.log.commands import settings  # noqa: E402

RESULTS_MB = float(os.environ.get("RESULTS_MB", 20))
XUNIT_SUITES = int(os.environ.get("XUNIT_SUITES", 100))
TASKS = int(os.environ.get("TASKS", 20_000))
RUNS = int(os.environ.get("RUNS", 3))
LIMITS = {"json": 2.0, "xunit": 1.5, "restart": 1.2, "stall": 100}


def build(base):
    """The three runs' zips: results.json of about RESULTS_MB, xunit.xml, and many tasks."""
    sections = 1000
    while len(json.dumps(results_report(sections))) < RESULTS_MB * 1e6:
        sections *= 2
    # Bisected to about RESULTS_MB: the report's size grows in proportion to its sections.
    sections = int(sections * RESULTS_MB * 1e6 / len(json.dumps(results_report(sections))))
    log = "".join(f"line {i}\n" for i in range(200))
    made = {}
    report = json.dumps(results_report(sections))
    made["json"] = base / "json-run.zip"
    with zipfile.ZipFile(made["json"], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        zf.writestr("results.json", report)
        zf.writestr("TaskLog.Task-1", log)
    xml = base / "xunit.xml"
    write_report(xml, suites=XUNIT_SUITES)
    made["xunit"] = base / "xunit-run.zip"
    with zipfile.ZipFile(made["xunit"], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        zf.write(xml, "xunit.xml")
        zf.writestr("TaskLog.Task-1", log)
    xml.unlink()
    made["tasks"] = base / "many-tasks.zip"
    with zipfile.ZipFile(made["tasks"], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        zf.writestr("results.json", json.dumps(results_report(sections=0, tasks=TASKS)))
        zf.writestr("TaskLog.Task-1", log)
    return made, len(report) / 1e6


def fresh_store(base):
    store = base / "store"
    shutil.rmtree(store, ignore_errors=True)
    settings.VIEWER_RESULTS_CACHE = store
    return store


def settle():
    gc.collect()


async def first_open(zpath, base, ticker=None):
    """Milliseconds to the first outline of a viewer that has never seen the run, and the
    loop's longest stall meanwhile."""
    fresh_store(base)
    settle()
    async with Viewer(zpath) as viewer:
        viewer.app.kept._forks.start()  # made as the viewer's start makes it, not timed
        await asyncio.sleep(0.05)
        path = f"/results/{viewer.app.res_uuid}/outline"
        if ticker:
            # The reply is not decoded: the client's thread would hold the interpreter lock,
            # and the loop with it, while it decodes.
            ticker.reset()
            assert await viewer.size_of(path) > 1000
            took, stall = None, (ticker.worst * 1000, ticker.text())
        else:
            took, outline = await viewer.timed(path)
            assert outline["scripts"], outline
            stall = None
        await wait_for_store()
    return took, stall


async def wait_for_store(seconds=30):
    """The worker writes the lasting copy after it has answered: the next step needs it."""
    store = pathlib.Path(settings.VIEWER_RESULTS_CACHE)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if list(store.glob("*.json")):
            await asyncio.sleep(0.2)
            return
        await asyncio.sleep(0.05)


def unzip_and(zpath, name, base, read):
    """Milliseconds to unzip the report `name` and read it with `read(path)`."""
    target = base / "peer"
    shutil.rmtree(target, ignore_errors=True)
    settle()
    start = time.perf_counter()
    with zipfile.ZipFile(zpath) as zf:
        path = zf.extract(name, target)
    read(path)
    return (time.perf_counter() - start) * 1000


def json_load(path):
    with open(path) as f:
        json.load(f)


async def restart_open(zpath):
    """Milliseconds for a viewer started anew to open the run from its lasting copy (the
    keeper's open alone)."""
    settle()
    async with Viewer(zpath) as viewer:
        keeper = viewer.app.kept
        start = time.perf_counter()
        reader = await keeper.reader(viewer.app.archive)
        took = (time.perf_counter() - start) * 1000
        assert reader.results["scripts"], "no record"
    return took


def line(name, ours, peer, limit, unit="ms", extra=""):
    print(f"{name}: ours {ours:.0f} {unit}, peer {peer:.0f} {unit}, ratio ours/peer {ours / peer:.2f}, "
          f"limit {limit:.2f}{extra}")


async def main_async(made, size, base):
    ticker = Ticker()
    ours, peers = [], []
    for _ in range(RUNS):
        ours.append((await first_open(made["json"], base))[0])
        peers.append(unzip_and(made["json"], "results.json", base, json_load))
    line(f"first open of a {size:.0f} MB results.json run (outline) against unzip + json.load", min(ours),
         min(peers), LIMITS["json"], extra=f"; ratios {', '.join(f'{o / p:.2f}' for o, p in zip(ours, peers))}")

    # The lasting copy of the last first open stays in the store for the restarts.
    (stored,) = pathlib.Path(settings.VIEWER_RESULTS_CACHE).glob("*.json")
    ours, peers = [], []
    for _ in range(RUNS):
        ours.append(await restart_open(made["json"]))
        settle()
        start = time.perf_counter()
        json_load(stored)
        peers.append((time.perf_counter() - start) * 1000)
    line(f"open after a restart, from the lasting copy ({stored.stat().st_size / 1e6:.0f} MB), less the reply, "
         f"against json.load of it", min(ours), min(peers), LIMITS["restart"],
         extra=f"; ratios {', '.join(f'{o / p:.2f}' for o, p in zip(ours, peers))}")

    ours, peers = [], []
    for _ in range(RUNS):
        ours.append((await first_open(made["xunit"], base))[0])
        peers.append(unzip_and(made["xunit"], "xunit.xml", base, peer_walk))
    line(f"first open of an xUnit run ({XUNIT_SUITES} suites x 200 cases, outline) against unzip + junitparser",
         min(ours), min(peers), LIMITS["xunit"],
         extra=f"; ratios {', '.join(f'{o / p:.2f}' for o, p in zip(ours, peers))}")

    worst = []
    for _ in range(RUNS):
        worst.append((await first_open(made["tasks"], base, ticker))[1])
    restart = []
    for _ in range(RUNS):
        async with Viewer(made["tasks"]) as viewer:
            await asyncio.sleep(0.05)
            ticker.reset()
            await viewer.size_of(f"/results/{viewer.app.res_uuid}/outline")
            restart.append((ticker.worst * 1000, ticker.text()))
    for how, rows in (("through a parse worker", worst), ("from its lasting copy", restart)):
        stall, text = max(rows)
        print(f"longest loop stall while a run of {TASKS} tasks opens {how}: ours {text}, limit "
              f"{LIMITS['stall']} ms, ratio ours/limit {stall / LIMITS['stall']:.2f}")
    ticker.task.cancel()


def main():
    base = pathlib.Path(tempfile.mkdtemp(prefix="bench_viewer_open."))
    try:
        made, size = build(base)
        asyncio.run(main_async(made, size, base))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
