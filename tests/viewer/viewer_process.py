"""A real `torvane logs view` process for the end-to-end and browser tests."""

import importlib.util
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = HERE.parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import make_examples  # noqa: E402
import pytest  # noqa: E402

REAL_ARCHIVE = importlib.util.find_spec("torvane.log.commands.archive") is not None
needs_real_archive = pytest.mark.skipif(not REAL_ARCHIVE, reason="torvane.log.commands.archive is not built")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_browser = pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed")

URL_LINE = re.compile(r"View at: \n\s+(\S+)")


def listed_paths(tree):
    """The path of each entry of a Files tab listing, in its order, as the page makes them: the
    folder that holds an entry is the last folder before it whose id is its parent_id."""
    folders, paths = {}, []
    for entry in tree:
        above = folders[entry["parent_id"]] + "/" if entry["parent_id"] != 0 else ""
        paths.append(above + entry["file_name"])
        if entry["is_dir"]:
            folders[entry["id"]] = paths[-1]
    return paths


def torvane_command():
    """The `torvane` console command of this interpreter's environment, else the module."""
    script = pathlib.Path(sys.executable).parent / "torvane"
    if script.exists():
        return [str(script)]
    return [sys.executable, "-m", "torvane.cli.main"]


def example_archives(target):
    """The example archives under target/archive, oldest first: the "connectivity" and
    "routing" framework runs, then the "device-clean" run. The xUnit, legacy XML and Robot
    Framework examples have their own browser tests."""
    return make_examples.build_examples(target, xunit=False, legacyxml=False, robot=False)


def example(archives, name):
    return next(path for path in archives if path.stem == name)


class ViewerProcess:
    def __init__(self, command, argv, env_updates, timeout=30):
        env = dict(os.environ)
        env.update(env_updates)
        env.pop("BROWSER", None)
        self.proc = subprocess.Popen(
            command + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            text=True, encoding="utf-8", errors="replace",
            start_new_session=True,
        )
        self.err = []
        self.out = []
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.out), daemon=True),
        ]
        for t in self._readers:
            t.start()
        deadline = time.monotonic() + timeout
        while True:
            match = URL_LINE.search("".join(self.err))
            if match:
                self.url = match.group(1)
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("viewer did not start:\n" + "".join(self.err))
            time.sleep(0.02)
        # The URL is logged before the server object exists: wait until it answers.
        while True:
            try:
                self.get("api/info")
                break
            except (urllib.error.URLError, ConnectionError):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("viewer does not answer:\n" + "".join(self.err))
                time.sleep(0.05)

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink.append(line)

    def request(self, route, **query):
        url = urllib.parse.urljoin(self.url, route)
        if query:
            url += "?" + urllib.parse.urlencode(query)
        try:
            with urllib.request.urlopen(url, timeout=30) as response:
                return response.status, dict(response.headers), response.read()
        except urllib.error.HTTPError as error:
            return error.code, dict(error.headers), error.read()

    def get(self, route, **query):
        status, headers, body = self.request(route, **query)
        return status, json.loads(body)

    def stop(self, sig=signal.SIGINT, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for t in self._readers:
            t.join(5)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def viewer_env(area, user_archives=None):
    """The environment of a viewer process whose run areas and configuration lie under `area`."""
    return {"TORVANE_USER_ARCHIVES": str(user_archives or area), "TORVANE_VENV_PATH": str(area / "venv"),
            "TORVANE_CONFIG": str(area / "none.yaml")}


def view_archive(area, archive):
    """`torvane logs view <archive>` without a browser on a free port, its run areas under `area`."""
    argv = ["logs", "view", str(archive), "--no-browser", "--port", "0"]
    return ViewerProcess(torvane_command(), argv, viewer_env(area))
