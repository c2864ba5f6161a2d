"""The parse workers: forked processes that parse a run's report, and what they answer.

The parse runs in a forked worker process, never on the viewer's loop: PyYAML's C loader and
the element-tree parsers hold the interpreter lock for the whole load, so a worker thread
stalls the loop as much as the loop's own thread would. The workers are forked by the keeper's
fork server, made as the viewer starts, before it has any other thread: a fork from the viewer
itself held the loop in proportion to the runs it keeps, and a fork copies only the forking
thread. Each worker is bounded in memory (its address space, ``VIEWER_PARSE_MEMORY``) and time
(``VIEWER_PARSE_SECONDS``): over either it ends at once, and its run answers an error that
names the bound. A worker protects no loop: it parses on one thread, with the collector off,
and leaves the section index to the viewer, which builds it.

A worker parses only the version of the archive it was asked for, from a cache directory of
that version, and tells which file it parsed by the descriptor it opened: the archive's path
may name another file by then.

Between the reader's parse and the viewer the record crosses one process boundary, serialised
once: the worker sends it in slices (see `record_slices`), each marshalled, and the viewer
rebuilds it a slice at a time (`receive`); only then does the worker write the lasting copy.
"""

import asyncio
import concurrent.futures
import fcntl
import gc
import json
import marshal
import mmap
import os
import pickle
import resource
import signal
import struct
import threading
import traceback

from torvane.log.commands import record_slices
from torvane.log.commands._kept_results_core import bound_memory
from torvane.log.commands.folder_versions import folder_version, stamp_of, stamp_of_stat
from torvane.log.commands.fork_server import die_with_parent as _die_with_parent
from torvane.log.commands.lasting_cache import write_lasting
from torvane.log.commands.record_slices import (
    SKELETON,
    TASKS,
    CollectorPause,
    Rebuild,
    measured_reader,
    sliceable,
)

# The worker's head frame: its length, then its pickle.
_FRAME = struct.Struct("<Q")
# A piece of a record after a "record" head: its length, its tag and its codec, then the value
# written. The tag is the number of the task whose slice of sections it holds, `SKELETON` or
# `TASKS` (see `record_slices`), or one of:
_PIECE = struct.Struct("<QIB")
_FAILED = 0xFFFFFFFE  # the exception that the worker failed with part-way
_END = 0xFFFFFFFD  # the record is whole
# How a piece's value is written.
_MARSHALLED, _PICKLED = 0, 1


def _pickled(value):
    """The pickle of `value`; a value that cannot be pickled travels as the lasting cache
    holds it: its text."""
    try:
        return pickle.dumps(value, protocol=5)
    except Exception:
        return pickle.dumps(json.loads(json.dumps(value, default=str)), protocol=5)


def _send(out, obj):
    """One frame of the worker's answer: its pickle."""
    data = _pickled(obj)
    out.write(_FRAME.pack(len(data)))
    out.write(data)


def _packed(value):
    """(codec, bytes) of a piece of a record: marshalled, which takes a third of the time that
    pickling takes, or pickled when it holds what marshal does not write (a date, say)."""
    try:
        return _MARSHALLED, marshal.dumps(value)
    except ValueError:
        return _PICKLED, _pickled(value)


def _put_piece(out, tag, value=None):
    codec, data = _packed(value)
    out.write(_PIECE.pack(len(data), tag, codec))
    out.write(data)


def _send_pieces(out, record):
    """A sliceable record in pieces: its skeleton (the record with an empty list of tasks),
    then each group of tasks with empty lists of sections, each followed by the slices of
    their sections; then the end. The pieces are as the lasting cache's parts are loaded."""
    skeleton = dict(record)
    skeleton["scripts"] = []
    _put_piece(out, SKELETON, skeleton)
    tasks = record["scripts"]
    for first in range(0, len(tasks), record_slices.SLICE):
        group = tasks[first : first + record_slices.SLICE]
        _put_piece(out, TASKS, [dict(task, sections=[]) for task in group])
        for number, task in enumerate(group, first):
            sections = task["sections"]
            for at in range(0, len(sections), record_slices.SLICE):
                _put_piece(out, number, sections[at : at + record_slices.SLICE])
    _put_piece(out, _END)


def preload_readers():
    """Run in the fork server: the readers, and the table of them, each worker would otherwise
    import for itself."""
    from torvane.log.commands import parser

    parser.FILE2PARSER  # noqa: B018 - built when first read


class _Inline(concurrent.futures.ThreadPoolExecutor):
    """A parse worker's default executor: each call runs at once, on the worker's one thread.
    The worker has no loop to keep turning, and a thread of its own would be a second live
    thread in a process that a reader forks (its own process pool)."""

    def submit(self, fn, /, *args, **kwargs):
        future = concurrent.futures.Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as exc:  # noqa: B902 - the caller gets it, as from a thread
            future.set_exception(exc)
        return future


def _unindexed(reader):
    """A parse worker's `prepare_sections`: the section index is the viewer's to build, from
    the record it rebuilds (`Rebuild`); built here too, it would be built twice. The reader
    counts as indexed, so that asking it for its overview does not parse it again."""
    reader.sections_dict = {}


def _parse(archive):
    """The archive parsed as the viewer would parse it, on a loop of the worker's own."""
    loop = asyncio.new_event_loop()
    try:
        loop.set_default_executor(_Inline())
        loop.run_until_complete(archive.parse_archive())
    finally:
        loop.close()
    return archive.results


def worker_main(archive, write_end, note_end, store, whole, expected, memory, parent):
    """Parses the archive if the file that it opens at the archive's path is the one of stamp
    `expected`, and stays so until the parse has ended: else it answers ("moved", the stamp
    it found, whether it touched the cache directory). What it parsed is then the file that
    the viewer keeps the record for, and names the lasting cache after.

    The record is encoded once, as JSON: the viewer rebuilds it from the pieces sent, and the
    same text becomes its lasting copy in the results store. The viewer gets a head frame (a
    pickle: "overview", "record", "whole", "moved" or "error"); after "record", the skeleton's
    text, then each slice's task number and text, then an empty frame; after "whole", the text
    of a record that is not of the usual shape."""
    from torvane.log.commands.parser import BaseResultsParser

    # What the worker inherits is the viewer's: its collector must not free any of it, such
    # as an archive that the viewer has let go of, whose finalizer would remove the viewer's
    # cache directory. And the worker ends once it has parsed: the collector's passes over
    # what the parse makes would free nothing that its end does not.
    gc.freeze()
    gc.disable()
    _die_with_parent(parent)
    # The viewer's signal handling is not the worker's: a signal that reached the worker
    # would be written to the viewer loop's wake-up pipe and handled by the viewer.
    signal.set_wakeup_fd(-1)
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)
    BaseResultsParser.prepare_sections = _unindexed
    copy = record = None
    sending = False
    with os.fdopen(write_end, "wb", buffering=1 << 20) as out:
        try:
            if memory:
                bound_memory(memory, note_end)
                _threads_within_bound(note_end)
            copy = pickle.loads(pickle.dumps(archive))  # a view of the same cache directory
            opened = os.open(copy.file, os.O_RDONLY | os.O_CLOEXEC)
            try:
                found = stamp_of_stat(os.fstat(opened))
                if found != expected:
                    _send(out, ("moved", found, False))
                    return
                # The report is read from the cache directory when it lies there: only from a
                # directory of this version. The viewer claims it before it starts the worker.
                version = folder_version(copy.dir)
                if version is None or version[0] != found:
                    _send(out, ("moved", found, False))
                    return
                failure = None
                try:
                    reader = _parse(copy)
                except BaseException as exc:  # noqa: B902 - a failure to read another file is not this one's
                    failure = exc
                # The parse opens the archive by its path: it read the file opened here only if
                # that file lay there all along (a rename changes its status time).
                now = stamp_of(copy.file)
                if now != found or stamp_of_stat(os.fstat(opened)) != found:
                    _send(out, ("moved", now, True))
                    return
                if failure is not None:
                    raise failure
            finally:
                os.close(opened)
            record = reader.results
            if whole and sliceable(record):
                _send(out, ("record", copy.health))
                sending = True
                _send_pieces(out, record)
            elif whole:
                _send(out, ("whole", copy.health, record))
            else:
                _send(out, ("overview", copy.health, reader.get_overview()))
        except BaseException as exc:  # noqa: B902 - the viewer gets every failure
            record = None
            if memory and (_out_of_room(exc) or _no_room_for_a_stack()):
                _over_memory(note_end)
            try:
                pickle.dumps(exc)
            except Exception:
                exc = Exception("".join(traceback.format_exception_only(type(exc), exc)).strip())
            if sending:
                _put_piece(out, _FAILED, exc)
            else:
                _send(out, ("error", exc))
    # The viewer has the record: its lasting copy is written while it rebuilds it.
    if store and sliceable(record):
        write_lasting(copy, record, store, found)


def _threads_within_bound(note_end):
    """A thread that the memory bound leaves no room to map a stack for ends the worker as the
    bound does. (Its start raised a RuntimeError, which a reader took for a report that it
    cannot read.)"""
    name = next(name for name in ("_start_joinable_thread", "_start_new_thread") if hasattr(threading, name))
    start = getattr(threading, name)

    def start_within_bound(*args, **kwargs):
        try:
            return start(*args, **kwargs)
        except RuntimeError:
            if _no_room_for_a_stack():
                _over_memory(note_end)
            raise

    setattr(threading, name, start_within_bound)


def _no_room_for_a_stack():
    """Whether the worker's address space has no room left for a thread's stack: what a refused
    mapping that no hook saw (a thread, a library loaded, the interpreter's own) leaves."""
    size = resource.getrlimit(resource.RLIMIT_STACK)[0]
    if size <= 0 or size == resource.RLIM_INFINITY:
        size = 8 << 20
    try:
        mmap.mmap(-1, size).close()
    except OSError:
        return True
    return False


def _out_of_room(exc):
    """Whether `exc`, or what it was raised from, is a refusal of memory that no hooked
    allocator saw: the interpreter's MemoryError, or a thread whose stack could not be mapped."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, MemoryError):
            return True
        if isinstance(exc, RuntimeError) and str(exc) == "can't start new thread":
            return True
        exc = exc.__cause__ or exc.__context__
    return False


def _over_memory(note_end):
    """Ends the worker as its memory bound does: the note, then at once."""
    try:
        os.write(note_end, b"M")
    finally:
        os._exit(3)


class AnotherFile(Exception):
    """The worker found another file at the archive's path than the one it was asked for."""

    def __init__(self, stamp, touched):
        super().__init__(stamp, touched)
        self.stamp, self.touched = stamp, touched


class Bounded:
    """A parse worker held to its bounds: killed once it has run `seconds` (``over_time``), and
    whether it ended over its memory bound (it then wrote a byte to the pipe `note_end`)."""

    def __init__(self, worker, note_end, loop, seconds):
        self.worker, self.note_end, self.over_time = worker, note_end, False
        self.ended_future = None
        self._timer = loop.call_later(seconds, self._stop)

    def _stop(self):
        if not self.worker.ended():
            self.over_time = True
            self.worker.kill()

    @property
    def sentinel(self):
        return self.worker.sentinel

    def ended(self):
        return self.worker.ended()

    def kill(self):
        self.worker.kill()

    def over_memory(self):
        if self.note_end is None:
            return False
        os.set_blocking(self.note_end, False)
        try:
            return os.read(self.note_end, 1) == b"M"
        except BlockingIOError:
            return False

    def close(self):
        self._timer.cancel()
        self.worker.close()
        ended = self.ended_future
        if ended is not None and not ended.done() and not ended.get_loop().is_closed():
            ended.set_result(None)
        if self.note_end is not None:
            os.close(self.note_end)
            self.note_end = None


# What a worker's answer pipe holds: the default bound of an unprivileged process on Linux.
PIPE_BYTES = 1 << 20


def answer_pipe():
    """(read end, write end) of a pipe for a worker's answer, holding up to `PIPE_BYTES` where
    the system lets it: with the default 64 KiB, the worker waited on each slice that the
    viewer had not read yet, where it could marshal the next."""
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    except (AttributeError, OSError):
        pass  # not Linux, or over the system's bound (/proc/sys/fs/pipe-max-size): as it is
    return read_end, write_end


class Frames:
    """The worker's frames, read from its pipe (`fd`, which this takes over) on the loop, each
    straight into a buffer of its own size, whenever the pipe has data."""

    def __init__(self, fd):
        self.fd = fd
        os.set_blocking(fd, False)

    async def next(self):
        """The next frame's bytes."""
        head = await self._exactly(_FRAME.size)
        return await self._exactly(_FRAME.unpack(head)[0])

    async def piece(self):
        """The next piece of a record: (tag, codec, bytes)."""
        length, tag, codec = _PIECE.unpack(await self._exactly(_PIECE.size))
        return tag, codec, await self._exactly(length)

    async def _exactly(self, size):
        """`size` bytes (a bytearray); asyncio.IncompleteReadError when the pipe ends first."""
        data = bytearray(size)
        view, got = memoryview(data), 0
        with view:
            while got < size:
                try:
                    read = os.readv(self.fd, [view[got:]])
                except BlockingIOError:
                    await self._readable()
                    continue
                if read == 0:
                    raise asyncio.IncompleteReadError(bytes(view[:got]), size)
                got += read
                if got < size:
                    await asyncio.sleep(0)  # a frame larger than the pipe: the loop runs meanwhile
        return data

    async def _readable(self):
        loop = asyncio.get_running_loop()
        ready = loop.create_future()
        loop.add_reader(self.fd, lambda: ready.done() or ready.set_result(None))
        try:
            await ready
        finally:
            loop.remove_reader(self.fd)

    def close(self):
        os.close(self.fd)


async def receive(archive, frames):
    """The worker's answer, read from its frames on the loop: (reader, size, sections, None) of a
    run read whole, rebuilt a slice at a time, or (None, 0, 0, overview) of its overview
    alone. The worker's failure is raised, `AnotherFile` when it found another file than the
    one it was asked for."""
    data = await frames.next()
    with CollectorPause():
        kind, *rest = pickle.loads(data)
    if kind == "error":
        raise rest[0]
    if kind == "moved":
        raise AnotherFile(*rest)
    archive.health = rest[0]
    if kind == "overview":
        return None, 0, 0, rest[1]
    if kind == "whole":
        with CollectorPause():
            reader, size = measured_reader(archive, rest[1])
        return reader, size, 0, None
    rebuild = None
    while True:
        tag, codec, data = await frames.piece()
        await asyncio.sleep(0)
        with CollectorPause():
            piece = marshal.loads(data) if codec == _MARSHALLED else pickle.loads(data)
            if tag == _END:
                break
            if tag == _FAILED:
                raise piece
            if tag == SKELETON and rebuild is None:
                rebuild = Rebuild(archive, piece)
            elif tag == TASKS and rebuild is not None:
                rebuild.add_tasks(piece)
            elif rebuild is not None and tag < len(rebuild.record["scripts"]):
                rebuild.add(tag, piece)
            else:
                raise Exception(f"The parse of {archive.file} answered out of order")
    if rebuild is None:
        raise Exception(f"The parse of {archive.file} answered out of order")
    with CollectorPause():
        reader = rebuild.done()
    return reader, rebuild.size, rebuild.sections, None


async def reap(worker, kill):
    """Waits for the worker to end (killed first when `kill`), and closes it."""
    if kill:
        worker.kill()
    # Waited for without blocking the loop: its sentinel becomes readable when it has ended.
    try:
        if not worker.ended():
            loop = asyncio.get_running_loop()
            ended = loop.create_future()
            loop.add_reader(worker.sentinel, lambda: ended.done() or ended.set_result(None))
            try:
                await asyncio.shield(ended)
            finally:
                loop.remove_reader(worker.sentinel)
    finally:
        worker.close()


def why_ended(archive, worker, seconds, memory):
    """Why the worker ended without its whole answer."""
    if worker.over_time:
        return (f"The parse of {archive.file} was stopped: it took longer than {seconds:g} s "
                f"(VIEWER_PARSE_SECONDS, set by TORVANE_VIEWER_PARSE_SECONDS)")
    if worker.over_memory():
        return (f"The parse of {archive.file} was stopped: it needed more memory than "
                f"{memory} bytes ({memory / (1 << 20):.0f} MiB) "
                f"(VIEWER_PARSE_MEMORY, set by TORVANE_VIEWER_PARSE_MEMORY)")
    return f"The parse of {archive.file} ended without an answer"
