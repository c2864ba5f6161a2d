"""`torvane logs view <example.zip> --no-browser --port 0` as a real process, over HTTP."""

import getpass
import importlib.util

import pytest
from .viewer_process import needs_real_archive, ViewerProcess, example, example_archives, listed_paths, torvane_command

pytestmark = needs_real_archive


def start(tmp_path, command, archive, *extra):
    env = {"TORVANE_USER_ARCHIVES": str(tmp_path), "TORVANE_VENV_PATH": str(tmp_path / "venv"),
           "TORVANE_CONFIG": str(tmp_path / "none.yaml")}
    return ViewerProcess(command, ["logs", "view", str(archive), "--no-browser", "--port", "0", *extra], env)


def test_example_archive_with_the_torvane_command(tmp_path):
    archives = example_archives(tmp_path)
    shown = example(archives, "routing")
    with start(tmp_path, torvane_command(), shown) as viewer:
        assert viewer.url.startswith("http://localhost:") and not viewer.url.endswith(":0/")
        status, info = viewer.get("api/info")
        assert status == 200 and info["mode"] == "archive" and info["latest"] is True
        rid = info["result_id"]
        assert rid.startswith("LOG")

        status, page = viewer.get("results")
        assert status == 200 and page["count"] == len(archives)
        ids = [e["result_id"] for e in page["results"]]
        assert rid in ids
        assert all(e["status"] == "completed" for e in page["results"]), page

        status, run = viewer.get(f"results/{rid}")
        assert status == 200
        assert run["overview"]["archive_location"] == str(shown)
        assert run["result_id"] == rid

        status, tree = viewer.get(f"results/{rid}/files")
        names = set(listed_paths(tree))
        assert {"TaskLog.Task-1", "env.txt", "results.json"} <= names
        status, view = viewer.get(f"results/{rid}/file", path="env.txt")
        assert view["file_name"] == "env.txt" and "RUN=routing" in view["file_content"]

        # Names from the browser are refused outside the archive's directory.
        for hostile in ("../../../../etc/passwd", "/etc/passwd"):
            status, view = viewer.get(f"results/{rid}/file", path=hostile)
            assert status == 200 and view == {"filename": hostile, "file_content": "Could not read file."}

        assert viewer.get("results/LOG9999999")[0] == 404
        assert viewer.get(f"results/{rid}/sections/99999/log")[0] == 404
        assert viewer.get("results", offset="x")[0] == 400
        status, headers, body = viewer.request("")
        assert status == 200 and b"torvane log viewer" in body
        status, headers, body = viewer.request("static/viewer.js")
        assert status == 200 and b"openSection" in body
    assert viewer.proc.returncode == 0
    assert "Bye..." in "".join(viewer.err)


def test_section_logs(tmp_path):
    archives = example_archives(tmp_path)
    with start(tmp_path, torvane_command(), example(archives, "connectivity")) as viewer:
        rid = viewer.get("api/info")[1]["result_id"]
        status, run = viewer.get(f"results/{rid}")
        assert status == 200
        sections = run["results"]["scripts"][0]["sections"]
        by_name = {s["section_name"]: s for s in sections}
        assert [s["section_name"] for s in sections] == [
            "connectivity", "common_setup", "connect", "configure", "ping_test", "common_cleanup"]
        connect = by_name["connect"]
        assert connect["parent_id"] == by_name["common_setup"]["id"]

        status, page = viewer.get(f"results/{rid}/sections/{connect['id']}/log")
        assert status == 200 and page["count"] == connect["log_size"]
        text = page["file_content"]
        assert text.startswith("2: exhost1: ") and "Starting Subsection connect" in text
        assert text.rstrip().endswith("The result of Subsection connect is => PASSED")
        status, part = viewer.get(f"results/{rid}/sections/{connect['id']}/log", offset=0, limit=20)
        assert part["file_content"] == text[:20]

        assert viewer.get(f"results/{rid}/sections/{connect['id']}/lines", offset=1)[0] == 400

        # The list shows every run, newest registered first, with its reader's overview (a
        # device-clean run has no suite name).
        status, page = viewer.get("results")
        assert [e["suite_name"] for e in page["results"]] == ["", "routing", "connectivity"]
        assert [e["result_format"] for e in page["results"]] == ["scourel", "yaml", "yaml"]
        assert all(e["status"] == "completed" and e["result_id"].startswith("LOG") for e in page["results"])
    assert viewer.stop() == 0


def test_section_executions(tmp_path):
    archives = example_archives(tmp_path)
    with start(tmp_path, torvane_command(), example(archives, "connectivity")) as viewer:
        rid = viewer.get("api/info")[1]["result_id"]
        sections = viewer.get(f"results/{rid}")[1]["results"]["scripts"][0]["sections"]
        by_name = {s["section_name"]: s for s in sections}
        connect = by_name["connect"]
        text = viewer.get(f"results/{rid}/sections/{connect['id']}/log")[1]["file_content"]
        status, executions = viewer.get(f"results/{rid}/sections/{connect['id']}/executions")
        assert [(e["device"], e["execute_type"], e["title"]) for e in executions] == [
            ("R1", "execute", "show version"), ("R2", "execute", "show version")]
        first = executions[0]
        status, detail = viewer.get(f"results/{rid}/sections/{connect['id']}/executions/{first['execute_id']}")
        assert status == 200 and detail["execution"] == first
        assert detail["log"]["file_content"].splitlines() == [
            text.splitlines()[1], "Router OS Software, Version 17.3.4", "R1 uptime is 3 weeks, 2 days",
            "Processor board ID 9XK1"]
        assert viewer.get(f"results/{rid}/sections/{connect['id']}/executions/nope")[0] == 404

        ping = by_name["ping_test"]
        status, executions = viewer.get(f"results/{rid}/sections/{ping['id']}/executions")
        assert [(e["execute_type"], e.get("title")) for e in executions] == [("ping", "10.0.0.2"), ("execute", "show ip route")]

    assert viewer.stop() == 0


def test_section_line_pages(tmp_path):
    archives = example_archives(tmp_path)
    with start(tmp_path, torvane_command(), example(archives, "connectivity")) as viewer:
        rid = viewer.get("api/info")[1]["result_id"]
        sections = viewer.get(f"results/{rid}")[1]["results"]["scripts"][0]["sections"]
        connect = next(s for s in sections if s["section_name"] == "connect")
        text = viewer.get(f"results/{rid}/sections/{connect['id']}/log")[1]["file_content"]
        status, lines = viewer.get(f"results/{rid}/sections/{connect['id']}/lines", offset=1, limit=2)
        # The size hint takes the line after a slice that ends on a line end: 8 + 1 lines.
        assert status == 200 and lines["count"] == 9
        assert lines["file_content"].splitlines() == text.splitlines()[1:3]
        status, whole = viewer.get(f"results/{rid}/sections/{connect['id']}/lines")
        assert whole["file_content"].startswith(text)


def test_unparsable_archive_is_an_errored_entry_not_a_failed_page(tmp_path):
    archives = example_archives(tmp_path)
    broken = tmp_path / "archive" / "broken.zip"
    broken.write_bytes(b"this is not a zip file")
    with start(tmp_path, torvane_command(), archives[0]) as viewer:
        status, page = viewer.get("results")
        assert status == 200 and page["count"] == 4
        statuses = {e.get("archive_location", e.get("suite_name")): e["status"] for e in page["results"]}
        assert statuses[str(broken)] == "errored"
        assert sorted(statuses.values()) == ["completed", "completed", "completed", "errored"]
        broken_id = next(e["result_id"] for e in page["results"] if e["status"] == "errored")
        status, body = viewer.get(f"results/{broken_id}")
        assert status == 422 and body["detail"]


def test_sigterm_stops_the_viewer(tmp_path):
    archives = example_archives(tmp_path)
    viewer = start(tmp_path, torvane_command(), archives[0])
    import signal

    assert viewer.stop(signal.SIGTERM) == 0
    assert "Bye..." in "".join(viewer.err)


@pytest.mark.skipif(importlib.util.find_spec("torvane.log.commands._liveview_core") is not None,
                    reason="the live view's own tests run live mode against a reporter")
def test_live_mode_refuses_the_results_list_until_a_result_id(tmp_path):
    login = getpass.getuser()
    run_dir = tmp_path / "venv" / "users" / login / "runinfo" / "job-17"
    run_dir.mkdir(parents=True)
    (run_dir / "reporter.sock").touch()
    env = {"TORVANE_USER_ARCHIVES": str(tmp_path), "TORVANE_VENV_PATH": str(tmp_path / "venv"),
           "TORVANE_CONFIG": str(tmp_path / "none.yaml")}
    argv = ["logs", "view", "--liveview", "--no-browser", "--port", "0"]
    with ViewerProcess(torvane_command(), argv, env) as viewer:
        assert viewer.get("api/info")[1]["mode"] == "live"
        status, body = viewer.get("results")
        assert status == 400
        assert body == {"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}
    assert f"Logfile: {run_dir}" in "".join(viewer.err)
    assert "Bye..." not in "".join(viewer.err)


def test_device_clean_run(tmp_path):
    """The clean report's YAML date-times reach the JSON replies as text; steps read their logs."""
    archives = example_archives(tmp_path)
    with start(tmp_path, torvane_command(), example(archives, "device-clean")) as viewer:
        rid = viewer.get("api/info")[1]["result_id"]
        status, run = viewer.get(f"results/{rid}")
        assert status == 200
        assert run["overview"]["result_format"] == "scourel"
        assert run["overview"]["start_time"] == "2026-03-07 08:15:00"
        sections = run["results"]["scripts"][0]["sections"]
        assert [(s["section_type"], s["section_name"]) for s in sections[:5]] == [
            ("testscript", "Task-1"), ("testcase", "R1"), ("step", "connect"),
            ("step", "apply_configuration"), ("step", "verify")]
        assert sections[2]["start_time"] == "2026-03-07 08:15:02"
        step = sections[3]
        text = viewer.get(f"results/{rid}/sections/{step['id']}/log")[1]["file_content"]
        assert text.splitlines()[0].endswith("Starting step apply_configuration on R1")
        status, executions = viewer.get(f"results/{rid}/sections/{step['id']}/executions")
        assert [(e["device"], e["execute_type"]) for e in executions] == [("R1", "config")]
        status, page = viewer.get("results")
        assert page["results"][0]["start_time"] == "2026-03-07 08:15:00"
