"""Benchmarks of the results model's section reads, ours against plain Python peers.

1. `all_executions` on a 30 MB section holding 6,600 device command executions among 132,000
   headed lines, against a straightforward pure-Python scan with `re`, line by line; against the
   physical limit, `grep -c '+++'` on the same file (its output piped: written to /dev/null,
   grep stops at the first match), with the limit of three times grep; and the time that the
   scan holds the event loop's thread (wall time less the loop's idle time in its selector),
   with the limit of 10 ms.
2. A `read_log_lines` page of 100 lines at line 900,000 of a 1,000,000-line section, against
   readlines-then-slice: time, and peak memory (the process's peak resident size, reset before
   each run, so native allocations count too).

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python bench/bench_parser.py
after ./run dev.
"""

import asyncio
import gc
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "parser"))

import pyref  # noqa: E402
from parser_support import archive_class  # noqa: E402

from torvane.log.commands.parser.base_parser import BaseResultsParser, LogSection  # noqa: E402

HOST = "bench-host"


def header(seq, message):
    return (f"{seq}: {HOST}: 2024-03-05T14:{seq // 60 % 60:02d}:{seq % 60:02d}: %LOG-6-INFO: "
            f"%[pid=4242][pname=MainProcess]: {message}\n")


def write_section_log(path, executions=6600, headed=132_000, target=30 * 1024 * 1024):
    """A task log as device tests write it: each execution (command, configuration or ping with
    its target line) is its header, device output and the headed line that closes it, followed
    by framework lines while nothing is open."""
    per = target // executions
    framework = headed // executions - 2
    out = []
    seq = 0
    for i in range(executions):
        start = len(out)
        kind = i % 3
        if kind == 0:
            out.append(header(seq, f"+++ R{i % 7}: executing command 'show interfaces {i}' +++"))
        elif kind == 1:
            out.append(header(seq, f"+++ R{i % 7}: config +++"))
        else:
            out.append(header(seq, f"+++ R{i % 7}: ping +++"))
            out.append(f"Target IP address: 10.0.{i % 250}.{i % 200}\n")
        seq += 1
        tail = [header(seq, "step done, checking the next device")]
        seq += 1
        for k in range(framework):
            tail.append(header(seq, f"verifying interface state of R{i % 7}, attempt {k}"))
            seq += 1
        size = sum(len(x) for x in out[start:]) + sum(len(x) for x in tail)
        while size < per:
            line = f"  GigabitEthernet0/{seq % 48} is up, line protocol is up {seq:08d}\n"
            out.append(line)
            size += len(line)
            seq += 1
        out.extend(tail)
    path.write_text("".join(out))
    return path.stat().st_size


def best_of(n, fn):
    times = []
    result = None
    for _ in range(n):
        result = None  # the previous result is freed outside the timing
        gc.collect()
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def grep_count(path):
    """grep -c '+++' with its output piped, as a program that reads the file once."""
    out = subprocess.run(["grep", "-c", "+++", str(path)], stdout=subprocess.PIPE, check=True)
    return int(out.stdout)


def loop_thread_time(loop, coro_fn, n):
    """Min over n runs of the time the event loop's thread is busy in one run: wall time less the
    time the loop waits in its selector while worker threads do the blocking part."""
    selector = loop._selector
    select = selector.select
    idle = [0.0]

    def timed_select(timeout=None):
        t = time.perf_counter()
        try:
            return select(timeout)
        finally:
            idle[0] += time.perf_counter() - t

    selector.select = timed_select
    try:
        busy = []
        for _ in range(n):
            gc.collect()
            idle[0] = 0.0
            t = time.perf_counter()
            loop.run_until_complete(coro_fn())
            busy.append(time.perf_counter() - t - idle[0])
        return min(busy)
    finally:
        del selector.select


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def peak_delta(fn):
    """Runs fn once; returns (its result, peak resident growth in bytes)."""
    gc.collect()
    reset_peak()
    base = rss_kb("VmRSS")
    result = fn()
    return result, (rss_kb("VmHWM") - base) * 1024


def read_floor(path):
    """Reading the file's bytes once, nothing else: the limit for any scan of it."""
    buf = bytearray(1 << 18)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buf):
            pass


def report(name, ours, peer, floor):
    print(f"{name}: ours {ours:.4f}s, peer {peer:.4f}s, ratio ours/peer {ours / peer:.3f} "
          f"(reading the bytes alone: {floor:.4f}s)")


def main():
    tmp = tempfile.mkdtemp(prefix="bench_parser.")
    # The run archive (its stand-in when the archive module is not built), over an empty zip
    # that is unpacked first; the section logs are then written into its directory.
    zip_path = pathlib.Path(tmp) / "bench.zip"
    zipfile.ZipFile(zip_path, "w").close()
    archive = archive_class()(zip_path, unzip_dir=tmp)
    loop = asyncio.new_event_loop()
    loop.run_until_complete(archive.extract_archive())
    print(f"archive: {type(archive).__module__}.{type(archive).__name__}")
    reader = BaseResultsParser(archive)
    reader.results = {"meta": {"exec_host": HOST}, "scripts": [], "summary": {}}
    archive.results = reader

    # 1. executions
    log = pathlib.Path(str(archive.dir)) / "task.log"
    size = write_section_log(log)
    section = LogSection(archive, {"id": "1", "log_file": "task.log"}, HOST)
    ours_t, ours = best_of(10, lambda: loop.run_until_complete(section.all_executions()))
    peer_t, peer = best_of(5, lambda: pyref.all_executions(section.logfile, HOST))
    assert ours == peer and len(ours) == 6600, (len(ours), len(peer))
    floor_t, _ = best_of(5, lambda: read_floor(section.logfile))
    name = f"all_executions, {size / 2**20:.1f} MB section, {len(ours)} executions"
    report(name, ours_t, peer_t, floor_t)
    grep_t, plus3 = best_of(10, lambda: grep_count(log))
    assert plus3 == len(ours)
    print(f"{name} against grep -c '+++': ours {ours_t:.4f}s, peer {grep_t:.4f}s, "
          f"ratio ours/peer {ours_t / grep_t:.3f} (limit 3.000)")
    busy = loop_thread_time(loop, section.all_executions, 10)
    print(f"{name}, on the event loop's thread: ours {busy:.4f}s (limit 0.0100s)")
    log.unlink()

    # 2. a line page deep in a large section
    big = pathlib.Path(str(archive.dir)) / "big.log"
    with open(big, "w") as f:
        for i in range(1_000_000):
            f.write(f"{i}: {HOST}: 2024-03-05T14:07:09: %LOG-6-INFO: %[pid=1]: line {i:07d}\n")
    big_size = big.stat().st_size
    section = LogSection(archive, {"id": "2", "log_file": "big.log"}, HOST)

    def ours_page():
        return loop.run_until_complete(section.read_log_lines(900_000, 100))

    def peer_page():
        lines = pyref.read_section_lines(section.logfile)
        return {"count": len(lines), "file_content": "".join(lines[900_000:900_100])}

    ours_t, ours = best_of(5, ours_page)
    peer_t, peer = best_of(3, peer_page)
    assert ours == peer and ours["count"] == 1_000_000
    page_bytes = len(ours["file_content"].encode())
    floor_t, _ = best_of(5, lambda: read_floor(section.logfile))
    report(f"read_log_lines 100 lines at line 900000 of 1000000 ({big_size / 2**20:.0f} MB)",
           ours_t, peer_t, floor_t)
    _, ours_mem = peak_delta(ours_page)
    _, peer_mem = peak_delta(peer_page)
    print(f"read_log_lines peak memory: ours {ours_mem / 2**20:.2f} MB, peer "
          f"{peer_mem / 2**20:.2f} MB, ratio ours/peer {ours_mem / max(peer_mem, 1):.3f} "
          f"(page {page_bytes / 1024:.1f} KB, section {big_size / 2**20:.0f} MB)")
    big.unlink()
    loop.close()
    os.rmdir(str(archive.dir))
    zip_path.unlink()
    os.rmdir(tmp)


if __name__ == "__main__":
    main()
