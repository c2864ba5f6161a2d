"""Finding result archives and run directories in the run areas."""

import logging
import os
import pathlib

import pytest

from torvane.log.commands import archive_registry
from torvane.log.commands.archive_registry import find_all_archives


def test_nothing_found_logs_both_folders(run_area, capture, monkeypatch):
    # Logged through the module's `logger` as it is at call time; a folder whose name is not
    # UTF-8 is named as it is.
    monkeypatch.setattr(archive_registry, "logger", logging.getLogger("tests.viewer.discovery"))
    user = run_area.root / "us\udcffer"
    monkeypatch.setattr(archive_registry, "USER_ARCHIVES_DIRECTORY", user)
    log = capture("tests.viewer.discovery")
    assert find_all_archives() == []
    assert find_all_archives(liveview=True) == []
    archive_msg, live_msg = log.messages()
    assert archive_msg == "No archive file was found under the following directories:\n{}\n{}".format(
        run_area.shared_archive, user / "archive"
    )
    assert live_msg.startswith("No runinfo file was found under the following directories:\n")
    assert str(run_area.venv / "users" / "tester" / "runinfo") in live_msg


def test_archives_at_any_depth_newest_first(run_area):
    top = run_area.zip(run_area.shared_archive / "top.zip", 1000)
    deep = run_area.zip(run_area.shared_archive / "2024" / "05" / "deep.zip", 3000)
    user = run_area.zip(run_area.user_archive / ".hidden.zip", 2000)
    (run_area.user_archive / "notes.txt").write_text("not an archive")
    (run_area.user_archive / "UPPER.ZIP").write_text("case counts")
    assert find_all_archives() == [deep, user, top]
    assert find_all_archives(reverse=False) == [top, user, deep]


def test_equal_times_keep_search_order_both_ways(run_area):
    a = run_area.zip(run_area.shared_archive / "a.zip", 500)
    b = run_area.zip(run_area.user_archive / "b.zip", 500)
    c = run_area.zip(run_area.user_archive / "c.zip", 900)
    assert find_all_archives() == [c, a, b]
    assert find_all_archives(reverse=False) == [a, b, c]


def test_live_mode_returns_run_directories_by_their_own_time(run_area):
    base = run_area.venv / "users" / "tester" / "runinfo"
    old = run_area.run_dir(base / "job1", 100)
    new = run_area.run_dir(base / "nested" / "job2", 200)
    # The socket's own time does not count, only the directory's.
    os.utime(old / "reporter.sock", (10_000, 10_000))
    os.utime(old, (100, 100))
    (base / "job3").mkdir()  # no socket: not a run directory
    assert find_all_archives(liveview=True) == [new, old]


@pytest.mark.parametrize("value", [None, "", "missing"])
def test_configured_directory_absent_or_empty(run_area, value):
    only = run_area.zip(run_area.user_archive / "only.zip", 100)
    if value is not None:
        run_area.config["oberan"] = {"runinfo.archive": "" if value == "" else str(run_area.root / value)}
    assert find_all_archives() == [only]


def test_configured_directory_is_searched_directly_and_not_deduplicated(run_area):
    mine = run_area.zip(run_area.user_archive / "mine.zip", 100)
    configured = run_area.zip(run_area.root / "jobs" / "x" / "job.zip", 200)
    run_area.config["oberan"] = {"runinfo.archive": str(run_area.root / "jobs")}
    assert find_all_archives() == [configured, mine]
    # The same folder reached twice lists each match twice.
    run_area.config["oberan"] = {"runinfo.archive": str(run_area.user_archive)}
    assert find_all_archives() == [mine, mine]


def test_live_mode_reads_its_own_configuration_key(run_area):
    run_area.config["oberan"] = {"runinfo.archive": str(run_area.root / "a"), "runinfo.directory": str(run_area.root / "r")}
    job = run_area.run_dir(run_area.root / "r" / "job", 50)
    run_area.zip(run_area.root / "a" / "x.zip", 60)
    assert find_all_archives(liveview=True) == [job]


def test_path_vanishing_before_the_sort_is_skipped(run_area):
    keep = run_area.zip(run_area.user_archive / "keep.zip", 100)
    # Found by its name, gone by the time its modification time is read.
    (run_area.user_archive / "gone.zip").symlink_to(run_area.root / "removed-meanwhile.zip")
    assert find_all_archives() == [keep]


def test_other_stat_errors_propagate(run_area, monkeypatch):
    run_area.zip(run_area.user_archive / "a.zip", 100)
    loop = run_area.user_archive / "loop.zip"
    loop.symlink_to(loop)  # stat fails with ELOOP, not a vanished path
    with pytest.raises(OSError) as info:
        find_all_archives()
    assert info.value.filename == loop


def test_order_matches_python_sort_on_many_paths(run_area):
    import random

    rnd = random.Random(7)
    # Enough archives to be timed on several threads, in more folders than are kept open for it.
    for i in range(600):
        # Many equal times, and times that differ below a microsecond.
        t = 1_700_000_000 + rnd.choice([0, 1, 2]) + rnd.choice([0, 1e-7, 5e-7])
        run_area.zip(run_area.user_archive / f"d{i % 150}" / f"a{i}.zip", t)
    (run_area.user_archive / "d3" / "gone.zip").symlink_to(run_area.root / "removed-meanwhile.zip")
    found = [p for p in run_area.user_archive.glob("**/*.zip") if p.exists()]
    for reverse in (True, False):
        expected = sorted(found, key=lambda p: p.stat().st_mtime, reverse=reverse)
        assert find_all_archives(reverse=reverse) == expected


def tricky_tree(root):
    """Names and links where a search could differ from pathlib's glob."""
    (root / "d" / "e" / "f").mkdir(parents=True)
    # Two folders with subtrees: versions differ in whether a folder's subtree or its next
    # sibling comes first.
    (root / "b2" / "c2").mkdir(parents=True)
    (root / ".hidden").mkdir()
    (root / "dir.zip").mkdir()
    for name in ["a.zip", ".zip", "b.ZIP", "c.zip.txt", "d/e/x.zip", "d/e/f/y.zip", ".hidden/h.zip",
                 "dir.zip/in.zip", "d/reporter.sock", "d/e/f/reporter.sock", "caf\u00e9.zip",
                 "b2/c2/w.zip", "b2/c2/reporter.sock"]:
        (root / name).write_text("x")
    (root / os.fsdecode(b"\xff-latin1.zip")).write_text("x")
    (root / "link-to-d").symlink_to(root / "d")       # not descended into
    (root / "link.zip").symlink_to(root / "a.zip")    # matched by name
    (root / "dangling.zip").symlink_to(root / "nowhere")
    (root / "sockdir" / "reporter.sock").mkdir(parents=True)  # a folder of that name exists
    (root / "bad").mkdir()
    (root / "bad" / "reporter.sock").symlink_to(root / "nowhere")  # dangling: does not exist


@pytest.mark.parametrize("liveview, pattern", [(False, "**/*.zip"), (True, "**/reporter.sock")])
def test_search_matches_pathlib_glob(run_area, liveview, pattern):
    root = run_area.root / "configured"
    tricky_tree(root)
    run_area.config["oberan"] = {"runinfo.archive": str(root), "runinfo.directory": str(root)}
    expected = list(root.glob(pattern))
    if liveview:
        expected = [p.parent for p in expected]
    # Equal modification times everywhere, so the order is the search order itself.
    for p in {*expected, *(q for q in root.rglob("*"))}:
        if os.path.lexists(p) and os.path.exists(p):
            os.utime(p, (1000, 1000), follow_symlinks=False)
    expected = [p for p in expected if p.exists()]
    found = find_all_archives(liveview=liveview)
    assert found == expected
    # The paths are made as glob makes them: same text, parts and class, not just equal.
    assert [(str(p), p.parts, type(p)) for p in found] == [
        (str(p), p.parts, type(p)) for p in expected]
    assert find_all_archives(liveview=liveview, reverse=False) == expected


def test_configured_root_that_is_a_file_yields_nothing(run_area):
    (run_area.root / "file").write_text("x")
    run_area.config["oberan"] = {"runinfo.archive": str(run_area.root / "file")}
    assert find_all_archives() == []


# What the running pathlib's glob makes each match with: a child of its folder up to 3.12, the
# match's text parsed again from 3.13.
CHILD_MAKER = next(name for name in ("_make_child_relpath", "_from_parsed_string")
                   if hasattr(pathlib.Path, name))


def recording_maker(self, part):
    RecordingPath.made += 1
    return getattr(super(RecordingPath, self), CHILD_MAKER)(part)


class RecordingPath(type(pathlib.Path())):
    """A path class that makes its children its own way: the search must call it."""

    made = 0


setattr(RecordingPath, CHILD_MAKER, recording_maker)


@pytest.mark.parametrize("cls", [type(pathlib.Path()), type("PlainSubclass", (type(pathlib.Path()),), {}),
                                 RecordingPath])
def test_paths_are_made_as_the_root_class_makes_them(run_area, monkeypatch, cls):
    tricky_tree(run_area.root / "area" / "archive")
    monkeypatch.setattr(archive_registry, "USER_ARCHIVES_DIRECTORY", cls(run_area.root / "area"))
    RecordingPath.made = 0
    found = find_all_archives(reverse=False)
    made_by_search = RecordingPath.made
    expected = sorted((p for p in cls(run_area.root / "area" / "archive").glob("**/*.zip") if p.exists()),
                      key=lambda p: p.stat().st_mtime)
    assert [(str(p), p.parts, type(p), hash(p)) for p in found] == [
        (str(p), p.parts, type(p), hash(p)) for p in expected]
    assert [p.parent for p in found] == [p.parent for p in expected]
    assert (made_by_search > 0) == (cls is RecordingPath)


def test_a_collector_callback_that_empties_the_roots_parts(run_area, monkeypatch):
    """Each match's path is made from its folder's parts; making the new list may run the
    collector, whose callbacks are Python code. One that empties the searched folder's parts
    leaves paths made of what stands then, never a read of what was taken away. The callback
    leaves a few objects behind after each run, which moves the allocation that the next run
    comes at; each round empties the parts at a later run."""
    import gc
    import itertools

    root = run_area.user_archive
    for n in range(12):
        run_area.zip(root / f"r{n}.zip", 1000 + n)
    if not isinstance(getattr(root, "_parts", None), list):
        pytest.skip("this pathlib keeps no list of parts")
    parts = list(root._parts)
    str(root)  # kept by the path from here on: the folder searched is this one, whatever its parts
    whole = {str(root / f"r{n}.zip") for n in range(12)}

    class Area:  # the user area, whose archive folder is `root` itself
        def __truediv__(self, name):
            return root

    monkeypatch.setattr(archive_registry, "USER_ARCHIVES_DIRECTORY", Area())
    threshold = gc.get_threshold()
    for emptying_run, kept_per_run in itertools.product(range(1, 45), range(1, 6)):
        root._parts = list(parts)
        runs, kept = [], []

        def empty(phase, info, runs=runs, kept=kept, at=emptying_run, kept_per_run=kept_per_run):
            if phase == "start":
                runs.append(phase)
                if len(runs) == at:
                    root._parts.clear()
            elif len(runs) < at:
                for _ in range(kept_per_run):  # counted towards the next run
                    kept.append([])

        gc.callbacks.append(empty)
        gc.set_threshold(1)
        try:
            found = find_all_archives(reverse=False)
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(empty)
        # A path made after the parts were emptied has lost them (and its name with them).
        assert len(found) == 12
        assert {str(p) for p in found if p.name} <= whole
    root._parts = parts
