"""Toolkit overhead: C++ coroutines and methods against the same code written in Python.

Prints the time per call of ours and of plain Python, their ratio (targets: coroutine round
trip <= 1.5, method call <= 1.2), and peak RSS before and after each million calls (it must
stay flat: a leak of even one object per call would show as tens of MB).
"""

import asyncio
import os
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "glue"))
import glue_testmod as t  # noqa: E402

N = 1_000_000


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


async def py_identity(x):
    return x


class PyRunner:
    def bump(self, x):
        return x


async def await_loop(fn):
    start = time.perf_counter()
    for i in range(N):
        await fn(i)
    return time.perf_counter() - start


def call_loop(obj):
    start = time.perf_counter()
    for i in range(N):
        obj.bump(i)
    return time.perf_counter() - start


def best(f, *args, repeat=3):
    return min(f(*args) for _ in range(repeat))


def report(name, ours, peer, target):
    print(
        f"{name}: ours {ours * 1e9 / N:.1f} ns, peer {peer * 1e9 / N:.1f} ns, "
        f"ratio ours/peer {ours / peer:.2f} (target <= {target})"
    )


def main():
    rss0 = peak_rss_mb()
    ours = best(lambda: asyncio.run(await_loop(t.co_identity)))
    rss1 = peak_rss_mb()
    peer = best(lambda: asyncio.run(await_loop(py_identity)))
    report("coroutine round trip", ours, peer, 1.5)
    print(f"coroutine round trip: peak RSS {rss0:.1f} MB before, {rss1:.1f} MB after 3x{N:,}")

    rss0 = peak_rss_mb()
    ours = best(call_loop, t.Runner())
    rss1 = peak_rss_mb()
    peer = best(call_loop, PyRunner())
    report("method call", ours, peer, 1.2)
    print(f"method call: peak RSS {rss0:.1f} MB before, {rss1:.1f} MB after 3x{N:,}")


if __name__ == "__main__":
    main()
