"""The viewer on a large run: a section page once the run has been opened, a run opened from its
results cache after a restart, and the event loop while a YAML report loads.

Fixtures are built in code: one run of 150,000 sections (bench_yaml's report), zipped once with
"results.json" and once with "results.yaml". Each viewer runs in this process on the main
thread's loop and is asked over HTTP by a client thread; a ticker on the loop records the
longest time it went without running.

1. A section log page after the run's first open, against the same request answered the way
   the viewer answered it before it kept parsed runs (the run's report parsed again for each
   request); limit 50 ms. Then the loop's longest stall while the run's whole record is sent,
   against encoding it in one go; and the longest full collection (gc.collect()) with the run
   kept, against the same with the record as a plain load leaves it (every container tracked).
2. The first section page of a viewer started anew (new server, new archive objects, a new
   cache directory), which opens the run from its lasting results cache, against `json.load`
   of that cache file; limit 1.5 times the peer. Each open's time follows, and how many went
   through a worker rather than the viewer's own read of the cache by its map.
3. The loop's longest stall while the viewer opens the results.yaml run, against the same open
   with the report parsed on the viewer's own loop and threads; limit 100 ms.
4. The loop's longest stall while small runs are opened (each in a new parse worker) by a
   viewer that holds HELD_MB (default 1536) MiB more than when it started, against a worker
   forked from the viewer itself as it then is (how workers were started before); limit 100 ms.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python
bench/bench_viewer_cache.py after ./run dev. SECTIONS=30000 in the environment makes it quick.
"""

import asyncio
import concurrent.futures
import gc
import json
import multiprocessing
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request
import zipfile

import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_yaml import DUMPER, results_report  # noqa: E402

from aiohttp import web  # noqa: E402

from torvane.log.commands import kept_results, server as server_module, settings  # noqa: E402
from torvane.log.commands.archive import Archive  # noqa: E402
from torvane.log.commands.browse_server import BrowseServer  # noqa: E402

SECTIONS = int(os.environ.get("SECTIONS", 150_000))
HELD = int(os.environ.get("HELD_MB", 1536)) << 20
PAGE_LIMIT_MS = 50
STALL_LIMIT_MS = 100
TICK = 0.001
HEADER = "0: host1: 2024-03-05T14:07:09: %LOG-6-INFO: %[pid=1][pname=MainProcess]: "


def build(base):
    doc = results_report(SECTIONS)
    log = "".join(f"{HEADER}line {i}\n" for i in range(200)).encode()
    made = {}
    for name, write in (("results.json", lambda f: json.dump(doc, f)),
                        ("results.yaml", lambda f: yaml.dump(doc, f, Dumper=DUMPER))):
        report = base / name
        with open(report, "w") as f:
            write(f)
        zpath = base / ("json-run.zip" if name.endswith("json") else "yaml-run.zip")
        with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
            zf.write(report, name)
            zf.writestr("TaskLog.Task-1", log)
        report.unlink()
        made[name] = zpath
    return made


class Ticker:
    """Since the last reset: the longest time the loop went without running the ticker
    (`worst`), and the most processor time its thread spent between two ticks (`cpu`), which
    is the work that held the loop whatever else the machine runs."""

    def __init__(self):
        self.worst = self.cpu = 0.0
        self.task = asyncio.ensure_future(self._run())

    async def _run(self):
        while True:
            start, cpu = time.perf_counter(), time.thread_time()
            await asyncio.sleep(TICK)
            self.worst = max(self.worst, time.perf_counter() - start - TICK)
            self.cpu = max(self.cpu, time.thread_time() - cpu)

    def reset(self):
        self.worst = self.cpu = 0.0

    def text(self):
        return f"{self.worst * 1000:.1f} ms ({self.cpu * 1000:.1f} ms of the loop thread's own processor time)"


class Viewer:
    """A viewer on one archive, served on this loop, asked from a client thread."""

    def __init__(self, zpath):
        self.app = BrowseServer(archive=Archive(zpath), latest=True)
        self.client = concurrent.futures.ThreadPoolExecutor(1)

    async def __aenter__(self):
        self.runner = web.AppRunner(self.app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.base = "http://127.0.0.1:%d" % site._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        await self.runner.cleanup()
        self.client.shutdown()

    async def get(self, path):
        def fetch():
            with urllib.request.urlopen(self.base + path, timeout=600) as response:
                return json.loads(response.read())

        return await asyncio.get_running_loop().run_in_executor(self.client, fetch)

    async def size_of(self, path):
        def fetch():
            with urllib.request.urlopen(self.base + path, timeout=600) as response:
                return len(response.read())

        return await asyncio.get_running_loop().run_in_executor(self.client, fetch)

    async def timed(self, path):
        start = time.perf_counter()
        body = await self.get(path)
        return (time.perf_counter() - start) * 1000, body


# The reader numbers the records: "1" is the first task's, "2" its first section's.
SECTION_ID = "2"


def section_path(rid, section_id=SECTION_ID):
    return f"/results/{rid}/sections/{section_id}/log?limit=4096"


async def page_after_first_open(zpath, ticker):
    async with Viewer(zpath) as viewer:
        rid = viewer.app.res_uuid
        ticker.reset()
        opened, page = await viewer.timed(section_path(rid))
        assert page["count"] > 0, page
        stall = ticker.text()
        times = [(await viewer.timed(section_path(rid)))[0] for _ in range(20)]
        ours = statistics.median(times)
        ticker.reset()
        size = await viewer.size_of(f"/results/{rid}")
        whole_stall = ticker.text()
        reader = await viewer.app.kept.reader(viewer.app.archive)
        start = time.perf_counter()
        server_module._dumps({"overview": reader.get_overview(), "results": reader.results})
        whole_peer = (time.perf_counter() - start) * 1000
        collect_ours = longest_collection()
        gc.disable()
        plain = json.loads(json.dumps(reader.results))
        gc.enable()
        collect_peer = longest_collection()
        del plain

    async def before():
        # What each request did before: parse the run's report, then read the page.
        archive = Archive(zpath)
        await archive.extract_archive()
        start = time.perf_counter()
        await archive.parse_archive()
        section = archive.results.get_section(SECTION_ID)
        await section.read_logs(offset=0, limit=4096)
        return (time.perf_counter() - start) * 1000

    peer = statistics.median([await before() for _ in range(3)])
    print(f"section page after the first open ({SECTIONS} sections, results.json) against the same "
          f"request parsing the run anew: ours {ours:.2f} ms, peer {peer:.2f} ms, ratio ours/peer "
          f"{ours / peer:.4f}; limit {PAGE_LIMIT_MS} ms, ratio ours/limit {ours / PAGE_LIMIT_MS:.2f}")
    print(f"  (the first open took {opened:.0f} ms; longest loop stall meanwhile {stall})")
    print(f"longest loop stall while the whole record ({size / 1e6:.0f} MB) is sent: ours {whole_stall}, "
          f"peer (encoded in one go) {whole_peer:.0f} ms; limit {STALL_LIMIT_MS} ms")
    print(f"longest full collection with the run kept: ours {collect_ours:.1f} ms, peer (its record "
          f"tracked, as a plain load leaves it) {collect_peer:.1f} ms, ratio ours/peer "
          f"{collect_ours / collect_peer:.3f}")


def longest_collection():
    longest = 0.0
    for _ in range(3):
        start = time.perf_counter()
        gc.collect()
        longest = max(longest, (time.perf_counter() - start) * 1000)
    return longest


async def open_after_restart(zpath, ticker):
    stored = sorted(pathlib.Path(settings.VIEWER_RESULTS_CACHE).glob("*.json"))
    assert stored, "no lasting results cache was written"

    def load():
        start = time.perf_counter()
        with open(stored[-1]) as f:
            json.load(f)
        return (time.perf_counter() - start) * 1000

    opens, stalls = [], []
    workers = []
    original = kept_results.ResultsKeeper._load_in_worker

    async def counted(*args):
        workers.append(True)
        return await original(*args)

    kept_results.ResultsKeeper._load_in_worker = counted
    try:
        for _ in range(3):
            async with Viewer(zpath) as viewer:  # a new server, archive and cache directory
                ticker.reset()
                took, page = await viewer.timed(section_path(viewer.app.res_uuid))
                assert page["count"] > 0, page
                assert not (viewer.app.archive.dir / settings.CACHED_RESULT_FILE).exists()  # two forms only
                opens.append(took)
                stalls.append((ticker.worst, ticker.text()))
    finally:
        kept_results.ResultsKeeper._load_in_worker = original
    ours = min(opens)
    peer = min(load() for _ in range(3))
    print(f"first section page of a restarted viewer, from the results cache, against json.load of "
          f"the cache file ({os.path.getsize(stored[-1]) / 1e6:.1f} MB): ours {ours:.0f} ms, peer "
          f"{peer:.0f} ms, ratio ours/peer {ours / peer:.2f}; longest loop stall {max(stalls)[1]}")
    print(f"  (each open: {', '.join(f'{took:.0f}' for took in opens)} ms, ratios "
          f"{', '.join(f'{took / peer:.2f}' for took in opens)}; opened through a worker: {len(workers)} "
          f"of {len(opens)}, the others read by the viewer itself from the cache's map)")


async def yaml_stall(zpath, ticker):
    async with Viewer(zpath) as viewer:
        rid = viewer.app.res_uuid
        ticker.reset()
        took, _ = await viewer.timed(section_path(rid))
        ours, ours_text = ticker.worst * 1000, ticker.text()

    archive = Archive(zpath)
    await archive.extract_archive()
    ticker.reset()
    start = time.perf_counter()
    await archive.parse_archive()
    before = time.perf_counter() - start
    peer = ticker.worst * 1000
    print(f"longest loop stall while a results.yaml of {SECTIONS} sections is opened: ours {ours_text}, "
          f"peer (parsed on the viewer's loop and threads) {peer:.0f} ms, ratio ours/peer "
          f"{ours / peer:.3f}; limit {STALL_LIMIT_MS} ms, ratio ours/limit {ours / STALL_LIMIT_MS:.2f}")
    print(f"  (the open took {took / 1000:.1f} s, "
          f"the parse on the loop {before:.1f} s)")


async def worker_start_stall(base, ticker):
    small = []
    for number in range(3):
        report = json.dumps(results_report(100))
        zpath = base / f"small-{number}.zip"
        with zipfile.ZipFile(zpath, "w") as zf:
            zf.writestr("results.json", report)
            zf.writestr("TaskLog.Task-1", f"{HEADER}line\n")
        small.append(zpath)
    async with Viewer(small[0]) as viewer:
        viewer.app.kept._forks.start()  # as the viewer's first load would
        ids = [viewer.app.res_uuid] + [viewer.app.archives.add_archive(path) for path in small[1:]]
        held = bytearray(b"\1") * HELD  # every page touched: the runs the viewer keeps
        await asyncio.sleep(0.05)  # the ticker's turn that the allocation held is not counted
        ours = []
        for rid in ids:
            ticker.reset()
            _, page = await viewer.timed(section_path(rid))
            assert page["count"] > 0, page
            ours.append((ticker.worst, ticker.text()))

    fork = multiprocessing.get_context("fork")
    peer = []
    for _ in range(3):
        start = time.perf_counter()
        worker = fork.Process(target=os._exit, args=(0,))
        worker.start()
        peer.append(time.perf_counter() - start)
        worker.join()
    del held
    worst, ours_text = max(ours)
    peer = max(peer) * 1000
    print(f"longest loop stall while 3 small runs are opened, each in a new parse worker, the viewer "
          f"holding {HELD >> 20} MiB more than at its start: ours {ours_text}, peer (a worker forked "
          f"from the viewer itself) {peer:.1f} ms, ratio ours/peer {worst * 1000 / peer:.3f}; "
          f"limit {STALL_LIMIT_MS} ms, ratio ours/limit {worst * 1000 / STALL_LIMIT_MS:.2f}")


def let_go():
    """The viewers of a row done are freed before the next row: a viewer process holds one,
    and a fork of the process (a parse worker) costs time in proportion to what it holds."""
    gc.collect()
    rss = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    print(f"  (this process now holds {rss / 2**20:.0f} MiB)")


async def main_async(made, base):
    ticker = Ticker()
    await page_after_first_open(made["results.json"], ticker)
    let_go()
    await open_after_restart(made["results.json"], ticker)
    let_go()
    await yaml_stall(made["results.yaml"], ticker)
    let_go()
    await worker_start_stall(base, ticker)
    ticker.task.cancel()


def main():
    base = pathlib.Path(tempfile.mkdtemp(prefix="bench_viewer_cache."))
    try:
        settings.VIEWER_RESULTS_CACHE = base / "store"
        made = build(base)
        asyncio.run(main_async(made, base))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
