"""The job side of the reporter: ``ReporterServer`` serves a running job's section events and its
test-suite tree on the run directory's ``reporter.sock``.

The job calls ``start_testsuite``, ``start_task``, ``start_section`` and their ``stop_...``
twins as its work goes; each call updates the tree and sends the event to every subscriber, in
call order. A client asks for one of two things on a connection of its own (one JSON line):

- ``{"op": "subscribe"}``: the connection then receives every later event, one line each, until
  the job ends (the server closes it) or the client goes away;
- ``{"op": "get_testsuite"}``: one line with the whole tree so far, then the server closes.

Section logs: a section started with ``log_file`` (a file name relative to the run directory)
carries ``logs`` = {file, begin}: the file's size when the section starts; its stop event adds
``size``, what the file grew by meanwhile. The job flushes its log before each call.
"""

import datetime
import logging
import os
import pathlib
import secrets
import socket
import threading

from torvane.reporter.wire import MAX_LINE, Result, decode, encode, unix_address

logger = logging.getLogger(__name__)

# A subscriber that does not take an event within this time is dropped, so that one stuck
# viewer cannot stall the job.
SEND_TIMEOUT = 10.0


class _Node:
    """One node of the job's tree: the test suite, a task, a section, a processor or a plugin."""

    def __init__(self, role, **fields):
        self.role = role
        self.fields = fields
        self.sections = []
        self.processors = {}
        self.plugins = {}

    def snapshot(self):
        out = dict(self.fields)
        key = "tasks" if self.role == "testsuite" else "sections"
        out[key] = [child.snapshot() for child in self.sections]
        if self.processors:
            out["processors"] = {k: [n.snapshot() for n in v] for k, v in self.processors.items()}
        if self.plugins:
            out["plugins"] = {k: [n.snapshot() for n in v] for k, v in self.plugins.items()}
        return out


class ReporterServer:
    """Serves one job's events and test-suite tree on ``<runinfo_dir>/reporter.sock``.

    Use it as a context manager, or call ``start()`` and ``close()``. Every public method may
    be called from any thread.
    """

    def __init__(self, runinfo_dir):
        self.runinfo_dir = pathlib.Path(runinfo_dir)
        self.socketpath = str(self.runinfo_dir / "reporter.sock")
        self._lock = threading.RLock()
        self._subscribed = threading.Condition(self._lock)
        self._subscribers = []
        self._listener = None
        self._threads = []
        self._closed = False
        self._seq = 0
        self._nodes = {}
        self._testsuite = None

    # -- life ---------------------------------------------------------------------------------

    def start(self):
        self.runinfo_dir.mkdir(parents=True, exist_ok=True)
        # The socket is made under a name of its own and renamed into place only once it listens
        # with its final mode: a viewer that finds reporter.sock can always connect to it (bound
        # under the final name, it would refuse connections until listen()).
        staging = str(self.runinfo_dir / f".reporter.sock.{os.getpid()}.{secrets.token_hex(4)}")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            with unix_address(staging) as address:
                listener.bind(address)
            try:
                # Only the job's own user may follow it: the feed names the run's files.
                os.chmod(staging, 0o600)
                listener.listen(16)
                # Replaces the socket a job that died left behind.
                os.replace(staging, self.socketpath)
            except BaseException:
                os.unlink(staging)
                raise
        except BaseException:
            listener.close()
            raise
        self._listener = listener
        self._spawn(self._accept_loop)
        return self

    def close(self):
        """Stops listening, ends every subscription (the clients read the end of the feed) and
        removes the socket file. A second call does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            subscribers, self._subscribers = self._subscribers, []
            self._subscribed.notify_all()
        if self._listener is not None:
            # shutdown wakes the accept() of the listening thread; close alone may not.
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        for conn in subscribers:
            _hang_up(conn)
        try:
            os.unlink(self.socketpath)
        except FileNotFoundError:
            pass
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def wait_for_subscribers(self, count=1, timeout=10.0):
        """Blocks until at least `count` clients subscribe; False on timeout."""
        with self._lock:
            return self._subscribed.wait_for(
                lambda: self._closed or len(self._subscribers) >= count, timeout=timeout
            ) and not self._closed

    @property
    def subscriber_count(self):
        with self._lock:
            return len(self._subscribers)

    # -- the job's calls ----------------------------------------------------------------------

    def start_testsuite(self, name, fullid=None, type="TestSuite"):
        """Starts the run; returns its sequence number."""
        with self._lock:
            node = self._new("testsuite", None, name, type, fullid, extra={})
            self._testsuite = node
            self._publish("start_testsuite", node)
            return node.fields["seq_num"]

    def start_task(self, name, logfile, fullid=None, type="Task", xref=None):
        """Starts a task of the test suite; `logfile` is its task log (relative name)."""
        with self._lock:
            if self._testsuite is None:
                raise RuntimeError("start_testsuite() comes first")
            extra = {"logfile": logfile}
            if xref is not None:
                extra["xref"] = xref
            node = self._new("task", self._testsuite, name, type, fullid, extra)
            self._testsuite.sections.append(node)
            self._publish("start_task", node)
            return node.fields["seq_num"]

    def start_section(self, name, parent, type="TestCase", fullid=None, id=None, xref=None,
                      log_file=None, role="section", group="pre", logfile=None):
        """Starts a section under the node `parent` (a sequence number). `role` "processor" or
        "plugin" files it under the parent's processors or plugins of `group`; a plugin has a
        log file of its own (`logfile`). Returns the section's sequence number."""
        with self._lock:
            parent_node = self._nodes[parent]
            extra = {}
            if id is not None:
                extra["id"] = id
            if xref is not None:
                extra["xref"] = xref
            if logfile is not None:
                extra["logfile"] = logfile
            if log_file is not None:
                extra["logs"] = {"file": log_file, "begin": self._file_size(log_file)}
            node = self._new(role, parent_node, name, type, fullid, extra)
            if role == "processor":
                parent_node.processors.setdefault(group, []).append(node)
            elif role == "plugin":
                parent_node.plugins.setdefault(group, []).append(node)
            else:
                parent_node.sections.append(node)
            self._publish("start_section", node)
            return node.fields["seq_num"]

    def stop_section(self, seq_num, result="passed", reason=None, data=None):
        self._stop("stop_section", seq_num, result, reason, data)

    def stop_task(self, seq_num, result="passed", reason=None, data=None):
        self._stop("stop_task", seq_num, result, reason, data)

    def stop_testsuite(self, result="passed", reason=None, data=None):
        """Ends the run: the last event of the feed."""
        with self._lock:
            if self._testsuite is None:
                raise RuntimeError("start_testsuite() comes first")
            self._stop("stop_testsuite", self._testsuite.fields["seq_num"], result, reason, data)

    def send(self, event):
        """Sends `event` (a JSON-able mapping, date-times and ``Result`` included) to every
        subscriber as it is, without touching the tree: for tests that play odd events."""
        with self._lock:
            self._broadcast(encode(event))

    def testsuite(self):
        """The whole tree so far, as sent to ``Explorer`` (None before the test suite starts)."""
        with self._lock:
            return None if self._testsuite is None else self._testsuite.snapshot()

    # -- inside -------------------------------------------------------------------------------

    def _new(self, role, parent, name, type, fullid, extra):
        self._seq += 1
        if fullid is None:
            fullid = name if parent is None else f"{parent.fields['fullid']}.{name}"
        fields = {
            "seq_num": self._seq,
            "parent_seq_num": None if parent is None else parent.fields["seq_num"],
            "type": type,
            "name": name,
            "fullid": fullid,
            "starttime": datetime.datetime.now(),
            "stoptime": None,
            "runtime": None,
            "result": None,
        }
        fields.update(extra)
        node = _Node(role, **fields)
        self._nodes[self._seq] = node
        return node

    def _stop(self, event, seq_num, result, reason, data):
        with self._lock:
            node = self._nodes[seq_num]
            f = node.fields
            if f["stoptime"] is not None:
                raise RuntimeError(f"section {seq_num} has already stopped")
            f["stoptime"] = datetime.datetime.now()
            f["runtime"] = (f["stoptime"] - f["starttime"]).total_seconds()
            f["result"] = Result(result, reason, data)
            logs = f.get("logs")
            if logs is not None:
                logs["size"] = self._file_size(logs["file"]) - logs["begin"]
            self._publish(event, node)

    def _file_size(self, name):
        try:
            return os.path.getsize(self.runinfo_dir / name)
        except OSError:
            return 0

    def _publish(self, event, node):
        message = {"event": event}
        for key, value in node.fields.items():
            if value is None and key in ("stoptime", "runtime", "result"):
                continue
            message[key] = dict(value) if isinstance(value, dict) else value
        self._broadcast(encode(message))

    def _broadcast(self, line):
        for conn in list(self._subscribers):
            try:
                conn.sendall(line)
            except OSError:
                # A client that went away (or stalls) leaves the feed; the job goes on.
                self._subscribers.remove(conn)
                _hang_up(conn)

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True, name="reporter")
        self._threads = [x for x in self._threads if x.is_alive()]
        self._threads.append(t)
        t.start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                if self._closed:
                    conn.close()
                    return
            self._spawn(self._serve, conn)

    def _serve(self, conn):
        try:
            conn.settimeout(SEND_TIMEOUT)
            request = _read_line(conn)
            if request is None:
                conn.close()
                return
            op = decode(request).get("op")
            if op == "subscribe":
                with self._lock:
                    if not self._closed:
                        self._subscribers.append(conn)
                        self._subscribed.notify_all()
                        return
                conn.close()
            elif op == "get_testsuite":
                conn.sendall(encode({"testsuite": self.testsuite()}))
                _hang_up(conn)
            else:
                conn.sendall(encode({"error": f"unknown request {op!r}"}))
                _hang_up(conn)
        except (OSError, ValueError, AttributeError) as e:
            logger.debug("reporter request failed: %s", e)
            conn.close()


def _read_line(conn):
    buf = bytearray()
    while not buf.endswith(b"\n"):
        chunk = conn.recv(4096)
        if not chunk:
            return None
        buf += chunk
        if len(buf) > MAX_LINE:
            raise ValueError("request too long")
    return bytes(buf)


def _hang_up(conn):
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()
