"""The Files tab's listing (`GET /results/{rid}/files`) side by side with `find` on the same
unpacked tree.

1. One file at the end of a chain of DEPTH (default 2,000) folders, a zip of a few kilobytes:
   the listing of the unpacked run against `find` printing every entry of the cache directory
   with its size and kind; limit 100 ms at the default depth. (Each folder's path resolved
   from the top made this 150 s.)
2. A wide run: WIDE (default 20,000) files in folders of 100, the same two side by side.
3. A file 10,000 folders deep that no path can reach, so the disk holds none of it and the
   listing adds its folders itself: the listing's time and body against the first case's.

Each request is timed after the run is unpacked, so what is timed is the listing alone, the
child that makes it included; the best of RUNS each. The first request, which unpacks the run,
is printed for each. The viewer runs
in this process on the main thread's loop and is asked over HTTP by a client thread.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python
bench/bench_files_tab.py after ./run dev.
"""

import asyncio
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_viewer_cache import Viewer  # noqa: E402

from torvane.log.commands import settings  # noqa: E402

DEPTH = int(os.environ.get("DEPTH", 2000))
# The chain's listing: about a tenth of a second, as the README says.
CHAIN_LIMIT_MS = 100
WIDE = int(os.environ.get("WIDE", 20_000))
RUNS = int(os.environ.get("RUNS", 5))
OFF_DISK_DEPTH = 10_000


def report(name, ours, peer, limit=None, unit="ms"):
    bar = f"limit {limit:.0f} {unit}" if limit is not None else "no limit"
    print(f"{name}: ours {ours:.2f} {unit}, peer {peer:.2f} {unit}, ratio ours/peer {ours / peer:.2f}, {bar}",
          flush=True)


def make_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("TaskLog.Task-1", "the task started\n")
        for name in members:
            zf.writestr(name, name[-40:])
    return path


def find_ms(folder):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(["find", str(folder), "-printf", "%P %s %y\n"], stdout=subprocess.PIPE, check=True)
        best = min(best, time.perf_counter() - start)
    return best * 1000


async def listing(zpath):
    """(best ms, body bytes, entries, cache directory) of the run's listing."""
    async with Viewer(zpath) as viewer:
        path = f"/results/{viewer.app.res_uuid}/files"
        first, tree = await viewer.timed(path)  # unpacks the run
        print(f"{zpath.name}: the first request, which unpacks the run, {first:.0f} ms", flush=True)
        best = float("inf")
        for _ in range(RUNS):
            ms, _ = await viewer.timed(path)
            best = min(best, ms)
        size = await viewer.size_of(path)
        return best, size, len(tree), viewer.app.archive.dir


async def main():
    with tempfile.TemporaryDirectory(prefix="bench-files-") as base:
        base = pathlib.Path(base)
        settings.VIEWER_RESULTS_CACHE = base / "store"
        chain = make_zip(base / "chain.zip", ["d/" * DEPTH + "leaf.txt"])
        ms, size, entries, folder = await listing(chain)
        print(f"chain of {DEPTH} folders ({chain.stat().st_size} byte zip): {entries} entries, "
              f"a body of {size} bytes")
        report(f"listing of a {DEPTH}-deep chain against find", ms, find_ms(folder),
               CHAIN_LIMIT_MS if DEPTH == 2000 else None)
        chain_ms = ms

        wide = make_zip(base / "wide.zip", [f"f{i // 100:04d}/file{i:06d}.txt" for i in range(WIDE)])
        ms, size, entries, folder = await listing(wide)
        print(f"{WIDE} files in folders of 100: {entries} entries, a body of {size} bytes")
        report(f"listing of {WIDE} files against find", ms, find_ms(folder))

        off = make_zip(base / "off.zip", ["d/" * OFF_DISK_DEPTH + "leaf.txt"])
        ms, size, entries, _ = await listing(off)
        print(f"{OFF_DISK_DEPTH} folders deep, off the disk ({off.stat().st_size} byte zip): {entries} entries, "
              f"a body of {size} bytes")
        report(f"listing of a {OFF_DISK_DEPTH}-deep member off the disk against the {DEPTH}-deep chain",
               ms, chain_ms)


if __name__ == "__main__":
    asyncio.run(main())
