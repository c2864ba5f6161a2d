"""Tails of task logs, run files and section logs through the live view: real `tail` children
on growing files, real socket.io clients, and no `tail` left once a tail or its session ends."""

import asyncio
import logging
import os
import subprocess
import sys

import pytest

from child_processes import tail_children
from torvane.log.commands import archive as A

from .conftest import lines_file, live_server

pytestmark = pytest.mark.usefixtures("played", "no_tail_left")


def lines(first, last, width=10):
    return "".join("%0*d\n" % (width - 1, i) for i in range(first, last))


async def gather_text(b, cmd, until, timeout=30):
    text = ""
    while not until(text):
        msg = await b.next(timeout=timeout)
        assert msg["cmd"] == cmd, msg
        text += msg["data"]
    return text


@pytest.mark.parametrize("cmd, key", [("tasklog", "task_name"), ("readfile", "filename")])
def test_a_tail_follows_the_file_until_the_browser_stops_it(run, run_dir, browser, cmd, key):
    log = lines_file(run_dir / "TaskLog.Task-2", 100)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": cmd, "data": "TaskLog.Task-2"})
            start = await b.next()
            assert start == {"cmd": "tail_start", "filename": "TaskLog.Task-2",
                             "data": {"start_line": 79, "start_bytes": 790, "section_start_bytes": 0}}
            batch = await b.next()
            assert list(batch) == ["cmd", "data", key] and batch[key] == "TaskLog.Task-2"
            text = batch["data"] + await gather_text(b, cmd, lambda t: t.endswith("099\n")) \
                if not batch["data"].endswith("099\n") else batch["data"]
            assert text == lines(79, 100)
            with open(log, "a") as f:
                f.write("more 1\nmore 2\n")
            assert await gather_text(b, cmd, lambda t: t.endswith("more 2\n")) == "more 1\nmore 2\n"
            await b.send({"cmd": "stop_tailing", "data": {"event_name": cmd, "name": "TaskLog.Task-2"}})
            await asyncio.sleep(0.1)
            with open(log, "a") as f:
                f.write("after the stop\n")
            assert await b.quiet(0.8) == []
            assert app.tailing_records[cmd]["TaskLog.Task-2"] == {}
            assert tail_children() == []
            await b.close()

    run(scenario())


def test_a_tail_without_a_name_follows_the_first_task_log(run, run_dir, browser):
    lines_file(run_dir / "TaskLog.Task-1", 5)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "readfile"})
            start = await b.next()
            text = await gather_text(b, "readfile", lambda t: t.endswith("004\n"))
            await b.close()
            return start, text

    start, text = run(scenario())
    assert start["filename"] == "TaskLog.Task-1" and start["data"]["start_line"] == 0
    assert text == lines(0, 5)


def test_a_stop_before_the_first_batch_sends_no_batch(run, run_dir, browser):
    log = run_dir / "quiet.log"
    log.write_text("one\n")

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            app._start_tailing("other", "quiet.log", "tasklog")
            await b.send({"cmd": "tasklog", "data": "quiet.log"})
            await b.send({"cmd": "stop_tailing", "data": {"event_name": "tasklog", "name": "quiet.log"}})
            # Stops that name no tail of this session are dropped without a reply.
            for data in (None, {}, [1], {"event_name": "tasklog"}, {"event_name": "readfile", "name": "quiet.log"}):
                await b.send({"cmd": "stop_tailing", "data": data})
            got = await b.quiet(0.8)
            assert [m["cmd"] for _, m in got] in (["tail_start"], [])
            assert app.tailing_records["tasklog"]["quiet.log"]["other"] == {"stop_tailing": False}
            await b.close()

    run(scenario())


@pytest.mark.parametrize(
    "name, why",
    [
        ("missing.log", "no such file in the run directory"),
        ("empty.log", "the file holds no line to show yet"),
        ("../outside.log", "it lies outside the run directory"),
        ("OUTSIDE", "it lies outside the run directory"),
        ("link.log", "it lies outside the run directory"),
        ("\udcff.log", "no such file in the run directory"),  # a name that is not UTF-8 on disk
        ("pipe", "it is not a regular file"),  # opening it would wait for a writer
    ],
)
def test_a_tail_that_cannot_start_is_refused_clearly(run, run_dir, browser, named_pipe, name, why):
    (run_dir / "empty.log").write_text("")
    named_pipe(run_dir / "pipe")
    outside = run_dir.parent / "outside.log"
    outside.write_text("secret\n")
    (run_dir / "link.log").symlink_to(outside)
    if name == "OUTSIDE":
        name = str(outside)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "tasklog", "data": name})
            reply = await b.next()
            assert await b.quiet(0.4) == []
            await b.close()
            return reply

    reply = run(scenario())
    assert reply == {"cmd": "error", "received_cmd": "tasklog",
                     "data": f"Encounter exception while handling cmd tasklog. Cannot tail {name}: {why}."}


# A process that swaps the file "log" of the run directory, again and again, for a link to a file
# outside it and back: a regular file for 2 ms, a link for 0.5 ms.
SWAPPER = r"""
import os, sys, time
run_dir, outside = sys.argv[1], sys.argv[2]
log = os.path.join(run_dir, "log")
while True:
    os.symlink(outside, log + ".link")
    os.replace(log + ".link", log)
    time.sleep(0.0005)
    with open(log + ".file", "w") as f:
        f.write("inside\n")
    os.replace(log + ".file", log)
    time.sleep(0.002)
"""


def test_a_file_swapped_for_a_link_never_shows_what_lies_outside(run, run_dir, browser):
    outside = run_dir.parent / "secret.txt"
    outside.write_text("SECRET\n" * 100)
    (run_dir / "log").write_text("inside\n")
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(run_dir), str(outside)])
    finished = section("log", result="passed", stop_time="t", log_size=-1)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            got = []
            for _ in range(15):
                await b.send({"cmd": "readfile", "data": "log"})
                got += await b.until(lambda e, m: m.get("cmd") in ("readfile", "error"))
                for _ in range(5):
                    await b.send({"cmd": "section_log", "data": finished})
                    got.append(("liveview", await b.next()))
            await b.close()
            return got

    try:
        got = run(scenario())
    finally:
        swapper.kill()
        swapper.wait()
    texts = [m.get("data") for _, m in got if m and m.get("cmd") in ("readfile", "section_log")]
    assert not [text for text in texts if "SECRET" in text]
    assert "inside\n" in texts  # the file was read, not only refused


@pytest.mark.parametrize("cmd", ["tasklog", "readfile", "section_log"])
def test_a_line_that_does_not_decode_ends_the_tail_and_says_so(run, run_dir, browser, caplog, cmd):
    log = run_dir / "t.log"
    log.write_text("fine\n")
    message = {"cmd": cmd, "data": section("t.log") if cmd == "section_log" else "t.log"}

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send(message)
            assert (await b.next())["cmd"] == "tail_start"
            assert (await b.next())["data"] == "fine\n"
            with open(log, "ab") as f:
                f.write(b"\xff\xfe broken\nafter\n")
            reply = await b.next()
            assert await b.quiet(0.6) == []
            assert tail_children() == []
            await b.close()
            return reply

    with caplog.at_level(logging.DEBUG):
        reply = run(scenario())
    why = "Cannot tail t.log: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte."
    assert reply == {"cmd": "error", "received_cmd": cmd,
                     "data": f"Encounter exception while handling cmd {cmd}. {why}"}
    logged = [r for r in caplog.records if r.name.startswith("torvane.log.commands._liveview")]
    assert [r.getMessage() for r in logged] == [why] and not logged[0].exc_info


# -- section logs ----------------------------------------------------------------------------------


def section(log_file, **extra):
    record = {"event": "start_section", "id": "7", "section_name": "connect", "result": "running",
              "log_file": log_file, "log_start": 0, "log_size": -1}
    record.update(extra)
    return record


def test_a_running_section_is_tailed_until_it_stops(run, run_dir, browser):
    log = run_dir / "TaskLog.Task-1"
    log.write_text("before\n")
    start = log.stat().st_size

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            with open(log, "a") as f:
                f.write("step 1\n")
            await b.send({"cmd": "section_log", "data": section("TaskLog.Task-1", log_start=start)})
            tail_start = await b.next()
            assert tail_start == {"cmd": "tail_start", "filename": "TaskLog.Task-1",
                                  "data": {"start_line": 0, "start_bytes": start, "section_start_bytes": start}}
            first = await b.next()
            assert first == {"cmd": "section_log", "data": "step 1\n", "section_id": "7", "status": "running"}
            with open(log, "a") as f:
                f.write("step 2\n")
            app.reportclient.play({"event": "stop_section", "seq_num": 7, "name": "connect", "stoptime": "t",
                                   "result": "failed", "logs": {"file": "TaskLog.Task-1", "begin": start, "size": 14}})
            await b.next()  # the section broadcast
            # The stop is seen with the next batch, which is not sent: the whole log follows.
            await asyncio.sleep(0.3)
            with open(log, "a") as f:
                f.write("next section\n")
            whole = await b.next()
            await b.close()
            return whole

    whole = run(scenario())
    assert whole == {"cmd": "section_log", "section_id": "7", "status": "failed", "data": "step 1\nstep 2\n"}


def test_a_section_that_has_logged_nothing_yet_is_tailed_from_its_start(run, run_dir, browser):
    log = run_dir / "TaskLog.Task-1"
    log.write_text("before\n")
    start = log.stat().st_size

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "section_log", "data": section("TaskLog.Task-1", log_start=start)})
            tail_start = await b.next()
            with open(log, "a") as f:
                f.write("first line\n")
            batch = await b.next()
            await b.close()
            return tail_start, batch

    tail_start, batch = run(scenario())
    assert tail_start["data"] == {"start_line": 0, "start_bytes": start, "section_start_bytes": start}
    assert batch["data"] == "first line\n"


def test_a_section_without_result_or_stop_time_is_tailed_then_fails_at_its_result(run, run_dir, browser):
    log = run_dir / "TaskLog.Task-1"
    log.write_text("before\n")
    start = log.stat().st_size
    unsure = section("TaskLog.Task-1", log_start=start)
    del unsure["result"]

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "section_log", "data": unsure})
            tail_start = await b.next()
            with open(log, "a") as f:
                f.write("step 1\n")
            batch = await b.next()
            await b.send({"cmd": "stop_tailing", "data": {"event_name": "section_log", "name": "7"}})
            await asyncio.sleep(0.3)
            with open(log, "a") as f:
                f.write("step 2\n")
            after = await b.next()
            await b.close()
            return tail_start, batch, after

    tail_start, batch, after = run(scenario())
    assert tail_start["cmd"] == "tail_start"
    assert batch == {"cmd": "section_log", "data": "step 1\n", "section_id": "7", "status": "running"}
    assert after == {"cmd": "error", "received_cmd": "section_log",
                     "data": "Encounter exception while handling cmd section_log. 'result'"}


def test_finished_sections_are_read_whole_or_by_page(run, run_dir, browser):
    lines_file(run_dir / "TaskLog.Task-1", 100)
    done = section("TaskLog.Task-1", result="passed", stop_time="2020-03-19T10:09:48", log_start=100, log_size=800)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "section_log", "data": done})
            whole = await b.next()
            await b.send({"cmd": "section_log", "data": dict(done, offset=40)})
            page = await b.next()
            await b.send({"cmd": "section_log", "data": dict(done, limit=5, result="running", stop_time=None)})
            running_page = await b.next()
            await b.close()
            return whole, page, running_page

    whole, page, running_page = run(scenario())
    assert whole == {"cmd": "section_log", "section_id": "7", "status": "passed", "data": lines(10, 90)}
    assert page == {"cmd": "section_log", "section_id": "7", "status": "passed", "data": lines(50, 70),
                    "offset": 40, "limit": 20}
    assert running_page["status"] == "running" and running_page["data"] == lines(10, 15)


@pytest.mark.parametrize(
    "log_file, extra, ends_with",
    [
        (None, {}, "Logs file of section 7 is not provided."),
        ("../outside.log", {}, "No such file in the run directory: '../outside.log'"),
        ("missing.log", {}, "No such file or directory: '{dir}/missing.log'"),
        ("pipe", {}, "Not a regular file: '{dir}/pipe'"),
        ("nope/../t.log", {}, "No such file or directory: '{dir}/nope/../t.log'"),
        ("t.log/../t.log", {}, "Not a directory: '{dir}/t.log/../t.log'"),
        ("t.log", {"log_start": -3}, "negative seek position -3"),
        ("t.log", {"log_start": -3, "offset": 0}, "negative seek position -3"),
    ],
)
def test_section_logs_that_cannot_be_read(run, run_dir, browser, named_pipe, log_file, extra,
                                          ends_with):
    (run_dir.parent / "outside.log").write_text("secret\n")
    (run_dir / "t.log").write_text("one\ntwo\n")
    named_pipe(run_dir / "pipe")
    done = section(log_file, result="passed", stop_time="t", log_size=10, **extra)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "section_log", "data": done})
            reply = await b.next()
            await b.close()
            return reply

    reply = run(scenario())
    assert reply["cmd"] == "error" and reply["received_cmd"] == "section_log"
    assert reply["data"].endswith(ends_with.format(dir=run_dir)), reply


def test_a_replaced_handler_reads_the_section_log_by_its_path(run, run_dir, browser):
    # Its reads are written as the plain ones: they open what they are given and close it;
    # another file of the process then takes the lowest free number.
    given, others = [], []

    class Handler(A.RunInfoFileHandler):
        def opened(self, logfile, log_start):
            given.append(logfile)
            with open(logfile, newline="\n") as f:
                f.seek(log_start)
                text = f.read()
            others.append(open(__file__))
            return text

        async def read_bytes(self, logfile, log_start=0, log_size=-1, offset=0, limit=0):
            return {"count": log_size, "file_content": self.opened(logfile, log_start)}

        async def read_lines(self, logfile, offset=None, limit=None, log_start=0, log_size=-1):
            return {"count": 0, "file_content": self.opened(logfile, log_start)}

    lines_file(run_dir / "TaskLog.Task-1", 3)
    done = section("TaskLog.Task-1", result="passed", stop_time="t", log_start=10)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            app.runinfo_handler = Handler(run_dir)
            b = await browser().connect(url)
            await b.send({"cmd": "section_log", "data": done})
            whole = await b.next()
            await b.send({"cmd": "section_log", "data": dict(done, offset=0)})
            page = await b.next()
            await b.close()
            return whole, page

    whole, page = run(scenario())
    assert whole["data"] == page["data"] == lines(1, 3)
    assert given == [str(run_dir / "TaskLog.Task-1")] * 2
    for other in others:  # nothing closed what the reads opened after their own files
        os.fstat(other.fileno())
        other.close()


def test_a_running_section_without_its_log_is_refused(run, run_dir, browser):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "section_log", "data": section("nothing.log")})
            reply = await b.next()
            await b.close()
            return reply

    reply = run(scenario())
    assert reply["data"] == ("Encounter exception while handling cmd section_log. "
                             "Cannot tail nothing.log: no such file in the run directory.")


# -- sessions that go away ------------------------------------------------------------------------


def test_a_session_that_goes_away_takes_its_tails_with_it(run, run_dir, browser):
    lines_file(run_dir / "TaskLog.Task-1", 5)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            stays = await browser().connect(url)
            await stays.send({"cmd": "tasklog"})
            await stays.next()
            leaves = await browser().connect(url)
            for message in ({"cmd": "tasklog"}, {"cmd": "readfile", "data": "TaskLog.Task-1"},
                            {"cmd": "section_log", "data": section("TaskLog.Task-1")}):
                await leaves.send(message)
            await leaves.until(lambda e, m: m and m.get("cmd") == "section_log")
            assert len(tail_children()) == 4
            await leaves.close()
            for _ in range(50):
                if len(tail_children()) == 1:
                    break
                await asyncio.sleep(0.05)
            assert len(tail_children()) == 1
            assert [set(per_name) for branch in app.tailing_records.values() for per_name in branch.values()] \
                == [{stays.sio.get_sid("/liveview")}, set(), set()]
            await stays.close()

    run(scenario())


def test_no_tail_is_left_after_many_sessions(run, run_dir, browser):
    lines_file(run_dir / "TaskLog.Task-1", 5)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            for _ in range(100):
                b = await browser().connect(url)
                await b.send({"cmd": "tasklog"})
                await b.next()  # tail_start: the tail is running
                await b.close()
            for _ in range(100):
                if not tail_children():
                    break
                await asyncio.sleep(0.05)
            assert tail_children() == []
            assert app._session_tasks == {}

    run(scenario())


def test_a_repeated_tail_command_replaces_the_earlier_tail(run, run_dir, browser):
    lines_file(run_dir / "TaskLog.Task-1", 5)

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "tasklog", "data": ["not", "a", "name"]})
            assert (await b.next())["cmd"] == "error" and app._session_tasks == {}
            for _ in range(20):
                await b.send({"cmd": "tasklog"})
            await b.send({"cmd": "readfile"})  # another kind of tail of the same file
            await b.send({"cmd": "section_log", "data": section("TaskLog.Task-1")})
            await b.send({"cmd": "section_log", "data": section("TaskLog.Task-1")})
            await b.quiet(1.5)
            tails = len(tail_children())
            held = sorted(map(str, app._session_tasks[b.sio.get_sid("/liveview")]))
            with open(run_dir / "TaskLog.Task-1", "a") as f:
                f.write("new line\n")
            got = [m for _, m in await b.quiet(1.0) if m.get("data") == "new line\n"]
            await b.close()
            return tails, held, got

    tails, held, got = run(scenario())
    assert tails == 3
    assert held == ["('readfile', 'TaskLog.Task-1')", "('section_log', '7')", "('tasklog', 'TaskLog.Task-1')"]
    assert sorted(m["cmd"] for m in got) == ["readfile", "section_log", "tasklog"]  # once each
