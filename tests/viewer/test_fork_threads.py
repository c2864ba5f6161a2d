"""Every fork that a viewer process makes, and the processes it starts make, happens in a
process with no other live thread: a fork copies only the forking thread, and whatever another
thread held (a lock, say) stays held in the child."""

import json
import os
import sys
import zipfile

import pytest

from .viewer_process import ViewerProcess, make_examples, needs_real_archive, viewer_env

pytestmark = needs_real_archive

# The viewer's command, with each fork noted: the forking process's id and how many threads it
# has at that moment (what Python's own check reads on Linux). The hook is inherited by every
# process forked from the viewer, and from those.
NOTED_VIEWER = r"""
import os, runpy, sys

def note():
    with open(os.environ["FORK_NOTES"], "a") as f:
        f.write(f"{os.getpid()} {len(os.listdir('/proc/self/task'))}\n")

os.register_at_fork(before=note)
sys.argv[0] = "torvane"
runpy.run_module("torvane.cli.main", run_name="__main__", alter_sys=True)
"""

XUNIT = """<?xml version="1.0" encoding="utf-8"?>
<testsuites><testsuite name="lab" tests="2"><testcase classname="lab.T" name="one" time="0.1"/>
<testcase classname="lab.T" name="two" time="0.2"><failure message="no">trace</failure></testcase>
</testsuite></testsuites>
"""


def framework_report():
    name, start, failing = make_examples.EXAMPLES[0]
    return json.dumps(make_examples.build_run(name, start, failing)[1])


@pytest.mark.parametrize("report, text, forks", [
    ("results.json", framework_report(), 2),  # the fork server, then its worker
    ("xunit.xml", XUNIT, 3),  # and the xUnit reader's own process, from the worker
])
def test_every_fork_is_made_from_a_process_of_one_thread(tmp_path, report, text, forks):
    archive = tmp_path / "run.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr(report, text)
        zf.writestr("TaskLog.Task-1", "line\n")
    notes = tmp_path / "forks.txt"
    env = dict(viewer_env(tmp_path), FORK_NOTES=str(notes))
    argv = ["logs", "view", str(archive), "--no-browser", "--port", "0"]
    with ViewerProcess([sys.executable, "-c", NOTED_VIEWER], argv, env) as viewer:
        rid = viewer.get("api/info")[1]["result_id"]
        for _ in range(2):  # the second open comes from the kept run
            status, outline = viewer.get(f"results/{rid}/outline")
            assert status == 200 and outline["scripts"], outline
        # Opened anew: the run's files unpacked meanwhile, by the viewer's threads.
        assert viewer.get(f"results/{rid}/files")[0] == 200
        os.utime(archive)
        assert viewer.get(f"results/{rid}/outline")[0] == 200
    noted = [line.split() for line in notes.read_text().splitlines()]
    assert len(noted) >= forks, noted
    assert [threads for _, threads in noted] == ["1"] * len(noted), noted
