"""A viewer server in archive mode whose event loop is watched by a ticker; run as a script.

    python loop_watch_server.py ZIP CACHE_ROOT

The archive's cache directory (CACHE_ROOT/<zip stem>) is prepared by the caller as an unpacked
archive. The script prints the port it listens on, then serves until it is interrupted.
GET /_lag answers, since the previous GET /_lag, the longest time in seconds that the loop went
without running the ticker ("wall"), and the most processor time that the loop's thread spent
between two ticks ("cpu"): the work that held the loop itself, whatever else runs on the
machine.
"""

import asyncio
import os
import pathlib
import socket
import subprocess
import sys
import time

from aiohttp import web

from torvane.log.commands import folder_versions
from torvane.log.commands.archive import Archive
from torvane.log.commands.browse_server import BrowseServer

TICK = 0.002


def launch(zip_path, cache_root, area):
    """(process, base URL) of this script run on the archive, with its run areas and
    configuration under the folder `area`."""
    env = dict(os.environ, TORVANE_USER_ARCHIVES=str(area / "user"),
               TORVANE_VENV_PATH=str(area / "venv"), TORVANE_CONFIG=str(area / "none.yaml"))
    server = subprocess.Popen([sys.executable, __file__, str(zip_path), str(cache_root)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    return server, f"http://127.0.0.1:{server.stdout.readline().strip()}"


def main(zip_path, cache_root):
    archive = Archive(pathlib.Path(zip_path), pathlib.Path(cache_root))
    # Prepared by the caller: the whole of this version of the archive.
    archive._uncompressed = True
    folder_versions.mark_folder(archive.dir, folder_versions.stamp_of(archive.file), True)
    app = BrowseServer(archive=archive, latest=True)
    worst = {"wall": 0.0, "cpu": 0.0}

    async def ticker():
        while True:
            wall, cpu = time.monotonic(), time.thread_time()
            await asyncio.sleep(TICK)
            worst["wall"] = max(worst["wall"], time.monotonic() - wall - TICK)
            worst["cpu"] = max(worst["cpu"], time.thread_time() - cpu)

    async def start(app):
        app["ticker"] = asyncio.ensure_future(ticker())

    async def lag(request):
        seen = dict(worst)
        worst.update(wall=0.0, cpu=0.0)
        return web.json_response(seen)

    app.on_startup.append(start)
    app.router.add_get("/_lag", lag)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    print(sock.getsockname()[1], flush=True)
    app.serve(sock=sock)


if __name__ == "__main__":
    main(*sys.argv[1:3])
