"""A parse worker held to its bounds of memory and time: over either it is ended at once, and
its run answers an error that names the bound."""

import os
import time
import zipfile

import pytest

from .viewer_process import ViewerProcess, needs_real_archive, torvane_command, viewer_env

pytestmark = needs_real_archive


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(child) for child in f.read().split()]
    return found


def slow_zip(path, items=5_000_000):
    """A zip of about 15 KB whose report takes seconds and more than a gigabyte to load."""
    text = "report: {name: slow, tasks: [], junk: [" + "0, " * (items - 1) + "0]}\n"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
        zf.writestr("results.yaml", text)
    return path


# A sanitizer build cannot bound a worker's address space (its shadow memory takes terabytes of
# it), so there only the time bound is in force.
memory_bound = pytest.mark.skipif(bool(os.environ.get("TORVANE_SANITIZER")),
                                  reason="a sanitizer build bounds no address space")


@pytest.mark.parametrize("memory, seconds, named", [
    (768 << 20, 8, "VIEWER_PARSE"),  # whichever comes first
    pytest.param(768 << 20, 600, "VIEWER_PARSE_MEMORY", marks=memory_bound),
    (1 << 40, 2, "VIEWER_PARSE_SECONDS"),
], ids=["both", "memory", "time"])
def test_a_report_beyond_the_bounds_is_refused_in_time_and_its_worker_ends(tmp_path, memory, seconds, named):
    archive = slow_zip(tmp_path / "slow.zip")
    env = dict(viewer_env(tmp_path), TORVANE_VIEWER_PARSE_MEMORY=str(memory),
               TORVANE_VIEWER_PARSE_SECONDS=str(seconds))
    argv = ["logs", "view", str(archive), "--no-browser", "--port", "0"]
    with ViewerProcess(torvane_command(), argv, env) as viewer:
        rid = viewer.get("api/info")[1]["result_id"]
        started = time.monotonic()
        status, body = viewer.get(f"results/{rid}")
        took = time.monotonic() - started
        assert status == 422 and named in body["detail"] and "slow.zip" in body["detail"], body
        assert took < (seconds + 3 if seconds < 600 else 120)  # the memory alone: as fast as the load grows
        (forks,) = children(viewer.proc.pid)
        deadline = time.monotonic() + 10
        while children(forks) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert children(forks) == []


def test_an_ordinary_run_opens_within_low_bounds(tmp_path):
    import make_examples

    (archive,) = [path for path in make_examples.build_examples(tmp_path / "runs", xunit=False, legacyxml=False,
                                                                 robot=False) if path.stem == "connectivity"]
    env = dict(viewer_env(tmp_path), TORVANE_VIEWER_PARSE_MEMORY=str(768 << 20), TORVANE_VIEWER_PARSE_SECONDS="8")
    argv = ["logs", "view", str(archive), "--no-browser", "--port", "0"]
    with ViewerProcess(torvane_command(), argv, env) as viewer:
        rid = viewer.get("api/info")[1]["result_id"]
        status, body = viewer.get(f"results/{rid}")
        assert status == 200 and body["results"]["scripts"]
