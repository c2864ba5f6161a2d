"""The example job of the README: followed over its reporter socket from start to end, its section
logs lie in its task log, and its archive lands where the live view's keep-alive looks."""

import asyncio
import os
import pathlib
import select
import subprocess
import sys
import time
import zipfile

from torvane.log.commands.parser.live import SectionHandler
from torvane.reporter import ReportClient

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "live_job.py"


def wait_for_socket(proc, timeout=20):
    """The job's reporter socket, once the job says it serves on it (it prints its run directory
    after its reporter listens), and what it printed up to there. Read a byte at a time, past
    the pipe's file object, so that communicate() later reads on from there."""
    out, end = b"", time.monotonic() + timeout
    while not out.endswith(b"\n") or not out.splitlines()[-1].startswith(b"Run directory: "):
        ready, _, _ = select.select([proc.stdout], [], [], max(0, end - time.monotonic()))
        assert ready, f"the example job did not start its reporter in {timeout} s: {out}"
        byte = os.read(proc.stdout.fileno(), 1)
        if not byte:
            proc.wait()
            raise AssertionError(f"the example job made no reporter socket: {out}{proc.stderr.read()}")
        out += byte
    run_dir = out.splitlines()[-1].decode().removeprefix("Run directory: ")
    return pathlib.Path(run_dir) / "reporter.sock", out.decode()


def test_example_job_runs_to_its_archive(tmp_path):
    area = tmp_path / "area"
    proc = subprocess.Popen([sys.executable, str(EXAMPLE), str(area), "--pace", "0", "--wait", "20"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        sock, first = wait_for_socket(proc)
        events = []

        async def follow():
            client = ReportClient(socketpath=str(sock))
            client.connect()

            async def on_event(event):
                events.append(event)

            await asyncio.wait_for(client.subscribe(on_event), 20)

        asyncio.run(follow())
        out, err = proc.communicate(timeout=20)
        out = first + out
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err

    names = [e["event"] for e in events]
    assert names[0] == "start_testsuite" and names[-1] == "stop_testsuite"
    assert names.count("start_section") == names.count("stop_section") == 9
    run_dir = sock.parent
    assert not sock.exists()  # the job's reporter is gone with the job

    # The live view finds the archive as <area>/archive/**/<run name>.zip.
    archive = next((area / "archive").glob(f"**/{run_dir.name}.zip"))
    assert f"Archive: {archive}" in out
    with zipfile.ZipFile(archive) as zf:
        assert sorted(zf.namelist()) == ["TaskLog.Task-1", "env.txt", "results.json"]

    # Each stopped section's log is its slice of the task log, written by the task-log handler.
    task_log = (run_dir / "TaskLog.Task-1").read_bytes()
    handler = SectionHandler()
    records = [handler.parse_section(e) for e in events]
    stopped = [(e, r) for e, r in zip(events, records) if r["event"] == "stop_section"]
    for e, r in stopped:
        text = task_log[r["log_start"]:r["log_start"] + r["log_size"]].decode()
        assert text.splitlines()[0].endswith(f": Starting {e['type']} {e['name']}")
        assert text.splitlines()[-1].endswith(f" is => {r['result'].upper()}")
    stopped = [r for _, r in stopped]
    assert {r["section_name"]: r["result"] for r in stopped}["routing_test"] == "failed"
    assert all(r["task_id"] == "2" for r in stopped)

    # The archived run, read as the viewer reads it, is what the live view showed: the same
    # task and sections under the same parents, with the same results and log slices, and the
    # run's verdict.
    def tree(records, archived=False):
        # The live view names a step by its number and its name; the report keeps the two apart.
        def name(r):
            if archived and r["section_type"] == "step":
                return f"{r['section_id']} {r['section_name']}"
            return r["section_name"]

        names = {r["id"]: name(r) for r in records}
        return {name(r): (r["result"], names.get(r["parent_id"]), r.get("log_start"), r.get("log_size"))
                for r in records}

    live = tree([r for r in records if r["event"] in ("stop_task", "stop_section")])
    (tmp_path / "cache").mkdir()
    archived = asyncio.run(parse(archive, tmp_path / "cache"))
    (task,) = archived["scripts"]
    shown = tree(task["sections"], archived=True)
    # The task's log: live it has no slice of its own, archived it is the whole task log.
    assert shown.pop("Task-1")[:2] == live.pop("Task-1")[:2] == ("failed", None)
    assert shown == live and len(shown) == 9
    run_verdict = next(r["result"] for r in records if r["event"] == "stop_testsuite")
    assert archived["meta"]["result"] == run_verdict == "failed"
    assert (archived["summary"]["pass"], archived["summary"]["fail"]) == (1, 1)


async def parse(path, cache):
    from torvane.log.commands.archive import Archive

    archive = Archive(path, cache)
    await archive.parse_archive()
    return archive.results.results
