"""Benchmarks of the live-view server, measured as a browser sees it.

1. Delay from a reporter event to its arrival at each of 50 socket.io clients (p99), through a
   real `torvane logs view --liveview` process following a real job process; the peer is the
   same broadcast made by a plain-Python handler on python-socketio (the library alone, no
   tails, no bookkeeping). Lower is better; target: 50 ms.
2. A tail of a log that grows at 1 MB/s for 60 s: how far the text that reaches the browser lags
   behind the job at the end (seconds between writing a line and receiving it). The peer is a
   plain-Python follower of the same kind of file that takes one batch of about 1 KB of lines
   (readlines(1024)) from `tail -f` per 0.25 s, as the live view's tails did before; the limit
   is the tail's own tick of 0.25 s. Target: under one second.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python bench/bench_liveview.py
after ./run dev.
"""

import asyncio
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import socketio  # noqa: E402

from torvane.reporter.driver import JobProcess  # noqa: E402
from viewer.viewer_process import ViewerProcess, torvane_command  # noqa: E402

CLIENTS = 50
EVENTS = 200
NS = "/liveview"

# The peer: python-socketio on aiohttp, a Python subscription callback that converts the event
# with the same SectionHandler and broadcasts it; nothing else.
PEER = r"""
import asyncio, socket, sys
import socketio
from aiohttp import web
from torvane.log.commands.parser.live import SectionHandler
from torvane.reporter import ReportClient

run_dir, port_file = sys.argv[1], sys.argv[2]
sio = socketio.AsyncServer(async_mode="aiohttp", cors_allowed_origins="*")
app = web.Application()
sio.attach(app)
handler = SectionHandler()

async def print_section(section):
    await sio.emit("liveview", {"cmd": "section", "data": handler.parse_section(section)}, namespace="/liveview")

@sio.on("connect", namespace="/liveview")
async def connect(sid, environ):
    await sio.emit("liveview", {"cmd": "connect_successfully", "data": "Connected"}, room=sid, namespace="/liveview")

async def startup(app):
    client = ReportClient(socketpath=run_dir + "/reporter.sock")
    client.connect()
    app["task"] = asyncio.ensure_future(client.subscribe(print_section))

app.on_startup.append(startup)
sock = socket.socket()
sock.bind(("127.0.0.1", 0))
sock.listen()
open(port_file, "w").write(str(sock.getsockname()[1]))
web.run_app(app, sock=sock, print=None)
"""


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def broadcast_delays(url, job):
    """Delays (s) of EVENTS section events from the job's send to each client's receipt."""
    arrivals = {}
    clients = []
    for _ in range(CLIENTS):
        sio = socketio.AsyncClient(reconnection=False)

        def on_message(message, sio=sio):
            if message.get("cmd") == "section":
                arrivals.setdefault(message["data"].get("id"), []).append(time.monotonic())

        sio.on("liveview", on_message, namespace=NS)
        await sio.connect(url, namespaces=[NS], transports=["websocket"])
        clients.append(sio)
    await asyncio.sleep(0.5)
    task = job.start_task(name="bench", logfile="TaskLog.Task-1")
    await asyncio.sleep(0.5)
    sent = {}
    loop = asyncio.get_running_loop()
    for _ in range(EVENTS):
        t0 = time.monotonic()
        seq = await loop.run_in_executor(None, lambda: job.start_section(name="s", parent=task))
        sent[str(seq)] = t0
        await asyncio.sleep(0.02)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and sum(len(arrivals.get(k, [])) for k in sent) < CLIENTS * EVENTS:
        await asyncio.sleep(0.05)
    for sio in clients:
        await sio.disconnect()
    delays = [t - sent[k] for k in sent for t in arrivals.get(k, [])]
    missing = CLIENTS * EVENTS - len(delays)
    if missing:
        raise SystemExit(f"{missing} section messages never arrived")
    return delays


def run_dir_in(tmp, name):
    run_dir = pathlib.Path(tmp) / name / "runinfo" / "run1"
    run_dir.mkdir(parents=True)
    return run_dir


def env_for(tmp):
    return {"TORVANE_USER_ARCHIVES": str(pathlib.Path(tmp) / "user"),
            "TORVANE_VENV_PATH": str(pathlib.Path(tmp) / "venv"),
            "TORVANE_CONFIG": str(pathlib.Path(tmp) / "none.yaml")}


def bench_broadcast(tmp):
    run_dir = run_dir_in(tmp, "ours")
    with JobProcess(run_dir) as job:
        job.start_testsuite(name="run1")
        argv = ["logs", "view", str(run_dir), "--liveview", "--no-browser", "--port", "0"]
        with ViewerProcess(torvane_command(), argv, env_for(tmp)) as viewer:
            ours = asyncio.run(broadcast_delays(viewer.url, job))

    run_dir = run_dir_in(tmp, "peer")
    port_file = pathlib.Path(tmp) / "peer.port"
    with JobProcess(run_dir) as job:
        job.start_testsuite(name="run1")
        peer_proc = subprocess.Popen([sys.executable, "-c", PEER, str(run_dir), str(port_file)])
        try:
            deadline = time.monotonic() + 20
            while not (port_file.exists() and port_file.read_text()) and time.monotonic() < deadline:
                time.sleep(0.05)
            job.wait_subscribers(count=1, timeout=10)
            peer = asyncio.run(broadcast_delays(f"http://127.0.0.1:{port_file.read_text()}", job))
        finally:
            peer_proc.terminate()
            peer_proc.wait()
    o, p = percentile(ours, 99) * 1000, percentile(peer, 99) * 1000
    print(f"liveview section broadcast p99 delay to each of {CLIENTS} clients: ours {o:.1f} ms, "
          f"peer {p:.1f} ms, ratio ours/peer {o / p:.2f} (target <= 50 ms; median ours "
          f"{percentile(ours, 50) * 1000:.1f} ms)")


async def follow_tail(url, seconds, writer_done):
    """Tails TaskLog.Task-1 and returns the lag (s) of the last line received at the end."""
    sio = socketio.AsyncClient(reconnection=False)
    state = {"pending": "", "last_written": None, "received": 0}

    def on_message(message):
        if message.get("cmd") != "tasklog":
            return
        text = state["pending"] + message["data"]
        lines = text.split("\n")
        state["pending"] = lines.pop()
        state["received"] += len(message["data"])
        if lines:
            state["last_written"] = float(lines[-1].split(" ", 1)[0])

    sio.on("liveview", on_message, namespace=NS)
    await sio.connect(url, namespaces=[NS], transports=["websocket"])
    await sio.emit("liveview", {"cmd": "tasklog"}, namespace=NS)
    while not writer_done.is_set():
        await asyncio.sleep(0.1)
    lag = time.time() - state["last_written"] if state["last_written"] else float("inf")
    await sio.disconnect()
    return lag, state["received"]


def small_batch_follower(path, done, result):
    """The peer: `tail -f` read as one readlines(1024) batch per 0.25 s, in plain Python."""
    import fcntl
    import select

    proc = subprocess.Popen(["tail", "-c", "+1", "-f", str(path)], stdout=subprocess.PIPE, text=True)
    fd = proc.stdout.fileno()
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    last = None
    try:
        while not done.is_set():
            if select.select([proc.stdout], [], [], 0)[0]:
                try:
                    lines = proc.stdout.readlines(1024)
                except (BlockingIOError, TypeError):
                    lines = []
                complete = [line for line in lines if line.endswith("\n")]
                if complete:
                    last = float(complete[-1].split(" ", 1)[0])
            time.sleep(0.25)
        result.append(time.time() - last if last else float("inf"))
    finally:
        proc.kill()
        proc.wait()


def bench_tail(tmp, seconds=60, rate=1 << 20):
    run_dir = run_dir_in(tmp, "tail")
    log = run_dir / "TaskLog.Task-1"
    log.write_text("%.6f start\n" % time.time())
    peer_log = pathlib.Path(tmp) / "peer.log"
    peer_log.write_text("%.6f start\n" % time.time())
    done = threading.Event()
    written = [0]
    peer_lag = []

    def write():
        # 100 lines of about 100 bytes every 10 ms: 1 MB/s, each line stamped with its time.
        pad = "x" * 80
        start = time.monotonic()
        with open(log, "a") as f, open(peer_log, "a") as g:
            tick = 0
            while time.monotonic() - start < seconds:
                block = "".join("%.6f %s\n" % (time.time(), pad) for _ in range(rate // 100 // 100))
                f.write(block)
                f.flush()
                g.write(block)
                g.flush()
                written[0] += len(block)
                tick += 1
                delay = start + tick * 0.01 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        done.set()

    with JobProcess(run_dir) as job:
        job.start_testsuite(name="run1")
        argv = ["logs", "view", str(run_dir), "--liveview", "--no-browser", "--port", "0"]
        with ViewerProcess(torvane_command(), argv, env_for(tmp)) as viewer:
            writer = threading.Thread(target=write)
            peer = threading.Thread(target=small_batch_follower, args=(peer_log, done, peer_lag))
            writer.start()
            peer.start()
            lag, received = asyncio.run(follow_tail(viewer.url, seconds, done))
            writer.join()
            peer.join()
    print(f"liveview tail of a log growing at {rate / 1e6:.1f} MB/s, lag after {seconds} s: ours "
          f"{lag:.2f} s, peer {peer_lag[0]:.2f} s, ratio ours/peer {lag / peer_lag[0]:.3f} "
          f"(limit 0.25 s, one tick; target < 1 s; {written[0] / 1e6:.1f} MB written, "
          f"{received / 1e6:.1f} MB received)")


def main():
    with tempfile.TemporaryDirectory(prefix="bench_liveview.") as tmp:
        bench_broadcast(tmp)
        bench_tail(tmp, seconds=int(os.environ.get("BENCH_TAIL_SECONDS", "60")))


if __name__ == "__main__":
    main()
