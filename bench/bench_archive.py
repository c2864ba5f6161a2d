"""Run archive access against its peers, side by side in one run.

    first page of a 300 MB, 5,000-member zip   ours: Archive parse + byte page (whole unpack)
                                               peer: `unzip -q` of the same zip
                                               limits: reading the zip's bytes; zlib alone
                                               inflating and CRC-checking every member in
                                               memory on all cores, nothing written (ours
                                               inflates members up to 8 MiB with libdeflate,
                                               which is faster than that); the event loop
                                               never held more than 20 ms
    first page of a 100,000-member zip         the same with small members: the central
                                               directory and the member plan dominate
    byte page at 900 MB of a 1 GB file         ours: FileHandler.read_bytes
                                               peer: the same read through aiofiles
    tail start of a 1 GB log                   ours: RunInfoFileHandler.get_tail_start
                                               peer: `wc -l` (a line count, the scan's floor)
    load the results JSON cache (57,000        ours: Archive._read_parsed_result (the native
    sections)                                  JSON loader); peer: json.load of the same file;
                                               limit: 1.5 times the peer
    open a run from its results JSON cache     ours: Archive.parse_archive over the cache of a
    (57,000 sections)                          run (the record that the viewer writes after a
                                               parse), then its overview, task names and a
                                               section lookup (the section index is built then)
                                               peer: json.load of the same cache file
                                               limit: 1.5 times the peer

While ours runs, a ticker task on the event loop records the longest gap between its ticks (the
loop held by our work, by the GIL, or by a busy machine; the same ticker on an idle loop shows
the machine's share) and the most processor time that the loop's own thread spent between two
ticks (our work alone); the process's peak memory is read before and after the tail-start scan. The fixtures are made
in a scratch folder under /tmp at the first run and reused (delete /tmp/torvane-bench-archive
to rebuild them). Name rows to run only those: `bench_archive.py first_page byte_pages
tail_start many_members open_from_cache cache_load` (default: all). Every figure is the best of several runs:
the machine may be shared.
"""

import asyncio
import concurrent.futures
import gc
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import struct
import time
import zipfile
import zlib

import aiofiles

from torvane.log.commands import archive as A
from torvane.log.commands import settings

WORK = pathlib.Path(os.environ.get("TORVANE_BENCH_DIR", "/tmp/torvane-bench-archive"))
ZIP = WORK / "run-300mb.zip"
MANY_ZIP = WORK / "run-100k-members.zip"
MANY_MEMBERS = 100_000
LOOP_LIMIT_MS = 20
BIG_LOG = WORK / "TaskLog.1gb"
MEMBERS = 5000
ZIP_BYTES = 300 << 20
LOG_BYTES = 1 << 30
CACHED_ZIP = WORK / "run-cached.zip"
CACHE_ROOT = WORK / "cache-open"
CACHED_SECTIONS = 57_000
OPEN_LIMIT = 1.5


def log_lines(n, seed):
    """Task-log-like lines with a random part, so that they compress about as logs do."""
    rnd = os.urandom(n * 8).hex()
    return "".join(
        f"{seed + i:08d} host-{i % 7} 2024-05-06 07:08:{i % 60:02d}.123456 app 6 MSG [t] "
        f"token={rnd[16 * i : 16 * i + 16]} value={i * 37 % 1000}\n"
        for i in range(n)
    ).encode()


def make_zip():
    if ZIP.exists():
        return
    WORK.mkdir(parents=True, exist_ok=True)
    tmp = ZIP.with_suffix(".part")
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        zf.writestr("TaskLog.Task-1", log_lines(20000, 0))
        i = 1
        while i < MEMBERS:
            left = ZIP_BYTES - tmp.stat().st_size
            per = max(left // (MEMBERS - i), 1024)
            # About two bytes of text per byte of zip with these lines at level 1.
            zf.writestr(f"logs/task-{i // 100:02d}/section-{i:05d}.log", log_lines(max(per * 2 // 110, 1), i))
            i += 1
    tmp.rename(ZIP)


def make_many_zip():
    if MANY_ZIP.exists():
        return
    WORK.mkdir(parents=True, exist_ok=True)
    tmp = MANY_ZIP.with_suffix(".part")
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        zf.writestr("TaskLog.Task-1", log_lines(200, 0))
        for i in range(1, MANY_MEMBERS):
            zf.writestr(f"logs/task-{i // 1000:03d}/section-{i:06d}.log", log_lines(3, i))
    tmp.rename(MANY_ZIP)


def make_big_log():
    if BIG_LOG.exists() and BIG_LOG.stat().st_size >= LOG_BYTES:
        return
    WORK.mkdir(parents=True, exist_ok=True)
    block = log_lines(40000, 0)
    with open(BIG_LOG, "wb") as f:
        written = 0
        while written < LOG_BYTES:
            f.write(block)
            written += len(block)


class Ticker:
    """Measures the longest time the event loop went without running this task (`worst`), and
    the most processor time that the loop's thread spent between two of its ticks (`cpu`)."""

    def __init__(self):
        self.worst = 0.0
        self.cpu = 0.0
        self._task = None

    async def _run(self):
        last, last_cpu = time.perf_counter(), time.thread_time()
        while True:
            await asyncio.sleep(0.001)
            now, now_cpu = time.perf_counter(), time.thread_time()
            self.worst = max(self.worst, now - last)
            self.cpu = max(self.cpu, now_cpu - last_cpu)
            last, last_cpu = now, now_cpu

    def __enter__(self):
        self._task = asyncio.ensure_future(self._run())
        return self

    def __exit__(self, *exc):
        self._task.cancel()


def line(name, ours, peer, unit="s", extra=""):
    print(f"{name}: ours {ours:.4f} {unit}, peer {peer:.4f} {unit}, ratio ours/peer {ours / peer:.2f}{extra}")


async def first_page_once(zpath=ZIP):
    arch = A.Archive(zpath)
    try:
        start = time.perf_counter()
        with Ticker() as ticker:
            await arch.parse_archive()
            page = await arch.read_bytes(arch.dir / "TaskLog.Task-1", 0, 0, 0, 4096)
        elapsed = time.perf_counter() - start
        assert page["file_content"].startswith("00000000") and arch._uncompressed
        return elapsed, ticker
    finally:
        await arch.__aexit__(None, None, None)


def loop_note(tickers, idle):
    worst = [t.worst * 1000 for t in tickers]
    return (
        f"event loop longest block {min(worst):.1f} ms (min of {len(worst)} runs:"
        f" {', '.join(f'{w:.1f}' for w in worst)}), target {LOOP_LIMIT_MS} ms;"
        f" the loop thread's own work at most {max(t.cpu for t in tickers) * 1000:.1f} ms;"
        f" {idle * 1000:.1f} ms on an idle loop meanwhile"
    )


def unzip_once(zpath=ZIP):
    out = tempfile.mkdtemp(prefix="bench-unzip-")
    try:
        start = time.perf_counter()
        subprocess.run(["unzip", "-q", "-o", str(zpath), "-d", out], check=True)
        return time.perf_counter() - start
    finally:
        shutil.rmtree(out)


def inflate_limit():
    """Every member inflated and checked against its CRC in memory on all cores (zlib releases
    the GIL), nothing written: the floor of an unpacking that must write the same bytes."""
    spans = []
    with zipfile.ZipFile(ZIP) as zf, open(ZIP, "rb") as f:
        for info in zf.infolist():
            if info.is_dir():
                continue
            f.seek(info.header_offset + 26)
            name_len, extra_len = struct.unpack("<HH", f.read(4))
            spans.append((info.header_offset + 30 + name_len + extra_len, info.compress_size, info.CRC, info.compress_type))
    fd = os.open(ZIP, os.O_RDONLY)

    def one(span):
        at, size, crc, method = span
        data = os.pread(fd, size, at)
        out = zlib.decompress(data, -15) if method == zipfile.ZIP_DEFLATED else data
        if zlib.crc32(out) != crc:
            raise zipfile.BadZipFile("bad CRC")

    try:
        start = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            list(pool.map(one, spans, chunksize=8))
        return time.perf_counter() - start
    finally:
        os.close(fd)


async def idle_loop_gap(seconds=2.0):
    """The longest gap of the ticker on an idle loop: what the machine's load alone costs."""
    with Ticker() as ticker:
        await asyncio.sleep(seconds)
    return ticker.worst


def read_limit():
    """Reading the zip's bytes from the page cache: the floor of any unpacking."""
    fd = os.open(ZIP, os.O_RDONLY)
    try:
        start, at = time.perf_counter(), 0
        while chunk := os.pread(fd, 8 << 20, at):
            at += len(chunk)
        return time.perf_counter() - start
    finally:
        os.close(fd)


async def bench_first_page():
    unzip_once()  # both read the zip from the page cache
    ours, peer, limit, reading, tickers = [], [], [], [], []
    idle = await idle_loop_gap()
    for _ in range(3):
        peer.append(unzip_once())
        t, ticker = await first_page_once()
        ours.append(t)
        tickers.append(ticker)
        limit.append(inflate_limit())
        reading.append(read_limit())
    line(
        "first page of a 300 MB 5000-member zip vs unzip -q",
        min(ours),
        min(peer),
        extra=f" (limits: reading the zip {min(reading):.4f} s, zlib inflating and CRC-checking"
        f" every member in memory on {len(os.sched_getaffinity(0))} threads {min(limit):.4f} s;"
        f" {loop_note(tickers, idle)})",
    )


async def bench_many_members():
    make_many_zip()
    unzip_once(MANY_ZIP)
    ours, peer, tickers = [], [], []
    idle = await idle_loop_gap()
    for _ in range(3):
        peer.append(unzip_once(MANY_ZIP))
        t, ticker = await first_page_once(MANY_ZIP)
        ours.append(t)
        tickers.append(ticker)
    line(
        f"first page of a {MANY_MEMBERS}-member zip vs unzip -q",
        min(ours),
        min(peer),
        extra=f" ({loop_note(tickers, idle)})",
    )


async def aiofiles_page(path, pos, size):
    async with aiofiles.open(path, "r", newline="\n") as f:
        await f.seek(pos)
        return await f.read(size)


async def bench_byte_pages():
    handler = A.FileHandler(BIG_LOG.parent)
    for at in (0, 900 << 20):
        runs = 300
        start = time.perf_counter()
        for _ in range(runs):
            page = await handler.read_bytes(BIG_LOG, log_start=at, log_size=8192, offset=0, limit=4096)
        ours = (time.perf_counter() - start) / runs
        start = time.perf_counter()
        for _ in range(runs):
            text = await aiofiles_page(BIG_LOG, at, 4096)
        peer = (time.perf_counter() - start) / runs
        assert page["file_content"] == text
        line(f"byte page at {at >> 20} MB of a 1 GB file vs aiofiles", ours * 1e3, peer * 1e3, unit="ms")


async def bench_tail_start():
    handler = A.RunInfoFileHandler(BIG_LOG.parent)
    subprocess.run(["wc", "-l", str(BIG_LOG)], check=True, capture_output=True)  # warm the cache
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    with Ticker() as ticker:
        result = await handler.get_tail_start(BIG_LOG.name)
    ours = time.perf_counter() - start
    grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    start = time.perf_counter()
    count = int(subprocess.run(["wc", "-l", str(BIG_LOG)], check=True, capture_output=True, text=True).stdout.split()[0])
    peer = time.perf_counter() - start
    assert result["start_line"] == count - 21
    line(
        "tail start of a 1 GB log vs wc -l",
        ours,
        peer,
        extra=f" (peak memory grew {grew / 1024:.1f} MB; event loop longest block {ticker.worst * 1000:.1f} ms)",
    )


async def make_cached_run():
    """A run archive whose cache directory holds the results JSON cache of a "results.json" run
    of CACHED_SECTIONS sections, as the viewer writes it after a parse."""
    cache = CACHE_ROOT / CACHED_ZIP.stem / settings.CACHED_RESULT_FILE
    if cache.exists():
        return cache
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import bench_yaml  # the report generator of the reader benchmarks
    from torvane.log.commands.parser.yaml_reader import YamlResultParser

    with tempfile.TemporaryDirectory() as tmp:
        report = pathlib.Path(tmp) / "results.json"
        report.write_text(json.dumps(bench_yaml.results_report(sections=CACHED_SECTIONS)))
        WORK.mkdir(parents=True, exist_ok=True)
        with zipfile.ZipFile(CACHED_ZIP, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.write(report, "results.json")
        reader = await YamlResultParser(bench_yaml.Arch(tmp)).parse()
        cache.parent.mkdir(parents=True, exist_ok=True)
        part = cache.with_suffix(".part")
        with open(part, "w") as f:
            json.dump(reader.results, f, default=str)
        part.rename(cache)
    return cache


async def open_from_cache_once():
    """Seconds to open the cached run as the viewer's first request does (the event loop is held
    throughout: the cache is read and indexed on it), and the number of sections."""
    arch = A.Archive(CACHED_ZIP, unzip_dir=CACHE_ROOT)
    gc.collect()
    start = time.perf_counter()
    await arch.parse_archive()
    reader = arch.results
    reader.get_overview()
    tasks = reader.get_task_names()
    first = reader.get_section("1")
    elapsed = time.perf_counter() - start
    assert tasks and first is not None and not arch._uncompressed
    return elapsed, len(reader.sections_dict)


def json_load_once(path):
    gc.collect()
    start = time.perf_counter()
    with open(path) as f:
        json.load(f)
    return time.perf_counter() - start


async def bench_open_from_cache():
    cache = await make_cached_run()
    json_load_once(cache)  # both read the file from the page cache
    ours, peer = [], []
    for _ in range(5):
        t, sections = await open_from_cache_once()
        ours.append(t)
        peer.append(json_load_once(cache))
    best, floor = min(ours), min(peer)
    print(
        f"open a run of {sections} sections from its results JSON cache"
        f" ({cache.stat().st_size / 2**20:.0f} MB) vs json.load of the cache: ours {best:.4f} s,"
        f" peer {floor:.4f} s, limit {OPEN_LIMIT * floor:.4f} s, ratio ours/peer"
        f" {best / floor:.2f} (limit {OPEN_LIMIT}; best of {len(ours)} runs each; ours:"
        f" {', '.join(f'{t:.3f}' for t in ours)})"
    )


async def bench_cache_load():
    """The results JSON cache alone: the archive's reader of it (the native JSON loader while
    json is the standard module) against json.load, each with its record freed after it."""
    cache = await make_cached_run()
    arch = A.Archive(CACHED_ZIP, unzip_dir=CACHE_ROOT)
    json_load_once(cache)  # both read the file from the page cache

    async def ours_once():
        gc.collect()
        start = time.perf_counter()
        record = await arch._read_parsed_result(cache)
        elapsed = time.perf_counter() - start
        assert record
        return elapsed

    ours, peer = [], []
    for _ in range(5):
        ours.append(await ours_once())
        peer.append(json_load_once(cache))
    best, floor = min(ours), min(peer)
    print(
        f"load the results JSON cache ({cache.stat().st_size / 2**20:.0f} MB) vs json.load of it:"
        f" ours {best:.4f} s, peer {floor:.4f} s, limit {OPEN_LIMIT * floor:.4f} s, ratio ours/peer"
        f" {best / floor:.2f} (worst run {max(ours) / floor:.2f}; best of {len(ours)} runs each)"
    )


async def main():
    rows = {
        "first_page": bench_first_page,
        "byte_pages": bench_byte_pages,
        "tail_start": bench_tail_start,
        "many_members": bench_many_members,
        "open_from_cache": bench_open_from_cache,
        "cache_load": bench_cache_load,
    }
    chosen = sys.argv[1:] or list(rows)
    if {"first_page", "byte_pages", "tail_start", "many_members"} & set(chosen):
        make_zip()
        print(f"fixtures: {ZIP} ({ZIP.stat().st_size >> 20} MB)")
    if {"byte_pages", "tail_start"} & set(chosen):
        make_big_log()
        print(f"fixtures: {BIG_LOG} ({BIG_LOG.stat().st_size >> 20} MB)")
    for name in chosen:
        await rows[name]()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
