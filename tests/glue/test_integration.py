"""C++ coroutines as aiohttp handlers and as python-socketio event handlers."""

import asyncio

import aiohttp
import socketio
from aiohttp import web

import glue_testmod as t


async def start(app):
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]
    return runner, f"http://127.0.0.1:{port}"


def test_aiohttp_route_and_startup_hook():
    async def main():
        app = web.Application()
        app.on_startup.append(t.on_startup)
        app.router.add_get("/hello", t.aiohttp_handler)
        runner, url = await start(app)
        try:
            async with aiohttp.ClientSession() as session:
                async with session.get(url + "/hello") as resp:
                    return resp.status, await resp.json()
        finally:
            await runner.cleanup()

    assert asyncio.run(main()) == (200, {"path": "/hello", "started": True})


def test_socketio_event_handler_answers_a_real_client():
    async def main():
        sio = socketio.AsyncServer(async_mode="aiohttp")
        app = web.Application()
        sio.attach(app)
        sio.on("echo", handler=t.Runner().echo, namespace="/t")
        runner, url = await start(app)
        client = socketio.AsyncClient()
        try:
            await client.connect(url, namespaces=["/t"], transports=["websocket"], wait_timeout=30)
            return await client.call("echo", "hi", namespace="/t", timeout=5)
        finally:
            await client.disconnect()
            await runner.cleanup()

    assert asyncio.run(main()) == {"echo": "hi", "by": "runner"}
