"""Stand-in for the framework's log viewer server (``torvane.log.commands.server``).

``LogViewerServer`` is the first base of ``BrowseServer``; the second is the live view's
``LiveViewSIO``, an aiohttp application. It takes ``archive`` and ``latest``, hands every other
keyword on to the live view, keeps an ``ArchiveRegistry`` in ``archives`` and answers the browser
with JSON:

    GET /api/info                                   mode, latest flag, result id of the shown run
    GET /results?offset=&limit=                     archive list page (``results_list``)
    GET /results/{rid}                              one run: overview, task names, results record
    GET /results/{rid}/sections/{sid}/log           section log page by bytes (offset, limit)
    GET /results/{rid}/sections/{sid}/lines         section log page by lines (offset, limit)
    GET /results/{rid}/sections/{sid}/executions    device command executions of a section
    GET /results/{rid}/sections/{sid}/executions/{eid}   one execution and its log
    GET /results/{rid}/files                        the archive's file tree
    GET /results/{rid}/file?path=&offset=&limit=    one page of a text file of the archive
    GET /results/{rid}/download?path=               one file of the archive, as it is
    GET /results/{rid}/outline                      one run without its sections: overview, tasks
    GET /results/{rid}/sections?offset=&limit=      a page of the run's sections, all tasks in order

plus one static page (``/``, files under ``/static/``) with which a person browses the runs.
Names that come from the browser are refused unless, resolved, they lie inside the archive's
cache directory (as ``read_file`` refuses them); sections and executions are looked up by id.

Every reply is bounded: logs and files are read a page at a time, paging parameters outside
their range are answered with 400, and work that takes long on a large archive (its listing)
runs off the event loop. Large replies (a run's record, its outline, a page of its sections)
are encoded a slice at a time as the client takes them, and a client that takes nothing for
``WRITE_TIMEOUT`` seconds is dropped. Every error answer is JSON with a "detail": a run that no
reader can read, or a damaged zip, is answered with 422; a client that goes away is no error.
"""

import asyncio
import contextlib
import errno
import functools
import itertools
import json
import locale
import logging
import mimetypes
import os
import pathlib
import socket
import stat
import struct
import sys
import urllib.parse
import zipfile
import zlib

from aiohttp import web

from torvane.log.commands import archive as handlers
from torvane.log.commands import archive_registry, kept_results, record_slices, zip_members
from torvane.log.commands.cache_folders import CacheFolders, sweep_gone_viewers
from torvane.log.commands.folder_versions import MOVES, KeptChanging, Moved, NotAnArchive, TooLarge, own_names

logger = logging.getLogger(__name__)

STATIC_DIR = pathlib.Path(__file__).with_name("static")

# Values of a results record that JSON cannot show (dates, paths) are sent as their text.
_dumps = functools.partial(json.dumps, default=str)


# Sections (or small tasks, counted with their sections) encoded between two turns of the loop.
ENCODE_SLICE = 1000
# Yielded among the texts of an encoding: a slice of work is done, the loop may turn here.
_TURN = None


def _keyed(mapping):
    return isinstance(mapping, dict) and all(isinstance(key, str) for key in mapping)


def _fields(mapping, value_pieces):
    """The texts of `mapping` (keys all texts) as `_dumps` writes it, each value's texts made by
    `value_pieces(key, value)`."""
    for number, (key, value) in enumerate(mapping.items()):
        yield ("{" if number == 0 else ", ") + _dumps(key) + ": "
        yield from value_pieces(key, value)
    yield "}" if mapping else "{}"


def _list_pieces(items, weight=lambda item: 1, item_pieces=None):
    """The texts of the list `items` as `_dumps` writes it: its items encoded together, as many
    at a time as weigh `ENCODE_SLICE`, with a `_TURN` after each such slice. An item that
    weighs a slice or more alone is encoded by `item_pieces` when one is given.

    Items side by side are encoded in one call, not one by one: a run of 20,000 small tasks was
    200,000 texts, each written to the peer on its own."""
    yield "["
    batch, weighed, first = [], 0, True
    for item in items:
        heavy = weight(item)
        if item_pieces is not None and heavy >= ENCODE_SLICE:
            if batch:
                yield ("" if first else ", ") + _dumps(batch)[1:-1]
                yield _TURN
                batch, weighed, first = [], 0, False
            if not first:
                yield ", "
            yield from item_pieces(item)
            first = False
            continue
        batch.append(item)
        weighed += max(1, heavy)
        if weighed >= ENCODE_SLICE:
            yield ("" if first else ", ") + _dumps(batch)[1:-1]
            yield _TURN
            batch, weighed, first = [], 0, False
    if batch:
        yield ("" if first else ", ") + _dumps(batch)[1:-1]
        yield _TURN
    yield "]"


def _section_count(task):
    sections = task.get("sections") if isinstance(task, dict) else None
    return len(sections) if isinstance(sections, list) else 0


def _task_pieces(task):
    """A task of many sections: its fields, its sections a slice at a time."""
    if not _keyed(task):
        yield _dumps(task)
        yield _TURN
        return
    yield from _fields(task, lambda key, value: _list_pieces(value) if key == "sections" else (_dumps(value),))


def _record_pieces(record):
    """Texts that, one after the other, are the results record as `_dumps` writes it, each a
    bounded amount of encoding, with a `_TURN` wherever the loop may run between them: the
    record of a run of a hundred thousand sections took the loop for a second in one go."""
    if not _keyed(record) or not isinstance(record.get("scripts"), list):
        yield _dumps(record)
        return

    def values(key, value):
        if key == "scripts":
            return _list_pieces(value, _section_count, _task_pieces)
        return (_dumps(value),)

    yield from _fields(record, values)


def _run_pieces(result_id, results, key, pieces):
    """The texts of a reply about a run: its id, overview and task names, then `key` with the
    texts of `pieces`. The names of 20,000 tasks alone took the loop for 30 ms in one encoding."""

    def values(name, value):
        if name == "tasks" and isinstance(value, list):
            return _list_pieces(value)
        return pieces if name == key else (_dumps(value),)

    head = {"result_id": result_id, "overview": results.get_overview(), "tasks": results.get_task_names()}
    yield from _fields(dict(head, **{key: None}), values)


# What a zip that is truncated, corrupted or no zip at all raises while it is opened or read.
_DAMAGED = (zipfile.BadZipFile, zlib.error, EOFError)


def _damage_refusal(request, exc):
    """422 naming the member whose bytes the zip could not give back when `exc` was raised
    (whatever its class: see ``zip_members.reading``), said in one log line; None when `exc`
    is no member's damage."""
    if zip_members.damaged_member(exc) is None:
        return None
    text = zip_members.damage_text(exc)
    logger.warning("%s %s: %s", request.method, request.path, text)
    return _Refusal(422, text)


@contextlib.contextmanager
def _damage_answered(request):
    """A member's damage met in the block is answered with 422 naming it (`_damage_refusal`);
    any other error passes on as it is."""
    try:
        yield
    except Exception as exc:
        refusal = _damage_refusal(request, exc)
        if refusal is None:
            raise
        raise refusal from None


class _Refusal(Exception):
    """A request that is answered with an error status and a JSON "detail"."""

    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


# The stamp of the archive's version that a request holds unpacked (see `_unpacked`).
_UNPACKED = web.RequestKey("unpacked", tuple) if hasattr(web, "RequestKey") else "torvane.unpacked"

# Errors of a disk that has no room left for what the viewer unpacks: no space, a quota, a file
# size limit (``ulimit -f``).
_FULL = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)


def _os_refusal(request, archive, exc):
    """The answer to an OSError met while the archive was read or unpacked: 507 when the cache
    folder is full, else 422 (a link loop or a folder in the way at the archive's path, no
    permission to read it, a cache folder that cannot be written). Said in one log line; the
    reply names no path of the viewer's own."""
    why = exc.strerror or type(exc).__name__
    if exc.errno in _FULL:
        logger.warning("%s %s: the viewer's cache folder is full: %s", request.method, request.path, why)
        return _Refusal(507, f"The viewer's cache folder is full ({why}): free space in the temporary folder, "
                             "or set TMPDIR to one with room, and ask again")
    if exc.filename is not None and os.fspath(exc.filename) == os.fspath(archive.file):
        return _Refusal(422, f"The archive {archive.file} cannot be read: {why}")
    logger.warning("%s %s: the archive could not be unpacked: %s", request.method, request.path, why)
    return _Refusal(422, f"The archive {archive.file} could not be unpacked: {why}")


# Paging bounds. An offset may name any position up to the largest that a file or list can
# have; a page is at most so many characters, lines or runs.
MAX_OFFSET = 2**63 - 1
RESULTS_PAGE_MAX = 100
PAGE_CHARS = 256 * 1024
PAGE_CHARS_MAX = 1 << 20
PAGE_LINES = 1000
PAGE_LINES_MAX = 10000
SEND_SLICE = 256 * 1024
SECTIONS_PAGE = 5000
SECTIONS_PAGE_MAX = 10000


def _page_param(request, name, default, maximum, minimum=0):
    raw = request.query.get(name)
    if raw is None or raw == "":
        return default
    try:
        value = int(raw)
    except ValueError:
        raise _Refusal(400, f"{name} must be an integer, not {raw[:40]!r}") from None
    if not minimum <= value <= maximum:
        raise _Refusal(400, f"{name} must lie between {minimum} and {maximum}")
    return value


def _within(text, size, encoding):
    """`text` cut to `size` bytes: a page of characters read from a byte position runs past the
    region's end when the region holds multi-byte characters."""
    data = text.encode(encoding, "surrogateescape")
    if len(data) <= size:
        return text
    return data[:size].decode(encoding, "ignore")


def _member_file(archive, name):
    """A descriptor of the file `name` inside the archive's cache directory, opened once so that
    what is read is what was checked (the caller closes it); ValueError for a name that leads
    outside it (absolute, climbing out, or through a link), FileNotFoundError when no such
    file exists."""
    # The empty name is the folder itself, which is no member file.
    try:
        fd = handlers._open_inside(archive.dir, name) if name else None
    except OSError:
        raise FileNotFoundError(name) from None
    if fd is None:
        raise ValueError(name)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise FileNotFoundError(name)
    except BaseException:
        os.close(fd)
        raise
    return fd


# The package's own reads of a byte page: the archive's, and the file handler's that it reads through.
_OWN_READ_BYTES = handlers.Archive.__dict__["read_bytes"], handlers.FileHandler.__dict__["read_bytes"]


def _read_member_page(archive, fd, name, size, offset, limit):
    """A page of the member file `name`, opened as `fd` by `_member_file`, read through the
    archive's `read_bytes`. The package's own read is handed the descriptor, so that what is shown
    is what was checked; a read of the object's own (a subclass's, a wrapper's) is handed the
    file's path as text, as every caller of the handler's reads hands it, and opens it as it will:
    a descriptor is never given to a read that may close it, since its opener closes it."""
    read = archive.read_bytes
    if (getattr(read, "__self__", None) is archive and getattr(read, "__func__", None) in _OWN_READ_BYTES
            and handlers.FileHandler.__dict__["read_bytes"] is _OWN_READ_BYTES[1]):
        return read(fd, 0, size, offset, limit)
    return read(handlers._path_inside(archive.dir, name), 0, size, offset, limit)


# The listing child: the Files tab's listing of the cache directory (see ``file_tree``), the
# members that are not on disk read as JSON from standard input; written to standard output.
_LISTING_CHILD = """
import json, sys
sys.path[:] = json.loads(sys.argv[1])
from torvane.log.commands import file_tree
off_disk = json.loads(sys.stdin.buffer.read() or b"{}")
sys.stdout.buffer.write(file_tree.listing_json(sys.argv[3], json.loads(sys.argv[2]), json.loads(sys.argv[4]), off_disk))
"""


async def _listing_json(archive):
    """The Files tab's listing of an unpacked archive as JSON bytes, made by a child interpreter.

    A listing of a hundred thousand members takes seconds of status calls and builds as many
    objects: in a thread of the viewer it held the interpreter lock in long stretches (sorting
    the names, the collector's passes over all those objects, freeing them), and the viewer's
    loop waited for it. The child hands back the encoded tree; its output is read on the loop
    a pipe buffer at a time."""
    off_disk = {path: [member[0], member[1]] for path, member in (getattr(archive, "_off_disk", None) or {}).items()}
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", _LISTING_CHILD, json.dumps(sys.path),
        json.dumps(list(handlers.IGNORE_FILES)), os.fspath(archive.dir), json.dumps(own_names()),
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
    )
    try:
        out, err = await child.communicate(json.dumps(off_disk).encode())
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
    if child.returncode != 0:
        lines = err.decode(errors="replace").strip().splitlines() or ["no output"]
        raise RuntimeError(lines[-1])
    return out


# Seconds that a write may wait without the peer taking a byte of it; the peer is then dropped.
WRITE_TIMEOUT = 60.0


def _drop(request):
    """Ends the connection at once with a reset: closed as usual, the system would go on
    holding (and trying to send) the megabytes that the peer has not taken."""
    transport = request.transport
    if transport is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        with contextlib.suppress(OSError):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


async def _write(request, response, chunk):
    """Writes `chunk` (None: ends the reply) and waits until the peer has taken all but a
    transport buffer of it. A peer that takes nothing for `WRITE_TIMEOUT` seconds is dropped,
    and ConnectionResetError raised: a client that never reads would otherwise hold its reply,
    and the run it comes from, for good."""
    if chunk is not None and request.method == "HEAD":
        return  # the headers alone: aiohttp writes whatever a streamed reply is given
    writing = asyncio.ensure_future(response.write_eof() if chunk is None else response.write(chunk))
    try:
        while True:
            transport = request.transport
            waiting = transport.get_write_buffer_size() if transport is not None else 0
            done, _ = await asyncio.wait([writing], timeout=WRITE_TIMEOUT)
            if done:
                return writing.result()
            transport = request.transport
            if transport is None or transport.get_write_buffer_size() >= waiting:
                _drop(request)
                logger.debug("%s %s: the client took nothing for %s s, dropped", request.method,
                             request.path, WRITE_TIMEOUT)
                raise ConnectionResetError(f"the client took nothing for {WRITE_TIMEOUT} s")
    finally:
        if not writing.done():
            writing.cancel()
            with contextlib.suppress(BaseException):
                await writing


def _upgraded(request):
    """Whether the connection of `request` was handed over to a websocket (aiohttp then reads it
    with the websocket's own parser)."""
    protocol = request.protocol
    return protocol is not None and getattr(protocol, "_payload_parser", None) is not None


class _NothingMore(web.StreamResponse):
    """The answer to a request whose connection a websocket took over before its handler
    failed: nothing is written, and aiohttp closes the connection as one the client left."""

    async def prepare(self, request):
        raise ConnectionResetError("the connection is a websocket's")


class _OneLineRefusals(logging.Filter):
    """A request that the HTTP parser refuses (a line over its limit, a malformed header) is
    the client's doing, not a fault of the viewer's: it is logged in one line, without the
    parser's traceback, which a client that sent many filled the log with."""

    def filter(self, record):
        from aiohttp.http_exceptions import HttpProcessingError

        exc = record.exc_info[1] if record.exc_info else None
        if isinstance(exc, HttpProcessingError):
            why = " ".join(str(exc).split())
            record.msg = "%s: %s" % (record.getMessage(), why[:300])
            record.args, record.exc_info, record.exc_text = None, None, None
        return True


_ONE_LINE_REFUSALS = _OneLineRefusals()


class LogViewerServer:
    """The viewer's HTTP server; an aiohttp application once combined with ``LiveViewSIO``."""

    def __init__(self, archive=None, latest=False, **kwargs):
        super().__init__(**kwargs)
        self.archive = archive
        self.latest = bool(latest)
        self._default_header = {"Cache-Control": "no-store"}
        self.archives = archive_registry.ArchiveRegistry()
        # Parsed runs, kept between requests.
        self.kept = kept_results.ResultsKeeper()
        self.on_startup.insert(0, self._start_parses)
        self.on_cleanup.append(self._end_parses)
        if archive is not None:
            # Archive mode: the shown archive gets its registry id, which is also the result id
            # that unlocks the results list. The registry serves the caller's own Archive object,
            # so that one cache directory backs everything shown.
            self.res_uuid = self.archives.add_archive(archive.file)
            self.archives.archive_index[self.res_uuid] = archive
        self._cache_folders = CacheFolders()
        self._cache_folders.track(self.archives.archive_index)
        self._sweeping = None
        self.on_startup.append(self._start_sweep)
        self.on_cleanup.append(self._end_cache_folders)
        logging.getLogger("aiohttp.server").addFilter(_ONE_LINE_REFUSALS)
        self._add_routes()

    # -- routes ---------------------------------------------------------------------------

    # -- errors -------------------------------------------------------------------------------

    @web.middleware
    async def _json_errors(self, request, handler):
        """Every error answer is JSON with a "detail": aiohttp's own (no such route, a method
        not allowed) and whatever a handler raises, a reply that cannot be encoded among them.
        A bare text 500 left the page with nothing to show."""
        try:
            return await handler(request)
        except web.HTTPException as exc:
            if exc.status < 400:
                raise
            headers = dict(self._default_header)
            if "Allow" in exc.headers:
                headers["Allow"] = exc.headers["Allow"]
            return web.json_response({"detail": exc.reason}, status=exc.status, headers=headers, dumps=_dumps)
        except asyncio.CancelledError:
            raise
        except ConnectionError as exc:
            transport = request.transport
            if transport is not None and not transport.is_closing():
                logger.error("%s %s failed", request.method, request.path, exc_info=True)
                return self._json({"detail": f"{type(exc).__name__}: {exc}"}, status=500)
            # The client went away: nothing to answer, and nothing went wrong here. (Raised on,
            # aiohttp logged a traceback for every page left before its reply was sent.)
            logger.debug("%s %s: the client went away (%s)", request.method, request.path, exc)
            return web.Response(status=499)
        except Exception as exc:
            if _upgraded(request):
                # The connection is a websocket's now: an HTTP answer written into it would reach
                # the client as a frame it cannot read. The websocket ends, said in one line.
                logger.warning("%s %s: the websocket ended: %s: %s", request.method, request.path,
                               type(exc).__name__, exc)
                return _NothingMore()
            logger.error("%s %s failed", request.method, request.path, exc_info=True)
            return self._json({"detail": f"{type(exc).__name__}: {exc}"}, status=500)

    def _add_routes(self):
        def route(handler):
            # Handlers are looked up on the object at request time, so that a subclass's
            # override (BrowseServer.results_list) answers.
            async def call(request):
                try:
                    return await getattr(self, handler)(request)
                except _Refusal as refusal:
                    return self._json({"detail": refusal.detail}, status=refusal.status)

            return call

        self.middlewares.append(self._json_errors)
        self.router.add_get("/", self.index)
        self.router.add_get("/api/info", route("info"))
        self.router.add_get("/results", route("results_list"))
        self.router.add_get("/results/{result_id}", route("result_detail"))
        base = "/results/{result_id}/sections/{section_id}"
        self.router.add_get(base + "/log", route("section_log"))
        self.router.add_get(base + "/lines", route("section_lines"))
        self.router.add_get(base + "/executions", route("section_executions"))
        self.router.add_get(base + "/executions/{execution_id}", route("execution_detail"))
        self.router.add_get("/results/{result_id}/files", route("file_tree"))
        self.router.add_get("/results/{result_id}/file", route("file_view"))
        self.router.add_get("/results/{result_id}/download", route("file_download"))
        self.router.add_static("/static/", STATIC_DIR)
        self.router.add_get("/results/{result_id}/outline", route("result_outline"))
        self.router.add_get("/results/{result_id}/sections", route("result_sections"))

    def _json(self, data, status=200):
        return web.json_response(data, status=status, headers=self._default_header, dumps=_dumps)

    async def _reply(self, request, data):
        """A page of a log or a file (up to megabytes), its write timed out as every other."""
        return await self._send_json(request, (_dumps(data),))

    async def index(self, request):
        return web.FileResponse(STATIC_DIR / "index.html", headers=self._default_header)

    async def info(self, request):
        return self._json(
            {
                "mode": "live" if getattr(self, "runinfo_dir", None) else "archive",
                "latest": self.latest,
                "result_id": getattr(self, "res_uuid", None) or None,
            }
        )

    async def results_list(self, request):
        """The registry's archive list page, newest registered first; a run that cannot be
        parsed, or whose overview cannot be sent, is an "errored" entry among the others."""
        offset = _page_param(request, "offset", 0, MAX_OFFSET)
        limit = _page_param(request, "limit", 10, RESULTS_PAGE_MAX)
        index = self.archives.archive_index
        # Cut to the list's length first: islice refuses a stop above sys.maxsize, which an
        # accepted offset plus a limit can pass.
        start = min(offset, len(index))
        page = list(itertools.islice(reversed(index.items()), start, min(start + limit, len(index))))
        entries = await asyncio.gather(*(self._list_entry(rid, archive) for rid, archive in page))
        body = '{"count": %d, "results": [%s]}' % (len(index), ", ".join(entries))
        return web.Response(text=body, content_type="application/json", headers=self._default_header)

    async def _list_entry(self, result_id, archive):
        """One entry of the list page, encoded."""
        self._archive_of(archive)
        try:
            entry = await self.kept.overview(archive)
            entry["result_id"] = result_id
            # A run whose report could not be read and that only its task log shows (the raw
            # reader's record) is not a clean run: errored. One that a later report read keeps
            # its status. Either way the entry keeps the unread report's name and why.
            fell_back = entry.get("unread_report") and entry.get("result_format") == "raw"
            entry["status"] = "errored" if fell_back else "completed"
            return _dumps(entry)
        except asyncio.CancelledError:
            raise
        except Exception:
            logger.debug("run %s listed as errored", result_id, exc_info=True)
            return _dumps({"result_id": result_id, "archive_location": str(archive.file), "status": "errored"})

    async def _start_parses(self, app):
        # The first step of the start, while the viewer has no other thread (the sweep starts one).
        self.kept.start()

    async def _end_parses(self, app):
        await self.kept.close()

    async def _start_sweep(self, app):
        # In a thread: a gone viewer's folders can hold a hundred megabytes of unpacked files.
        self._sweeping = asyncio.get_running_loop().run_in_executor(
            None, sweep_gone_viewers, self._cache_folders.root, self._cache_folders.folder)

    async def _end_cache_folders(self, app):
        if self._sweeping is not None:
            with contextlib.suppress(Exception):
                await self._sweeping
        self._cache_folders.close()

    def _archive_of(self, archive):
        """`archive`, its cache folder (and those of the archives registered since) named in the
        ledger before anything is written to it."""
        self._cache_folders.track(self.archives.archive_index, archive)
        return archive

    @contextlib.asynccontextmanager
    async def _results(self, request):
        """The run's reader, held by the request until the block ends: a run pushed out by
        another request meanwhile keeps its record whole, and stays its archive's results,
        which the sections read, until then."""
        async with self._leased(request) as lease:
            yield lease.reader

    @contextlib.asynccontextmanager
    async def _leased(self, request):
        """The run's lease (its reader, and the version of the archive it was read from)."""
        result_id = request.match_info["result_id"]
        if not await self.archives.archive_exists(result_id):
            raise _Refusal(404, f"Result {result_id} not found")
        archive = self._archive_of(await self.archives.get_archive(result_id))
        try:
            with _damage_answered(request):
                lease = await self.kept.lease(archive)
        except _Refusal:
            raise
        except _DAMAGED as exc:
            raise _Refusal(422, f"The archive is damaged: {exc}") from None
        except FileNotFoundError as exc:
            raise _Refusal(404, f"The archive is gone: {exc}") from None
        except OSError as exc:
            raise _os_refusal(request, archive, exc) from None
        except Exception as exc:
            # No reader could read it (every failure of a reader ends as this one). Its detail,
            # when it has one, says where the report must lie or why it could not be read.
            logger.debug("parse of %s failed", result_id, exc_info=True)
            detail = getattr(exc, "detail", None)
            raise _Refusal(422, detail if isinstance(detail, str) else str(exc)) from None
        with lease:
            yield lease

    @contextlib.asynccontextmanager
    async def _section(self, request):
        """The section, its run held until the block ends, and the archive's files unpacked
        from the version that the run's record was read from, held so meanwhile: a run opened
        from its results cache has none of its files in the cache directory yet, and Robot
        message pages read output.xml there directly. An archive that changes meanwhile is
        read again, as many times as a load tries."""
        for _ in range(MOVES):
            async with self._leased(request) as lease:
                try:
                    unpacked = self._unpacked(request, lease.stamp)
                    await unpacked.__aenter__()
                except Moved:
                    continue
                try:
                    section_id = request.match_info["section_id"]
                    await record_slices.index_ready(lease.reader)
                    section = lease.reader.get_section(section_id)
                    if section is None:
                        raise _Refusal(404, f"Section {section_id} not found")
                    yield section
                finally:
                    await unpacked.__aexit__(None, None, None)
                return
        raise _Refusal(422, "The archive kept changing on disk while it was read")

    async def result_detail(self, request):
        async with contextlib.AsyncExitStack() as held:
            results = await held.enter_async_context(self._results(request))
            result_id = request.match_info["result_id"]
            pieces = _run_pieces(result_id, results, "results", _record_pieces(results.results))
            # The record is encoded as the peer takes it, the run held until it is.
            return await self._send_json(request, pieces, held.aclose)

    @staticmethod
    async def _log_page(request, read):
        try:
            with _damage_answered(request):
                return await read
        except _Refusal:
            raise
        except (FileNotFoundError, IsADirectoryError) as exc:
            raise _Refusal(404, f"Log file not found: {pathlib.Path(exc.filename or '').name}") from None
        except Moved:  # a log read from the zip, which is another file now
            raise _Refusal(422, "The archive kept changing on disk while it was read") from None
        except UnicodeDecodeError as exc:
            raise _Refusal(422, f"Log cannot be decoded: {exc.reason}") from None
        except Exception as exc:  # "Section {} doesn't have a logfile." and the like
            raise _Refusal(404, str(exc)) from None

    async def section_log(self, request):
        offset = _page_param(request, "offset", 0, MAX_OFFSET)
        limit = _page_param(request, "limit", PAGE_CHARS, PAGE_CHARS_MAX, minimum=1)
        async with self._section(request) as section:
            page = await self._log_page(request, section.read_logs(offset=offset, limit=limit))
        if isinstance(page.get("file_content"), str):  # Robot sections page their messages
            rest = max(0, page["count"] - offset)
            page["file_content"] = _within(page["file_content"], rest, locale.getpreferredencoding(False))
        return await self._reply(request, page)

    async def section_lines(self, request):
        offset = _page_param(request, "offset", None, MAX_OFFSET)
        limit = _page_param(request, "limit", None, PAGE_LINES_MAX, minimum=1)
        if (offset is None) != (limit is None):
            raise _Refusal(400, "give both offset and limit, or neither")
        if offset is None:
            offset, limit = 0, PAGE_LINES
        async with self._section(request) as section:
            page = await self._log_page(request, section.read_log_lines(offset=offset, limit=limit))
        return await self._reply(request, page)

    async def section_executions(self, request):
        async with self._section(request) as section:
            executions = await self._log_page(request, section.all_executions())
        return await self._reply(request, executions)

    async def execution_detail(self, request):
        offset = _page_param(request, "offset", 0, MAX_OFFSET)
        limit = _page_param(request, "limit", PAGE_LINES, PAGE_LINES_MAX, minimum=1)
        execution_id = request.match_info["execution_id"]
        async with self._section(request) as section:
            execution = await self._log_page(request, section.get_execution(execution_id))
            if execution is None:
                raise _Refusal(404, f"Execution {execution_id} not found")
            record = execution.to_json()
            lines = execution.end_line - execution.start_line
            # One page of the execution's lines. Every lookup scans anew and builds its own
            # objects, so narrowing this one to the page touches nothing else.
            execution.start_line += min(offset, lines)
            execution.end_line = execution.start_line + min(limit, lines - min(offset, lines))
            page = await self._log_page(request, execution.read_logs())
        return await self._reply(request, {"execution": record, "log": page, "lines": lines})

    @contextlib.asynccontextmanager
    async def _unpacked(self, request, stamp=None):
        """The archive, the whole of it unpacked in its cache directory from the zip as it lies
        at its path now (of version `stamp` when given, else Moved), and held so
        until the block ends."""
        result_id = request.match_info["result_id"]
        if not await self.archives.archive_exists(result_id):
            raise _Refusal(404, f"Result {result_id} not found")
        archive = self._archive_of(await self.archives.get_archive(result_id))
        held = self.kept.unpacked(archive, stamp)
        try:
            with _damage_answered(request):
                request[_UNPACKED] = await held.__aenter__()
        except (Moved, _Refusal):
            raise
        except FileNotFoundError as exc:
            raise _Refusal(404, f"The archive is gone: {exc}") from None
        except (NotAnArchive, KeptChanging, TooLarge) as exc:
            raise _Refusal(422, str(exc)) from None
        except _DAMAGED as exc:
            raise _Refusal(422, f"The archive is damaged: {exc}") from None
        except OSError as exc:
            raise _os_refusal(request, archive, exc) from None
        except Exception as exc:
            logger.error("%s %s: the archive could not be unpacked", request.method, request.path, exc_info=True)
            raise _Refusal(500, f"Cannot unpack the archive: {exc}") from None
        try:
            yield archive
        finally:
            await held.__aexit__(None, None, None)

    async def file_tree(self, request):
        async with self._unpacked(request) as archive:
            try:
                body = await _listing_json(archive)
            except Exception as exc:
                logger.warning("%s %s: the archive could not be listed: %s", request.method, request.path, exc)
                raise _Refusal(422, "The archive's files cannot be listed") from None
        return await self._send_in_slices(request, memoryview(body), "application/json")

    async def _send_in_slices(self, request, body, content_type):
        """`body`: bytes, sent a slice at a time as the peer takes them. (One write of megabytes
        copies them all on the loop in one go.)"""
        response = web.StreamResponse(headers=self._default_header)
        response.content_type = content_type
        response.content_length = len(body)
        await response.prepare(request)
        for at in range(0, len(body), SEND_SLICE):
            await _write(request, response, body[at : at + SEND_SLICE])
        await _write(request, response, None)
        return response

    async def _send_json(self, request, pieces, encoded=None):
        """Sends the texts of `pieces` (JSON, so ASCII), joined into slices of about
        `SEND_SLICE`, each written once the peer has taken the one before: what a client that
        reads slowly, or not at all, holds of the viewer is a slice or two, not the whole
        encoded reply. The loop turns wherever `pieces` yields `_TURN`.

        A reply that ends within its first slice goes with its length, and one that cannot be
        encoded there is answered with an error. Past it, the answer has begun: an encoding
        that fails then is logged and the connection dropped, so that the client sees a broken
        reply, never a complete-looking one.

        `encoded`, when given, is awaited once the last piece is encoded, before its slice is
        written: it lets go of what the pieces are made of (the run), which the last bytes on
        their way to the client no longer need."""
        response = web.StreamResponse(headers=self._default_header)
        response.content_type = "application/json"
        held, size = [], 0
        try:
            for piece in pieces:
                if piece is _TURN:
                    await asyncio.sleep(0)
                    continue
                held.append(piece)
                size += len(piece)
                if size < SEND_SLICE:
                    continue
                chunk, held, size = "".join(held).encode(), [], 0
                if not response.prepared:
                    response.enable_chunked_encoding()
                    await response.prepare(request)
                await _write(request, response, chunk)
        except (asyncio.CancelledError, ConnectionError):
            raise
        except Exception:
            if not response.prepared:
                raise
            logger.error("%s %s failed after its answer began", request.method, request.path, exc_info=True)
            _drop(request)
            raise ConnectionResetError("the answer could not be completed") from None
        chunk = "".join(held).encode()
        if encoded is not None:
            await encoded()
        if not response.prepared:
            response.content_length = len(chunk)
            await response.prepare(request)
        await _write(request, response, chunk)
        await _write(request, response, None)
        return response

    async def file_view(self, request):
        """One page of a text file: `offset` in bytes, `limit` in characters, `count` the file's
        size in bytes; a name outside the archive, a file that is not text or that cannot be
        read gets the archive's refusal view (and can still be downloaded)."""
        path = request.query.get("path", "")
        if not path:
            raise _Refusal(400, "path is required")
        offset = _page_param(request, "offset", 0, MAX_OFFSET)
        limit = _page_param(request, "limit", PAGE_CHARS, PAGE_CHARS_MAX, minimum=1)
        refusal = {"filename": path, "file_content": "Could not read file."}
        async with self._unpacked(request) as archive:
            member = self._member_off_disk(archive, path)
            if member is not None:
                page = await self._zip_member_page(request, archive, path, member, offset, limit)
                if page is None:
                    return self._json(refusal)
                text, size = page
                return await self._reply(request, {
                    "file_name": path, "file_content": text,
                    "content_type": mimetypes.guess_type(path, strict=True)[0] or "text/plain", "count": size})
            try:
                if zip_members.viewers_own(path):
                    raise FileNotFoundError(path)
                fd = _member_file(archive, path)
            except (OSError, ValueError):
                return self._json(refusal)
            # Whether a file is text is told by its bytes, not its name: the type guessed from
            # the name said "application/json" for results.json and refused it. Text is what
            # decodes.
            content_type = mimetypes.guess_type(path, strict=True)[0]
            try:
                size = os.fstat(fd).st_size
                page = await _read_member_page(archive, fd, path, size, offset, limit)
            except Exception:  # undecodable
                return self._json(refusal)
            finally:
                os.close(fd)
        return await self._reply(
            request,
            {
                "file_name": path,
                "file_content": page["file_content"],
                "content_type": content_type or "text/plain",
                "count": size,
            },
        )

    async def file_download(self, request):
        path = request.query.get("path", "")
        loop = asyncio.get_running_loop()
        # Opened while the cache directory is known to hold the archive as it is; what is sent
        # is then that file, whatever becomes of the directory meanwhile.
        async with self._unpacked(request) as archive:
            member = self._member_off_disk(archive, path)
            try:
                with _damage_answered(request):  # read whole from the zip, and checked, before it is sent
                    if member is not None:
                        if member[1]:
                            raise FileNotFoundError(path)
                        source = await loop.run_in_executor(
                            None, zip_members.ZipMember, archive.file, request[_UNPACKED], os.path.normpath(path),
                            member[3])
                    else:
                        if zip_members.viewers_own(path):
                            raise FileNotFoundError(path)
                        source = os.fdopen(_member_file(archive, path), "rb")
            except Moved:
                raise _Refusal(422, "The archive kept changing on disk while it was read") from None
            except (OSError, ValueError, *_DAMAGED):
                raise _Refusal(404, f"No file {path[:200]!r} in this archive") from None
        headers = dict(self._default_header)
        # Saved as it is, never shown: a page inside an archive must not run on the viewer's
        # own origin.
        headers["Content-Type"] = "application/octet-stream"
        headers["Content-Disposition"] = "attachment; filename*=UTF-8''" + urllib.parse.quote(
            os.path.basename(path), safe=""
        )
        headers["X-Content-Type-Options"] = "nosniff"
        # Sent a slice at a time, each read in a worker thread. (aiohttp's FileResponse hands
        # the file to sendfile on the loop's thread, which held the loop for 0.1 s at a time
        # on a large file.)
        try:
            # The size of the file opened; a file that grows meanwhile is sent as it was.
            rest = source.size if isinstance(source, zip_members.ZipMember) else \
                await loop.run_in_executor(None, lambda: os.fstat(source.fileno()).st_size)
            response = web.StreamResponse(headers=headers)
            response.content_length = rest
            await response.prepare(request)
            while rest > 0:
                # The answer has begun: a file that fails, or ends, before the size it was sent
                # with drops the connection, so that the client never takes a part for the whole.
                try:
                    chunk = await loop.run_in_executor(None, source.read, min(rest, SEND_SLICE))
                    if not chunk:
                        raise EOFError(f"it ended {rest} bytes short of its size")
                except Exception as exc:
                    logger.warning("%s %s: the file could not be read to its end: %s", request.method,
                                   request.path, exc)
                    _drop(request)
                    raise ConnectionResetError("the file could not be read to its end") from None
                await _write(request, response, chunk)
                rest -= len(chunk)
            await _write(request, response, None)
        finally:
            await loop.run_in_executor(None, source.close)
        return response

    @staticmethod
    def _member_off_disk(archive, path):
        """The record of the member at `path` that is not on disk (see `zip_members.off_disk`); a
        member that could not be written is answered with 422, which says why. A name that the
        system cannot walk (a ".." after a missing folder or a file) leads to no member: it is
        refused as on the disk."""
        member = zip_members.off_disk(archive, path)
        if member is None:
            return None
        try:
            handlers._check_walkable(os.path.join(archive.dir, path))
        except OSError:
            return None
        if member[2] is not None:
            raise _Refusal(422, f"The member {path[:200]!r} could not be unpacked: {member[2]}")
        return member

    async def _zip_member_page(self, request, archive, path, member, offset, limit):
        """(text, size) of a page of a member read from the zip; None when it is no text."""
        if member[1]:
            return None
        loop = asyncio.get_running_loop()
        try:
            with _damage_answered(request):
                return await loop.run_in_executor(None, zip_members.member_page, archive.file, request[_UNPACKED],
                                                  os.path.normpath(path), member[3], offset, limit)
        except Moved:
            raise _Refusal(422, "The archive kept changing on disk while it was read") from None
        except (OSError, ValueError, *_DAMAGED):  # undecodable
            return None

    # The page opens a run of a hundred thousand sections by its outline first, then reads the
    # sections in pages: the whole record at once took seconds to send and to draw.

    async def result_outline(self, request):
        """The run as `result_detail` gives it, each task in place of its sections with the
        number of them (`section_count`) and its own section record (`task`, None when it has
        no sections)."""

        def entry(script):
            sections = script.get("sections") or ()
            entry = {key: value for key, value in script.items() if key != "sections"}
            entry["section_count"] = len(sections)
            entry["task"] = sections[0] if sections else None
            return entry

        async with contextlib.AsyncExitStack() as held:
            results = await held.enter_async_context(self._results(request))
            # Each entry made as its slice is encoded: a run of 20,000 tasks encoded whole held
            # the loop for a quarter of a second.
            scripts = map(entry, results.results.get("scripts") or ())
            pieces = _run_pieces(request.match_info["result_id"], results, "scripts", _list_pieces(scripts))
            return await self._send_json(request, pieces, held.aclose)

    async def result_sections(self, request):
        """A page of the run's section records, those of every task one after the other in the
        record's order; `count` is the number of them all."""
        offset = _page_param(request, "offset", 0, MAX_OFFSET)
        limit = _page_param(request, "limit", SECTIONS_PAGE, SECTIONS_PAGE_MAX, minimum=1)
        async with contextlib.AsyncExitStack() as held:
            results = await held.enter_async_context(self._results(request))
            count, page = 0, []
            for script in results.results.get("scripts") or ():
                sections = script.get("sections") or ()
                start = max(0, offset - count)
                if start < len(sections) and len(page) < limit:
                    page.extend(sections[start : start + limit - len(page)])
                count += len(sections)
            pieces = itertools.chain(('{"count": %d, "sections": ' % count,), _list_pieces(page), ("}",))
            return await self._send_json(request, pieces, held.aclose)

    # -- running ----------------------------------------------------------------------------

    def serve(self, sock):
        """Runs the viewer on the caller's listening socket until Ctrl-C (or SIGTERM)."""
        web.run_app(self, sock=sock, print=None, shutdown_timeout=5)
