"""The viewer server's paged replies: every paging parameter checked, file pages, downloads."""

import asyncio
import json
import zipfile

import pytest
from aiohttp.test_utils import TestClient, TestServer

from .loop_watch_server import launch
from .viewer_process import listed_paths, needs_real_archive

pytestmark = needs_real_archive

HEADER = "0: host1: 2024-03-05T14:07:09: %LOG-6-INFO: %[pid=1][pname=MainProcess]: "
TASK_LOG = (
    HEADER + "starting\n"
    + HEADER + "+++ R1: executing command 'show clock' +++\n"
    + "".join(f"output line {i} é\n" for i in range(30))
    + HEADER + "done ü\n"
    + "ééééé\n"  # the next section's bytes, two per character
)
SECTION_START = len((HEADER + "starting\n").encode())
SECTION_SIZE = len(TASK_LOG.encode()) - SECTION_START - len("ééééé\n".encode())
NOTES = "".join(f"note {i}: ä€𝄞\n" for i in range(400))


# Text whose name's guessed type is not text/*: shown all the same.
TEXT_BY_ANY_NAME = {
    "results.json": json.dumps({"report": {"name": "run", "tasks": [{"id": f"Task-{i}"} for i in range(100)]}}, indent=2),
    "results.yaml": "report:\n  name: run\n",
    "data.bin": "plain words in a file named like a binary\n",
}


@pytest.fixture
def served(tmp_path, run_area, monkeypatch):
    """(client, result id) of a server in archive mode on a real archive with one section."""
    from torvane.log.commands import archive, parser
    from torvane.log.commands.browse_server import BrowseServer
    from torvane.log.commands.parser import BaseResultsParser

    class OneSection(BaseResultsParser):
        async def parse(self):
            record = {"id": "1", "section_id": "s", "log_file": "TaskLog.Task-1",
                      "log_start": SECTION_START, "log_size": SECTION_SIZE}
            self.results = {"meta": {"result_format": "pages", "exec_host": "host1"},
                            "scripts": [{"meta": {}, "sections": [record], "summary": {}}], "summary": {}}
            return super().parse()

    monkeypatch.setattr(parser, "FILE2PARSER", {"TaskLog.Task-1": OneSection})
    zpath = tmp_path / "pages.zip"
    with zipfile.ZipFile(zpath, "w") as zf:
        zf.writestr("TaskLog.Task-1", TASK_LOG)
        zf.writestr("docs/notes.txt", NOTES)
        zf.writestr("blob.bin", bytes(range(256)) * 4)
        zf.writestr("bad.txt", b"\xff\xfe not UTF-8")
        zf.writestr("page.html", "<script>alert(1)</script>")
        for name, text in TEXT_BY_ANY_NAME.items():
            zf.writestr(name, text)
    app = BrowseServer(archive=archive.Archive(zpath), latest=True)

    loop = asyncio.new_event_loop()
    client = TestClient(TestServer(app), loop=loop)
    loop.run_until_complete(client.start_server())

    def get(url, method="GET", **query):
        async def go():
            response = await client.request(method, url, params=query)
            body = await response.read()
            return response.status, response.headers, body

        return loop.run_until_complete(go())

    yield get, app.res_uuid
    loop.run_until_complete(client.close())
    loop.run_until_complete(loop.shutdown_default_executor())  # no thread left for the next fork
    loop.close()


def as_json(reply):
    status, headers, body = reply
    return status, json.loads(body)


BAD = [
    ("offset", "-1"), ("limit", "-1"), ("offset", str(2**63)), ("offset", str(10**40)),
    ("limit", str(2**63)), ("offset", "x"), ("limit", "1.5"), ("limit", "9" * 5000),
]


PAGED_ROUTES = ["results", "log", "lines", "execution", "file", "sections"]


def paged_route(get, rid, route):
    """(path, query) of one of the paged routes, on the served run's only section."""
    section = f"/results/{rid}/sections/1"
    query = {"offset": "0", "limit": "5"}
    if route == "execution":
        (execution,) = as_json(get(section + "/executions"))[1]
        return f"{section}/executions/{execution['execute_id']}", query
    path = {"results": "/results", "log": section + "/log", "lines": section + "/lines",
            "file": f"/results/{rid}/file", "sections": f"/results/{rid}/sections"}[route]
    if route == "file":
        query["path"] = "docs/notes.txt"
    return path, query


@pytest.mark.parametrize("route", PAGED_ROUTES)
@pytest.mark.parametrize("name, value", BAD)
def test_every_paging_parameter_is_checked(served, route, name, value):
    get, rid = served
    path, query = paged_route(get, rid, route)
    query[name] = value
    status, body = as_json(get(path, **query))
    assert status == 400 and list(body) == ["detail"] and isinstance(body["detail"], str)


# The page's items under each route's answer.
PAGE_OF = {"results": lambda body: body["results"], "log": lambda body: body["file_content"],
           "lines": lambda body: body["file_content"], "execution": lambda body: body["log"]["file_content"],
           "file": lambda body: body["file_content"], "sections": lambda body: body["sections"]}


@pytest.mark.parametrize("route", PAGED_ROUTES)
@pytest.mark.parametrize("offset, limit", [(2**63 - 1, None), (2**63 - 1, "1"), (2**63 - 100, "100"), (2**63 - 2, "3")])
def test_the_largest_offsets_answer_an_empty_page(served, route, offset, limit):
    # An offset plus a limit may pass the largest offset itself.
    get, rid = served
    path, query = paged_route(get, rid, route)
    query["offset"] = str(offset)
    if limit is None and route != "lines":  # lines wants both or neither
        del query["limit"]
    status, body = as_json(get(path, **query))
    assert status == 200 and len(PAGE_OF[route](body)) == 0, body


def test_section_pages_never_run_past_the_section(served):
    get, rid = served
    section_bytes = TASK_LOG.encode()[SECTION_START : SECTION_START + SECTION_SIZE]
    status, page = as_json(get(f"/results/{rid}/sections/1/log"))
    assert status == 200 and page["count"] == SECTION_SIZE
    assert page["file_content"].encode() == section_bytes  # not a character of the next one
    # Pages that follow the bytes of the text received cover the section exactly once.
    text, offset = "", 0
    while offset < SECTION_SIZE:
        page = as_json(get(f"/results/{rid}/sections/1/log", offset=offset, limit=100))[1]
        assert 0 < len(page["file_content"]) <= 100
        text += page["file_content"]
        offset += len(page["file_content"].encode())
    assert text.encode() == section_bytes
    assert as_json(get(f"/results/{rid}/sections/1/log", offset=2**63 - 1))[1]["file_content"] == ""


def test_line_and_execution_pages(served):
    get, rid = served
    section = f"/results/{rid}/sections/1"
    status, page = as_json(get(section + "/lines", offset=2, limit=3))
    assert status == 200 and page["file_content"] == "output line 1 é\noutput line 2 é\noutput line 3 é\n"
    assert as_json(get(section + "/lines", offset=2**63 - 1, limit=3))[1]["file_content"] == ""
    (execution,) = as_json(get(section + "/executions"))[1]
    url = f"{section}/executions/{execution['execute_id']}"
    status, whole = as_json(get(url))
    assert status == 200 and whole["lines"] == 31 and whole["execution"] == execution
    lines = whole["log"]["file_content"].splitlines(keepends=True)
    assert len(lines) == 31 and lines[1] == "output line 0 é\n"
    pages = [as_json(get(url, offset=at, limit=10))[1]["log"]["file_content"] for at in range(0, 31, 10)]
    assert "".join(pages) == "".join(lines)
    assert as_json(get(url, offset=2**63 - 1, limit=10))[1]["log"]["file_content"] == ""


def test_files_are_read_in_pages_and_downloaded_as_they_are(served):
    get, rid = served
    size = len(NOTES.encode())
    text, offset = "", 0
    while offset < size:
        status, view = as_json(get(f"/results/{rid}/file", path="docs/notes.txt", offset=offset, limit=500))
        assert status == 200 and view["count"] == size and view["content_type"] == "text/plain"
        assert view["file_name"] == "docs/notes.txt" and 0 < len(view["file_content"]) <= 500
        text += view["file_content"]
        offset += len(view["file_content"].encode())
    assert text == NOTES

    for name, text in TEXT_BY_ANY_NAME.items():
        status, view = as_json(get(f"/results/{rid}/file", path=name))
        assert status == 200 and view["file_content"] == text and view["count"] == len(text.encode())

    for name, data in [("blob.bin", bytes(range(256)) * 4), ("bad.txt", b"\xff\xfe not UTF-8"),
                       ("page.html", b"<script>alert(1)</script>")]:
        if name != "page.html":
            assert as_json(get(f"/results/{rid}/file", path=name))[1] == {
                "filename": name, "file_content": "Could not read file."}
        status, headers, body = get(f"/results/{rid}/download", path=name)
        assert status == 200 and body == data
        assert headers["Content-Type"] == "application/octet-stream"
        assert headers["Content-Disposition"] == f"attachment; filename*=UTF-8''{name}"


@pytest.mark.parametrize("name", ["../../../etc/passwd", "/etc/passwd", "docs", "missing.txt", "", "a\0b"])
def test_names_outside_or_missing_are_refused(served, name):
    get, rid = served
    status, body = as_json(get(f"/results/{rid}/download", path=name))
    assert status == 404 and list(body) == ["detail"]
    if name:
        assert as_json(get(f"/results/{rid}/file", path=name)) == (
            200, {"filename": name, "file_content": "Could not read file."})


BIG = 256 << 20
MEMBERS = 100_000


# Times the viewer's loop: by itself, not beside other tests.
@pytest.mark.alone
def test_large_file_and_large_listing_never_stall_the_loop(tmp_path):
    """A 256 MiB member read and downloaded and a listing of 100,000 members, while a ticker
    on the server's own event loop (in a process of its own) measures how long it is held."""
    import os
    import urllib.parse
    import urllib.request

    zpath = tmp_path / "big.zip"
    with zipfile.ZipFile(zpath, "w") as zf:
        zf.writestr("TaskLog.Task-1", HEADER + "hello\n")
    cache = tmp_path / "cache" / "big"
    (cache / "many").mkdir(parents=True)
    (cache / "TaskLog.Task-1").write_text(HEADER + "hello\n")
    # Sparse: 256 MiB of text (NUL characters) with a few lines that tell where a page is.
    with open(cache / "big.log", "wb") as f:
        f.write(b"first line\n")
        f.seek(BIG // 2)
        f.write("middle é\n".encode())
        f.truncate(BIG - 9)
        f.seek(0, os.SEEK_END)
        f.write(b"last line")
    for i in range(MEMBERS):
        os.close(os.open(cache / "many" / f"m{i:06d}.txt", os.O_CREAT | os.O_WRONLY, 0o644))

    server, base = launch(zpath, cache.parent, tmp_path)
    try:

        def fetch(route, **query):
            url = base + route + ("?" + urllib.parse.urlencode(query) if query else "")
            return urllib.request.urlopen(url, timeout=120)

        def get(route, **query):
            with fetch(route, **query) as response:
                body = response.read()
            return json.loads(body), len(body)

        rid = get("/api/info")[0]["result_id"]
        get("/_lag")

        tree, _ = get(f"/results/{rid}/files")
        assert len(tree) == 3 + MEMBERS
        assert {path: e["file_size"] for path, e in zip(listed_paths(tree), tree)}["big.log"] == BIG

        for offset, expected in [(0, "first line\n"), (BIG // 2, "middle é\n"), (BIG - 9, "last line")]:
            view, size = get(f"/results/{rid}/file", path="big.log", offset=offset)
            assert view["count"] == BIG and view["file_content"].startswith(expected)
            assert size < 7 * (256 << 10)  # one page of characters, JSON-escaped at worst

        with fetch(f"/results/{rid}/download", path="big.log") as response:
            received = 0
            while chunk := response.read(1 << 20):
                received += len(chunk)
                last = chunk
        assert received == BIG and last.endswith(b"last line")

        # Held by its own work, not by a busy machine: the loop thread's processor time. Reading
        # the member whole held the loop for seconds; the 20 ms goal itself is measured by
        # bench/bench_viewer_pages.py, since a shared machine can stretch any one tick.
        lag = get("/_lag")[0]
        assert lag["cpu"] < 1.5 and lag["wall"] < 5.0, lag
        with open(f"/proc/{server.pid}/status") as status:
            peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
        assert peak < 512 << 10  # kB: nothing held the file, or its text, whole
    finally:
        server.terminate()
        server.wait(10)


@pytest.mark.parametrize("route, query", [
    ("", {}), ("/outline", {}), ("/sections", {}), ("/files", {}), ("/sections/1/log", {}),
    ("/sections/1/lines", {}), ("/file", {"path": "docs/notes.txt"}), ("/download", {"path": "docs/notes.txt"}),
])
def test_a_head_request_answers_the_headers_alone(served, route, query):
    # A streamed reply wrote its body after the headers of a HEAD answer, and the connection's
    # next answer was read from the middle of it.
    get, rid = served
    path = f"/results/{rid}{route}"
    head_status, _, body = get(path, method="HEAD", **query)
    assert body == b""
    status, _, body = get(path, **query)
    assert status == head_status and body  # read whole, from where it begins
    if route != "/download":
        json.loads(body)
