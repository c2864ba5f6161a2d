"""The client side of the reporter feed: ``ReportClient`` and ``Explorer``."""

import asyncio
import logging
import socket

from torvane.reporter.wire import MAX_LINE, decode, encode, unix_address

logger = logging.getLogger(__name__)

# How long Explorer waits for the job's answer.
FETCH_TIMEOUT = 30.0


class ReportClient:
    """A connection to a running job's reporter socket and its subscription to section events.

    ``connect()`` opens the connection (blocking, errors propagate); the coroutine
    ``subscribe(callback)`` then awaits ``callback(event)`` for each event of the job, in order,
    until the job ends, ``subscribed`` is set to False or ``close()`` is called. ``_socket`` is
    truthy while the connection is open.
    """

    def __init__(self, socketpath):
        self.socketpath = str(socketpath)
        self.subscribed = False
        self._socket = None
        self._writer = None

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            with unix_address(self.socketpath) as address:
                sock.connect(address)
        except BaseException:
            sock.close()
            raise
        self._socket = sock

    async def subscribe(self, callback):
        if not self._socket:
            raise ConnectionError(f"not connected to the reporter at {self.socketpath}")
        self.subscribed = True
        reader, writer = await asyncio.open_unix_connection(sock=self._socket, limit=MAX_LINE)
        self._writer = writer
        try:
            writer.write(encode({"op": "subscribe"}))
            await writer.drain()
            while self.subscribed:
                try:
                    line = await reader.readline()
                except ValueError:
                    # A line longer than MAX_LINE: what was read of it is gone, and its rest
                    # comes as a line of its own, which does not decode either.
                    logger.warning("Dropped a reporter message longer than %d bytes", MAX_LINE)
                    continue
                if not line:
                    break
                try:
                    event = decode(line)
                except ValueError:
                    # One unreadable message does not end the feed either.
                    logger.warning("Dropped an unreadable reporter message: %r", line[:200])
                    continue
                try:
                    await callback(event)
                except Exception:
                    # One event that the viewer cannot handle does not end the feed.
                    name = event.get("event") if isinstance(event, dict) else type(event).__name__
                    logger.exception("Handling reporter event %s failed", name)
        finally:
            # The job has ended (or the client was closed): the connection is of no further use.
            self.close()

    def close(self):
        self.subscribed = False
        writer, self._writer = self._writer, None
        sock, self._socket = self._socket, None
        if writer is not None:
            # The transport owns the socket now; closing it also wakes a pending read.
            writer.close()
        elif sock is not None:
            sock.close()


class TestsuiteNode:
    """One node of the job's test-suite tree, read through attributes: the test suite itself or
    a task, section, processor or plugin. Every attribute may be set anew."""

    __test__ = False  # not a test class, despite the name

    def __init__(self, fields):
        for key, value in fields.items():
            if key in ("tasks", "sections"):
                value = [TestsuiteNode(child) for child in value]
            elif key in ("processors", "plugins"):
                value = {group: [TestsuiteNode(n) for n in nodes] for group, nodes in value.items()}
            setattr(self, key, value)

    def __repr__(self):
        return f"<{type(self).__name__} {getattr(self, 'seq_num', '?')} {getattr(self, 'name', '')!r}>"


class Explorer(TestsuiteNode):
    """The job's whole test suite so far, fetched from the reporter of `client` on a connection
    of its own (so it may run in a worker thread while the client's subscription runs). It
    blocks until the job answers; a job that is gone fails with the socket's error. The object
    is the tree's root: ``seq_num``, ``fullid``, ``name``, ``type``, ``result``, ``starttime``,
    ``stoptime``, ``runtime`` and ``tasks``. Before the job starts its test suite the root is
    empty and false."""

    def __init__(self, client):
        tree = fetch_testsuite(client.socketpath)
        self._empty = tree is None
        super().__init__(tree or {})

    def __bool__(self):
        return not self._empty


def fetch_testsuite(socketpath, timeout=FETCH_TIMEOUT):
    """The job's tree as sent by its reporter (a dict), or None before the test suite starts."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        with unix_address(socketpath) as address:
            sock.connect(address)
        sock.sendall(encode({"op": "get_testsuite"}))
        buf = bytearray()
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            buf += chunk
            if len(buf) > MAX_LINE:
                raise ValueError("test suite too large")
    if not buf:
        raise ConnectionError(f"the reporter at {socketpath} closed without an answer")
    reply = decode(bytes(buf))
    if "error" in reply:
        raise ConnectionError(f"the reporter refused: {reply['error']}")
    return reply["testsuite"]
