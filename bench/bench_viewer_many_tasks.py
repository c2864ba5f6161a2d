"""The viewer on a run of many small tasks: TASKS (default 20,000) tasks of one section each.

1. The loop's longest stall while the viewer sends the run's outline (`/results/{rid}/outline`)
   and its whole record (`/results/{rid}`), against encoding the same reply in one go on the loop
   (one `json.dumps` of the whole); limit 100 ms.
2. The run's results cache written with its map of section slices, against `json.dump` of the
   record to a file (what the cache holds, byte for byte).
3. The loop's longest stall while the run is opened: through a parse worker, then from its
   lasting results cache by a viewer started anew, against `json.loads` of that cache in one
   go; limit 100 ms.

The viewer runs in this process on the main thread's loop and is asked over HTTP by a client
thread; a ticker on the loop records the longest time it went without running.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python
bench/bench_viewer_many_tasks.py after ./run dev.
"""

import asyncio
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_viewer_cache import Ticker, Viewer  # noqa: E402
from bench_yaml import results_report  # noqa: E402

from torvane.log.commands import lasting_cache, server as server_module, settings  # noqa: E402

TASKS = int(os.environ.get("TASKS", 20_000))
STALL_LIMIT_MS = 100


def build(base):
    zpath = base / "many-tasks.zip"
    with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        zf.writestr("results.json", json.dumps(results_report(sections=0, tasks=TASKS)))
        zf.writestr("TaskLog.Task-1", "line\n")
    return zpath


def one_go(reply):
    """Milliseconds to encode `reply` in one go, as a single reply would be."""
    start = time.perf_counter()
    server_module._dumps(reply)
    return (time.perf_counter() - start) * 1000


async def stalls(zpath, ticker):
    async with Viewer(zpath) as viewer:
        rid = viewer.app.res_uuid
        await viewer.get(f"/results/{rid}/sections?limit=1")  # opened and kept
        rows = []
        for route in ("outline", ""):
            path = f"/results/{rid}/{route}".rstrip("/")
            worst = []
            for _ in range(3):
                await asyncio.sleep(0.05)
                ticker.reset()
                size = await viewer.size_of(path)
                worst.append((ticker.worst, ticker.text()))
            rows.append((route or "record", size, max(worst)))
        reader = await viewer.app.kept.reader(viewer.app.archive)
        head = {"result_id": rid, "overview": reader.get_overview(), "tasks": reader.get_task_names()}
        outline = dict(head, scripts=[
            dict({k: v for k, v in task.items() if k != "sections"}, section_count=len(task["sections"]),
                 task=task["sections"][0] if task["sections"] else None)
            for task in reader.results["scripts"]])
        peers = {"outline": min(one_go(outline) for _ in range(3)),
                 "record": min(one_go(dict(head, results=reader.results)) for _ in range(3))}
        record = reader.results
        for name, size, (worst, text) in rows:
            peer = peers[name]
            print(f"longest loop stall while the {name} of {TASKS} tasks ({size / 1e6:.1f} MB) is sent: "
                  f"ours {text}, peer (encoded in one go) {peer:.0f} ms, ratio ours/peer "
                  f"{worst * 1000 / peer:.3f}; limit {STALL_LIMIT_MS} ms, ratio ours/limit "
                  f"{worst * 1000 / STALL_LIMIT_MS:.2f}")
        return json.loads(json.dumps(record, default=str))


def cache_write(record, base):
    def timed(write):
        best = None
        for _ in range(3):
            start = time.perf_counter()
            write()
            took = time.perf_counter() - start
            best = took if best is None else min(best, took)
        return best * 1000

    def plain():
        with open(base / "plain.json", "w") as f:
            json.dump(record, f, default=str)

    ours = timed(lambda: lasting_cache.write_mapped(base / "mapped.json", record))
    peer = timed(plain)
    assert (base / "mapped.json").read_bytes() == (base / "plain.json").read_bytes()
    print(f"results cache of {TASKS} tasks written with its map of section slices: ours {ours:.0f} ms, "
          f"peer (json.dump of the record) {peer:.0f} ms, ratio ours/peer {ours / peer:.2f}")


async def opens(zpath, ticker):
    rows = []
    for how in ("through a parse worker", "from its lasting cache, by a viewer started anew"):
        async with Viewer(zpath) as viewer:
            await asyncio.sleep(0.05)
            ticker.reset()
            await viewer.get(f"/results/{viewer.app.res_uuid}/sections?limit=1")
            rows.append((how, ticker.worst, ticker.text()))
        await asyncio.sleep(1)  # the first viewer's worker writes the lasting cache
    (stored,) = pathlib.Path(settings.VIEWER_RESULTS_CACHE).glob("*.json")
    data = stored.read_bytes()
    start = time.perf_counter()
    json.loads(data)
    peer = (time.perf_counter() - start) * 1000
    for how, worst, text in rows:
        print(f"longest loop stall while a run of {TASKS} tasks is opened {how}: ours {text}, peer "
              f"(json.loads of its {len(data) / 1e6:.1f} MB cache in one go) {peer:.0f} ms, ratio ours/peer "
              f"{worst * 1000 / peer:.3f}; limit {STALL_LIMIT_MS} ms, ratio ours/limit "
              f"{worst * 1000 / STALL_LIMIT_MS:.2f}")


async def main_async(zpath):
    ticker = Ticker()
    await opens(zpath, ticker)
    record = await stalls(zpath, ticker)
    ticker.task.cancel()
    return record


def main():
    base = pathlib.Path(tempfile.mkdtemp(prefix="bench_viewer_many_tasks."))
    try:
        settings.VIEWER_RESULTS_CACHE = base / "store"
        record = asyncio.run(main_async(build(base)))
        cache_write(record, base)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
