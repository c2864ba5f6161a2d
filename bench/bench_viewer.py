"""Viewer benchmarks: start-up of `torvane logs view` with 2,000 archives in the run area, archive
discovery itself, and the latency of a 10-archive list page.

Peers: start-up against the floor of any aiohttp viewer, a process that only imports aiohttp.web
and binds the port (limit: 1.15 times it), and against a process that does the same discovery,
sort and bind in plain Python with the imports the command used to load; discovery against the
same search and sort written in Python; the list page against parsing the same ten archives
directly with Archive.parse_archive.
"""

import asyncio
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

import make_examples  # noqa: E402

N_ARCHIVES = 2000
REPEATS = 5


def report(name, ours, peer, unit="ms"):
    print(f"{name}: ours {ours:.2f} {unit}, peer {peer:.2f} {unit}, ratio ours/peer {ours / peer:.2f}")


def run_area(base, n):
    """n example archives spread over folders of the user archive area, distinct times."""
    examples = make_examples.build_examples(base / "src")
    archive_dir = base / "user" / "archive"
    for i in range(n):
        folder = archive_dir / f"{i // 100:03d}"
        folder.mkdir(parents=True, exist_ok=True)
        target = folder / f"run{i:05d}.zip"
        shutil.copyfile(examples[i % len(examples)], target)
        os.utime(target, (1_700_000_000 + i, 1_700_000_000 + i))
    return archive_dir


FLOOR_STARTUP = r"""
import socket, sys, time
import aiohttp.web
sock = socket.socket(); sock.bind(("localhost", 0)); sock.listen()
print("\nView at: \n    http://localhost:%d/" % sock.getsockname()[1], file=sys.stderr, flush=True)
time.sleep(30)
"""

PEER_STARTUP = r"""
import getpass, logging, os, pathlib, socket, sys, time
import aiohttp.web, requests, yaml  # the imports the viewer command used to load
import torvane.log.commands.settings as settings
user = settings.USER_ARCHIVES_DIRECTORY / "archive"
shared = settings.VENV_PATH / "users" / getpass.getuser() / "archive"
found = []
for root in (shared, user):
    if root.exists():
        found.extend(root.glob("**/*.zip"))
found.sort(key=lambda p: p.stat().st_mtime, reverse=True)
archive = pathlib.Path(os.path.abspath(found[0]))
sock = socket.socket(); sock.bind(("localhost", 0)); sock.listen()
print("\nView at: \n    http://localhost:%d/" % sock.getsockname()[1], file=sys.stderr, flush=True)
time.sleep(30)
"""


def time_to_view_at(command, env):
    start = time.perf_counter()
    proc = subprocess.Popen(command, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, env=env)
    seen = ""
    try:
        for line in proc.stderr:
            seen += line
            if "View at:" in seen and re.search(r"http://\S+", seen.split("View at:")[1]):
                return (time.perf_counter() - start) * 1000
        raise RuntimeError("no 'View at' line:\n" + seen)
    finally:
        proc.kill()
        proc.wait()


def bench_startup(base):
    env = dict(os.environ, TORVANE_USER_ARCHIVES=str(base / "user"), TORVANE_VENV_PATH=str(base / "venv"),
               TORVANE_CONFIG=str(base / "none.yaml"))
    env.pop("BROWSER", None)
    ours_cmd = [sys.executable, "-m", "torvane.cli.main", "logs", "view", "--no-browser", "--port", "0"]
    floor_cmd = [sys.executable, "-c", FLOOR_STARTUP]
    peer_cmd = [sys.executable, "-c", PEER_STARTUP]
    # Interleaved, so that a burst of load on the machine weighs on all three alike.
    times = {"ours": [], "floor": [], "peer": []}
    for _ in range(REPEATS * 2):
        for name, command in (("ours", ours_cmd), ("floor", floor_cmd), ("peer", peer_cmd)):
            times[name].append(time_to_view_at(command, env))
    ours, floor, peer = (min(times[k]) for k in ("ours", "floor", "peer"))
    name = f"start-up to 'View at' with {N_ARCHIVES} archives"
    print(f"{name} against importing aiohttp.web and binding: ours {ours:.2f} ms, peer {floor:.2f} ms, "
          f"ratio ours/peer {ours / floor:.2f} (limit 1.15)")
    report(f"{name} against the same steps in Python", ours, peer)


def python_find_all_archives(user_dir):
    found = list(user_dir.glob("**/*.zip"))
    return sorted(found, key=lambda p: p.stat().st_mtime, reverse=True)


def bench_discovery(base):
    from torvane.log.commands import archive_registry

    archive_registry.USER_ARCHIVES_DIRECTORY = base / "user"
    archive_registry.VENV_PATH = base / "venv"
    user_dir = base / "user" / "archive"
    assert archive_registry.find_all_archives() == python_find_all_archives(user_dir)

    def best(fn):
        times = []
        for _ in range(REPEATS * 2):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
        return min(times) * 1000

    ours = best(archive_registry.find_all_archives)
    peer = best(lambda: python_find_all_archives(user_dir))
    report(f"find_all_archives over {N_ARCHIVES} archives", ours, peer)


async def list_page_latency(paths):
    from torvane.log.commands import archive_registry
    from torvane.log.commands.archive import Archive

    registry = archive_registry.ArchiveRegistry.__new__(archive_registry.ArchiveRegistry)
    registry.archive_index = archive_registry.OrderedDict()
    registry.rev_archive_lookup = {}
    registry.cur_index = 1
    for p in paths:
        registry.add_archive(p)
    t = time.perf_counter()
    page = await registry.get_archives(offset=0, limit=10)
    first = time.perf_counter() - t
    t = time.perf_counter()
    await registry.get_archives(offset=0, limit=10)
    repeated = time.perf_counter() - t
    assert len(page["results"]) == 10 and all(e["status"] == "completed" for e in page["results"]), page

    archives = [Archive(p) for p in paths]
    t = time.perf_counter()
    await asyncio.gather(*(a.parse_archive() for a in archives))
    direct_first = time.perf_counter() - t
    t = time.perf_counter()
    await asyncio.gather(*(a.parse_archive() for a in archives))
    direct_repeated = time.perf_counter() - t
    return first * 1000, repeated * 1000, direct_first * 1000, direct_repeated * 1000


def bench_list_page(base):
    paths = sorted((base / "user" / "archive").glob("**/*.zip"))[:10]
    runs = [asyncio.run(list_page_latency(paths)) for _ in range(REPEATS)]
    first, repeated, direct_first, direct_repeated = (min(r[i] for r in runs) for i in range(4))
    report("10-archive list page, first call (peer: parse the ten directly)", first, direct_first)
    report("10-archive list page, repeated call (peer: parse the ten again)", repeated, direct_repeated)


def main():
    with tempfile.TemporaryDirectory(prefix="bench_viewer.") as tmp:
        base = pathlib.Path(tmp)
        run_area(base, N_ARCHIVES)
        bench_startup(base)
        bench_discovery(base)
        bench_list_page(base)


if __name__ == "__main__":
    main()
