"""BrowseServer: one aiohttp application in archive and live mode; the results-list refusal."""

import asyncio
import json
import pathlib
import sys

import pytest
from aiohttp import web
from aiohttp.test_utils import TestClient, TestServer

from torvane.log.commands import liveview, server as server_module
from torvane.log.commands.browse_server import BrowseServer

REFUSAL = {"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}


class IdleReporter:
    """A reporter client of a job that sends nothing: these tests are about the results list."""

    def __init__(self, socketpath):
        self.subscribed, self._socket = False, True

    def connect(self):
        pass

    async def subscribe(self, callback):
        pass

    def close(self):
        self._socket = None


@pytest.fixture(autouse=True)
def idle_reporter(monkeypatch):
    core = sys.modules.get("torvane.log.commands._liveview_core")
    if core is not None:
        monkeypatch.setattr(core, "ReportClient", IdleReporter)
        monkeypatch.setattr(core, "Explorer", lambda client: None)


def fetch(app, path):
    async def go():
        async with TestClient(TestServer(app)) as client:
            response = await client.get(path)
            return response.status, dict(response.headers), await response.text()

    return asyncio.run(go())


@pytest.fixture
def live_server(run_area, fake_archive, tmp_path):
    return BrowseServer(runinfo_dir=tmp_path / "job", keep_alive=True)


def test_class_shape():
    assert BrowseServer.__mro__[1:3] == (server_module.LogViewerServer, liveview.LiveViewSIO)
    assert web.Application in BrowseServer.__mro__
    assert BrowseServer.__doc__ is None
    assert asyncio.iscoroutinefunction(BrowseServer.results_list)
    doc = BrowseServer.results_list.__doc__
    assert "pagination" in doc and "400" in doc


def test_positional_argument_is_refused(run_area, fake_archive):
    with pytest.raises(TypeError):
        BrowseServer(None)


def test_live_mode_refuses_results_list(live_server, tmp_path):
    assert live_server.runinfo_dir == tmp_path / "job" and live_server.keep_alive is True
    assert not hasattr(live_server, "res_uuid")
    status, headers, body = fetch(live_server, "/results")
    assert status == 400
    assert json.loads(body) == REFUSAL
    assert list(json.loads(body)) == ["detail", "status"]
    assert headers["Content-Type"].startswith("application/json")
    for name, value in live_server._default_header.items():
        assert headers[name] == value


@pytest.mark.parametrize("value", [None, "", 0])
def test_false_result_id_is_refused(run_area, fake_archive, tmp_path, value):
    app = BrowseServer(runinfo_dir=tmp_path, keep_alive=False)
    app.res_uuid = value
    assert fetch(app, "/results")[0] == 400


def test_result_id_unlocks_the_viewer_servers_list(run_area, fake_archive, tmp_path):
    run_area.zip(run_area.user_archive / "a.zip", 100)
    app = BrowseServer(runinfo_dir=tmp_path, keep_alive=True)
    # What the live view does at the end of a run.
    app.res_uuid = app.archives.add_archive(pathlib.Path("/runs/new.zip"))
    assert app.res_uuid == "LOG0000002"
    status, _, body = fetch(app, "/results")
    assert status == 200
    page = json.loads(body)
    assert page["count"] == 2
    assert [e["result_id"] for e in page["results"]] == ["LOG0000002", "LOG0000001"]


def test_override_returns_the_base_reply_unchanged(run_area, fake_archive, tmp_path, monkeypatch):
    marker = web.Response(text="from the viewer server", status=203)

    async def base(self, request):
        return marker

    monkeypatch.setattr(server_module.LogViewerServer, "results_list", base)
    app = BrowseServer(runinfo_dir=tmp_path, keep_alive=False)
    app.res_uuid = "LOG0000001"
    assert asyncio.run(app.results_list(object())) is marker


def test_missing_default_header_propagates(live_server):
    del live_server._default_header
    with pytest.raises(AttributeError):
        asyncio.run(live_server.results_list(None))


def test_archive_mode_holds_a_result_id_and_lists(run_area, fake_archive, tmp_path):
    shown = fake_archive(pathlib.Path("/runs/shown.zip"))
    app = BrowseServer(archive=shown, latest=True)
    assert app.archive is shown and app.res_uuid == "LOG0000001"
    # The registry serves the shown Archive itself, not a second copy.
    assert app.archives.archive_index["LOG0000001"] is shown
    assert not hasattr(app, "runinfo_dir")
    status, _, body = fetch(app, "/results")
    assert status == 200
    assert json.loads(body)["results"] == [
        {"result_id": "LOG0000001", "archive_location": "/runs/shown.zip", "status": "errored"}
    ]
