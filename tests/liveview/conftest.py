"""Fixtures of the live-view server tests: a real viewer server (BrowseServer) on 127.0.0.1
that follows a run directory, real socket.io clients, and a reporter client the test plays."""

import asyncio
import contextlib
import sys

import pytest

from . import fakes

fakes.install()

import socketio  # noqa: E402
from aiohttp import web  # noqa: E402

from torvane.log.commands import _liveview_core as core  # noqa: E402
from torvane.log.commands.browse_server import BrowseServer  # noqa: E402


NS = "/liveview"


@pytest.fixture
def run():
    return asyncio.run


@pytest.fixture
def run_dir(tmp_path):
    """<area>/runinfo/run1, the run directory of a run area whose archives lie in <area>/archive."""
    path = tmp_path / "area" / "runinfo" / "run1"
    path.mkdir(parents=True)
    return path


@pytest.fixture
def played(monkeypatch):
    """The reporter client is the test's: events are played into it."""
    monkeypatch.setattr(core, "ReportClient", fakes.FakeReportClient)
    monkeypatch.setattr(core, "Explorer", fakes.fake_explorer)
    monkeypatch.setattr(core, "SectionHandler", fakes.FakeSectionHandler)


@contextlib.asynccontextmanager
async def live_server(run_dir, **kwargs):
    """A BrowseServer that follows `run_dir`, served on 127.0.0.1; yields (server, url)."""
    app = BrowseServer(runinfo_dir=run_dir, **kwargs)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    try:
        yield app, f"http://127.0.0.1:{port}"
    finally:
        await runner.cleanup()


class Browser:
    """A real socket.io client on "/liveview" that keeps what the server sends."""

    def __init__(self):
        self.sio = socketio.AsyncClient(reconnection=False)
        self.inbox = asyncio.Queue()
        self.sio.on("liveview", lambda m: self.inbox.put_nowait(("liveview", m)), namespace=NS)
        self.sio.on("terminate", lambda m: self.inbox.put_nowait(("terminate", m)), namespace=NS)
        self.sio.on("disconnect", lambda *a: self.inbox.put_nowait(("disconnect", None)), namespace=NS)

    async def connect(self, url, greeted=True):
        # The client waits a second for the namespace's answer by default, which a busy machine
        # can take longer than to give.
        await self.sio.connect(url, namespaces=[NS], transports=["websocket"], wait_timeout=30)
        if greeted:
            assert await self.next() == {"cmd": "connect_successfully", "data": "Connected"}
        return self

    async def send(self, message):
        await self.sio.emit("liveview", message, namespace=NS)

    # What must come is waited for as long as a busy machine may take to send it; silence is
    # asked for with quiet().
    async def next(self, timeout=30, event="liveview"):
        """The next message of `event` (others in between are dropped)."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            left = deadline - asyncio.get_running_loop().time()
            got, payload = await asyncio.wait_for(self.inbox.get(), max(left, 0.001))
            if got == event:
                return payload

    async def until(self, predicate, timeout=30):
        """Messages up to and including the first one for which `predicate` holds."""
        seen = []
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            left = deadline - asyncio.get_running_loop().time()
            got, payload = await asyncio.wait_for(self.inbox.get(), max(left, 0.001))
            seen.append((got, payload))
            if predicate(got, payload):
                return seen

    async def quiet(self, seconds):
        """What arrives within `seconds`."""
        await asyncio.sleep(seconds)
        out = []
        while not self.inbox.empty():
            out.append(self.inbox.get_nowait())
        return out

    async def close(self):
        if self.sio.connected:
            await self.sio.disconnect()


@pytest.fixture
def browser():
    return Browser


def lines_file(path, count, width=10):
    path.write_bytes(b"".join(b"%0*d\n" % (width - 1, i) for i in range(count)))
    return path
