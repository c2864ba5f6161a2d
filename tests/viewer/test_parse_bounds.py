"""A parse worker held to its bounds of memory and time: over either it is ended at once, and
its run answers an error that names the bound."""

import os
import subprocess
import time
import zipfile

import pytest

from .test_kept_results import counted  # noqa: F401 - a fixture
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


# Times the answer against the bound: by itself, not beside other tests.
@pytest.mark.alone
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


@pytest.mark.parametrize("name, value", [
    *[("TORVANE_VIEWER_PARSE_MEMORY", value) for value in ("0", "-1", "abc", "nan", "inf", str(2**63), "1000")],
    *[("TORVANE_VIEWER_PARSE_SECONDS", value) for value in ("0", "abc", "inf")],
    *[("TORVANE_VIEWER_UNPACK_BYTES", value) for value in ("0", "-5", "1.5", "abc", str(2**63))],
])
def test_a_bound_that_is_no_number_or_out_of_range_stops_the_viewer_in_one_line(tmp_path, name, value):
    archive = slow_zip(tmp_path / "run.zip", items=1)
    env = dict(os.environ, **viewer_env(tmp_path), **{name: value})
    done = subprocess.run(torvane_command() + ["logs", "view", str(archive), "--no-browser", "--port", "0"],
                          env=env, capture_output=True, text=True, timeout=60)
    lines = done.stderr.strip().splitlines()
    assert done.returncode == 1 and len(lines) == 1, done.stderr
    assert name in lines[0] and repr(value) in lines[0]


def test_other_commands_and_help_never_read_the_bounds(tmp_path):
    env = dict(os.environ, **viewer_env(tmp_path), TORVANE_VIEWER_PARSE_MEMORY="abc",
               TORVANE_VIEWER_PARSE_SECONDS="nan", TORVANE_VIEWER_UNPACK_BYTES="abc")
    for argv in (["--help"], ["logs", "--help"], ["logs", "view", "--help"]):
        done = subprocess.run(torvane_command() + argv, env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and done.stderr == "", (argv, done.stderr)


def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


@memory_bound
def test_a_worker_with_little_room_answers_at_once_and_names_the_memory_bound_when_it_runs_out(counted):
    """The bound leaves a worker room for little more than what it maps as it is forked: the
    first thing that it maps beyond that (an object arena, a thread's frame stack or stack, a
    library) ends it, and the run names the memory bound at once, never the time bound."""
    from .test_kept_results import Viewer

    _, new_run = counted
    viewer = Viewer(new_run("run", "first"))
    try:
        keeper = viewer.app.kept
        keeper._forks.start()
        keeper.parse_seconds = 60
        for margin in (0, 4 << 20, 16 << 20, 64 << 20):
            keeper.parse_memory = vm_size(keeper._forks.pid) + margin
            started = time.monotonic()
            status, body = viewer.get(f"/results/{viewer.ids['run']}")
            assert time.monotonic() - started < 20
            if status == 200:  # room enough: what the fork server had mapped and left free
                assert body["overview"]["result_id"] == "first"
            else:
                assert status == 422 and "VIEWER_PARSE_MEMORY" in body["detail"], (margin, body)
    finally:
        viewer.close()
