"""One run, one version: the unpacked files and the parsed record of a run always come from the
zip as it lies at its path now, whatever was unpacked or parsed before it was replaced, also
after a restart and while it is replaced under the requests; an archive that is gone answers
404, something that is not a zip 422."""

import asyncio
import os
import shutil
import threading
import time

import pytest

from .test_kept_results import Viewer, counted, make_zip, task_log  # noqa: F401 - counted is a fixture
from .viewer_process import listed_paths, needs_real_archive

pytestmark = needs_real_archive

FILES = 200


def run_members(word):
    """A run of 203 files: its report and task log, a file of its own, and 200 files whose
    text names the run."""
    members = {"report.txt": f"{word} 3", "TaskLog.Task-1": task_log(word), f"only-{word}.txt": word}
    members.update({f"f/{number:03d}.txt": f"{word} {number}\n" for number in range(FILES)})
    return members


def replace(path, word):
    """`path` replaced by another file at once, as a tool that writes the new zip aside does."""
    staged = make_zip(path.with_name(f".{word}.staged"), run_members(word))
    os.replace(staged, path)


async def fetch(viewer, route):
    response = await viewer.client.get(route)
    return response.status, await response.read()


ROUTES = {
    "outline": "/outline",
    "files": "/files",
    "download": "/download?path=f/007.txt",
    "page": "/file?path=f/011.txt",
    "log": "/sections/0.1/log",
}


def answers(viewer, rid, names=tuple(ROUTES)):
    """What the routes `names`, which read the archive or its record, answer asked at once."""

    async def ask():
        asked = [fetch(viewer, f"/results/{rid}{ROUTES[name]}") for name in names]
        return dict(zip(names, await asyncio.gather(*asked)))

    return viewer.run(ask())


def run_of(name, answer):
    """The run (word) that an answer of route `name` comes from; AssertionError when it is no
    whole answer of either run."""
    import json

    status, body = answer
    assert status == 200, (name, status, body[:300])
    if name == "download":
        return body.decode().split()[0]
    body = json.loads(body)
    if name == "outline":
        return body["overview"]["result_id"]
    if name == "files":
        names = {path for path, entry in zip(listed_paths(body), body) if not entry["is_dir"]}
        (own,) = [name for name in names if name.startswith("only-")]
        word = own[len("only-"):-len(".txt")]
        assert names == set(run_members(word)), sorted(names)[:5]
        return word
    if name == "page":
        return body["file_content"].split()[0]
    if name == "log":
        return "first" if body["file_content"] == task_log("first") else "second"


def wait_for_caches(viewer):
    ending = viewer.app.kept._ending.get(viewer.archive("run"))
    if ending is not None:
        viewer.run(asyncio.wait([ending]))


@pytest.mark.parametrize("before, after", [
    (["files"], "outline"),  # the files unpacked, the record not yet read
    (["outline", "files"], "files"),  # both, and the files asked for first after the change
    (["download"], "log"),
])
def test_a_replaced_archive_answers_as_the_new_run_on_every_route_and_after_a_restart(counted, run_area, before,
                                                                                       after):
    parses, _ = counted
    path = make_zip(run_area.user_archive / "run.zip", run_members("first"))
    viewer = Viewer(path)
    rid = viewer.ids["run"]
    try:
        for name in before:
            assert run_of(name, answers(viewer, rid, [name])[name]) == "first"
        wait_for_caches(viewer)
        replace(path, "second")
        assert run_of(after, answers(viewer, rid, [after])[after]) == "second"
        assert {name: run_of(name, answer) for name, answer in answers(viewer, rid).items()} == dict.fromkeys(
            ["outline", "files", "download", "page", "log"], "second")
        # A file only the former run had is gone with it.
        assert viewer.run(fetch(viewer, f"/results/{rid}/download?path=only-first.txt"))[0] == 404
        wait_for_caches(viewer)
    finally:
        viewer.close()
    again = Viewer(path)  # opens the run from the lasting cache written for the new file
    try:
        assert again.get(f"/results/{again.ids['run']}")[1]["overview"]["result_id"] == "second"
    finally:
        again.close()
    assert parses("run") == (2 if "outline" in before else 1)  # each file once, the restart from its cache


def test_every_route_asked_at_once_after_each_change_answers_the_run_that_lies_there(counted, run_area):
    path = make_zip(run_area.user_archive / "run.zip", run_members("first"))
    viewer = Viewer(path)
    rid = viewer.ids["run"]
    try:
        for number, word in enumerate(["first", "second", "first", "second"]):
            if number:
                replace(path, word)
            got = {name: run_of(name, answer) for name, answer in answers(viewer, rid).items()}
            assert got == dict.fromkeys(got, word)
    finally:
        viewer.close()


def test_answers_while_the_archive_is_replaced_under_them_are_whole_answers_of_one_run(counted, run_area):
    path = make_zip(run_area.user_archive / "run.zip", run_members("first"))
    staged = {word: make_zip(path.with_name(f"{word}.keep"), run_members(word)) for word in ("first", "second")}
    viewer = Viewer(path)
    rid = viewer.ids["run"]
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            for word in ("second", "first"):
                shutil.copyfile(staged[word], path.with_name(".churn"))
                os.replace(path.with_name(".churn"), path)
                time.sleep(0.03)

    changing = threading.Thread(target=churn)
    changing.start()
    seen = set()
    try:
        # Four seconds of churn at least; on a loaded machine, until both runs were answered whole
        # (each answer that is not whole is checked as it comes).
        start = time.monotonic()
        while time.monotonic() < start + 4 or (seen != {"first", "second"} and time.monotonic() < start + 60):
            for name, (status, body) in answers(viewer, rid).items():
                assert status < 500, (name, status, body[:300])
                if status == 200:
                    seen.add(run_of(name, (status, body)))
                else:  # a run that kept changing while it was read says so
                    assert status == 422 and b"kept changing" in body, (name, status, body[:300])
    finally:
        stop.set()
        changing.join()
        viewer.close()
    assert seen == {"first", "second"}


@pytest.mark.parametrize("state, status", [("gone", 404), ("folder", 422), ("garbage", 422)])
def test_an_archive_gone_or_not_a_zip_is_answered_so_on_every_route(counted, run_area, state, status):
    path = make_zip(run_area.user_archive / "run.zip", run_members("first"))
    viewer = Viewer(path)
    rid = viewer.ids["run"]
    try:
        assert run_of("outline", viewer.run(fetch(viewer, f"/results/{rid}/outline"))) == "first"
        assert run_of("files", viewer.run(fetch(viewer, f"/results/{rid}/files"))) == "first"
        wait_for_caches(viewer)
        os.unlink(path)
        if state == "folder":
            path.mkdir()
        elif state == "garbage":
            path.write_bytes(b"not a zip\n" * 100)
        routes = ["", "/outline", "/sections", "/files", "/file?path=f/007.txt", "/download?path=f/007.txt",
                  "/sections/0.1/log", "/sections/0.1/lines", "/sections/0.1/executions"]
        got = {route: viewer.get(f"/results/{rid}{route}") for route in routes}
        assert {route: answer[0] for route, answer in got.items()} == dict.fromkeys(routes, status), got
        assert all(isinstance(answer[1]["detail"], str) for answer in got.values())
    finally:
        viewer.close()


def test_the_files_tab_lists_and_serves_the_archive_members_only(counted, run_area):
    path = make_zip(run_area.user_archive / "run.zip", {"report.txt": "first 3", "TaskLog.Task-1": task_log("first"),
                                                        "sub/.torvane_results.json": "a member"})
    viewer = Viewer(path)
    rid = viewer.ids["run"]
    try:
        assert viewer.get(f"/results/{rid}")[0] == 200
        wait_for_caches(viewer)
        status, tree = viewer.get(f"/results/{rid}/files")
        assert status == 200
        assert set(listed_paths(tree)) == {"report.txt", "TaskLog.Task-1", "sub",
                                                          "sub/.torvane_results.json"}
        folder = viewer.archive("run").dir
        assert ".torvane_unpacked.json" in os.listdir(folder)  # there, and the viewer's own
        (folder / ".torvane_results.json").write_text("{}")  # as a parse with a results cache leaves it
        own = [".torvane_results.json", ".torvane_unpacked.json"]
        for name in own + ["./.torvane_results.json", "sub/../.torvane_unpacked.json"]:
            assert viewer.get(f"/results/{rid}/file?path={name}")[1]["file_content"] == "Could not read file."
            assert viewer.run(fetch(viewer, f"/results/{rid}/download?path={name}"))[0] == 404
        status, body = viewer.run(fetch(viewer, f"/results/{rid}/download?path=sub/.torvane_results.json"))
        assert (status, body) == (200, b"a member")
    finally:
        viewer.close()


@pytest.mark.parametrize("kind", ["empty folder", "folder of files"])
def test_viewing_a_folder_that_is_no_archive_stops_in_one_line(tmp_path, kind):
    import subprocess

    from .viewer_process import torvane_command, viewer_env

    folder = tmp_path / "run"
    folder.mkdir()
    if kind == "folder of files":
        (folder / "results.json").write_text("{}")
    env = dict(os.environ, **viewer_env(tmp_path))
    done = subprocess.run(torvane_command() + ["logs", "view", str(folder), "--no-browser", "--port", "0"],
                          env=env, capture_output=True, text=True, timeout=60)
    lines = done.stderr.strip().splitlines()
    assert done.returncode == 1 and len(lines) == 1, done.stderr
    assert str(folder) in lines[0] and "not a result archive" in lines[0]
