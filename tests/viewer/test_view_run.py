"""`logs view`: choosing the path, the socket, the URL, the server, the browser and drovet."""

import http.server
import ipaddress
import json
import logging
import os
import pathlib
import socket
import stat
import threading
import time
import types

import pytest


class FakeServer:
    """Records how run() builds and serves the viewer; serve() returns at once."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.served = None
        FakeServer.made.append(self)

    def serve(self, sock):
        self.served = sock
        self.sockname = sock.getsockname()
        self.listening = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
        self.reuse = sock.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR)
        self.closed_during_serve = sock.fileno() == -1


def args_for(**overrides):
    values = dict(
        archive=None, latest=False, host="localhost", port=0, hostname=None, displayed_url=None,
        reuse_port=False, open_browser=False, liveview=False, callback_url=None, callback_token=None,
        job_uid="", keepalive=False,
    )
    values.update(overrides)
    return types.SimpleNamespace(**values)


@pytest.fixture
def view(logs_module, monkeypatch, tmp_path):
    FakeServer.made = []
    monkeypatch.setattr(logs_module, "BrowseServer", FakeServer)
    monkeypatch.setattr(logs_module, "Archive", lambda path: ("Archive", path))
    calls = []
    monkeypatch.setattr(logs_module, "find_all_archives", lambda **kw: calls.append(kw) or list(found))
    found = []
    sub = logs_module.ViewSubcommand.__new__(logs_module.ViewSubcommand)
    sub.calls = calls
    sub.found = found
    opened = []
    monkeypatch.setattr(sub, "_open_browser", lambda url: opened.append(url), raising=False)
    sub.opened = opened
    monkeypatch.chdir(tmp_path)
    return sub


@pytest.fixture
def zip_path(tmp_path):
    path = tmp_path / "run.zip"
    path.write_bytes(b"PK\x05\x06" + b"\0" * 18)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("liveview, text", [(False, "result archive"), (True, "runinfo")])
def test_nothing_found(view, liveview, text):
    with pytest.raises(Exception) as info:
        view.run(args_for(liveview=liveview))
    assert type(info.value) is Exception and str(info.value) == f"No {text} file was found."
    assert view.calls == [{"liveview": liveview}]
    assert FakeServer.made == []


# The second name holds a byte that is not UTF-8, as a command line can give it.
@pytest.mark.parametrize("name", ["sub/../nope.zip", "sub/../n\udcffpe.zip"])
def test_relative_missing_path(view, tmp_path, capture, logs_module, name):
    log = capture(logs_module.logger.name)
    with pytest.raises(FileNotFoundError) as info:
        view.run(args_for(archive=name))
    assert info.value.args == (str(tmp_path / name.replace("sub/../", "")),)
    assert log.records == []


def test_archive_mode_with_named_archive(view, zip_path, capture, logs_module, monkeypatch):
    log = capture(logs_module.logger.name)
    monkeypatch.setattr(logging.root, "level", logging.WARNING)
    view.run(args_for(archive="run.zip", open_browser=True))
    server = FakeServer.made[0]
    assert server.kwargs == {"archive": ("Archive", zip_path), "latest": True}
    assert isinstance(server.kwargs["archive"][1], pathlib.Path)
    assert server.listening == 1 and server.reuse == 0
    port = server.sockname[1]
    assert port != 0
    url = f"http://localhost:{port}/"
    assert view.opened == [url]
    assert server.served.fileno() == -1  # closed after serve
    assert log.messages(20) == [
        f"Logfile: {zip_path}", f"\nView at: \n    {url}", "\nPress Ctrl-C to exit", "\n" + "-" * 80 + "\n", "Bye..."]
    assert logging.getLogger("aiohttp").level == logging.ERROR
    assert view.calls == []


@pytest.mark.parametrize("latest", [False, True])
def test_found_archive_keeps_latest_flag(view, zip_path, latest):
    view.found.append(zip_path)
    view.run(args_for(latest=latest))
    assert FakeServer.made[0].kwargs["latest"] is latest


def test_fixed_port_reuse_and_url_forms(view, zip_path, monkeypatch, capture, logs_module):
    log = capture(logs_module.logger.name)
    port = free_port()
    monkeypatch.setattr(view, "_guess_hostname", lambda host: pytest.fail("looked up"), raising=False)
    view.run(args_for(archive=str(zip_path), port=str(port), reuse_port=True, hostname="shown.example", host="127.0.0.1"))
    server = FakeServer.made[-1]
    assert server.reuse == 1 and server.sockname == ("127.0.0.1", port)
    assert f"\nView at: \n    http://shown.example:{port}/" in log.messages()
    view.run(args_for(archive=str(zip_path), displayed_url="https://proxy/view", hostname="ignored"))
    assert "\nView at: \n    https://proxy/view" in log.messages()


def test_hostname_guessed_from_bind_host(view, zip_path, monkeypatch, capture, logs_module):
    log = capture(logs_module.logger.name)
    seen = []
    monkeypatch.setattr(view, "_guess_hostname", lambda host: seen.append(host) or "box.example", raising=False)
    view.run(args_for(archive=str(zip_path), host="127.0.0.1"))
    assert seen == ["127.0.0.1"]
    assert any(m.startswith("\nView at: \n    http://box.example:") for m in log.messages())


def test_bind_failure_closes_socket_and_logs_no_url(view, zip_path, capture, logs_module, monkeypatch):
    log = capture(logs_module.logger.name)
    made = []

    class Recorded(socket.socket):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(logs_module, "socket", types.SimpleNamespace(
        socket=Recorded, SOL_SOCKET=socket.SOL_SOCKET, SO_REUSEADDR=socket.SO_REUSEADDR))
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(OSError):
            view.run(args_for(archive=str(zip_path), host="127.0.0.1", port=taken.getsockname()[1]))
    assert log.messages(20) == [f"Logfile: {zip_path}"]
    assert FakeServer.made == []
    (sock,) = made
    assert sock.fileno() == -1  # closed, not left to the collector


def test_bad_port_fails_after_logfile_message(view, zip_path, capture, logs_module):
    log = capture(logs_module.logger.name)
    with pytest.raises(ValueError):
        view.run(args_for(archive=str(zip_path), port="http"))
    assert log.messages(20) == [f"Logfile: {zip_path}"]


def test_live_mode_posts_to_drovet_before_serving(view, tmp_path, monkeypatch, capture, logs_module):
    log = capture(logs_module.logger.name)
    run_dir = tmp_path / "job1"
    run_dir.mkdir()
    view.found.append(run_dir)
    posted = []
    monkeypatch.setattr(view, "_guess_ip", lambda: "10.1.2.3", raising=False)
    monkeypatch.setattr(view, "_post_host_port_to_drovet",
                        lambda *a: posted.append((a, FakeServer.made[0].served)), raising=False)
    view.run(args_for(liveview=True, keepalive=True, callback_url="http://cb", callback_token="t", job_uid="j"))
    server = FakeServer.made[0]
    port = server.sockname[1]
    assert server.kwargs == {"runinfo_dir": run_dir, "keep_alive": True}
    assert posted == [(("10.1.2.3", port, "http://cb", "t", "j"), None)]
    assert view.opened == []
    # Live mode returns straight after serve: no farewell, the socket is left open.
    assert "Bye..." not in log.messages() and server.served.fileno() != -1
    server.served.close()


def test_live_mode_without_callback_posts_nothing(view, tmp_path, monkeypatch):
    view.found.append(tmp_path)
    monkeypatch.setattr(view, "_post_host_port_to_drovet", lambda *a: pytest.fail("posted"), raising=False)
    view.run(args_for(liveview=True, open_browser=True))
    assert len(view.opened) == 1
    FakeServer.made[0].served.close()


def test_archive_mode_ignores_callback(view, zip_path, monkeypatch):
    monkeypatch.setattr(view, "_post_host_port_to_drovet", lambda *a: pytest.fail("posted"), raising=False)
    view.run(args_for(archive=str(zip_path), callback_url="http://cb"))


# -- drovet callback, against a real HTTP server on 127.0.0.1 ---------------------------------


@pytest.fixture
def callback_server():
    received = []

    class Handler(http.server.BaseHTTPRequestHandler):
        status = 200

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            received.append((self.path, dict(self.headers), body))
            self.send_response(Handler.status)
            self.end_headers()

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield types.SimpleNamespace(url=f"http://127.0.0.1:{httpd.server_port}/drovet/cb", received=received, handler=Handler)
    httpd.shutdown()
    httpd.server_close()


def subcommand(logs_module):
    return logs_module.ViewSubcommand.__new__(logs_module.ViewSubcommand)


def test_drovet_post(logs_module, callback_server, capture):
    log = capture(logs_module.logger.name)
    assert subcommand(logs_module)._post_host_port_to_drovet("10.0.0.7", 8123, callback_server.url, "secret-token", "") is None
    (path, headers, body), = callback_server.received
    assert path == "/drovet/cb"
    assert headers["authorization"] == "secret-token"
    assert headers["Content-Type"] == "application/json"
    assert json.loads(body) == {"host": "10.0.0.7", "port": 8123, "job_uid": ""}
    assert list(json.loads(body)) == ["host", "port", "job_uid"]
    assert log.messages(20) == ["Post data back to drovet: {'host': '10.0.0.7', 'port': 8123, 'job_uid': ''}"]
    assert "secret-token" not in " ".join(log.messages())


@pytest.mark.parametrize("token", ["", None])
def test_drovet_post_without_token_has_no_authorization(logs_module, callback_server, token):
    callback_server.handler.status = 500  # any reply is accepted
    # A job id with a byte that is not UTF-8 (from the command line) is logged and sent as is.
    subcommand(logs_module)._post_host_port_to_drovet("h", 1, callback_server.url, token, "job-9\udcff")
    (_, headers, body), = callback_server.received
    assert "authorization" not in {k.lower() for k in headers}
    assert json.loads(body)["job_uid"] == "job-9\udcff"


def test_drovet_refused_connection_propagates(logs_module):
    import requests

    with pytest.raises(requests.ConnectionError):
        subcommand(logs_module)._post_host_port_to_drovet("h", 1, f"http://127.0.0.1:{free_port()}/", "", "")


def test_drovet_timeout_is_15_seconds(logs_module, monkeypatch):
    seen = {}
    monkeypatch.setattr(logs_module, "requests", types.SimpleNamespace(post=lambda url, **kw: seen.update(kw, url=url)))
    subcommand(logs_module)._post_host_port_to_drovet("h", 2, "http://cb", "tok", "j")
    assert seen == {"url": "http://cb", "json": {"host": "h", "port": 2, "job_uid": "j"},
                    "headers": {"authorization": "tok"}, "timeout": 15}


# -- host name and outward address -----------------------------------------------------------


def fake_socket_module(monkeypatch, logs_module, **overrides):
    fake = types.SimpleNamespace(**{k: getattr(socket, k) for k in ("AF_INET", "SOCK_DGRAM", "SOL_SOCKET", "SO_REUSEADDR")})
    fake.socket = socket.socket
    fake.getfqdn = socket.getfqdn
    fake.gethostbyname = socket.gethostbyname
    for k, v in overrides.items():
        setattr(fake, k, v)
    monkeypatch.setattr(logs_module, "socket", fake)
    return fake


@pytest.mark.parametrize("name", ["localhost", "127.0.0.1"])
def test_localhost_names_are_not_looked_up(logs_module, monkeypatch, name):
    fake_socket_module(monkeypatch, logs_module, getfqdn=lambda h: pytest.fail("lookup"))
    assert subcommand(logs_module)._guess_hostname(name) == name


def test_hostname_lookup(logs_module, monkeypatch):
    looked = []

    def gethostbyname(name):
        looked.append(name)
        if name == "nowhere.invalid":
            raise socket.gaierror("no such host")
        return "10.0.0.1"

    fake_socket_module(monkeypatch, logs_module, getfqdn=lambda h: {"LOCALHOST": "localhost.localdomain", "0.0.0.0": "box.example.com"}.get(h, h), gethostbyname=gethostbyname)
    sub = subcommand(logs_module)
    assert sub._guess_hostname("LOCALHOST") == "localhost.localdomain"
    assert sub._guess_hostname("0.0.0.0") == "box.example.com"
    assert sub._guess_hostname("nowhere.invalid") == "nowhere.invalid"
    assert looked == ["localhost.localdomain", "box.example.com", "nowhere.invalid"]


def test_guess_ip_real(logs_module):
    ip = subcommand(logs_module)._guess_ip()
    assert isinstance(ip, str) and len(socket.inet_aton(ip)) == 4


def test_guess_ip_without_route_falls_back_and_closes(logs_module, monkeypatch):
    sockets = []

    class NoRoute:
        def __init__(self, *args):
            self.args = args
            self.closed = False
            sockets.append(self)

        def connect(self, address):
            self.address = address
            raise OSError(101, "Network is unreachable")

        def close(self):
            self.closed = True

    fake_socket_module(monkeypatch, logs_module, socket=NoRoute)
    assert subcommand(logs_module)._guess_ip() == "127.0.0.1"
    (s,) = sockets
    assert s.args == (socket.AF_INET, socket.SOCK_DGRAM) and s.address[1] == 1 and s.closed
    # A reserved range could have a route (or a blackhole) of its own; a public one follows
    # the default route.
    assert ipaddress.ip_address(s.address[0]).is_global


# -- browser opening -------------------------------------------------------------------------


class Env:
    def __init__(self, logs_module, monkeypatch, browser=None, config=None, system="Linux", on_path=(), display=":0"):
        self.popen = []
        monkeypatch.setattr(logs_module, "subprocess", types.SimpleNamespace(Popen=lambda cmd: self.popen.append(list(cmd))))
        monkeypatch.setattr(logs_module, "platform", types.SimpleNamespace(system=lambda: system))
        monkeypatch.setattr(logs_module, "shutil", types.SimpleNamespace(which=lambda name: f"/usr/bin/{name}" if name in on_path else None))
        cfg = dict(config or {})
        monkeypatch.setattr(logs_module, "cfg", types.SimpleNamespace(get=lambda k, d=None: cfg.get(k, d)))
        for key, value in (("BROWSER", browser), ("DISPLAY", display)):
            if value is None:
                monkeypatch.delenv(key, raising=False)
            else:
                monkeypatch.setenv(key, value)


URL = "http://localhost:8000/"
NO_BROWSER = ("Could not find browser executable to open the above url automatically. Refer to documentation "
              "for proper settings and customizations.\nFor now, navigate to the url manually in your preferred browser.")
NO_DISPLAY = ("Cannot automatically start your browser: X-forwarding is not enabled for your session. \n"
              "Navigate to the above url manually in your preferred browser.")


@pytest.mark.parametrize("setup, expected, warning", [
    ({"browser": "firefox --new-window"}, ["firefox", "--new-window", URL], None),
    ({"browser": "firefox", "config": {"logs.browser": "chrome"}}, ["firefox", URL], None),
    ({"config": {"logs.browser": "'my browser' -x"}}, ["my browser", "-x", URL], None),
    ({"browser": "", "config": {"logs.browser": "chrome"}, "on_path": ["xdg-open"]}, ["xdg-open", URL], None),
    ({"browser": "   ", "on_path": ["xdg-open"]}, None, NO_BROWSER),
    ({"system": "Darwin", "display": None}, ["open", URL], None),
    ({"on_path": ["cmd.exe", "xdg-open"], "display": None}, ["cmd.exe", "/C", "start", URL], None),
    ({"on_path": ["xdg-open", "x-www-browser"]}, ["xdg-open", URL], None),
    ({"on_path": ["gnome-open"], "display": ""}, None, NO_DISPLAY),
    ({"on_path": ["gnome-open"], "display": None}, None, NO_DISPLAY),
    ({"on_path": []}, None, NO_BROWSER),
    ({"on_path": [], "display": None}, None, NO_BROWSER),
])
def test_browser_choice(logs_module, monkeypatch, capture, setup, expected, warning):
    log = capture(logs_module.logger.name)
    env = Env(logs_module, monkeypatch, **setup)
    assert subcommand(logs_module)._open_browser(url=URL) is None
    assert env.popen == ([expected] if expected else [])
    assert log.messages(30) == ([warning] if warning else [])
    if expected:
        assert log.messages(10) == ["Opening browser: " + " ".join(expected)]


def test_wsl_default_is_not_changed_by_use(logs_module, monkeypatch):
    env = Env(logs_module, monkeypatch, on_path=["cmd.exe"])
    sub = subcommand(logs_module)
    sub._open_browser(URL)
    sub._open_browser(URL)
    assert env.popen == [["cmd.exe", "/C", "start", URL]] * 2
    assert logs_module.WSL_BROWSER_DEFAULT == ["cmd.exe", "/C", "start"]


def test_unsplittable_browser_raises(logs_module, monkeypatch):
    Env(logs_module, monkeypatch, browser="firefox 'unclosed")
    with pytest.raises(ValueError):
        subcommand(logs_module)._open_browser(URL)


def test_real_browser_child_from_BROWSER(logs_module, monkeypatch, tmp_path):
    out = tmp_path / "argv.json"
    script = tmp_path / "fake browser"
    script.write_text(f"#!/bin/sh\nexec {os.sys.executable} -c 'import json,sys; json.dump(sys.argv[1:], open(sys.argv[1], \"w\"))' {out} \"$@\"\n")
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("BROWSER", f"'{script}' --new-window")
    subcommand(logs_module)._open_browser(URL)
    deadline = time.monotonic() + 10
    while not out.exists() or not out.read_text():
        assert time.monotonic() < deadline
        time.sleep(0.02)
    assert json.loads(out.read_text()) == [str(out), "--new-window", URL]


def test_browser_that_does_not_exist_is_logged(logs_module, monkeypatch, capture, tmp_path):
    log = capture(logs_module.logger.name)
    monkeypatch.setenv("BROWSER", f"{tmp_path}/no-such-browser --x")
    assert subcommand(logs_module)._open_browser(URL) is None
    (message,) = log.messages(40)
    assert message.startswith(f"Failed to open your browser using command: {tmp_path}/no-such-browser --x {URL},\nCaught Exception: ")
    assert "No such file or directory" in message
