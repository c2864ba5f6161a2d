"""Parsed runs kept by the viewer: parsed once, again when the archive changes, pushed out by
the bounds, opened from the lasting results cache after a restart; parsed in worker processes
that never outlive the viewer."""

import asyncio
import collections
import datetime
import gc
import json
import os
import pathlib
import re
import sys
import threading
import time
import types
import urllib.request
import weakref
import zipfile

import pytest
from aiohttp.test_utils import TestClient, TestServer

from .loop_watch_server import launch
from .viewer_process import listed_paths, needs_real_archive

pytestmark = needs_real_archive

HEADER = "0: host1: 2024-03-05T14:07:09: %LOG-6-INFO: %[pid=1][pname=MainProcess]: "


def make_zip(path, members, mtime=None):
    with zipfile.ZipFile(path, "w") as zf:
        for name, text in members.items():
            zf.writestr(name, text)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def task_log(word):
    return (HEADER + f"{word} starts\n" + HEADER + "+++ R1: executing command 'show clock' +++\n"
            + f"{word} clock\n" + HEADER + "done\n")


class Viewer:
    """A BrowseServer on its own loop: get(path) -> (status, JSON body)."""

    def __init__(self, shown, others=()):
        from torvane.log.commands.archive import Archive
        from torvane.log.commands.browse_server import BrowseServer

        self.app = BrowseServer(archive=Archive(shown), latest=True)
        self.ids = {shown.stem: self.app.res_uuid}
        for path in others:
            self.ids[path.stem] = self.app.archives.add_archive(path)
        self.loop = asyncio.new_event_loop()
        self.client = TestClient(TestServer(self.app), loop=self.loop)
        self.loop.run_until_complete(self.client.start_server())

    def get(self, path):
        async def go():
            response = await self.client.get(path)
            return response.status, json.loads(await response.read())

        return self.loop.run_until_complete(go())

    def run(self, coroutine):
        return self.loop.run_until_complete(coroutine)

    def archive(self, name):
        return self.app.archives.archive_index[self.ids[name]]

    def close(self):
        self.loop.run_until_complete(self.client.close())
        # Its threads end with it: a fork server made by the next test forks with none.
        self.loop.run_until_complete(self.loop.shutdown_default_executor())
        self.loop.close()


@pytest.fixture
def counted(tmp_path, run_area, monkeypatch):
    """A reader table whose one reader reads "report.txt" (its words name the record) and notes
    every parse in a file, which the parent can read whichever process parsed; returns
    (parses(name), new_run(name, word))."""
    from torvane.log.commands import parser
    from torvane.log.commands.parser import BaseResultsParser

    notes = tmp_path / "parses.txt"
    notes.touch()

    class Counted(BaseResultsParser):
        async def parse(self):
            stem = self.archive.file.stem
            with open(notes, "a") as f:
                f.write(stem + "\n")
            word, sections = (self.archive.dir / "report.txt").read_text().split()
            self.results = {
                "meta": {"result_id": word, "suite_name": stem, "exec_host": "host1", "result_format": "test"},
                "scripts": [
                    {"meta": {"task_id": f"task{t}"},
                     "sections": [{"id": f"{t}.{i}", "section_id": f"s{i}", "log_file": "TaskLog.Task-1",
                                   "log_start": 0, "log_size": -1, "result": {"value": "passed"}}
                                  for i in range(int(sections))]}
                    for t in range(2)],
                "summary": {"passed": 1},
            }
            return super().parse()

    monkeypatch.setattr(parser, "FILE2PARSER", {"report.txt": Counted})

    def parses(name):
        return notes.read_text().split().count(name)

    def new_run(name, word, sections=3, mtime=1_700_000_000):
        members = {"report.txt": f"{word} {sections}", "TaskLog.Task-1": task_log(word)}
        return make_zip(run_area.user_archive / f"{name}.zip", members, mtime)

    run_area.user_archive.mkdir(parents=True)
    return parses, new_run


def test_a_run_is_parsed_once_and_again_when_its_archive_changes(counted):
    parses, new_run = counted
    path = new_run("run", "first")
    viewer = Viewer(path)
    try:
        rid = viewer.ids["run"]
        section = f"/results/{rid}/sections/0.1"
        status, body = viewer.get(f"/results/{rid}")
        assert status == 200 and body["overview"]["result_id"] == "first"
        assert viewer.get(section + "/log")[1]["file_content"] == task_log("first")
        assert viewer.get(section + "/lines")[1]["file_content"] == task_log("first")
        (execution,) = viewer.get(section + "/executions")[1]
        assert viewer.get(f"{section}/executions/{execution['execute_id']}")[0] == 200
        assert viewer.get("/results")[1]["results"][0]["result_id"] == rid
        assert viewer.get(f"/results/{rid}")[1] == body
        assert parses("run") == 1

        # The same path, another run: its record, its logs, not the cached or unpacked ones.
        new_run("run", "second", mtime=1_700_000_100)
        assert viewer.get(section + "/log")[1]["file_content"] == task_log("second")
        assert viewer.get(f"/results/{rid}")[1]["overview"]["result_id"] == "second"
        assert viewer.get("/results")[1]["results"][0]["result_id"] == rid
        assert parses("run") == 2
    finally:
        viewer.close()


def test_runs_kept_within_the_bounds_least_recently_used_first_out(counted):
    parses, new_run = counted
    paths = [new_run(name, name) for name in "abc"]
    viewer = Viewer(paths[0], paths[1:])
    keeper = viewer.app.kept
    keeper.runs = 2
    try:
        # The list page parses each run for its overview and keeps none whole; the results
        # cache written then is what opens each run afterwards.
        entries = viewer.get("/results")[1]["results"]
        assert sorted(e["suite_name"] for e in entries) == ["a", "b", "c"] and not keeper._kept
        for name in "abc":
            assert viewer.get(f"/results/{viewer.ids[name]}")[0] == 200
        assert [parses(name) for name in "abc"] == [1, 1, 1]
        assert [a.file.stem for a in keeper._kept] == ["b", "c"]
        assert viewer.archive("a").results is None  # nothing holds the record pushed out

        viewer.get(f"/results/{viewer.ids['b']}/sections/0.0/log")  # b is now the last used
        viewer.get(f"/results/{viewer.ids['a']}/sections/0.0/log")
        assert [a.file.stem for a in keeper._kept] == ["b", "a"]

        keeper.memory = 1  # smaller than any run: the last run asked for stays alone
        viewer.get(f"/results/{viewer.ids['c']}/sections/0.0/log")
        assert [a.file.stem for a in keeper._kept] == ["c"]
        assert 0 < keeper.kept_memory
        assert viewer.get("/results")[1]["count"] == 3
    finally:
        viewer.close()


ROBOT_OUTPUT = """<?xml version="1.0" encoding="UTF-8"?>
<robot generator="Robot 6.1.1 (Python 3.11.2 on linux)" generated="20240305 12:00:00.000">
<suite id="s1" name="Lab" source="/src/Lab.robot">
<test id="s1-t1" name="Configure Router">
<kw name="Configure"><doc>Sends the configuration</doc>
<msg timestamp="20240305 12:00:03.200" level="INFO">{line}+++ R1: config +++
interface lo0
 description loopback</msg>
<msg timestamp="20240305 12:00:03.300" level="WARN">{line}slow answer</msg>
<status status="PASS" starttime="20240305 12:00:03.120" endtime="20240305 12:00:04.620"/>
</kw>
<status status="PASS" starttime="20240305 12:00:03.100" endtime="20240305 12:00:04.700"/>
</test>
<status status="PASS" starttime="20240305 12:00:03.000" endtime="20240305 12:00:04.800"/>
</suite>
<statistics><total><stat pass="1" fail="0" skip="0">All Tests</stat></total>
<suite><stat id="s1" pass="1" fail="0" skip="0" name="Lab">Lab</stat></suite></statistics>
</robot>
""".format(line="0: host1: 2024-03-05T12:00:03: %LOG-6-INFO: %[pid=1]: ")


def every_page(viewer):
    rid = viewer.app.res_uuid
    status, whole = viewer.get(f"/results/{rid}")
    assert status == 200
    pages = {"run": whole}
    for task in whole["results"]["scripts"]:
        for section in task["sections"]:
            base = f"/results/{rid}/sections/{section['id']}"
            pages[section["id"]] = [viewer.get(base + "/log"), viewer.get(base + "/executions")]
            for execution in pages[section["id"]][1][1]:
                pages[section["id"]].append(viewer.get(f"{base}/executions/{execution['execute_id']}"))
    return json.loads(json.dumps(pages))


BROKEN_JSON = "{ not JSON"
UNREAD = {"file": "results.json", "error": "JSONDecodeError: Expecting property name enclosed in double quotes: "
                                           "line 1 column 3 (char 2)"}


def test_a_run_is_errored_only_when_no_report_could_be_read_and_names_the_one_that_could_not(
        tmp_path, run_area):
    pytest.importorskip("lxml")
    robot = make_zip(tmp_path / "robot.zip", {"results.json": BROKEN_JSON, "output.xml": ROBOT_OUTPUT,
                                              "TaskLog.Task-1": task_log("robot")})
    log = make_zip(tmp_path / "log.zip", {"results.json": BROKEN_JSON, "TaskLog.Task-1": task_log("log")})
    viewer = Viewer(robot, [log])
    try:
        rows = {row["result_id"]: row for row in viewer.get("/results")[1]["results"]}
        pages = {name: viewer.get(f"/results/{rid}")[1]["overview"] for name, rid in viewer.ids.items()}
        listed = {name: rows[rid] for name, rid in viewer.ids.items()}
    finally:
        viewer.close()
    # Read by the Robot reader: its own status and counts, and the report it could not read.
    assert listed["robot"]["status"] == "completed" and listed["robot"]["summary"]["pass"] == 1
    # Its task log alone: no report could be read.
    assert listed["log"]["status"] == "errored"
    for name, read_as in (("robot", "robot"), ("log", "raw")):
        for shown in (listed[name], pages[name]):
            assert (shown["result_format"], shown["unread_report"]) == (read_as, UNREAD)


@pytest.mark.parametrize("members, told", [
    ({"notes.txt": "x"}, ". Its report must sit at the top level of the zip under one of the names results.json, "),
    ({"results.json": BROKEN_JSON}, f": results.json could not be read: {UNREAD['error']}"),
], ids=["no report", "no readable report"])
def test_a_run_that_no_report_could_be_read_for_is_answered_with_why(tmp_path, run_area, members, told):
    path = make_zip(tmp_path / "run.zip", members)
    viewer = Viewer(path)
    try:
        status, body = viewer.get(f"/results/{viewer.ids['run']}")
    finally:
        viewer.close()
    assert status == 422 and body["detail"].startswith(f"Result {path} could not be parsed{told}")


def test_a_restarted_viewer_opens_a_run_from_its_cache_and_every_page_answers_the_same(
        tmp_path, run_area, monkeypatch):
    from torvane.log.commands import parser, settings
    from torvane.log.commands.parser.robot_reader import RobotReader

    pytest.importorskip("lxml")
    notes = tmp_path / "parses.txt"

    class CountedRobot(RobotReader):
        async def parse(self):
            with open(notes, "a") as f:
                f.write("parse\n")
            return await super().parse()

    monkeypatch.setattr(parser, "FILE2PARSER", {"output.xml": CountedRobot})
    path = make_zip(tmp_path / "robot.zip", {"output.xml": ROBOT_OUTPUT})

    first = Viewer(path)
    try:
        parsed = every_page(first)
    finally:
        first.close()
    testcase = next(s for t in parsed["run"]["results"]["scripts"] for s in t["sections"]
                    if s["section_type"] == "testcase")
    log, executions = parsed[testcase["id"]][:2]
    assert log[0] == 200 and log[1]["file_content"][1][1:] == ["WARN", "0: host1: 2024-03-05T12:00:03: %LOG-6-INFO: %[pid=1]: slow answer"]
    assert executions[0] == 200 and [e["device"] for e in executions[1]] == ["R1"]
    assert "interface lo0" in executions[1][0]["logs"]
    assert len(list(pathlib.Path(settings.VIEWER_RESULTS_CACHE).glob("*.json"))) == 1

    second = Viewer(path)  # a new server with new archive objects and cache directories
    try:
        assert every_page(second) == parsed
        # Kept in two forms, in memory and as the lasting copy: none in the cache directory.
        assert not (second.app.archive.dir / settings.CACHED_RESULT_FILE).exists()
    finally:
        second.close()
    assert notes.read_text().count("parse") == 1


MARK_LIKE = "\u0000" + "0" * 32 + "-0"


@pytest.mark.parametrize("record", [
    {"meta": {"suite": "é 中 \U0001F600 \ud800 " + MARK_LIKE, 1: "int key", None: True},
     "scripts": [{"meta": {}, "sections": [{"id": str(i), "name": f'"{MARK_LIKE}"\\'} for i in range(5)]},
                 {"sections": []},
                 {"sections": [{"id": "x", "sections": [{"id": "y"}]}], 2.5: "float key"}],
     "summary": {"passed": 1}},
    {"scripts": [{"sections": [float("nan"), float("inf"), -0.0, 10**30, "text", None, [[]]]}],
     "when": datetime.datetime(2024, 3, 5, 10, 0)},  # written as its text, as json's default=str does
    {"scripts": []},
], ids=["texts and keys", "values", "no tasks"])
def test_a_mapped_cache_is_what_json_writes_and_reads_back_in_its_slices(tmp_path, monkeypatch, record):
    from torvane.log.commands import lasting_cache, record_slices

    monkeypatch.setattr(record_slices, "SLICE", 2)
    layout = lasting_cache.write_mapped(tmp_path / "cache.json", record)
    data = (tmp_path / "cache.json").read_bytes()
    assert data == json.dumps(record, default=str).encode()
    rebuilt = None
    for tag, ranges, bracketed, count in lasting_cache.stored_parts(data, layout):
        text = b"".join(data[start:end] for start, end in ranges)
        piece = json.loads(b"[" + text + b"]" if bracketed else text)
        if rebuilt is None:
            rebuilt = piece
        elif tag == record_slices.TASKS:
            assert lasting_cache.empty_tasks(piece, count)
            rebuilt["scripts"] += piece
        else:
            rebuilt["scripts"][tag]["sections"] += piece
    assert json.dumps(rebuilt) == data.decode()


@pytest.fixture
def opened_once(counted, monkeypatch):
    """A run of plain records opened once by a viewer, whose worker has written its lasting
    cache and map: (path, pages of that viewer, lasting cache, its map)."""
    from torvane.log.commands import record_slices, settings

    parses, new_run = counted
    monkeypatch.setattr(record_slices, "SLICE", 2)
    path = new_run("run", "word", sections=5)
    first = Viewer(path)
    try:
        pages = every_page(first)
        pages["list"] = first.get("/results")[1]
        ending = first.app.kept._ending.get(first.app.archive)  # the worker writes the caches
        if ending is not None:
            first.run(asyncio.wait([ending]))
    finally:
        first.close()
    store = pathlib.Path(settings.VIEWER_RESULTS_CACHE)
    (cache,) = store.glob("*.json")
    (layout,) = store.glob("*.map")
    assert parses("run") == 1
    return path, pages, cache, layout


def test_a_restarted_viewer_opens_a_mapped_cache_on_its_loop_and_every_page_answers_the_same(
        opened_once, monkeypatch):
    from torvane.log.commands import kept_results

    path, pages, cache, _ = opened_once

    async def no_worker(*args):
        raise AssertionError("a worker was started")

    monkeypatch.setattr(kept_results.ResultsKeeper, "_load_in_worker", no_worker)
    for whole_first in (False, True):  # the list page first (the overview alone), or the run
        second = Viewer(path)
        try:
            listed = None if whole_first else second.get("/results")[1]
            again = every_page(second)
            again["list"] = listed or second.get("/results")[1]
            assert same_pages(again, pages)
            record = second.app.archive.results.results
            assert not any(gc.is_tracked(c) for c in record_containers(record))
            # Kept in two forms, in memory and as the lasting copy: none in the cache directory.
            assert not (second.app.archive.dir / settings_module().CACHED_RESULT_FILE).exists()
        finally:
            second.close()


@pytest.mark.parametrize("spoil", [
    lambda cache, layout: layout.write_text(layout.read_text().replace('"size": ', '"size": 1')),
    lambda cache, layout: layout.write_text(re.sub(r"\[(\d+), ", lambda m: f"[{int(m[1]) + 1}, ", layout.read_text())),
    lambda cache, layout: layout.write_text("{"),
    lambda cache, layout: layout.unlink(),
    lambda cache, layout: cache.write_bytes(cache.read_bytes().replace(b'"id": "1.4"', b'"id": "1.5"')),
], ids=["size", "ranges", "not json", "no map", "another record"])
def test_a_cache_that_its_map_does_not_describe_opens_through_the_worker(opened_once, spoil):
    path, pages, cache, layout = opened_once
    spoil(cache, layout)
    second = Viewer(path)
    try:
        again = every_page(second)
        again["list"] = second.get("/results")[1]
        if "1.5" in json.dumps(again):
            # The same size and ranges with other bytes: what the cache holds is what is shown,
            # as the worker's parse of it shows it.
            assert same_pages(json.loads(json.dumps(again).replace('"1.5"', '"1.4"')), pages)
        else:
            assert same_pages(again, pages)
    finally:
        second.close()


def opened_and_stored(viewer):
    """Opens every run of the viewer, and waits until their workers have written their lasting
    copies."""
    for name, rid in viewer.ids.items():
        assert viewer.get(f"/results/{rid}")[0] == 200
    endings = [ending for ending in viewer.app.kept._ending.values()]
    if endings:
        viewer.run(asyncio.wait(endings))


@pytest.mark.parametrize("files", [(".json", ".map"), (".json",)], ids=["copies with their maps", "copies alone"])
def test_a_lasting_copy_is_used_only_for_the_archive_and_version_it_records(counted, files):
    from torvane.log.commands import settings
    from torvane.log.commands.folder_versions import stamp_of
    from torvane.log.commands.lasting_cache import store_name

    parses, new_run = counted
    paths = {name: new_run(name, name) for name in ("alpha", "bravo")}
    first = Viewer(paths["alpha"], [paths["bravo"]])
    try:
        opened_and_stored(first)
    finally:
        first.close()
    store = pathlib.Path(settings.VIEWER_RESULTS_CACHE)
    alpha, bravo = (store / store_name(paths[name], stamp_of(paths[name])) for name in ("alpha", "bravo"))
    for suffix in files:  # each run's copy lies under the other's name
        a, b = alpha.with_suffix(suffix), bravo.with_suffix(suffix)
        a.rename(store / "swap"), b.rename(a), (store / "swap").rename(b)

    for restart in range(2):  # read again from the zips and replaced, then opened from the copies
        again = Viewer(paths["alpha"], [paths["bravo"]])
        try:
            for name, rid in again.ids.items():
                status, body = again.get(f"/results/{rid}")
                assert status == 200 and body["overview"]["result_id"] == name
                assert again.get(f"/results/{rid}/sections/0.1/log")[1]["file_content"] == task_log(name)
            opened_and_stored(again)
        finally:
            again.close()
        assert parses("alpha") == parses("bravo") == 2


def same_pages(pages, others):
    """Pages alike but for the ids of executions, which are made from the log file's path in
    each viewer's own cache directory."""
    def without_ids(node):
        if isinstance(node, dict):
            return {key: without_ids(value) for key, value in node.items() if key != "execute_id"}
        return [without_ids(value) for value in node] if isinstance(node, list) else node

    return without_ids(pages) == without_ids(others)


def settings_module():
    from torvane.log.commands import settings

    return settings


def test_a_large_run_is_rebuilt_and_freed_in_slices(counted, monkeypatch):
    from torvane.log.commands import kept_results, record_slices
    from torvane.log.commands.parser import BaseResultsParser

    parses, new_run = counted
    monkeypatch.setattr(record_slices, "SLICE", 2)
    monkeypatch.setattr(kept_results, "LARGE_RUN", 9)
    big, small = new_run("big", "big", sections=5), new_run("small", "small", sections=1)
    viewer = Viewer(big, [small])
    try:
        reader = viewer.run(viewer.app.kept.reader(viewer.archive("big")))
        assert not any(gc.is_tracked(c) for c in record_containers(reader.results))
        # The same record and the same index as the reader's own parse gives.
        fresh = BaseResultsParser(viewer.archive("big"))
        fresh.results = json.loads(json.dumps(reader.results))
        fresh.parse()
        assert reader.results == fresh.results and reader.meta == fresh.meta
        assert reader.summary == fresh.summary and reader.scripts == fresh.scripts

        def index(r):
            return {key: (type(s), s.data, s.logfile, s.log_start, s.log_size, s.host)
                    for key, s in r.sections_dict.items()}

        assert list(index(reader)) == [f"{t}.{i}" for t in range(2) for i in range(5)]
        assert index(reader) == index(fresh)
        assert viewer.get(f"/results/{viewer.ids['big']}/sections/1.4/log")[1]["file_content"] == task_log("big")

        viewer.app.kept.runs = 1
        viewer.run(viewer.app.kept.reader(viewer.archive("small")))
        viewer.run(asyncio.gather(*viewer.app.kept._teardowns))
        assert viewer.archive("big").results is None
        assert reader.sections_dict == {} and [t["sections"] for t in reader.results["scripts"]] == [[], []]
        assert parses("big") == 1
    finally:
        viewer.close()


def test_a_section_index_is_read_a_slice_at_a_turn_once_for_all_who_wait(monkeypatch):
    from torvane.log.commands import record_slices

    monkeypatch.setattr(record_slices, "SLICE", 2)
    scripts = [{"sections": [{"id": f"{t}.{i}"} for i in range(5)]} for t in range(2)] + [{"meta": {}}]

    async def read():
        index = record_slices.SectionIndex(None, {}, "uuid", scripts)
        turns = 0

        async def count():
            nonlocal turns
            while True:
                turns += 1
                await asyncio.sleep(0)

        counter = asyncio.ensure_future(count())
        await asyncio.gather(index.ready(), index.ready())
        counter.cancel()
        return index, turns

    index, turns = asyncio.run(read())
    assert index.built() and turns >= 6  # three slices of each task's five sections
    plain = record_slices.SectionIndex(None, {}, "uuid", scripts)
    assert list(index._records.items()) == list(plain._records.items())
    assert list(index) == [f"{t}.{i}" for t in range(2) for i in range(5)]

    unreadable = record_slices.SectionIndex(None, {}, "uuid", [{"sections": [{"name": "no id"}]}])
    asyncio.run(unreadable.ready())  # left to the lookup, which fails as it did
    with pytest.raises(KeyError):
        unreadable.get("x")


@pytest.fixture
def two_runs(counted, monkeypatch):
    """A viewer that keeps one run, of two that are freed a slice at a time when pushed out:
    (viewer, parses)."""
    from torvane.log.commands import kept_results, record_slices

    parses, new_run = counted
    monkeypatch.setattr(record_slices, "SLICE", 2)
    monkeypatch.setattr(kept_results, "LARGE_RUN", 2)
    viewer = Viewer(new_run("a", "a", sections=5), [new_run("b", "b", sections=5)])
    viewer.app.kept.runs = 1
    yield viewer, parses
    viewer.close()


def sections_of(reader):
    return [len(task["sections"]) for task in reader.results["scripts"]]


def test_a_request_holds_its_run_whole_while_another_pushes_it_out(two_runs):
    """Leases taken by loads that end together, one of them given up before its load ended:
    each request keeps the reader it was given, the archive's results with it, until it lets
    go; then the run pushed out is freed, and what stays is within the bounds."""
    viewer, parses = two_runs
    keeper = viewer.app.kept
    a, b = viewer.archive("a"), viewer.archive("b")

    async def scenario():
        given_up = asyncio.ensure_future(keeper.lease(a))
        both = asyncio.gather(keeper.lease(a), keeper.lease(b))
        await asyncio.sleep(0)
        given_up.cancel()
        leases = await both
        await asyncio.gather(*keeper._teardowns)
        held = {archive.file.stem: (archive.results is lease.reader, sections_of(lease.reader))
                for archive, lease in zip((a, b), leases)}
        kept = [archive.file.stem for archive in keeper._kept]
        for lease in leases:
            lease.release()
        await asyncio.gather(*keeper._teardowns)
        return held, kept, [lease.reader for lease in leases]

    held, kept, (reader_a, reader_b) = viewer.run(scenario())
    assert held == {"a": (True, [5, 5]), "b": (True, [5, 5])} and len(kept) == 1
    (out,) = {"a", "b"} - set(kept)
    pushed_out, stays = (reader_a, reader_b) if out == "a" else (reader_b, reader_a)
    assert viewer.archive(out).results is None
    assert sections_of(pushed_out) == [0, 0] and pushed_out.sections_dict == {}
    assert viewer.archive(kept[0]).results is stays and sections_of(stays) == [5, 5]
    assert [k.users for k in keeper._kept.values()] == [0] and parses("a") == parses("b") == 1


def gated_sleep(monkeypatch, module):
    """The module's first `asyncio.sleep` waits for the test: (paused, resume) events."""
    paused, resume = asyncio.Event(), asyncio.Event()
    real = asyncio.sleep

    async def sleep(delay, *args, **kwargs):
        if not paused.is_set():
            paused.set()
            await resume.wait()
        return await real(delay, *args, **kwargs)

    shim = types.SimpleNamespace(**{name: getattr(asyncio, name) for name in dir(asyncio)
                                    if not name.startswith("__")})
    shim.sleep = sleep
    monkeypatch.setattr(module, "asyncio", shim)
    return paused, resume


def test_a_record_sent_while_its_run_is_pushed_out_is_sent_whole(two_runs, monkeypatch):
    from torvane.log.commands import server

    viewer, _ = two_runs
    keeper = viewer.app.kept
    rid_a, rid_b = viewer.ids["a"], viewer.ids["b"]
    whole = viewer.get(f"/results/{rid_a}")[1]
    monkeypatch.setattr(server, "ENCODE_SLICE", 1)
    paused, resume = gated_sleep(monkeypatch, server)

    async def scenario():
        sending = asyncio.ensure_future(viewer.client.get(f"/results/{rid_a}"))
        await paused.wait()  # a's record is being encoded
        other = await viewer.client.get(f"/results/{rid_b}/sections")
        assert other.status == 200 and [a.file.stem for a in keeper._kept] == ["b"]
        await asyncio.gather(*keeper._teardowns)
        resume.set()
        response = await sending
        return response.status, json.loads(await response.read())

    assert viewer.run(scenario()) == (200, whole)
    viewer.run(asyncio.gather(*keeper._teardowns))
    assert viewer.archive("a").results is None


def test_a_robot_message_page_read_while_its_run_is_pushed_out_answers(counted, tmp_path, monkeypatch):
    """A keyword's messages are picked by its test, looked up in the run after output.xml is
    parsed in a thread: the run pushed out meanwhile left the lookup with no run."""
    from torvane.log.commands import parser
    from torvane.log.commands.parser.robot_reader import RobotReader

    etree = pytest.importorskip("lxml.etree")
    parses, new_run = counted
    monkeypatch.setitem(parser.FILE2PARSER, "output.xml", RobotReader)
    robot = make_zip(tmp_path / "robot.zip", {"output.xml": ROBOT_OUTPUT})
    viewer = Viewer(robot, [new_run("other", "other")])
    keeper = viewer.app.kept
    keeper.runs = 1
    try:
        rid = viewer.app.res_uuid
        record = viewer.get(f"/results/{rid}")[1]["results"]
        (keyword,) = [s for t in record["scripts"] for s in t["sections"] if s["section_type"] == "testsection"]
        page = f"/results/{rid}/sections/{keyword['id']}/log"
        expected = viewer.get(page)
        assert expected[0] == 200 and "slow answer" in json.dumps(expected[1])

        parsing, parsed = threading.Event(), threading.Event()
        real_parse = etree.parse

        def held_parse(*args, **kwargs):
            parsing.set()
            parsed.wait(30)
            return real_parse(*args, **kwargs)

        monkeypatch.setattr(etree, "parse", held_parse)

        async def scenario():
            reading = asyncio.ensure_future(viewer.client.get(page))
            await asyncio.get_running_loop().run_in_executor(None, parsing.wait, 30)
            other = await viewer.client.get(f"/results/{viewer.ids['other']}/sections/0.0/log")
            assert other.status == 200 and [a.file.stem for a in keeper._kept] == ["other"]
            parsed.set()
            response = await reading
            return response.status, json.loads(await response.read())

        assert viewer.run(scenario()) == expected
        assert viewer.app.archive.results is None
    finally:
        viewer.close()


def record_containers(record):
    found, pending = [], [record]
    while pending:
        node = pending.pop()
        if isinstance(node, (dict, list)):
            found.append(node)
            pending += node.values() if isinstance(node, dict) else node
    return found


def test_cyclic_garbage_is_freed_across_large_loads_and_evictions(counted, monkeypatch):
    """A large record is kept out of the collector's reach without taking the rest of the
    process with it: garbage cycles made before each load are still freed, however many large
    runs come and go."""
    from torvane.log.commands import kept_results, record_slices

    parses, new_run = counted
    monkeypatch.setattr(record_slices, "SLICE", 2)
    monkeypatch.setattr(kept_results, "LARGE_RUN", 9)
    runs = {name: new_run(name, name, sections=6) for name in ("one", "two")}
    viewer = Viewer(runs["one"], [runs["two"]])
    viewer.app.kept.runs = 1
    garbage = []

    async def open_and_settle(name):
        await viewer.app.kept.reader(viewer.archive(name))
        await asyncio.gather(*viewer.app.kept._teardowns)  # the run pushed out, freed

    # No collection between the garbage's making and the load: what the load does with it
    # decides whether it is ever freed.
    gc.disable()
    try:
        for _ in range(3):
            for name in runs:
                cycle = Cycle()
                garbage.append(weakref.ref(cycle))
                del cycle
                viewer.run(open_and_settle(name))
        gc.collect()
        assert [ref() for ref in garbage] == [None] * 6
        assert gc.get_freeze_count() == 0
        assert parses("one") == parses("two") == 1  # opened again from the results cache
    finally:
        gc.enable()
        gc.unfreeze()  # what a freezing keeper left behind is not the next test's
        viewer.close()


def test_a_run_let_go_is_freed_and_so_are_the_runs_of_a_closed_keeper(counted, tmp_path):
    """A kept run's sections hold its archive, whose results hold the index that holds them: the
    cycle is broken whenever the keeper lets go of a run, pushed out or at its close, which
    lets go of all."""
    from torvane.log.commands.archive import Archive
    from torvane.log.commands.kept_results import ResultsKeeper

    parses, new_run = counted
    keeper = ResultsKeeper(runs=1, store=tmp_path / "store")
    archives = [Archive(new_run(name, name, sections=4)) for name in ("one", "two")]
    loop = asyncio.new_event_loop()
    try:
        readers = [loop.run_until_complete(keeper.reader(archive)) for archive in archives]
        assert len(list(readers[1].sections_dict.values())) == 8  # every section made
        gone = [weakref.ref(obj) for obj in readers + archives]
        del readers
        gc.collect()
        assert gone[0]() is None  # pushed out by the second
        loop.run_until_complete(keeper.close())
    finally:
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()
    del archives
    gc.collect()
    # The keeper itself may outlive its close (aiohttp keeps its last applications): it holds
    # no run then, and nothing holds the archives once it goes.
    assert [ref() for ref in gone[:2]] == [None] * 2
    del keeper
    gc.collect()
    assert [ref() for ref in gone] == [None] * 4


def test_a_load_given_up_ends_its_worker(tmp_path, monkeypatch):
    from torvane.log.commands import parser
    from torvane.log.commands.archive import Archive
    from torvane.log.commands.kept_results import ResultsKeeper
    from torvane.log.commands.parser import BaseResultsParser

    started, hold = tmp_path / "started", tmp_path / "hold"
    os.mkfifo(started)
    os.mkfifo(hold)

    class Held(BaseResultsParser):
        async def parse(self):
            # Opened for writing, then held: the test reads the end of file when the worker ends.
            with open(started, "wb"), open(hold, "rb"):
                pass

    monkeypatch.setattr(parser, "FILE2PARSER", {"report.txt": Held})
    keeper = ResultsKeeper(store=tmp_path / "store")
    keeper.start()  # as a viewer starts it, before the scenario's threads
    archive = Archive(make_zip(tmp_path / "held.zip", {"report.txt": "x"}))
    loop = asyncio.new_event_loop()

    async def scenario():
        load = asyncio.ensure_future(keeper.reader(archive))
        with await loop.run_in_executor(None, open, started, "rb") as worker_life:
            await keeper.close()
            assert await loop.run_in_executor(None, worker_life.read) == b""
        assert load.cancelled()

    try:
        loop.run_until_complete(asyncio.wait_for(scenario(), 60))
    finally:
        try:
            os.close(os.open(hold, os.O_WRONLY | os.O_NONBLOCK))  # a worker left running ends
        except OSError:
            pass
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()


class Cycle:
    def __init__(self):
        self.me = self


def children_of(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(child) for child in f.read().split()]
    return found


def descendants(pid):
    found = [pid]
    for each in found:
        try:
            found += children_of(each)
        except FileNotFoundError:
            pass  # ended meanwhile
    return found


def gone(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return "\nState:\tZ" in f.read()
    except FileNotFoundError:
        return True


def test_a_yaml_load_leaves_the_loop_free_and_its_worker_dies_with_the_viewer(tmp_path):
    """A report that takes seconds to load: the viewer answers meanwhile, and its worker ends
    when the viewer is killed."""
    import yaml

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
    from bench_yaml import DUMPER, results_report

    cache = tmp_path / "cache" / "slow"
    cache.mkdir(parents=True)
    with open(cache / "results.yaml", "w") as f:
        yaml.dump(results_report(sections=20_000, tasks=4), f, Dumper=DUMPER)
    zpath = make_zip(tmp_path / "slow.zip", {"results.yaml": "placeholder"})
    server, base = launch(zpath, cache.parent, tmp_path)
    try:
        rid = json.load(urllib.request.urlopen(base + "/api/info", timeout=30))["result_id"]

        def open_run():
            try:
                urllib.request.urlopen(f"{base}/results/{rid}/sections/1/log", timeout=120).read()
            except OSError:
                pass  # the viewer is killed before it answers

        opening = threading.Thread(target=open_run, daemon=True)
        opening.start()
        deadline = time.monotonic() + 30
        while len(descendants(server.pid)) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        # The viewer's one child is its fork server, whose one child is the worker.
        (forks,) = children_of(server.pid)
        (worker,) = children_of(forks)
        # The loop answers while the worker loads the report.
        json.load(urllib.request.urlopen(base + "/_lag", timeout=30))
        assert not gone(worker) and opening.is_alive()
        server.kill()
        server.wait(10)
        deadline = time.monotonic() + 30
        while not (gone(worker) and gone(forks)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert gone(worker) and gone(forks)
    finally:
        server.kill()
        server.wait(10)


async def with_every_slot_busy(keeper, request, meanwhile):
    """Starts `request` (a coroutine) while the keeper's one parse slot is taken, runs
    `meanwhile()` once the request's load waits for the slot, then frees the slot; returns
    what the request returns."""
    # A worker still writing an earlier load's caches gives its slot back when it ends, to
    # whatever semaphore the keeper holds then: it must not be this one.
    if keeper._ending:
        await asyncio.wait(list(keeper._ending.values()))
    keeper._slots = asyncio.Semaphore(1)
    await keeper._slots.acquire()
    loading = asyncio.ensure_future(request)
    while not keeper._slots._waiters:
        assert not loading.done(), loading.result()
        await asyncio.sleep(0.01)
    try:
        await meanwhile()
    finally:
        keeper._slots.release()
    return await loading


async def answer(response):
    return response.status, json.loads(await response.read())


def test_a_run_is_kept_for_the_file_its_worker_parsed_when_another_lay_there_meanwhile(counted):
    """Its archive moved away and another one moved in while the load waited for a slot, then
    both moved back: every page shows the run that lies at the path, also after a restart."""
    parses, new_run = counted
    path, other = new_run("run", "first"), new_run("other", "second", sections=4)
    aside = path.with_name("aside.zip")
    viewer = Viewer(path)
    rid = viewer.ids["run"]
    try:
        async def swap():
            os.rename(path, aside)
            os.rename(other, path)

        async def first_load():
            return await answer(await viewer.client.get(f"/results/{rid}"))

        status, body = viewer.run(with_every_slot_busy(viewer.app.kept, first_load(), swap))
        assert status == 200 and body["overview"]["result_id"] == "second"
        assert [len(t["sections"]) for t in body["results"]["scripts"]] == [4, 4]

        os.rename(path, other)
        os.rename(aside, path)
        status, body = viewer.get(f"/results/{rid}")
        assert status == 200 and body["overview"]["result_id"] == "first"
        assert [len(t["sections"]) for t in body["results"]["scripts"]] == [3, 3]
        assert viewer.get(f"/results/{rid}/sections/0.1/log")[1]["file_content"] == task_log("first")
        ending = viewer.app.kept._ending.get(viewer.app.archive)
        if ending is not None:
            viewer.run(asyncio.wait([ending]))
    finally:
        viewer.close()
    again = Viewer(path)  # opens the run from its lasting cache
    try:
        status, body = again.get(f"/results/{again.ids['run']}")
        assert status == 200 and body["overview"]["result_id"] == "first"
    finally:
        again.close()
    assert parses("run") == 2  # each file once; the worker that found the other one parsed nothing


def test_a_touched_archive_unpacked_while_its_load_waits_keeps_its_files(counted):
    parses, new_run = counted
    path = new_run("run", "first")
    with zipfile.ZipFile(path, "a") as zf:
        zf.writestr("notes/readme.txt", "read me\n")
    viewer = Viewer(path)
    rid = viewer.ids["run"]
    notes = f"/results/{rid}/file?path=notes/readme.txt"
    try:
        assert viewer.get(f"/results/{rid}")[0] == 200
        assert viewer.get(notes)[1]["file_content"] == "read me\n"
        os.utime(path, (1_800_000_000, 1_800_000_000))

        async def read_notes():
            status, body = await answer(await viewer.client.get(notes))
            assert body["file_content"] == "read me\n"

        async def load():
            return await answer(await viewer.client.get(f"/results/{rid}"))

        assert viewer.run(with_every_slot_busy(viewer.app.kept, load(), read_notes))[0] == 200
        assert viewer.get(notes)[1]["file_content"] == "read me\n"
        assert viewer.get(f"/results/{rid}/sections/0.1/log")[1]["file_content"] == task_log("first")
        names = set(listed_paths(viewer.get(f"/results/{rid}/files")[1]))
        assert {"notes/readme.txt", "report.txt", "TaskLog.Task-1"} <= names
        assert parses("run") == 2
    finally:
        viewer.close()


def test_a_listing_leaves_out_a_folder_that_goes_away_while_it_is_made(tmp_path):
    from torvane.log.commands.archive import FileHandler

    for name in ("a/one.txt", "gone/deep/two.txt", "z.txt"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("x")

    class Emptied(FileHandler):
        async def listdir(self, folder=None, _depth=0, _parent_id=0):
            if folder == "gone":  # as an unpacking's staging folder goes
                _empty_tree(tmp_path / "gone")
            return await super().listdir(folder=folder, _depth=_depth, _parent_id=_parent_id)

    listed = asyncio.run(Emptied(tmp_path).listdir())
    assert [entry["item_path"] for entry in listed] == ["a", "a/one.txt", "z.txt"]


def _empty_tree(folder):
    import shutil

    shutil.rmtree(folder)


# The abandoned load is closed by the collector with no loop to finish its clean-up on.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_rebuild_abandoned_while_suspended_leaves_the_collector_on(counted, tmp_path, monkeypatch):
    """A request's rebuild suspended between two slices and never resumed, its task left in a
    cycle (a gather's): the collector is on, and frees that cycle."""
    from torvane.log.commands import kept_results, parse_worker, record_slices
    from torvane.log.commands.archive import Archive

    parses, new_run = counted
    monkeypatch.setattr(record_slices, "SLICE", 2)
    keeper = kept_results.ResultsKeeper(store=tmp_path / "store")
    archive = Archive(new_run("run", "run", sections=5))
    paused, real_sleep = asyncio.Event(), asyncio.sleep

    async def sleep(delay, *args, **kwargs):
        if not paused.is_set():
            paused.set()
            await asyncio.get_running_loop().create_future()  # never resumed
        return await real_sleep(delay, *args, **kwargs)

    shim = types.SimpleNamespace(**{name: getattr(asyncio, name) for name in dir(asyncio) if not name.startswith("__")})
    shim.sleep = sleep
    monkeypatch.setattr(parse_worker, "asyncio", shim)
    loop = asyncio.new_event_loop()

    async def abandon():
        walk = asyncio.gather(keeper.reader(archive))
        await paused.wait()  # between two slices of the rebuild
        assert gc.isenabled()
        keeper._loading.clear()
        return weakref.ref(walk)

    assert gc.isenabled()
    try:
        gone = loop.run_until_complete(abandon())
    finally:
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()  # with the walk still pending: nothing but its cycle holds it now
    try:
        assert gc.isenabled()
        gc.collect()
        assert gone() is None
    finally:
        gc.enable()  # for the tests that follow, whatever this one found
        keeper._forks.close()


def test_a_kept_run_counts_what_its_record_takes_however_little_it_weighs_on_disk(tmp_path, monkeypatch):
    """Sections of many empty containers: a few bytes each pickled or in JSON, each an object of
    tens of bytes in memory."""
    import tracemalloc

    from torvane.log.commands import parser
    from torvane.log.commands.archive import Archive
    from torvane.log.commands.kept_results import ResultsKeeper
    from torvane.log.commands.parser import BaseResultsParser

    class Lists(BaseResultsParser):
        async def parse(self):
            self.results = {
                "meta": {"result_id": "lists"},
                "scripts": [{"sections": [{"id": f"{t}.{i}", "extra": [[] for _ in range(200)]} for i in range(300)]}
                            for t in range(2)],
                "summary": {},
            }
            return super().parse()

    monkeypatch.setattr(parser, "FILE2PARSER", {"report.txt": Lists})
    keeper = ResultsKeeper(store=tmp_path / "store")
    archive = Archive(make_zip(tmp_path / "lists.zip", {"report.txt": "x"}))
    loop = asyncio.new_event_loop()
    try:
        reader = loop.run_until_complete(keeper.reader(archive))
        tracemalloc.start()
        try:
            copy = json.loads(json.dumps(reader.results))
            taken = tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
        assert taken <= keeper.kept_memory <= 1.4 * taken
        del copy
        if archive in keeper._ending:  # the worker writes the caches
            loop.run_until_complete(asyncio.wait([keeper._ending[archive]]))
        loop.run_until_complete(keeper.close())
    finally:
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()


class Unwritable:
    """A value that neither marshal, pickle nor str can write."""

    def __reduce__(self):
        raise TypeError("not picklable")

    def __str__(self):
        raise ValueError("a value without a text")


def typed_record(word, odd=None):
    """A record of three tasks whose sections hold what marshal does not write (dates, a
    mapping of another class); `odd`, when given, is the value of the last task's section."""
    when = datetime.datetime(2024, 3, 5, 10, 0)
    sections = [[{"id": f"{t}.{i}", "log_file": "TaskLog.Task-1", "when": when, "pair": (t, i),
                  "result": {"value": "passed"}} for i in range(n)] for t, n in enumerate((5, 0, 3))]
    if odd is not None:
        sections[2][-1]["odd"] = odd
    return {"meta": {"result_id": word, "exec_host": "host1", "result_format": "test"},
            "scripts": [{"meta": {"task_id": f"task{t}", "started": when}, "sections": s}
                        for t, s in enumerate(sections)],
            "summary": collections.OrderedDict(passed=8)}


@pytest.fixture
def typed(tmp_path, run_area, monkeypatch):
    """A reader table whose reader makes `typed_record`, of the word in "report.txt", with
    the value `odd[0]` in its last section; returns (zip of a run, odd)."""
    from torvane.log.commands import parser, record_slices
    from torvane.log.commands.parser import BaseResultsParser

    odd = [None]

    class Typed(BaseResultsParser):
        async def parse(self):
            self.results = typed_record((self.archive.dir / "report.txt").read_text(), odd[0])
            return super().parse()

    monkeypatch.setattr(parser, "FILE2PARSER", {"report.txt": Typed})
    monkeypatch.setattr(record_slices, "SLICE", 2)  # two groups of tasks, slices of two sections
    path = make_zip(tmp_path / "typed.zip", {"report.txt": "typed", "TaskLog.Task-1": task_log("typed")})
    return path, odd


def test_a_record_arrives_from_its_worker_as_its_reader_made_it_and_as_text_after_a_restart(typed):
    path, _ = typed
    first = Viewer(path)
    try:
        reader = first.run(first.app.kept.reader(first.app.archive))
        assert reader.results == typed_record("typed")
        assert type(reader.results["summary"]) is collections.OrderedDict
        section = reader.get_section("2.1")
        assert section.data is reader.results["scripts"][2]["sections"][1] and section.host == "host1"
        assert reader.get_section("1.0") is None
        pages = every_page(first)
        ending = first.app.kept._ending.get(first.app.archive)  # the worker writes the lasting copy
        if ending is not None:
            first.run(asyncio.wait([ending]))
    finally:
        first.close()
    second = Viewer(path)
    try:
        assert same_pages(every_page(second), pages)
        reader = second.run(second.app.kept.reader(second.app.archive))
        assert reader.results == json.loads(json.dumps(typed_record("typed"), default=str))
    finally:
        second.close()


def test_a_worker_that_fails_as_it_sends_the_record_answers_why(typed):
    path, odd = typed
    odd[0] = Unwritable()
    viewer = Viewer(path)
    try:
        status, body = viewer.get(f"/results/{viewer.app.res_uuid}")
        assert status >= 400 and "a value without a text" in body["detail"], body
        assert not list(pathlib.Path(settings_module().VIEWER_RESULTS_CACHE).glob("*"))
        odd[0] = None  # the fork server's reader table is the viewer's as it started
    finally:
        viewer.close()



@pytest.mark.parametrize("cut", [None, 3, 1 << 21], ids=["whole", "in-a-head", "in-a-piece"])
def test_pieces_larger_than_the_pipe_arrive_whole_and_an_answer_cut_short_says_so(cut):
    """A worker's answer read as the pipe gives it: a piece of several times what the pipe
    holds, written in odd sizes, arrives byte for byte; a pipe that ends inside a frame is an
    answer that ended early."""
    import struct

    from torvane.log.commands import parse_worker

    big = os.urandom(3 * parse_worker.PIPE_BYTES + 7)
    data = (struct.pack("<Q", 5) + b"hello" + struct.pack("<QIB", len(big), 42, 1) + big)
    if cut is not None:
        data = data[: 13 + cut]
    read_end, write_end = parse_worker.answer_pipe()

    def write():
        with os.fdopen(write_end, "wb", buffering=0) as out:
            for at in range(0, len(data), 65_521):
                out.write(data[at : at + 65_521])

    async def read():
        frames = parse_worker.Frames(read_end)
        try:
            return await frames.next(), await frames.piece()
        finally:
            frames.close()

    writer = threading.Thread(target=write)
    writer.start()
    try:
        if cut is None:
            assert asyncio.run(read()) == (b"hello", (42, 1, big))
        else:
            with pytest.raises(asyncio.IncompleteReadError):
                asyncio.run(read())
    finally:
        writer.join()
