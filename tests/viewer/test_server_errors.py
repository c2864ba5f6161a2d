"""The viewer server's error answers: always JSON with a "detail", never a bare 500; one bad run
leaves the rest of a list page listed; a damaged zip is refused as such."""

import asyncio
import datetime
import json
import zipfile

import pytest
from aiohttp.test_utils import TestClient, TestServer

from .viewer_process import needs_real_archive

pytestmark = needs_real_archive


def run_record(extra=None):
    record = {"id": "1", "section_id": "s", "log_file": "TaskLog.Task-1"}
    meta = {"result_id": "r", "suite_name": "suite", "result_format": "test", "extra": extra}
    return {"meta": meta, "scripts": [{"meta": {"task_id": "t"}, "sections": [record]}], "summary": {}}


@pytest.fixture
def viewer(tmp_path, run_area, monkeypatch):
    """get(path) -> (status, headers, JSON body) against a server over four archives: "good",
    "cyclic" (whose record refers to itself), "unreadable" (a zip that no reader reads) and
    "damaged" (not a zip at all), registered in that order."""
    from torvane.log.commands import archive, parser
    from torvane.log.commands.browse_server import BrowseServer
    from torvane.log.commands.parser import BaseResultsParser

    class Recorded(BaseResultsParser):
        async def parse(self):
            name = self.archive.file.stem
            if name == "unreadable":
                raise ValueError("no such report")
            extra = {}
            if name == "cyclic":
                extra["self"] = extra
            self.results = run_record(extra)
            return super().parse()

    monkeypatch.setattr(parser, "FILE2PARSER", {"report.txt": Recorded})
    paths = []
    for mtime, name in enumerate(["good", "cyclic", "unreadable"]):
        paths.append(run_area.zip(run_area.user_archive / f"{name}.zip", 1000 + mtime, {"report.txt": "x"}))
    damaged = run_area.user_archive / "damaged.zip"
    with zipfile.ZipFile(damaged, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("report.txt", "x" * 10_000)
    data = bytearray(damaged.read_bytes())
    data[40:60] = bytes(20)  # inside the member's compressed data
    damaged.write_bytes(data)
    paths.append(damaged)

    app = BrowseServer(archive=archive.Archive(paths[0]), latest=True)
    for path in paths[1:]:
        app.archives.add_archive(path)
    loop = asyncio.new_event_loop()
    client = TestClient(TestServer(app), loop=loop)
    loop.run_until_complete(client.start_server())

    def get(path, method="GET"):
        async def go():
            response = await client.request(method, path)
            return response.status, response.headers, json.loads(await response.read())

        return loop.run_until_complete(go())

    ids = {path.stem: rid for rid, path in ((r, a.file) for r, a in app.archives.archive_index.items())}
    yield get, ids
    loop.run_until_complete(client.close())
    loop.close()


def test_one_bad_run_leaves_the_others_listed(viewer):
    get, ids = viewer
    status, _, page = get("/results")
    assert status == 200 and page["count"] == 4
    statuses = {entry["result_id"]: entry["status"] for entry in page["results"]}
    assert statuses == {ids["good"]: "completed", ids["cyclic"]: "errored",
                        ids["unreadable"]: "errored", ids["damaged"]: "errored"}
    good = next(e for e in page["results"] if e["status"] == "completed")
    assert list(good) == ["result_id", "suite_name", "result_format", "extra", "summary", "status"]
    errored = next(e for e in page["results"] if e["result_id"] == ids["cyclic"])
    assert list(errored) == ["result_id", "archive_location", "status"]


@pytest.mark.parametrize("path, method, status, detail", [
    ("/results/{cyclic}", "GET", 500, "Circular reference detected"),
    ("/results/{damaged}", "GET", 422, "damaged"),
    ("/results/{damaged}/files", "GET", 422, "damaged"),
    ("/results/{damaged}/file?path=report.txt", "GET", 422, "damaged"),
    ("/results/{unreadable}", "GET", 422, "could not be parsed"),
    ("/results/LOG9999999", "GET", 404, "not found"),
    ("/no/such/route", "GET", 404, "Not Found"),
    ("/results", "POST", 405, "Method Not Allowed"),
])
def test_every_error_answer_is_json_with_a_detail(viewer, path, method, status, detail):
    get, ids = viewer
    answer, headers, body = get(path.format(**ids), method)
    assert (answer, list(body)) == (status, ["detail"])
    assert detail in body["detail"]
    assert headers["Content-Type"].startswith("application/json")
    assert headers["Cache-Control"] == "no-store"
    if status == 405:
        assert "GET" in headers["Allow"].split(",")


SECTION = {"id": "1", "start_time": datetime.datetime(2024, 3, 5, 10, 0), "result": "passed", "é": [1.5, None]}


@pytest.mark.parametrize("record", [
    {"meta": {"a": 1}, "scripts": [{"meta": {}, "sections": [dict(SECTION, id=str(i)) for i in range(7)],
                                    "summary": {}}, {"sections": []}, {"meta": None}], "summary": {"pass": 1}},
    {"scripts": []},
    {"scripts": [{"sections": [SECTION], 3: "a key that is no text"}]},
    {"scripts": [{}, {"sections": [SECTION] * 3, "meta": {"b": "é"}}], "meta": {}},
    {"scripts": [{"sections": "not a list"}]},
    # Small tasks encoded together, between tasks of many sections encoded a slice at a time.
    {"scripts": [{"meta": {"n": n}, "sections": [dict(SECTION, id=str(k)) for k in range(n)]}
                 for n in (0, 1, 2, 0, 7, 1, 1, 3, 0, 0, 2, 4, 1)], "summary": {}},
    {"scripts": "not a list", "meta": {}},
    {1: "a key that is no text", "scripts": []},
    ["not", "a", "mapping"],
    {},
])
def test_a_record_encoded_in_slices_is_the_record_encoded_whole(record, monkeypatch):
    from torvane.log.commands import server

    monkeypatch.setattr(server, "ENCODE_SLICE", 3)
    pieces = list(server._record_pieces(record))
    assert "".join(piece for piece in pieces if piece is not server._TURN) == server._dumps(record)


@pytest.mark.parametrize("request_bytes", [
    b"GET /" + b"a" * 20_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",  # a request line over the limit
    b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"b" * 20_000 + b"\r\n\r\n",  # a header line over it
    b"GET / HTTP/1.1\r\nHost x\r\n\r\n",  # a header without its colon
], ids=["line", "header", "malformed"])
def test_a_request_the_http_parser_refuses_is_logged_in_one_line(tmp_path, caplog, request_bytes):
    from torvane.log.commands import archive
    from torvane.log.commands.browse_server import BrowseServer

    path = tmp_path / "run.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("report.txt", "x")
    app = BrowseServer(archive=archive.Archive(path), latest=True)

    async def go():
        server = TestServer(app)
        await server.start_server()
        try:
            for _ in range(3):
                reader, writer = await asyncio.open_connection(server.host, server.port)
                writer.write(request_bytes)
                await writer.drain()
                status = (await reader.readline()).split()[1]
                writer.close()
                assert status == b"400"
        finally:
            await server.close()

    with caplog.at_level("DEBUG", logger="aiohttp"):
        asyncio.run(go())
    logged = [record for record in caplog.records if record.name == "aiohttp.server"]
    assert len(logged) == 3
    for record in logged:
        assert record.exc_info is None and record.exc_text is None
        assert "\n" not in record.getMessage() and "400" in record.getMessage(), record.getMessage()


def test_a_handler_that_fails_after_its_websocket_upgrade_writes_no_http_into_it(tmp_path, caplog):
    """An HTTP 500 written into an upgraded connection reaches the client as a frame it cannot
    read; the websocket ends instead, in one log line."""
    from aiohttp import web

    from torvane.log.commands import archive
    from torvane.log.commands.browse_server import BrowseServer

    path = tmp_path / "run.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("report.txt", "x")
    app = BrowseServer(archive=archive.Archive(path), latest=True)

    async def upgraded_then_fails(request):
        await web.WebSocketResponse().prepare(request)
        raise RuntimeError("the handler failed")

    app.router.add_get("/ws", upgraded_then_fails)

    async def go():
        server = TestServer(app)
        await server.start_server()
        try:
            reader, writer = await asyncio.open_connection(server.host, server.port)
            writer.write(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            await writer.drain()
            received = await asyncio.wait_for(reader.read(), 5)
            writer.close()
            return received
        finally:
            await server.close()

    with caplog.at_level("DEBUG"):
        received = asyncio.run(go())
    head, _, after = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101") and after == b""
    logged = [r for r in caplog.records if r.name.startswith("torvane") and "the handler failed" in r.getMessage()]
    assert len(logged) == 1 and logged[0].exc_info is None
    assert not [r for r in caplog.records if r.exc_info]
