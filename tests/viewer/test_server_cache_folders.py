"""The cache folders of a viewer killed outright are removed by the next viewer, and only those."""

import json
import os
import pathlib
import signal
import sys
import time
import zipfile

from .viewer_process import ViewerProcess, needs_real_archive, torvane_command, viewer_env

pytestmark = needs_real_archive


def ours(tmp):
    return {entry.name for entry in tmp.iterdir() if entry.name.startswith("torvane.")}


def viewer(area, tmp, run):
    env = dict(viewer_env(area), TMPDIR=str(tmp))
    before = ours(tmp)
    process = ViewerProcess(torvane_command(), ["logs", "view", str(run), "--no-browser", "--port", "0"], env)
    rid = process.get("api/info")[1]["result_id"]
    # Unpacked, parsed and cached: its cache folder holds the run's files.
    assert process.get(f"results/{rid}/files")[0] == 200
    assert process.get(f"results/{rid}/sections", limit=1)[0] == 200
    return process, ours(tmp) - before


def test_the_folders_of_a_viewer_killed_outright_are_removed_by_the_next(tmp_path):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
    from bench_yaml import results_report

    area, tmp = tmp_path / "area", tmp_path / "tmp"
    (area / "archive").mkdir(parents=True)
    tmp.mkdir()
    run = area / "archive" / "run.zip"
    with zipfile.ZipFile(run, "w") as zf:
        zf.writestr("results.json", json.dumps(results_report(sections=70, tasks=2)))
        zf.writestr("TaskLog.Task-1", "line\n" * 1000)
    # Another program's archive folder, in no viewer's ledger.
    (tmp / "torvane.logviewer.someone").mkdir()
    (tmp / "torvane.logviewer.someone" / "kept.txt").write_text("x")

    killed, killed_folders = viewer(area, tmp, run)
    living, living_folders = viewer(area, tmp, run)
    try:
        assert any((tmp / name / "TaskLog.Task-1").exists() for name in killed_folders)
        os.kill(killed.proc.pid, signal.SIGKILL)
        killed.stop()
        assert ours(tmp) >= killed_folders  # left behind

        with ViewerProcess(torvane_command(), ["logs", "view", str(run), "--no-browser", "--port", "0"],
                           dict(viewer_env(area), TMPDIR=str(tmp))):
            deadline = time.monotonic() + 15
            while ours(tmp) & killed_folders and time.monotonic() < deadline:
                time.sleep(0.1)
            assert not ours(tmp) & killed_folders
            assert ours(tmp) >= living_folders | {"torvane.logviewer.someone"}
            assert (tmp / "torvane.logviewer.someone" / "kept.txt").exists()
    finally:
        living.stop()
    # Ended as usual, a viewer takes its own folders with it.
    assert not ours(tmp) & living_folders
