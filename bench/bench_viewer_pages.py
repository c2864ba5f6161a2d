"""How long the viewer's event loop is held while it serves a 256 MiB archive member (a page of
it, and the whole of it as a download) and the file tree of 100,000 members.

Each server runs in this process on the main thread's loop; the client is a worker thread. A
ticker on the loop records the most processor time that the loop's thread spent between two
ticks (the time it was held by the server's own work) and the longest wall-clock wait between
ticks. Peers: the same routes answered the plain way (the whole file read through the
archive's read_file, aiohttp's FileResponse for the download, the archive's listdir on the loop
and one JSON reply). The limit is 20 ms.
"""

import asyncio
import json
import os
import pathlib
import socket
import sys
import tempfile
import threading
import time
import urllib.request
import zipfile

from aiohttp import web

BIG = 256 << 20
MEMBERS = 100_000
TICK = 0.002
LIMIT_MS = 20


def build(base):
    zpath = base / "big.zip"
    with zipfile.ZipFile(zpath, "w") as zf:
        zf.writestr("TaskLog.Task-1", "hello\n")
    cache = base / "cache" / "big"
    (cache / "many").mkdir(parents=True)
    (cache / "TaskLog.Task-1").write_text("hello\n")
    with open(cache / "big.log", "wb") as f:
        f.write(("line of text\n" * 1000).encode())
        f.truncate(BIG)
    for i in range(MEMBERS):
        os.close(os.open(cache / "many" / f"m{i:06d}.txt", os.O_CREAT | os.O_WRONLY, 0o644))
    return zpath, cache.parent


def peer_app(archive):
    async def file_view(request):
        return web.json_response(await archive.read_file(request.query["path"]))

    async def download(request):
        return web.FileResponse(archive.dir / request.query["path"])

    async def files(request):
        return web.json_response(await archive.listdir())

    app = web.Application()
    app.router.add_get("/file", file_view)
    app.router.add_get("/download", download)
    app.router.add_get("/files", files)
    return app


def measure(app, route):
    """(loop-held ms, wall-wait ms) while `route` is fetched by a client thread."""

    async def main():
        runner = web.AppRunner(app)
        await runner.setup()
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        site = web.SockSite(runner, sock)
        await site.start()
        url = f"http://127.0.0.1:{sock.getsockname()[1]}{route}"
        worst = {"cpu": 0.0, "wall": 0.0}
        done = asyncio.get_running_loop().create_future()

        def client():
            with urllib.request.urlopen(url, timeout=600) as response:
                while response.read(1 << 20):
                    pass
            loop.call_soon_threadsafe(done.set_result, None)

        loop = asyncio.get_running_loop()
        threading.Thread(target=client, daemon=True).start()
        while not done.done():
            wall, cpu = time.monotonic(), time.thread_time()
            await asyncio.sleep(TICK)
            worst["cpu"] = max(worst["cpu"], time.thread_time() - cpu)
            worst["wall"] = max(worst["wall"], time.monotonic() - wall - TICK)
        await runner.cleanup()
        return worst["cpu"] * 1000, worst["wall"] * 1000

    return asyncio.run(main())


def report(name, ours, peer):
    print(f"{name}: ours {ours[0]:.1f} ms, peer {peer[0]:.1f} ms, ratio ours/peer {ours[0] / peer[0]:.3g}, "
          f"limit {LIMIT_MS} ms (longest wait: ours {ours[1]:.1f} ms, peer {peer[1]:.1f} ms)")


def main():
    os.environ.setdefault("TORVANE_CONFIG", os.devnull)
    with tempfile.TemporaryDirectory(prefix="bench-viewer-pages.") as tmp:
        base = pathlib.Path(tmp)
        os.environ["TORVANE_USER_ARCHIVES"] = str(base / "user")
        os.environ["TORVANE_VENV_PATH"] = str(base / "venv")
        zpath, root = build(base)
        from torvane.log.commands.archive import Archive
        from torvane.log.commands.browse_server import BrowseServer

        def archive():
            made = Archive(zpath, root)
            made._uncompressed = True  # the cache directory above is the unpacked archive
            return made

        ours = BrowseServer(archive=archive(), latest=True)
        rid = ours.res_uuid
        report("viewer page of a 256 MiB member, loop held",
               measure(ours, f"/results/{rid}/file?path=big.log"), measure(peer_app(archive()), "/file?path=big.log"))
        ours = BrowseServer(archive=archive(), latest=True)
        report("viewer download of a 256 MiB member, loop held",
               measure(ours, f"/results/{rid}/download?path=big.log"),
               measure(peer_app(archive()), "/download?path=big.log"))
        ours = BrowseServer(archive=archive(), latest=True)
        report("viewer file tree of 100,000 members, loop held",
               measure(ours, f"/results/{rid}/files"), measure(peer_app(archive()), "/files"))


if __name__ == "__main__":
    sys.exit(main())
