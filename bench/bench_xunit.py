"""Benchmarks of the xUnit reader, ours against junitparser.

1. `XunitReader.parse` of a 50 MB report (1,000 suites x 200 cases, with failures, errors,
   skips and captured output) against junitparser reading the same file and walking every
   suite and case (names, times, results with their texts, output). Limit 0.9 times the peer,
   on every run: after one unmeasured run of each, the runs go in pairs (which side goes first
   alternates), each of ours is set against the peer run of its pair, and the worst of those
   ratios is printed beside the best. Also the longest stall of the event loop while ours runs
   (a ticker on the loop measures it), the worst over the runs, against its limit of 100 ms.
2. The fixed cost of one tiny parse, process pool start-up included, against junitparser on the
   same tiny file.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python bench/bench_xunit.py
after ./run dev.
"""

import asyncio
import ctypes
import gc
import pathlib
import random
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "parser"))

from junitparser import JUnitXml  # noqa: E402
from parser_support import archive_class  # noqa: E402

from torvane.log.commands.parser.xunit_reader import XunitReader  # noqa: E402

LIMIT = 0.9
STALL_LIMIT = 0.1
RUNS = 5
TRACE = "".join(f"    File \"tests/test_router.py\", line {n}, in check_{n}\n        step_{n}()\n"
                for n in range(6))


def write_report(path, suites=1000, cases=200):
    rnd = random.Random(7)
    out = ['<?xml version="1.0" encoding="utf-8"?>\n<testsuites name="bench">\n']
    for s in range(suites):
        out.append(f'  <testsuite name="lab.suite{s}" tests="{cases}" time="{rnd.random() * 100:.3f}" '
                   f'timestamp="2026-03-05T14:{s // 60 % 60:02d}:{s % 60:02d}" hostname="exhost1">\n'
                   f'    <properties>\n'
                   f'      <property name="script" value="/srv/suites/suite{s}.py --testbed lab-a"/>\n'
                   f'      <property name="log" value="TaskLog.Task-1"/>\n'
                   f'    </properties>\n')
        for c in range(cases):
            k = rnd.random()
            out.append(f'    <testcase classname="lab.suite{s}.TestRouter" name="test_case_{c}" '
                       f'time="{rnd.random() * 5:.3f}">')
            if k < 0.75:
                out.append(f"<system-out>R{c % 7}: Success rate is 100 percent (5/5)\n"
                           f"checked {c} interfaces</system-out>")
            elif k < 0.88:
                out.append(f'\n      <failure message="assert {c} == {c + 1}" type="AssertionError">'
                           f"Traceback (most recent call last):\n{TRACE}AssertionError: assert {c} == "
                           f"{c + 1}</failure>\n      <system-out>captured output of case {c}\n"
                           f"line two\nline three</system-out>\n    ")
            elif k < 0.95:
                out.append(f'\n      <error message="fixture failed" type="RuntimeError">'
                           f"Traceback (most recent call last):\n{TRACE}RuntimeError: R{c % 7} did "
                           f"not answer</error>\n    ")
            else:
                out.append('<skipped message="not on this platform" type="pytest.skip">'
                           "tests/test_router.py:40: not on this platform</skipped>")
            out.append("</testcase>\n")
        out.append("  </testsuite>\n")
    out.append("</testsuites>\n")
    path.write_text("".join(out))


def peer_walk(path):
    cases = 0
    for suite in JUnitXml.fromfile(str(path)):
        suite.name, suite.time, suite.timestamp
        for prop in suite.properties():
            prop.name, prop.value
        for case in suite:
            case.name, case.classname, case.time
            for result in case.result:
                result.type, result.message, result.text
            case.system_out, case.system_err
            cases += 1
    return cases


async def ours_with_stall(archive):
    """Parses once; returns (seconds, longest loop stall in seconds, sections indexed)."""
    longest = 0.0
    done = False

    async def ticker():
        nonlocal longest
        tick = 0.002
        while not done:
            before = time.perf_counter()
            await asyncio.sleep(tick)
            longest = max(longest, time.perf_counter() - before - tick)

    watcher = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)
    start = time.perf_counter()
    reader = await XunitReader(archive).parse()
    elapsed = time.perf_counter() - start
    done = True
    await watcher
    return elapsed, longest, len(reader.sections_dict)


def _malloc_trim():
    try:
        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return None  # not glibc


MALLOC_TRIM = _malloc_trim()


def settle():
    """Leaves the process as clean for the next run as the last one found it: the collector
    frees what the last run dropped, and the C allocator merges the small blocks the last run
    freed. glibc defers that merge to the next allocation of a kilobyte or more on the same
    thread, which then pays for all of it: after the peer's run frees its tree (millions of
    small blocks) that is a quarter of a second, which would be charged to whichever run comes
    next (and to our event loop's longest stall when ours does)."""
    gc.collect()
    if MALLOC_TRIM is not None:
        MALLOC_TRIM(0)


def best(times):
    return min(times)


def line(name, ours, peer, unit="s", extra=""):
    print(f"{name}: ours {ours:.3f} {unit}, peer {peer:.3f} {unit}, ratio ours/peer "
          f"{ours / peer:.2f}{extra}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "cache").mkdir()
        # The tiny parse first: a worker forked from a process that has held a large parse
        # costs more to start.
        tiny = archive_class()(tmp / "tiny.zip", unzip_dir=tmp / "cache")
        write_report(tiny.dir / "xunit.xml", suites=1, cases=3)
        ours = []
        for _ in range(15):
            ours.append(asyncio.run(ours_with_stall(tiny))[0])
        peer = []
        for _ in range(15):
            start = time.perf_counter()
            peer_walk(tiny.dir / "xunit.xml")
            peer.append(time.perf_counter() - start)
        line("fixed cost of one tiny parse (process pool start-up included)",
             statistics.median(ours) * 1000, statistics.median(peer) * 1000, unit="ms")

        big = archive_class()(tmp / "big.zip", unzip_dir=tmp / "cache")
        report = big.dir / "xunit.xml"
        write_report(report)
        size = report.stat().st_size / 2**20

        def peer_run():
            settle()
            start = time.perf_counter()
            cases = peer_walk(report)
            return time.perf_counter() - start, cases

        def our_run():
            settle()
            return asyncio.run(ours_with_stall(big))

        # One unmeasured run of each first (file cache, first imports and allocations); then
        # each pair runs the two back to back, the side that goes first alternating, so that a
        # drift of the machine's load weighs on both sides alike.
        our_run()
        peer_run()
        runs, stalls, peers = [], [], []
        for n in range(RUNS):
            if n % 2:
                peer, cases = peer_run()
                elapsed, stall, sections = our_run()
            else:
                elapsed, stall, sections = our_run()
                peer, cases = peer_run()
            runs.append(elapsed)
            stalls.append(stall)
            peers.append(peer)
        assert sections == cases + 1000, (sections, cases)
        pairs = [o / p for o, p in zip(runs, peers)]
        line(f"parse of a {size:.0f} MB report (1,000 suites x 200 cases)", best(runs), best(peers),
             extra=f", limit {LIMIT * best(peers):.3f} s (ratio limit {LIMIT}, best of {RUNS} runs "
             f"each); every run: ratios {', '.join(f'{r:.2f}' for r in pairs)}, worst "
             f"{max(pairs):.2f} (limit {LIMIT}); longest event-loop stall {max(stalls):.3f} s (limit "
             f"{STALL_LIMIT:.3f} s, ratio {max(stalls) / STALL_LIMIT:.2f})")


if __name__ == "__main__":
    main()
