"""The stand-in reporter: a real job process drives the real reporter server on reporter.sock,
and the client follows it over that socket (events, the test-suite tree, the end of the feed)."""

import asyncio
import datetime
import os
import socket
import stat
import threading

import pytest

from torvane.log.commands.parser.live import SectionHandler
from torvane.reporter import Explorer, ReportClient, ReporterServer, Result
from torvane.reporter.driver import JobProcess

LOG = "TaskLog.Task-1"


@pytest.fixture
def run_dir(tmp_path):
    d = tmp_path / "runinfo" / "run1"
    d.mkdir(parents=True)
    return d


@pytest.fixture
def job(run_dir):
    with JobProcess(run_dir) as j:
        yield j


async def follow(client, events, callback=None):
    async def on_event(event):
        events.append(event)
        if callback:
            await callback(event)

    return asyncio.ensure_future(client.subscribe(on_event))


def test_client_follows_a_real_job_to_its_end(job, run_dir):
    async def main():
        job.start_testsuite(name="run1")
        task = job.start_task(name="Task-1", logfile=LOG)
        job.write(file=LOG, text="task start\n")
        client = ReportClient(socketpath=str(run_dir / "reporter.sock"))
        assert not client._socket
        client.connect()
        assert client._socket
        events = []
        feed = await follow(client, events)
        assert await asyncio.to_thread(job.wait_subscribers)

        sec = job.start_section(name="setup", parent=task, type="CommonSetup", log_file=LOG)
        job.write(file=LOG, text="line one\nline two\n")
        step = job.start_section(name="check", parent=sec, type="Step", id="1.a")
        job.stop_section(seq_num=step, result="failed", reason="boom", data={"k": 1})
        job.stop_section(seq_num=sec)
        job.send(event={"event": "stop_section", "id": 99})  # malformed: no seq_num
        job.stop_task(seq_num=task)
        job.stop_testsuite()
        job.close()  # the job ends: the feed ends with it
        await asyncio.wait_for(feed, 10)
        return client, events

    client, events = asyncio.run(main())
    assert [e["event"] for e in events] == [
        "start_section", "start_section", "stop_section", "stop_section", "stop_section",
        "stop_task", "stop_testsuite"]
    start, _, step_stop, stop = events[:4]
    assert isinstance(start["starttime"], datetime.datetime)
    assert "stoptime" not in start and "result" not in start
    assert start["logs"] == {"file": LOG, "begin": len("task start\n")}
    assert stop["logs"] == {"file": LOG, "begin": 11, "size": len("line one\nline two\n")}
    assert step_stop["result"] == Result("failed", "boom", {"k": 1})
    assert step_stop["runtime"] >= 0 and step_stop["stoptime"] >= step_stop["starttime"]
    # The events read as the live view's records.
    h = SectionHandler()
    h.tasks[LOG] = "2"
    records = [h.parse_section(e) for e in events]
    assert records[1]["section_name"] == "1.a check" and records[1]["result"] == "running"
    assert records[2]["result"] == "failed" and records[2]["result_reason"] == "boom"
    assert records[3]["task_id"] == "2" and records[3]["log_size"] == 18
    assert list(records[4]) == ["error", "section"]
    assert records[6]["event"] == "stop_testsuite" and records[6]["parent_id"] is None
    # The connection is closed now; closing again is harmless.
    assert not client._socket and not client.subscribed
    client.close()
    assert not os.path.exists(run_dir / "reporter.sock")


def test_explorer_gives_the_tree_so_far(job, run_dir):
    client = ReportClient(socketpath=str(run_dir / "reporter.sock"))
    client.connect()
    try:
        empty = Explorer(client)
        assert not empty and SectionHandler().parse_testsuite(empty) == []

        job.start_testsuite(name="run1")
        task = job.start_task(name="Task-1", logfile=LOG, xref={"file": "job.py", "line": 4})
        done = job.start_section(name="setup", parent=task, type="CommonSetup", log_file=LOG)
        job.write(file=LOG, text="12345\n")
        job.stop_section(seq_num=done)
        job.start_section(name="pre", parent=task, type="Processor", role="processor")
        job.start_section(name="plug", parent=task, type="Plugin", role="plugin",
                          logfile="plugin.log")
        job.start_section(name="tc", parent=task)

        tree = Explorer(client)
        assert tree and tree.name == "run1" and tree.stoptime is None
        records = SectionHandler().parse_testsuite(tree)
    finally:
        client.close()
    assert [(r["id"], r["parent_id"], r["section_type"], r["result"]) for r in records] == [
        ("1", None, "testsuite", "running"), ("2", "1", "task", "running"),
        ("4", "2", "processor", "running"), ("5", "2", "plugin", "running"),
        ("3", "2", "commonsetup", "passed"), ("6", "2", "testcase", "running")]
    setup = records[4]
    assert (setup["log_file"], setup["log_start"], setup["log_size"], setup["task_id"]) == (LOG, 0, 6, 2)
    assert (records[1]["source_file"], records[1]["source_line"]) == ("job.py", 4)
    assert records[3]["log_file"] == "plugin.log"


def test_a_job_that_is_gone_fails_the_client(run_dir):
    client = ReportClient(socketpath=str(run_dir / "reporter.sock"))
    with pytest.raises(FileNotFoundError):
        client.connect()
    # A socket file left behind by a job that died refuses the connection.
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(run_dir / "reporter.sock"))
    stale.close()
    with pytest.raises(ConnectionRefusedError):
        client.connect()
    with pytest.raises(ConnectionRefusedError):
        Explorer(client)
    assert not client._socket


def test_unsubscribe_and_close_end_a_waiting_subscription(run_dir):
    with ReporterServer(run_dir) as server:
        assert stat.S_IMODE(os.stat(server.socketpath).st_mode) == 0o600

        async def main():
            client = ReportClient(socketpath=server.socketpath)
            client.connect()
            events = []
            feed = await follow(client, events)
            assert await asyncio.to_thread(server.wait_for_subscribers)
            server.start_testsuite(name="run1")
            await asyncio.sleep(0.05)
            client.subscribed = False
            client.close()
            await asyncio.wait_for(feed, 5)
            return client, events

        client, events = asyncio.run(main())
        assert [e["event"] for e in events] == ["start_testsuite"] and not client._socket
        # The job goes on without the client that left.
        server.start_task(name="T", logfile=LOG)
        assert server.subscriber_count == 0


def test_the_socket_appears_only_once_it_listens(run_dir, monkeypatch):
    """A viewer that finds reporter.sock at any moment of the job's start connects, and finds it
    private to the job's user: a chmod that takes long gives it the time to come meanwhile."""
    final = run_dir / "reporter.sock"
    real_chmod = os.chmod
    looked = threading.Event()

    def slow_chmod(path, mode, **kw):
        real_chmod(path, mode, **kw)
        if final.exists():  # a viewer found the run: it tries before the job goes on
            looked.wait(10)

    monkeypatch.setattr(os, "chmod", slow_chmod)
    server = ReporterServer(run_dir)
    starting = threading.Thread(target=server.start)
    starting.start()
    try:
        while not final.exists():
            assert starting.is_alive() or final.exists(), "the server made no socket"
        try:
            assert stat.S_IMODE(os.stat(final).st_mode) == 0o600
            client = ReportClient(socketpath=str(final))
            client.connect()
            client.close()
        finally:
            looked.set()
        starting.join()
        # Nothing of the start is left beside the socket, nor anything at all once the job ends.
        assert os.listdir(run_dir) == ["reporter.sock"]
    finally:
        starting.join()
        server.close()
    assert os.listdir(run_dir) == []


def test_a_failing_callback_does_not_end_the_feed(run_dir, caplog):
    with ReporterServer(run_dir) as server:

        async def main():
            client = ReportClient(socketpath=server.socketpath)
            client.connect()
            events = []

            async def fail_first(event):
                if len(events) == 1:
                    raise ValueError("viewer fault")

            feed = await follow(client, events, fail_first)
            assert await asyncio.to_thread(server.wait_for_subscribers)
            server.start_testsuite(name="run1")
            server.stop_testsuite()
            await asyncio.to_thread(server.close)
            await asyncio.wait_for(feed, 5)
            return events

        assert [e["event"] for e in asyncio.run(main())] == ["start_testsuite", "stop_testsuite"]
    assert "viewer fault" in caplog.text


def test_the_driver_refuses_files_outside_the_run_directory(job):
    with pytest.raises(RuntimeError, match="outside the run directory"):
        job.write(file="../escape.log", text="x")
    with pytest.raises(RuntimeError, match="KeyError"):
        job.stop_section(seq_num=42)


def test_a_run_directory_deeper_than_a_socket_address_still_serves(tmp_path):
    deep = tmp_path / ("d" * 60) / ("e" * 60) / "run1"
    assert len(str(deep / "reporter.sock")) > 108
    with ReporterServer(deep) as server:
        server.start_testsuite(name="run1")
        client = ReportClient(socketpath=server.socketpath)
        client.connect()
        try:
            assert Explorer(client).name == "run1"
        finally:
            client.close()
    assert not (deep / "reporter.sock").exists()


UNREADABLE = [
    b'{"event": "start_section", "starttime": {"$dt": "yesterday"}}',
    b"not json",
    b'{"x": {"$result": 5}}',
    b'{"event": "start_section", "starttime": {"$dt": 5}}',
    b"[" * 100000 + b"]" * 100000,
    b'{"event": "start_section", "name": "' + b"x" * 5000 + b'"}',  # longer than MAX_LINE here
]


def test_an_unreadable_message_is_dropped_and_the_feed_goes_on(run_dir, caplog, monkeypatch):
    from torvane.reporter import client as client_module

    monkeypatch.setattr(client_module, "MAX_LINE", 4096)
    path = str(run_dir / "reporter.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)

    def job():
        conn, _ = listener.accept()
        with conn:
            conn.recv(4096)  # the subscription request
            for line in UNREADABLE:
                conn.sendall(line + b"\n")
            conn.sendall(b'{"event": "stop_testsuite", "seq_num": 1}\n')

    t = threading.Thread(target=job)
    t.start()

    async def main():
        client = ReportClient(socketpath=path)
        client.connect()
        events = []
        await asyncio.wait_for(await follow(client, events), 5)
        return events

    try:
        assert asyncio.run(main()) == [{"event": "stop_testsuite", "seq_num": 1}]
    finally:
        t.join()
        listener.close()
    assert caplog.text.count("Dropped a") >= len(UNREADABLE)
