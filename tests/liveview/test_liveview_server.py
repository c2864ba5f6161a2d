"""The live-view server: lifecycle, protocol and dispatch, section broadcast and end of run,
listing and test-suite snapshot, with the reporter client played by the test."""

import asyncio
import gc
import json
import logging
import socket
import threading

import aiohttp
import pytest
from aiohttp import web

from torvane.log.commands import _liveview_core as core
from torvane.log.commands import liveview

from .conftest import Browser, live_server

pytestmark = pytest.mark.usefixtures("played")


def test_the_reexport_is_the_module_class():
    assert liveview.LiveViewSIO is core.LiveViewSIO


@pytest.mark.parametrize("kwargs", [{}, {"runinfo_dir": None}, {"runinfo_dir": ""}])
def test_without_a_run_directory_the_application_stays_inert(kwargs):
    before = [logging.getLogger(n).level for n in ("aiohttp", "socketio", "engineio")]
    app = core.LiveViewSIO(**kwargs)
    assert not hasattr(app, "sio") and not hasattr(app, "runinfo_handler")
    plain = web.Application()
    assert len(app.on_startup) == len(plain.on_startup) and len(app.on_cleanup) == len(plain.on_cleanup)
    assert [logging.getLogger(n).level for n in ("aiohttp", "socketio", "engineio")] == before


@pytest.mark.parametrize("root_level, expected", [(30, 40), (0, 10)])
def test_live_instance(run_dir, root_level, expected, monkeypatch):
    for name in ("aiohttp", "socketio", "engineio"):
        monkeypatch.setattr(logging.getLogger(name), "level", logging.getLogger(name).level)
    monkeypatch.setattr(logging.root, "level", root_level)
    app = core.LiveViewSIO(run_dir, 0)
    assert app.runinfo_dir is run_dir and app.keep_alive == 0 and app.tailing_records == {}
    assert app.runinfo_handler.socketpath == str(run_dir / "reporter.sock")
    assert [logging.getLogger(n).level for n in ("aiohttp", "socketio", "engineio")] == [expected] * 3
    assert list(app.on_startup)[-1] == app.connect_and_subscribe
    assert list(app.on_cleanup)[-1] == app.unsubscribe_and_disconnect
    assert core.LiveViewSIO(runinfo_dir=run_dir).keep_alive is False


def test_greeting_goes_to_the_new_session_only(run, run_dir, browser):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            first = await browser().connect(url)
            second = await browser().connect(url)
            assert await first.quiet(0.2) == []
            await first.close(), await second.close()

    run(scenario())


@pytest.mark.parametrize(
    "message, reply",
    [
        ({}, {"cmd": "error", "data": "No cmd provided."}),
        ({"cmd": ""}, {"cmd": "error", "data": "No cmd provided."}),
        ({"cmd": None}, {"cmd": "error", "data": "No cmd provided."}),
        ({"cmd": 0}, {"cmd": "error", "data": "No cmd provided."}),
        ({"cmd": "TASKLOG"}, {"cmd": "error", "data": "cmd TASKLOG is not supported."}),
        ({"cmd": "section"}, {"cmd": "error", "data": "cmd section is not supported."}),
        ({"cmd": 5}, {"cmd": "error", "data": "cmd 5 is not supported."}),
        # JSON may carry a lone surrogate, which has no UTF-8 form: still answered.
        ({"cmd": "\ud800"}, {"cmd": "error", "data": "cmd \ud800 is not supported."}),
    ],
)
def test_commands_that_name_no_handler_get_an_error(run, run_dir, browser, message, reply):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send(message)
            assert await b.next() == reply
            await b.close()

    run(scenario())


def test_a_failing_command_is_answered_and_the_session_goes_on(run, run_dir, browser):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "section_log"})
            error = await b.next()
            await b.send({"cmd": "bogus"})
            after = await b.next()
            await b.close()
            return error, after

    error, after = run(scenario())
    assert list(error) == ["cmd", "received_cmd", "data"]
    assert error["received_cmd"] == "section_log"
    assert error["data"].startswith("Encounter exception while handling cmd section_log. ")
    assert after == {"cmd": "error", "data": "cmd bogus is not supported."}


SECTION_LOG_FAULT = "Encounter exception while handling cmd section_log."


def live_records(caplog):
    """What the live view logged: (logger, message) of each record of its own loggers."""
    return [(r.name, r.getMessage()) for r in caplog.records if r.name.startswith("torvane.log.commands.")]


def no_traceback(caplog):
    gc.collect()  # a task whose exception nobody retrieved says so when it is collected
    return not [r for r in caplog.records
                if r.exc_info or "Traceback" in r.getMessage() or "never retrieved" in r.getMessage()]


def answered_on_a_session_that_goes_on(run, run_dir, browser, caplog, send, take):
    """What `take(b)` finds after `send(b)` on a new session, logged at debug level; a command
    sent afterwards is answered on the same session, which goes on."""
    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await send(b)
            got = await take(b)
            await b.send({"cmd": "bogus"})
            after = await b.next()
            await b.close()
            return got, after

    with caplog.at_level(logging.DEBUG):
        got, after = run(scenario())
    assert after == {"cmd": "error", "data": "cmd bogus is not supported."}
    return got


@pytest.mark.parametrize(
    "message, reply",
    [
        (7, {"cmd": "error", "data": "A liveview message is a mapping with a cmd, not int."}),
        ("tasklog", {"cmd": "error", "data": "A liveview message is a mapping with a cmd, not str."}),
        (["tasklog"],
         {"cmd": "error", "data": "A liveview message is a mapping with a cmd, not list."}),
    ],
)
def test_malformed_messages_are_answered_in_one_line(run, run_dir, browser, caplog, message,
                                                     reply):
    got = answered_on_a_session_that_goes_on(run, run_dir, browser, caplog, lambda b: b.send(message),
                                             Browser.next)
    assert got == reply
    assert [r.getMessage() for r in caplog.records if r.name == core.logger.name] == [
        reply["data"], "cmd bogus is not supported."]
    assert no_traceback(caplog)


@pytest.mark.parametrize(
    "section, why",
    [
        (None, "The message has no data: the section to read."),
        (["7"], "The message's data is not a section mapping but list."),
        # Finished, and read at once: it fails where its result is read.
        ({"id": "7", "log_file": "TaskLog.Task-1", "stop_time": "t", "log_start": 0, "log_size": -1},
         "'result'"),
    ],
    ids=["no data", "data not a mapping", "finished without a result"],
)
def test_a_section_log_request_that_fails_logs_its_text_then_its_traceback(run, run_dir, browser, caplog,
                                                                           section, why):
    (run_dir / "TaskLog.Task-1").write_text("a line\n")
    message = {"cmd": "section_log"} if section is None else {"cmd": "section_log", "data": section}

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send(message)
            got = await b.next()
            await b.close()
            return got

    with caplog.at_level(logging.DEBUG):
        got = run(scenario())
    assert got == {"cmd": "error", "received_cmd": "section_log", "data": f"{SECTION_LOG_FAULT} {why}"}
    # The formed text alone, then the formatted traceback, whose last line is the failure.
    failure = [r.getMessage() for r in caplog.records if r.name == core.logger.name]
    assert len(failure) == 2 and failure[0] == SECTION_LOG_FAULT
    assert failure[1].rstrip().endswith(why)


# Packets as a socket.io client writes them on its connection ("2" an event, then its namespace
# and its name and arguments), with the reply each gets, if any.
CARRIES = "The event liveview carries one message, a mapping with a cmd; this one carried "


@pytest.mark.parametrize(
    "packet, reply",
    [
        ('2/liveview,["liveview"]', CARRIES + "no payload."),
        ('2/liveview,["liveview",{"cmd":"files"},2]', CARRIES + "2 payloads."),
        ('2/liveview,["disconnect_request",{}]',
         "The event disconnect_request carries no payload; this one carried 1 payload."),
        ('2/liveview,["connect"]', None),
        ('2/liveview,["connect",{"HTTP_HOST":"x"}]', None),  # not a second greeting
        ('2/liveview,["disconnect","client namespace disconnect"]', None),
        ('2/liveview,["whatever",1]', None),
        ('2/liveview,[["liveview"],{"cmd":"files"}]', None),
        ('2/liveview,[null]', None),
        ('2/liveview,[]', None),
        ('2/liveview,{"0":"liveview"}', None),
        ('2/liveview,["liveview"', None),  # not JSON
        ("9", None),  # no such packet type
    ],
    ids=["liveview without payload", "liveview with two", "disconnect_request with one", "connect",
         "connect with one", "disconnect", "an unknown event", "a name that is a list", "a name that is null",
         "no name", "not a list", "not JSON", "no such packet"],
)
def test_every_event_a_client_sends_is_answered_or_dropped_in_one_line(run, run_dir, browser, caplog,
                                                                       packet, reply):
    got = answered_on_a_session_that_goes_on(run, run_dir, browser, caplog, lambda b: b.sio.eio.send(packet),
                                             lambda b: b.quiet(0.3))
    assert got == ([] if reply is None else [("liveview", {"cmd": "error", "data": reply})])
    dropped = [message for name, message in live_records(caplog) if name.endswith("live_socket")]
    assert len(dropped) == 1 and (reply is None or dropped[0].endswith(reply)), dropped
    assert no_traceback(caplog)


# Engine.IO packets as a client writes them on the socket's own connection, beneath socket.io:
# the namespace's connection, an event, and frames that Engine.IO itself cannot decode.
JOIN, BOGUS = "40/liveview,", '42/liveview,["liveview",{"cmd":"bogus"}]'
BOGUS_REPLY = '42/liveview,["liveview",{"cmd":"error","data":"cmd bogus is not supported."}]'
UNDECODABLE = ["9", "", "x1", "ba"]


async def polled(session, url, sid=None):
    query = "" if sid is None else f"&sid={sid}"
    async with session.get(f"{url}/socket.io/?EIO=4&transport=polling{query}") as reply:
        return (await reply.text()).split("\x1e")


async def handshake(session, url):
    """The session id of a new Engine.IO session over polling."""
    return json.loads((await polled(session, url))[0][1:])["sid"]


async def posted(session, url, sid, body):
    async with session.post(f"{url}/socket.io/?EIO=4&transport=polling&sid={sid}", data=body) as reply:
        assert reply.status == 200 and await reply.text() == "OK"


@pytest.mark.parametrize("transport", ["websocket", "upgrade", "polling"])
@pytest.mark.parametrize("frame", UNDECODABLE, ids=["no such type", "empty", "no type", "not base64"])
def test_engine_io_packets_that_do_not_decode_are_dropped_in_one_line(run, run_dir, caplog, transport, frame):
    """The session goes on and hears only Engine.IO packets; the dropped one is said in one
    line, without a traceback."""
    async def scenario():
        async with live_server(run_dir) as (app, url), aiohttp.ClientSession() as session:
            if transport == "polling":
                sid = await handshake(session, url)
                await posted(session, url, sid, JOIN)
                await polled(session, url, sid)  # the namespace's answer and greeting
                await posted(session, url, sid, frame + "\x1e" + BOGUS)
                got = []
                while BOGUS_REPLY not in got:
                    got += await polled(session, url, sid)
                return got
            query = "EIO=4&transport=websocket"
            if transport == "upgrade":
                sid = await handshake(session, url)
                query += f"&sid={sid}"
            async with session.ws_connect(f"{url}/socket.io/?{query}") as ws:
                got = []
                if transport == "upgrade":
                    await ws.send_str(frame)  # before the probe
                    await ws.send_str("2probe")
                    assert (await ws.receive()).data == "3probe"
                    await ws.send_str("5")
                    await ws.send_str(JOIN)
                else:
                    got.append((await ws.receive()).data)  # the open packet
                    await ws.send_str(JOIN)
                await ws.send_str(frame)
                await ws.send_str(BOGUS)
                while BOGUS_REPLY not in got:
                    message = await asyncio.wait_for(ws.receive(), 5)
                    assert message.type == aiohttp.WSMsgType.TEXT, message
                    got.append(message.data)
                await ws.send_str(frame)  # and again, over the session that goes on
                await ws.send_str(BOGUS)
                message = await asyncio.wait_for(ws.receive(), 5)
                assert (message.type, message.data) == (aiohttp.WSMsgType.TEXT, BOGUS_REPLY)
                return got

    with caplog.at_level(logging.DEBUG):
        run(asyncio.wait_for(scenario(), 20))
    dropped = [r.getMessage() for r in caplog.records if r.name.endswith("live_socket")]
    assert len(dropped) == (1 if transport == "polling" else 2) + (transport == "upgrade"), dropped
    assert all("dropped" in line for line in dropped)
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING and "No archive" not in r.getMessage()]
    assert no_traceback(caplog)


@pytest.mark.parametrize(
    "origin, host, configured, accepted",
    [
        (None, None, None, True),  # not a browser: nothing to check
        ("SAME", None, None, True),
        ("http://evil.example", None, None, False),
        ("http://dash.example:8080", None, "http://dash.example:8080, http://other.example", True),
        ("http://dash.example:8080", None, ["http://dash.example:8080/"], True),
        ("http://evil.example", None, ["http://dash.example:8080"], False),
        # Same origin by the request's own Host: only under the viewer's own names.
        ("http://rebind.example:{port}", "rebind.example:{port}", None, False),  # DNS rebinding
        ("http://rebind.example", "rebind.example", "http://rebind.example", True),  # configured
        ("http://localhost:{port}", "localhost:{port}", None, True),
        ("http://LocalHost.:{port}", "LocalHost.:{port}", None, True),
        ("http://[::1]:{port}", "[::1]:{port}", None, True),
        ("http://10.1.2.3:{port}", "10.1.2.3:{port}", None, True),  # an address is never rebound
        ("http://{hostname}:{port}", "{hostname}:{port}", None, True),
        ("http://{fqdn}:{port}", "{fqdn}:{port}", None, True),
        ("http://dash.example", "dash.example", "https://dash.example", True),  # a configured host
        ("http://evil.example@127.0.0.1:{port}", "evil.example@127.0.0.1:{port}", None, False),
    ],
)
def test_socket_io_accepts_its_own_origin_and_configured_ones(run, run_dir, monkeypatch, origin, host,
                                                              configured, accepted):
    class Config:
        def get(self, key, default=None):
            return configured if key == "logs.server.allowed_origins" else default

    monkeypatch.setattr(core, "cfg", Config())
    names = {"hostname": socket.gethostname(), "fqdn": socket.getfqdn()}

    async def scenario():
        async with live_server(run_dir) as (app, url):
            port = url.rsplit(":", 1)[1]
            headers = {}
            if origin:
                headers["Origin"] = url if origin == "SAME" else origin.format(port=port, **names)
            if host:
                headers["Host"] = host.format(port=port, **names)
            async with aiohttp.ClientSession() as http:
                async with http.get(url + "/socket.io/?EIO=4&transport=polling", headers=headers) as r:
                    return r.status, r.headers.get("Access-Control-Allow-Origin")

    status, allow = run(scenario())
    assert (status == 200) is accepted
    if accepted and origin:
        assert allow is not None


def test_disconnect_request_ends_the_session(run, run_dir, browser):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.sio.emit("disconnect_request", namespace="/liveview")
            await b.next(event="disconnect")
            await b.close()

    run(scenario())


def test_start_up_subscribes_and_clean_up_closes(run, run_dir, browser):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            client = app.reportclient
            assert client.socketpath == str(run_dir / "reporter.sock") and client._socket
            # The subscription runs as a task that the server keeps until it ends.
            assert any("subscribe" in repr(t) for t in app._background_tasks)
            b = await browser().connect(url)
            client.play({"event": "start_section", "seq_num": 3, "name": "connect"})
            msg = await b.next()
            assert msg == {"cmd": "section", "data": {"event": "start_section", "id": "3",
                                                      "section_name": "connect", "result": "running"}}
            await b.close()
        assert client.subscribed is False and client.closed >= 1

    run(scenario())


def test_start_up_schedules_its_tasks_through_the_module_asyncio(run, run_dir, monkeypatch):
    scheduled = []

    class Scheduling:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        def ensure_future(self, awaitable):
            scheduled.append(awaitable)
            return asyncio.ensure_future(awaitable)

    monkeypatch.setattr(core, "asyncio", Scheduling())

    async def scenario():
        async with live_server(run_dir):
            pass

    run(scenario())
    assert len(scheduled) == 2  # the subscription and the test-suite fetch


def test_clean_up_without_a_client_and_with_an_archive(run, run_dir):
    exits = []

    class Archive:
        async def __aexit__(self, *exc):
            exits.append(exc)

    async def scenario():
        app = core.LiveViewSIO(run_dir)
        await app.unsubscribe_and_disconnect(app)  # start-up never made a client
        app.archive = Archive()
        await app.unsubscribe_and_disconnect(app)

    run(scenario())
    assert exits == [(None, None, None)]


def test_a_failing_start_up_propagates(run, run_dir, monkeypatch):
    class Refused(Exception):
        pass

    def refuse(**kwargs):
        raise Refused("no reporter")

    monkeypatch.setattr(core, "ReportClient", refuse)

    async def scenario():
        with pytest.raises(Refused):
            async with live_server(run_dir):
                pass

    run(scenario())


# -- section broadcast and end of run -----------------------------------------------------------


def test_sections_reach_every_browser_and_stop_their_tails(run, run_dir, browser):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            a = await browser().connect(url)
            b = await browser().connect(url)
            app._start_tailing("sa", "3", "section_log")
            app._start_tailing("sb", "3", "section_log")
            app._start_tailing("sa", "4", "section_log")
            app.reportclient.play({"event": "start_section", "seq_num": 3, "name": "x"})
            await a.next(), await b.next()
            assert app.tailing_records["section_log"]["3"]["sa"] == {"stop_tailing": False}
            stop = {"event": "stop_section", "seq_num": 3, "name": "x", "stoptime": "t", "result": "passed"}
            app.reportclient.play(stop)
            sent_a, sent_b = await a.next(), await b.next()
            assert sent_a == sent_b and sent_a["data"]["result"] == "passed"
            records = app.tailing_records["section_log"]
            assert records["3"]["sa"] == {"stop_tailing": True, "data": sent_a["data"]}
            assert records["3"]["sb"]["data"] is records["3"]["sa"]["data"]
            assert records["4"]["sa"] == {"stop_tailing": False}
            await a.close(), await b.close()

    run(scenario())


def test_end_of_run_without_keep_alive(run, run_dir, browser):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            client = app.reportclient
            client.play({"event": "stop_testsuite", "seq_num": 1, "name": "suite", "stoptime": "t", "result": "passed"})
            section = await b.next()
            terminate = await b.next(event="terminate")
            await asyncio.sleep(0.05)
            assert client.closed == 1 and not hasattr(app, "res_uuid")
            await b.close()
            return section, terminate

    section, terminate = run(scenario())
    assert section["cmd"] == "section" and terminate == {}


def test_a_malformed_last_event_still_ends_the_run(run, run_dir, browser):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            app._start_tailing("s", "None", "section_log")
            app.reportclient.play({"event": "stop_testsuite"})  # no seq_num, no name
            section = await b.next()
            terminate = await b.next(event="terminate")
            assert app.tailing_records["section_log"]["None"]["s"] == {"stop_tailing": False}
            await b.close()
            return section, terminate, app.reportclient.closed

    section, terminate, closed = run(scenario())
    assert list(section["data"]) == ["error", "section"] and terminate == {} and closed == 1


@pytest.fixture
def quick_search(monkeypatch):
    monkeypatch.setattr(core, "ARCHIVE_SEARCH_PAUSE", 0.01)


@pytest.mark.parametrize("run_name", ["run1", "run[1]*"])
def test_keep_alive_registers_the_job_archive(run, tmp_path, browser, caplog, quick_search, run_name):
    run_dir = tmp_path / "area" / "runinfo" / run_name
    run_dir.mkdir(parents=True)
    archive_dir = tmp_path / "area" / "archive" / "26-12"
    archive_dir.mkdir(parents=True)
    (archive_dir / "run1x.zip").write_bytes(b"")  # matched by an unescaped "run[1]*"
    caplog.set_level(logging.INFO, logger=core.__name__)

    async def scenario():
        async with live_server(run_dir, keep_alive=True) as (app, url):
            app.archives.add_archive = lambda path: (registered.append(path), "LOG0000004")[1]
            b = await browser().connect(url)

            async def job_archives_later():
                await asyncio.sleep(0.1)
                (archive_dir / f"{run_name}.zip").write_bytes(b"PK")

            writer = asyncio.ensure_future(job_archives_later())
            app.reportclient.play({"event": "stop_testsuite", "seq_num": 1, "name": "s", "stoptime": "t", "result": "passed"})
            terminate = await b.next(event="terminate")
            await writer
            await b.close()
            return terminate, app.res_uuid

    registered = []
    terminate, res_uuid = run(scenario())
    expected = archive_dir / f"{run_name}.zip"
    assert terminate == {"result_id": "LOG0000004"} and res_uuid == "LOG0000004"
    assert registered == [expected]
    infos = [r.getMessage() for r in caplog.records
             if r.levelno == logging.INFO and r.name == core.__name__]
    assert infos == [str(expected), f"New archive generated at: {expected}", "Result id is LOG0000004"]


def test_keep_alive_without_an_archive_gives_up(run, run_dir, browser, caplog, quick_search, monkeypatch):
    monkeypatch.setattr(core, "ARCHIVE_SEARCH_TRIES", 5)
    caplog.set_level(logging.INFO, logger=core.__name__)

    async def scenario():
        async with live_server(run_dir, keep_alive=True) as (app, url):
            b = await browser().connect(url)
            app.reportclient.play({"event": "stop_testsuite", "seq_num": 1, "name": "s"})
            terminate = await b.next(event="terminate")
            await b.close()
            return terminate, hasattr(app, "res_uuid")

    assert run(scenario()) == ({}, False)
    assert [r.getMessage() for r in caplog.records
            if r.levelno == logging.INFO and r.name == core.__name__] == ["None"]


def test_a_failing_registration_still_ends_the_run(run, run_dir, browser, caplog, quick_search):
    (run_dir.parent.parent / "archive").mkdir()
    (run_dir.parent.parent / "archive" / "run1.zip").write_bytes(b"not a zip")

    def refuse(path):
        raise OSError("disk gone")

    async def scenario():
        async with live_server(run_dir, keep_alive=True) as (app, url):
            app.archives.add_archive = refuse
            b = await browser().connect(url)
            app.reportclient.play({"event": "stop_testsuite", "seq_num": 1, "name": "s"})
            terminate = await b.next(event="terminate")
            await asyncio.sleep(0.05)
            await b.close()
            return terminate, app.reportclient.closed

    assert run(scenario()) == ({}, 1)
    assert any("Could not register the archive" in r.getMessage() and r.exc_info for r in caplog.records)


def test_keep_alive_registers_a_real_archive_in_the_registry(run, run_dir, browser, quick_search):
    import zipfile

    area = run_dir.parent.parent
    (area / "archive").mkdir()
    with zipfile.ZipFile(area / "archive" / "run1.zip", "w") as zf:
        zf.writestr("TaskLog.Task-1", "line\n")

    async def scenario():
        async with live_server(run_dir, keep_alive=True) as (app, url):
            b = await browser().connect(url)
            app.reportclient.play({"event": "stop_testsuite", "seq_num": 1, "name": "s"})
            terminate = await b.next(event="terminate")
            async with aiohttp.ClientSession() as http:
                async with http.get(url + "/results") as r:
                    listed = r.status
            await b.close()
            return terminate, app.archives.archive_index[terminate["result_id"]].file, listed

    terminate, registered, listed = run(scenario())
    assert registered == area / "archive" / "run1.zip" and listed == 200


# -- listing and test suite ---------------------------------------------------------------------


def names_new_log(payload):
    return payload.get("cmd") == "files" and any(entry["file_name"] == "new.log" for entry in payload["data"])


def test_files_are_listed_at_once_and_again_while_the_job_runs(run, run_dir, browser, monkeypatch):
    monkeypatch.setattr(core, "FILES_REFRESH_SECONDS", 0.2)
    (run_dir / "TaskLog.Task-1").write_text("x\n")

    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "files"})
            first = await b.next()
            (run_dir / "new.log").write_text("y\n")
            # A refresh may have listed the folder before the file was written: the listing
            # wanted is the first that names it.
            _, second = (await b.until(lambda got, payload: got == "liveview" and names_new_log(payload)))[-1]
            app.reportclient.close()  # the run has ended
            # A listing that was on its way as the run ended may still come: let it, until
            # nothing has come for a while.
            for _ in range(20):
                if not await b.quiet(0.3):
                    break
            await b.send({"cmd": "files"})
            later = await b.quiet(0.5)
            await b.close()
            return first, second, later

    first, second, later = run(scenario())
    assert first["cmd"] == "files"
    assert [e["file_name"] for e in first["data"]] == ["TaskLog.Task-1"]
    assert [e["file_name"] for e in second["data"]] == ["new.log", "TaskLog.Task-1"]
    assert later == []


def test_a_session_runs_one_listing_loop_off_the_event_loop(run, run_dir, browser, monkeypatch):
    monkeypatch.setattr(core, "FILES_REFRESH_SECONDS", 0.3)
    (run_dir / "TaskLog.Task-1").write_text("x\n")
    walked_in = set()

    async def scenario():
        async with live_server(run_dir) as (app, url):
            real = app.runinfo_handler.listdir

            async def listdir(*args, **kwargs):
                walked_in.add(threading.get_ident())
                return await real(*args, **kwargs)

            app.runinfo_handler.listdir = listdir
            b = await browser().connect(url)
            for _ in range(10):
                await b.send({"cmd": "files"})
            await b.quiet(0.5)  # the first listings of all ten commands
            listings = [m for _, m in await b.quiet(1.0) if m["cmd"] == "files"]
            loops = list(app._session_tasks[b.sio.get_sid("/liveview")])
            await b.close()
            return listings, loops

    listings, loops = run(scenario())
    assert loops == ["files"]
    assert 2 <= len(listings) <= 4  # one loop's pace, not ten
    assert listings[0]["data"][0]["file_name"] == "TaskLog.Task-1"
    assert walked_in and threading.get_ident() not in walked_in


def test_get_testsuite(run, run_dir, browser, monkeypatch):
    async def scenario():
        async with live_server(run_dir) as (app, url):
            b = await browser().connect(url)
            await b.send({"cmd": "get_testsuite"})
            ok = await b.next()

            def broken(client):
                raise ConnectionError("reporter gone")

            monkeypatch.setattr(core, "Explorer", broken)
            await b.send({"cmd": "get_testsuite"})
            failed = await b.next()
            await b.close()
            return ok, failed

    ok, failed = run(scenario())
    assert ok == {"cmd": "get_testsuite", "data": {"event": "get_testsuite",
                                                   "sections": [{"id": "1", "section_name": "suite", "parent_id": None}]}}
    assert failed["received_cmd"] == "get_testsuite" and failed["data"].endswith(" reporter gone")
