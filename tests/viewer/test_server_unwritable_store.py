"""A results store that cannot be written: the viewer says so once, with its path."""

import json
import pathlib
import sys
import zipfile

from .viewer_process import ViewerProcess, needs_real_archive, torvane_command, viewer_env

pytestmark = needs_real_archive


def test_an_unwritable_store_is_said_once_with_its_path(tmp_path):
    # Every parse logged a full traceback: 608 lines in 90 s of an ordinary session.
    store = tmp_path / "viewer-cache"
    store.write_text("a file where the store's folder would be")
    (tmp_path / "archive").mkdir()
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
    from bench_yaml import results_report

    report = results_report(sections=70, tasks=2)
    for number in range(3):
        with zipfile.ZipFile(tmp_path / "archive" / f"run{number}.zip", "w") as zf:
            zf.writestr("results.json", json.dumps(report))
    argv = ["logs", "view", "--no-browser", "--port", "0"]
    with ViewerProcess(torvane_command(), argv, viewer_env(tmp_path)) as viewer:
        status, page = viewer.get("results")
        assert status == 200 and [entry["status"] for entry in page["results"]] == ["completed"] * 3
        for entry in page["results"]:
            assert viewer.get(f"results/{entry['result_id']}/outline")[0] == 200
    log = "".join(viewer.err)
    assert "Traceback" not in log
    (said,) = [line for line in log.splitlines() if str(store) in line]
    assert "cannot be written" in said
