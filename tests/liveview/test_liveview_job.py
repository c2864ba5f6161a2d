"""End to end: a real job process plays its run into the stand-in reporter, and a real
`torvane logs view --liveview --keepalive` process follows it for a real socket.io client."""

import asyncio
import getpass
import os
import subprocess
import zipfile

import pytest

from torvane.reporter.driver import JobProcess
from viewer.viewer_process import ViewerProcess, torvane_command

from .conftest import Browser


def test_a_viewer_follows_a_running_job_to_its_archive(tmp_path, run):
    run_dir = tmp_path / "area" / "runinfo" / "run1"
    run_dir.mkdir(parents=True)
    env = {"TORVANE_USER_ARCHIVES": str(tmp_path / "user"), "TORVANE_VENV_PATH": str(tmp_path / "venv"),
           "TORVANE_CONFIG": str(tmp_path / "none.yaml")}
    argv = ["logs", "view", str(run_dir), "--liveview", "--keepalive", "--no-browser", "--port", "0"]

    with JobProcess(run_dir) as job:
        job.start_testsuite(name="run1")
        task = job.start_task(name="connectivity", logfile="TaskLog.Task-1")
        job.write(file="TaskLog.Task-1", text="task starts\n")
        with ViewerProcess(torvane_command(), argv, env) as viewer:
            assert job.wait_subscribers(count=1, timeout=10)
            # No result id while the job runs: the results list is refused.
            assert viewer.get("results") == (400, {"detail": "Job is still running, please try liveview "
                                                             "with socket connetion", "status": "running"})

            async def scenario():
                b = await Browser().connect(viewer.url)
                await b.send({"cmd": "get_testsuite"})
                suite = await b.until(lambda e, m: m and m.get("cmd") == "get_testsuite")
                names = [s["section_name"] for s in suite[-1][1]["data"]["sections"]]
                assert names == ["run1", "connectivity"]

                await b.send({"cmd": "tasklog"})
                start = await b.until(lambda e, m: m and m.get("cmd") == "tail_start")
                assert start[-1][1]["filename"] == "TaskLog.Task-1"
                await b.until(lambda e, m: m and m.get("cmd") == "tasklog" and "task starts" in m["data"])

                section = job.start_section(name="connect", parent=task, log_file="TaskLog.Task-1")
                shown = await b.until(lambda e, m: m and m.get("cmd") == "section" and m["data"]["event"] == "start_section")
                record = shown[-1][1]["data"]
                assert record["section_name"] == "connect" and record["result"] == "running"
                assert record["log_file"] == "TaskLog.Task-1"
                await b.send({"cmd": "section_log", "data": record})
                job.write(file="TaskLog.Task-1", text="connecting\n")
                await b.until(lambda e, m: m and m.get("cmd") == "section_log" and "connecting" in m["data"])

                job.stop_section(seq_num=section, result="passed")
                job.write(file="TaskLog.Task-1", text="between sections\n")
                whole = await b.until(lambda e, m: m and m.get("cmd") == "section_log" and m["status"] != "running")
                assert whole[-1][1]["status"] == "passed" and whole[-1][1]["data"] == "connecting\n"

                job.stop_task(seq_num=task, result="passed")
                archive = tmp_path / "area" / "archive" / "26-12" / "run1.zip"
                archive.parent.mkdir(parents=True)
                with zipfile.ZipFile(archive, "w") as zf:
                    zf.write(run_dir / "TaskLog.Task-1", "TaskLog.Task-1")
                job.stop_testsuite(result="passed")
                terminate = await b.next(event="terminate", timeout=10)
                await b.close()
                return terminate

            terminate = run(scenario())
            assert terminate == {"result_id": "LOG0000001"}
            status, body = viewer.get("results")
            assert status == 200 and [r["result_id"] for r in body["results"]] == ["LOG0000001"]


@pytest.mark.parametrize("named, ending, says", [
    pytest.param(True, "ended", "it has ended (it has no reporter socket).", id="named-ended"),
    pytest.param(True, "killed", "its reporter socket was left behind and refuses connections",
                 id="named-killed"),
    pytest.param(False, "killed", "its reporter socket was left behind and refuses connections",
                 id="found-killed"),
])
def test_a_job_that_is_not_running_is_said_so_naming_its_run_directory(tmp_path, named, ending, says):
    login = getpass.getuser()
    run_dir = tmp_path / "venv" / "users" / login / "runinfo" / "run1"
    run_dir.mkdir(parents=True)
    job = JobProcess(run_dir)
    if ending == "killed":  # its socket stays behind
        job.proc.kill()
        job.proc.wait()
    job.close()
    assert (run_dir / "reporter.sock").exists() == (ending == "killed")
    env = dict(os.environ, TORVANE_USER_ARCHIVES=str(tmp_path), TORVANE_VENV_PATH=str(tmp_path / "venv"),
               TORVANE_CONFIG=str(tmp_path / "none.yaml"))
    argv = ["logs", "view", *([str(run_dir)] if named else []), "--liveview", "--no-browser", "--port", "0"]
    out = subprocess.run([*torvane_command(), *argv], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 1
    last = out.stderr.splitlines()[-1]
    assert last.startswith(f"Error: Exception: The job of {run_dir} is not running: {says}")
    assert "Traceback" not in out.stderr and "Errno" not in out.stderr
