"""A job process that plays reporter events on command: the fake job of tests and benchmarks.

    python -m torvane.reporter.driver RUN_DIR

starts a ``ReporterServer`` on RUN_DIR/reporter.sock, prints one line ``{"ready": true}`` and
then reads commands from stdin, one JSON line each, answering each with one JSON line on stdout
(``{"ok": <value>}`` or ``{"error": "<text>"}``). A command is ``{"op": <name>, ...keywords}``:

- the server's calls: ``start_testsuite``, ``start_task``, ``start_section``, ``stop_section``,
  ``stop_task``, ``stop_testsuite`` (keywords as those methods take them; the start calls answer
  the new sequence number);
- ``send`` with ``event``: one raw event as it is (for malformed events); date-times may be
  given as ``{"$dt": "<ISO text>"}``, results as ``{"$result": {...}}``;
- ``write`` with ``file`` and ``text``: appends text to a file of the run directory (a log);
- ``wait_subscribers`` with ``count`` (default 1) and ``timeout``: answers true once that many
  clients subscribe, false on timeout;
- ``quit``: closes the server and ends the process (so does the end of stdin).

``JobProcess`` runs it as a child process and wraps the commands as method calls.
"""

import json
import os
import pathlib
import subprocess
import sys

from torvane.reporter.server import ReporterServer
from torvane.reporter.wire import decode

_SERVER_CALLS = {
    "start_testsuite", "start_task", "start_section", "stop_section", "stop_task", "stop_testsuite",
}


def _run(runinfo_dir, stdin, stdout):
    def answer(message):
        stdout.write(json.dumps(message, default=str) + "\n")
        stdout.flush()

    run_dir = pathlib.Path(runinfo_dir)
    with ReporterServer(run_dir) as server:
        answer({"ready": True})
        for line in stdin:
            if not line.strip():
                continue
            try:
                command = decode(line)
                op = command.pop("op")
                if op == "quit":
                    answer({"ok": True})
                    break
                if op in _SERVER_CALLS:
                    answer({"ok": getattr(server, op)(**command)})
                elif op == "send":
                    server.send(command["event"])
                    answer({"ok": True})
                elif op == "write":
                    path = (run_dir / command["file"]).resolve()
                    if not path.is_relative_to(run_dir.resolve()):
                        raise ValueError(f"{command['file']} lies outside the run directory")
                    with open(path, "a", newline="\n") as f:
                        f.write(command["text"])
                    answer({"ok": True})
                elif op == "wait_subscribers":
                    answer({"ok": server.wait_for_subscribers(command.get("count", 1),
                                                              command.get("timeout", 10.0))})
                else:
                    raise ValueError(f"unknown command {op!r}")
            except Exception as e:  # the job stays up for the next command
                answer({"error": f"{type(e).__name__}: {e}"})


class JobProcess:
    """A job process (this module run as a child) that plays events into RUN_DIR/reporter.sock.

        with JobProcess(run_dir) as job:
            ts = job.start_testsuite(name="run1")
            ...
    Each call sends one command and returns its answer; an error answer raises RuntimeError.
    """

    def __init__(self, runinfo_dir, python=sys.executable, env=None):
        self.runinfo_dir = pathlib.Path(runinfo_dir)
        self.socketpath = str(self.runinfo_dir / "reporter.sock")
        self.proc = subprocess.Popen(
            [python, "-m", "torvane.reporter.driver", str(self.runinfo_dir)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env or os.environ.copy(),
        )
        ready = self.proc.stdout.readline()
        if not ready:
            self.proc.wait()
            raise RuntimeError(f"the job process ended at start (exit status {self.proc.returncode})")

    def call(self, op, **keywords):
        self.proc.stdin.write(json.dumps({"op": op, **keywords}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the job process has ended")
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["ok"]

    def __getattr__(self, op):
        if op.startswith("_"):
            raise AttributeError(op)
        return lambda **keywords: self.call(op, **keywords)

    def close(self, timeout=10):
        """Ends the job: its server closes, the subscribers read the end of the feed."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python -m torvane.reporter.driver RUN_DIR")
    _run(sys.argv[1], sys.stdin, sys.stdout)
