"""Clients that read slowly or not at all: a reply is encoded as the client takes it, so that
such clients hold little of the viewer, and a client that takes nothing is dropped."""

import json
import os
import pathlib
import socket
import struct
import subprocess
import sys
import time
import types
import urllib.request
import zipfile

import pytest

from .viewer_process import needs_real_archive

pytestmark = needs_real_archive

HERE = pathlib.Path(__file__).resolve().parent
SECTIONS = 30_000
CLIENTS = 10
WRITE_TIMEOUT = 6
MEMBERS = 20_000


@pytest.fixture(scope="module")
def viewer(tmp_path_factory):
    """(process, base URL, result id) of a viewer, in a process of its own, whose writes time out
    after WRITE_TIMEOUT seconds, on a run of SECTIONS sections that it has opened."""
    sys.path.insert(0, str(HERE.parents[1] / "bench"))
    from bench_yaml import results_report

    area = tmp_path_factory.mktemp("slow")
    report = json.dumps(results_report(sections=SECTIONS, tasks=10))
    zpath = area / "big.zip"
    with zipfile.ZipFile(zpath, "w") as zf:
        zf.writestr("results.json", report)
    cache = area / "cache" / "big"
    cache.mkdir(parents=True)
    (cache / "results.json").write_text(report)
    (cache / "wide.txt").write_text("é" * (1 << 20))  # a page of it is 6 MB of JSON
    (cache / "many").mkdir()
    for number in range(MEMBERS):  # a listing that takes a while
        os.close(os.open(cache / "many" / f"m{number:05d}.txt", os.O_CREAT | os.O_WRONLY, 0o644))
    code = ("import sys; from torvane.log.commands import server; server.WRITE_TIMEOUT = float(sys.argv[3]); "
            "sys.path.insert(0, sys.argv[4]); import loop_watch_server; loop_watch_server.main(*sys.argv[1:3])")
    env = dict(os.environ, TORVANE_USER_ARCHIVES=str(area / "user"), TORVANE_VENV_PATH=str(area / "venv"),
               TORVANE_CONFIG=str(area / "none.yaml"))
    errors = area / "stderr"
    with open(errors, "w") as sink:
        process = subprocess.Popen(
            [sys.executable, "-c", code, str(zpath), str(cache.parent), str(WRITE_TIMEOUT), str(HERE)],
            stdout=subprocess.PIPE, stderr=sink, text=True, env=env)
    base = f"http://127.0.0.1:{process.stdout.readline().strip()}"
    try:
        rid = json.load(urllib.request.urlopen(base + "/api/info", timeout=30))["result_id"]
        urllib.request.urlopen(f"{base}/results/{rid}/sections?limit=1", timeout=120).read()  # opened
        yield types.SimpleNamespace(process=process, base=base, rid=rid, errors=errors)
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def stalled_client(port, path):
    """A socket with a small receive buffer that asks for `path` and never reads."""
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.connect(("127.0.0.1", port))
    client.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return client


def held(pid, port, clients):
    """The clients whose connection to `port` the process `pid` holds open: a dropped client's
    socket is no longer among the process's files."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ours = {client.getsockname()[1]: client for client in clients}
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)  # the heading
            for line in f:
                fields = line.split()
                local, remote = (int(address.rsplit(":", 1)[1], 16) for address in fields[1:3])
                if local == port and remote in ours and fields[9] in inodes:
                    found.append(ours[remote])
    return found


def until_held(pid, port, clients, count, seconds=60):
    """Waits until the process holds `count` of the clients' connections (all of them when it
    has taken them up, none when it has dropped them); how many it holds then. A busy machine
    can hold the viewer's work back by seconds: the wait is for the event, not a time."""
    deadline = time.monotonic() + seconds
    while len(held(pid, port, clients)) != count and time.monotonic() < deadline:
        time.sleep(0.1)
    return len(held(pid, port, clients))


def received_before_the_end(client):
    """How many bytes the socket still yields before the server's end of it (closed or reset)."""
    client.settimeout(10)
    received = 0
    try:
        while chunk := client.recv(1 << 16):
            received += len(chunk)
            if received > 1 << 20:
                break  # still sending: never dropped
    except ConnectionResetError:
        pass
    finally:
        client.close()
    return received


@pytest.mark.parametrize("route", ["/results/{rid}", "/results/{rid}/sections?limit=10000"])
def test_clients_that_never_read_hold_little_and_are_dropped(viewer, route):
    process, base = viewer.process, viewer.base
    path = route.format(rid=viewer.rid)
    with urllib.request.urlopen(base + path, timeout=60) as response:
        size = len(response.read())
    assert size > 4 << 20
    port = int(base.rsplit(":", 1)[1])
    time.sleep(0.5)
    with open(f"/proc/{process.pid}/clear_refs", "w") as f:
        f.write("5")  # the peak of the resident set starts anew here
    start = status_kb(process.pid, "VmRSS")
    clients = [stalled_client(port, path) for _ in range(CLIENTS)]
    assert until_held(process.pid, port, clients, CLIENTS) == CLIENTS
    time.sleep(WRITE_TIMEOUT / 2)
    # Each encoded its whole reply before its first byte went out: CLIENTS times `size`. What
    # each holds now is a slice or two, about a megabyte, whatever the run's size (half the
    # whole leaves room for the allocator's own slack on a busy machine).
    grown = (status_kb(process.pid, "VmHWM") - start) << 10
    assert grown < CLIENTS * size / 2, (grown, size)
    assert until_held(process.pid, port, clients, 0) == 0
    # Dropped: what a client can read is what lay in its buffers when the viewer let it go.
    assert [received_before_the_end(client) < 1 << 20 for client in clients] == [True] * CLIENTS
    # And the viewer goes on, its answers whole, its log free of the dropped clients.
    with urllib.request.urlopen(base + path, timeout=60) as response:
        assert len(response.read()) == size
    assert "Traceback" not in viewer.errors.read_text()


def reset_at_once(client):
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


@pytest.mark.parametrize("route, wait", [("/results/{rid}/files", 0.05), ("/results/{rid}", 0.3)])
def test_a_client_that_goes_away_is_no_error(viewer, route, wait):
    # Each left a traceback in the viewer's log: seven in an ordinary session of page reloads.
    port = int(viewer.base.rsplit(":", 1)[1])
    before = viewer.errors.read_text()
    for _ in range(3):
        client = stalled_client(port, route.format(rid=viewer.rid))
        time.sleep(wait)
        reset_at_once(client)
    time.sleep(1)
    with urllib.request.urlopen(viewer.base + "/api/info", timeout=30) as response:
        assert response.status == 200
    assert viewer.errors.read_text() == before


def test_a_client_that_never_reads_a_page_is_dropped(viewer):
    # A page of a file or a log is up to a megabyte of characters, megabytes once escaped, held
    # until it is taken.
    path = f"/results/{viewer.rid}/file?path=wide.txt&limit=1048576"
    with urllib.request.urlopen(viewer.base + path, timeout=60) as response:
        assert len(response.read()) > 6 << 20
    port = int(viewer.base.rsplit(":", 1)[1])
    clients = [stalled_client(port, path) for _ in range(3)]
    assert until_held(viewer.process.pid, port, clients, 3) == 3
    assert until_held(viewer.process.pid, port, clients, 0) == 0
    assert [received_before_the_end(client) < 1 << 20 for client in clients] == [True] * 3
