"""The viewer's memory with the runs that it keeps, against the bound it keeps them to.

Fixture, built in code: eight runs of small containers, each a zip of about 25 KB whose
results.json has 1,000 sections, each with an "extra" of 5,000 empty lists. Such a run is
tiny on disk and as a pickle, and large in memory: the keeper must count what its record
takes, not what it weighs on disk.

A viewer (a BrowseServer in a process of its own, with the eight runs registered) is asked
for each run whole, one after the other; then its resident memory (VmRSS) is read, and its
peak (VmHWM), which also holds a run being rebuilt beside those kept before it is pushed out
(the last run asked for is kept however large). Ours: that memory; peer: VIEWER_KEPT_MEMORY (KEPT_MB in the environment sets
another bound for a quick run); limit: 1.2 times the bound. The keeper's own count of what it
keeps follows.

Then an ordinary run of 100,000 sections (bench_yaml's report), opened by a keeper in this
process: what the keeper counts for it (ours) against what the process's resident memory grew
by (peer); limit: the count within 0.9 to 1.2 of the growth.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python
bench/bench_kept_memory.py after ./run dev.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

RUNS = 8
SECTIONS = 1000
LISTS = 5000
LIMIT = 1.2


def run_zip(path, number):
    sections = [{"id": f"s{i}", "name": f"s{i}", "type": "TestSection", "starttime": "2024-03-05 10:00:00",
                 "stoptime": "2024-03-05 10:00:01", "runtime": 1.0, "result": {"value": "passed"},
                 "logs": {"file": "TaskLog.Task-1", "begin": 0, "size": 10}, "sections": [],
                 "extra": [[] for _ in range(LISTS)]} for i in range(SECTIONS)]
    report = {"report": {"name": f"small containers {number}", "id": f"run-{number}", "submitter": "b",
                         "starttime": "2024-03-05 10:00:00", "stoptime": "2024-03-05 11:00:00", "runtime": 3600,
                         "summary": {"passed": 1},
                         "tasks": [{"id": "Task-1", "name": "task", "type": "Task", "starttime": "2024-03-05 10:00:00",
                                    "stoptime": "2024-03-05 11:00:00", "runtime": 3600,
                                    "logfile": "TaskLog.Task-1", "result": {"value": "passed"},
                                    "summary": {"passed": 1, "total": 1}, "sections": sections}]}}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
        zf.writestr("results.json", json.dumps(report))
        zf.writestr("TaskLog.Task-1", "0: host1: 2024-03-05T10:00:00: %LOG-6-INFO: %[pid=1]: done\n")
    return path


def serve(bound, paths):
    """The viewer, in this process: prints its port, then serves."""
    import socket

    from torvane.log.commands.archive import Archive
    from torvane.log.commands.browse_server import BrowseServer

    app = BrowseServer(archive=Archive(paths[0]), latest=True)
    app.kept.memory = bound
    ids = [app.res_uuid] + [app.archives.add_archive(path) for path in paths[1:]]
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    print(sock.getsockname()[1], " ".join(ids), flush=True)
    app.serve(sock=sock)


def status(pid, *keys):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return [int(fields[key].split()[0]) << 10 for key in keys]


def ordinary_zip(path):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from bench_yaml import results_report

    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("results.json", json.dumps(results_report(sections=100_000, tasks=20), default=str))
        zf.writestr("TaskLog.Task-1", "0: host1: 2024-03-05T10:00:00: %LOG-6-INFO: %[pid=1]: done\n")


def ordinary_run(area):
    """(counted, grown) for a 100,000-section run opened by a keeper in this process."""
    import asyncio
    import gc

    from torvane.log.commands.archive import Archive
    from torvane.log.commands.kept_results import ResultsKeeper

    # Made in a process of its own: the report's objects, freed here, would leave room in this
    # process's heap that the record then fills without growing it.
    path = area / "ordinary.zip"
    subprocess.run([sys.executable, __file__, "--zip", str(path)], check=True)
    gc.collect()
    keeper = ResultsKeeper(store=area / "store")
    archive = Archive(path)

    async def open_run():
        keeper._forks.start()
        before = status(os.getpid(), "VmRSS")[0]
        await keeper.reader(archive)
        if archive in keeper._ending:
            await asyncio.wait([keeper._ending[archive]])
        grown = status(os.getpid(), "VmRSS")[0] - before
        counted = keeper.kept_memory
        await keeper.close()
        return counted, grown

    return asyncio.run(open_run())


def main():
    from torvane.log.commands import settings

    bound = int(os.environ["KEPT_MB"]) << 20 if os.environ.get("KEPT_MB") else settings.VIEWER_KEPT_MEMORY
    with tempfile.TemporaryDirectory() as tmp:
        area = pathlib.Path(tmp)
        paths = [run_zip(area / f"small{n}.zip", n) for n in range(RUNS)]
        print(f"fixture: {RUNS} runs of {SECTIONS} sections with {LISTS} empty lists each, "
              f"zips of {sum(p.stat().st_size for p in paths) // RUNS // 1024} KB")
        env = dict(os.environ, TORVANE_USER_ARCHIVES=str(area / "user"), TORVANE_VENV_PATH=str(area / "venv"),
                   TORVANE_CONFIG=str(area / "none.yaml"))
        viewer = subprocess.Popen([sys.executable, __file__, "--serve", str(bound), *map(str, paths)],
                                  stdout=subprocess.PIPE, text=True, env=env)
        try:
            port, *ids = viewer.stdout.readline().split()
            base = f"http://127.0.0.1:{port}"
            before = status(viewer.pid, "VmRSS")[0]
            started = time.monotonic()
            for rid in ids:
                with urllib.request.urlopen(f"{base}/results/{rid}", timeout=600) as response:
                    response.read()
            took = time.monotonic() - started
            time.sleep(1)  # runs pushed out are freed a slice at a time
            rss, peak = status(viewer.pid, "VmRSS", "VmHWM")
        finally:
            viewer.terminate()
            viewer.wait(30)
    mib = 1 << 20
    print(f"viewer at start: {before / mib:.0f} MiB; {RUNS} runs opened in {took:.1f} s")
    print(f"viewer memory with the kept runs: ours {rss / mib:.0f} MiB, bound (VIEWER_KEPT_MEMORY) "
          f"{bound / mib:.0f} MiB, ratio ours/bound {rss / bound:.2f}, limit {LIMIT:.1f}")
    print(f"viewer peak memory: {peak / mib:.0f} MiB, ratio peak/bound {peak / bound:.2f}")
    # In a process of its own, whose heap the fixture above never filled.
    with tempfile.TemporaryDirectory() as tmp:
        measured = subprocess.run([sys.executable, __file__, "--ordinary", tmp], check=True, env=env,
                                  stdout=subprocess.PIPE, text=True).stdout
    counted, grown = map(int, measured.split()[-2:])
    print(f"a kept run of 100,000 sections: counted (ours) {counted / mib:.0f} MiB, resident memory grown by "
          f"(peer) {grown / mib:.0f} MiB, ratio ours/peer {counted / grown:.2f}, limit 0.9 to 1.2")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(int(sys.argv[2]), [pathlib.Path(p) for p in sys.argv[3:]])
    elif sys.argv[1:2] == ["--zip"]:
        ordinary_zip(pathlib.Path(sys.argv[2]))
    elif sys.argv[1:2] == ["--ordinary"]:
        print(*ordinary_run(pathlib.Path(sys.argv[2])))
    else:
        main()
