"""The parsed runs that the viewer server keeps, and the worker processes that parse them.

A run's report is parsed once: its reader is kept, so that the run's record, its section pages,
lines and executions answer without parsing the report again, until the archive file changes
on disk (its inode, size, modification or status change time) or the run is pushed out. At most
``VIEWER_KEPT_RUNS`` runs and about ``VIEWER_KEPT_MEMORY`` bytes are kept, the least recently
used run first out; a run counts what its record and index take in memory, measured as they are
rebuilt. A run is kept for the file that its worker parsed, which the worker tells by the
descriptor it opened: the archive's path may name another file by then.

A run is kept in two forms: its record in the viewer's memory, and its lasting copy in
``VIEWER_RESULTS_CACHE`` under the archive's path and stamp, so that a run opened once opens
from it after the viewer restarts. The copy is JSON, written with a map of where each group of
tasks and each slice of sections lies in it; the viewer reads it itself, a part at a time on
its loop, without a worker.

The cache directory names the version of the archive that it holds (see `unpacked`): a read
of it, a listing, a page, a download, a section log or a parse, takes it only when that is the
archive as it lies at its path now, checked under the archive's unpack lock. When the archive
changes on disk, the directory (which holds the former version's members) is emptied by the
viewer under that lock, before anything of the new version is unpacked there.

The parse runs in a forked worker process, never on the viewer's loop: PyYAML's C loader and
the element-tree parsers hold the interpreter lock for the whole load, so a worker thread
stalls the loop as much as the loop's own thread would. The workers are forked by the keeper's
fork server, made as the viewer starts, before it has any other thread: a fork from the viewer
itself held the loop in proportion to the runs it keeps, and a fork copies only the forking
thread. Each worker is bounded in memory (its address space, ``VIEWER_PARSE_MEMORY``) and time
(``VIEWER_PARSE_SECONDS``): over either it ends at once, and its run answers an error that
names the bound. A worker protects no loop: it parses on one thread, with the collector off,
and leaves the section index to the viewer, which builds it.

Between the reader's parse and the viewer the record crosses one process boundary, serialised
once: the worker sends it in slices (a group of tasks, a slice of a task's sections), each
marshalled, and the viewer rebuilds it a slice at a time, letting the loop run between slices;
only then does the worker write the lasting copy. A record rebuilt whole would hold the loop as
long as the load it spares, and so would the collector's full passes over it afterwards and its
freeing when it is pushed out. The record's containers are therefore taken out of the
collector's reach as they arrive (``untrack_tree``: plain data holds no cycle for it to find),
and a large record is freed a slice at a time.
"""

import asyncio
import collections
import collections.abc
import concurrent.futures
import contextlib
import gc
import hashlib
import json
import logging
import marshal
import mmap
import operator
import os
import pathlib
import pickle
import resource
import signal
import stat
import struct
import sys
import tempfile
import threading
import traceback
import uuid

from torvane.log.commands import settings
from torvane.log.commands._kept_results_core import (
    bound_memory,
    loads,
    measure_values,
    untrack_tree,
    untrack_tree_measured,
)
from torvane.log.commands.fork_server import ForkServer, PassedFd, ServerPid
from torvane.log.commands.fork_server import die_with_parent as _die_with_parent

logger = logging.getLogger(__name__)

# Sections (or tasks) per slice, sent, rebuilt, indexed or freed between two turns of the loop:
# each slice costs a few milliseconds.
SLICE = 1000
# A record of at least so many sections is freed a slice at a time when it is pushed out.
LARGE_RUN = 20_000
# Overviews kept for the list page, of runs that are not kept whole.
KEPT_OVERVIEWS = 4096
# Loads that find the archive another file than the one they were asked for, in a row, before
# the run answers that its archive keeps changing.
MOVES = 5

# The worker's head frame: its length, then its pickle.
_FRAME = struct.Struct("<Q")
# A piece of a record after a "record" head: its length, its tag and its codec, then the value
# written. The tag is the number of the task whose slice of sections it holds, or one of:
_PIECE = struct.Struct("<QIB")
_SKELETON = 0xFFFFFFFF  # the record with an empty list of tasks
_FAILED = 0xFFFFFFFE  # the exception that the worker failed with part-way
_END = 0xFFFFFFFD  # the record is whole
_TASKS = 0xFFFFFFFC  # a group of tasks with empty lists of sections
# How a piece's value is written.
_MARSHALLED, _PICKLED = 0, 1
_ID = operator.itemgetter("id")
# The form of a lasting cache's map (see `_write_mapped`).
_MAP_FORM = 2


def stamp_of(path):
    """What tells that an archive file changed on disk, or None when it cannot be seen."""
    try:
        return _stamp(os.stat(path))
    except (OSError, ValueError, TypeError):
        return None


def _stamp(st):
    # The status change time too: renaming a file changes it, so a file moved away and back
    # (another one lying at its path meanwhile) is not taken for the one seen before.
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _store_name(path, stamp):
    """The name of a run's lasting results cache: the archive's path, then its stamp and the
    form of the cache's map (a cache mapped otherwise is not read, and goes as the store is
    pruned)."""
    own = hashlib.sha256(os.fsencode(os.path.abspath(path))).hexdigest()[:32]
    version = hashlib.sha256(repr((stamp, _MAP_FORM)).encode()).hexdigest()[:16]
    return f"{own}-{version}.json"


def _is_our_archive(archive):
    try:
        from torvane.log.commands.archive import Archive
    except ImportError:
        return False
    return isinstance(archive, Archive)


# -- the worker process ---------------------------------------------------------------------------


def _send(out, obj):
    """One frame of the worker's answer: its pickle."""
    try:
        data = pickle.dumps(obj, protocol=5)
    except Exception:
        # A value that cannot be pickled travels as the lasting cache holds it: its text.
        data = pickle.dumps(json.loads(json.dumps(obj, default=str)), protocol=5)
    out.write(_FRAME.pack(len(data)))
    out.write(data)


def _packed(value):
    """(codec, bytes) of a piece of a record: marshalled, which takes a third of the time that
    pickling takes, or pickled when it holds what marshal does not write (a date, say)."""
    try:
        return _MARSHALLED, marshal.dumps(value)
    except ValueError:
        pass
    try:
        return _PICKLED, pickle.dumps(value, protocol=5)
    except Exception:
        return _PICKLED, pickle.dumps(json.loads(json.dumps(value, default=str)), protocol=5)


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
    _put_piece(out, _SKELETON, skeleton)
    tasks = record["scripts"]
    for first in range(0, len(tasks), SLICE):
        group = tasks[first : first + SLICE]
        _put_piece(out, _TASKS, [dict(task, sections=[]) for task in group])
        for number, task in enumerate(group, first):
            sections = task["sections"]
            for at in range(0, len(sections), SLICE):
                _put_piece(out, number, sections[at : at + SLICE])
    _put_piece(out, _END)


def _sliceable(record):
    """Whether the record has the usual shape: a mapping whose tasks are mappings, each with a
    list of sections, which then travel apart."""
    scripts = record.get("scripts") if isinstance(record, dict) else None
    return isinstance(scripts, list) and all(
        isinstance(task, dict) and isinstance(task.get("sections"), list) for task in scripts
    )


def _map_of(kept):
    """The map of a lasting results cache: where each task's sections lie in it."""
    return kept[: -len(".json")] + ".map"


def _write_mapped(path, record):
    """Writes the record as ``json.dump(record, f, default=str)`` writes it, byte for byte, and
    returns its map: for each task, the byte range of each slice of its sections inside the
    brackets of its list ("tasks"); the range of the list of tasks inside its brackets
    ("scripts"); and the range of each group of tasks inside it, with how many it holds
    ("heads"). A lasting cache with this map opens on the viewer's loop a slice at a time,
    without a worker (`ResultsKeeper._open_stored`).

    The encoding is pieced together: the record with its list of tasks replaced by a marker
    text, then each group of tasks with each list of sections replaced by a marker, then each
    slice of sections, each what json writes inside a list between its items' separators. The
    markers carry a token made for this write, which no text of the record can hold; that a
    text holds each of its markers once is checked by counting the token once, not by a search
    past each marker (a search per task over the rest of the text took 12 s for a run of 20,000
    tasks)."""
    token = uuid.uuid4().hex
    prefix = json.dumps(f"\0{token}-")[:-1]  # every marker's text starts so

    def marked(value, marks):
        text = json.dumps(value, default=str)
        if text.count(prefix) != marks:
            raise ValueError("the record's text holds a marker")  # never, but never wrongly
        return text

    tasks = record["scripts"]
    top_mark = json.dumps(f"\0{token}-tasks")
    top = dict(record)
    top["scripts"] = json.loads(top_mark)
    top_text = marked(top, 1)
    layout, groups, written = [], [], 0
    with open(path, "wb") as f:

        def put(piece):
            nonlocal written
            f.write(piece.encode("ascii"))  # json escapes every other character
            written += len(piece)

        found = top_text.find(top_mark)
        put(top_text[:found] + "[")
        begin = written
        for first in range(0, len(tasks), SLICE):
            group = tasks[first : first + SLICE]
            marks = [json.dumps(f"\0{token}-{number}") for number in range(first, first + len(group))]
            text = marked([dict(task, sections=json.loads(mark)) for task, mark in zip(group, marks)], len(group))
            if first:
                put(", ")
            start, at = written, 1
            for task, mark in zip(group, marks):
                place = text.find(mark, at)
                if place < 0:
                    raise ValueError("the record's text holds a marker")
                put(text[at:place] + "[")
                spans, sections = [], task["sections"]
                for at_section in range(0, len(sections), SLICE):
                    if at_section:
                        put(", ")
                    piece = json.dumps(sections[at_section : at_section + SLICE], default=str)[1:-1]
                    spans.append((written, written + len(piece)))
                    put(piece)
                put("]")
                layout.append(spans)
                at = place + len(mark)
            put(text[at:-1])
            groups.append((start, written, len(group)))
        end = written
        put("]" + top_text[found + len(top_mark) :])
    return {"size": written, "tasks": layout, "scripts": (begin, end), "heads": groups}


def _read_stored(kept):
    """A lasting cache's bytes and its map's (on a thread). The map is loaded on the loop: a
    run of 20,000 tasks maps each in a list of its own, and those loaded on a thread reached the
    collector's oldest generation, whose next pass then took the loop for tens of
    milliseconds."""
    with open(_map_of(kept), "rb") as f:
        layout = f.read()
    with open(kept, "rb") as f:
        data = f.read()
    with contextlib.suppress(OSError):
        os.utime(kept)  # used: the last to be pruned
    return data, layout


def _stored_parts(data, layout):
    """What a viewer loads of a lasting cache, one part at a time, from its bytes and its map:
    (tag, ranges of the bytes to join, whether they lie in a list's brackets, how many tasks):
    first the record with an empty list of tasks (tag `_SKELETON`); then, for each group of
    tasks, the tasks with empty lists of sections (`_TASKS`), followed by each slice of their
    sections (tag: its task's number). None when the map does not fit the bytes: each range
    must lie inside the brackets of a list, next to the one before it but for json's separator.
    What the parts read as is checked as each is loaded."""
    try:
        if layout["size"] != len(data):
            return None
        begin, end = layout["scripts"]
        spans_of = layout["tasks"]
        if not 0 < begin <= end < len(data) or data[begin - 1] != 0x5B or data[end] != 0x5D:
            return None
        parts, number, at = [(_SKELETON, [(0, begin), (end, len(data))], False, 0)], 0, begin
        for start, stop, count in layout["heads"]:
            apart = at != begin
            if start != at + 2 * apart or (apart and data[at:start] != b", "):
                return None
            group = spans_of[number : number + count]
            if not start < stop <= end or count < 1 or len(group) != count:
                return None
            cut, ranges, slices = start, [], []
            for spans in group:
                if spans:
                    first, last = spans[0][0], spans[-1][1]
                    if not cut < first <= last < stop or data[first - 1] != 0x5B or data[last] != 0x5D:
                        return None
                    for (_, end_before), (start_after, _) in zip(spans, spans[1:]):
                        if start_after != end_before + 2 or data[end_before:start_after] != b", ":
                            return None
                    ranges.append((cut, first))
                    cut = last
                    slices.extend((number, [(first_at, last_at)], True, 0) for first_at, last_at in spans)
                number += 1
            ranges.append((cut, stop))
            parts.append((_TASKS, ranges, True, count))
            parts.extend(slices)
            at = stop
        if number != len(spans_of) or at != end:
            return None
    except (TypeError, ValueError, KeyError, IndexError):
        return None
    return parts


def _empty_tasks(tasks, count):
    """Whether `tasks` are `count` tasks as the lasting cache's parts give them: exact dicts,
    each with an empty list of sections."""
    return type(tasks) is list and len(tasks) == count and all(
        type(task) is dict and type(task.get("sections")) is list and not task["sections"] for task in tasks)


def _prune_store(store, budget):
    """The lasting caches beyond `budget` bytes, least recently used first, are removed."""
    try:
        entries = [(entry.stat().st_mtime_ns, entry.stat().st_size, entry.path) for entry in os.scandir(store)
                   if entry.name.endswith(".json")]
    except OSError:
        return
    total = sum(size for _, size, _ in entries)
    for _, size, path in sorted(entries):
        if total <= budget:
            break
        try:
            os.unlink(path)
            total -= size
        except OSError:
            pass
        try:
            os.unlink(_map_of(path))
        except OSError:
            pass


def _empty(directory):
    """Removes everything the directory holds, however deeply nested (without recursion); what
    goes away meanwhile is gone already."""
    pending, folders = [os.fspath(directory)], []
    while pending:
        try:
            with os.scandir(pending.pop()) as entries:
                for entry in entries:
                    try:
                        if entry.is_dir(follow_symlinks=False):
                            pending.append(entry.path)
                            folders.append(entry.path)
                        else:
                            os.unlink(entry.path)
                    except FileNotFoundError:
                        pass
        except FileNotFoundError:
            pass
    for folder in reversed(folders):
        try:
            os.rmdir(folder)
        except FileNotFoundError:
            pass


def _unpack_lock(archive):
    """The lock that the archive's unpackings take (one per archive and loop)."""
    loop = asyncio.get_running_loop()
    held = getattr(archive, "_unpack_lock", None)
    if held is not None and held[0] is loop:
        return held[1]
    lock = asyncio.Lock()
    archive._unpack_lock = (loop, lock)
    return lock


class Moved(Exception):
    """The archive at its path is another version than the one asked for (`stamp`, None when
    it is gone)."""

    def __init__(self, stamp):
        super().__init__(stamp)
        self.stamp = stamp


class NotAnArchive(Exception):
    """Something other than a file lies at the archive's path."""


class KeptChanging(Exception):
    """The archive was another file each time it was read, as many times as a read tries."""


def _version_now(archive):
    """The stamp of the archive file at its path now; FileNotFoundError when there is none,
    NotAnArchive when a folder (or anything else that is not a file) lies there."""
    st = os.stat(archive.file)
    if not stat.S_ISREG(st.st_mode):
        raise NotAnArchive(f"The archive {archive.file} is not a zip file")
    return _stamp(st)


# -- which version of its archive a cache directory holds --------------------------------------
#
# A cache directory names, in its version file, the version of the archive (its stamp) that
# everything in it comes from, and whether the whole archive is unpacked there. The file is
# written whole or not at all (a new file renamed over it): as the directory is claimed for a
# version, emptied, and again once an unpacking of that version has completed. Whatever is
# put there comes from the file that lay at the archive's path at that moment: it is of the
# version named unless the path has held another file since, and a file that left the path
# never comes back with the same stamp (moving or linking it changes its status time), so the
# version named is never the one at the path again. A read therefore trusts the directory when
# its version is the archive's stamp now, taken under the archive's unpack lock; any other
# directory is emptied first, once nothing reads from it and no worker writes to it.


def _folder_version(folder):
    """(stamp, whole) named by the cache directory's version file, or None."""
    try:
        with open(os.path.join(folder, settings.UNPACKED_VERSION_FILE), "rb") as f:
            stamp, whole = json.loads(f.read())
        return tuple(stamp), whole is True
    except (OSError, ValueError, TypeError):
        return None


def _mark_folder(folder, stamp, whole):
    path = os.path.join(folder, settings.UNPACKED_VERSION_FILE)
    partial = f"{path}.{os.getpid()}.part"
    with open(partial, "w") as f:
        json.dump([list(stamp), whole], f)
    os.replace(partial, path)


def _empty_for(folder, stamp):
    """The cache directory emptied and claimed for `stamp` (on a thread). Its version file goes
    first: a directory half emptied names no version."""
    try:
        os.unlink(os.path.join(folder, settings.UNPACKED_VERSION_FILE))
    except FileNotFoundError:
        pass
    _empty(folder)
    _mark_folder(folder, stamp, False)


def _write_lasting(archive, record, store, stored):
    """After the record has been sent: its lasting copy in the results store, with its map,
    from which a viewer opens the run after a restart. A failure leaves the run shown,
    without one."""
    kept = os.path.join(store, stored)
    if os.path.exists(kept):
        return  # written by another viewer meanwhile
    partial = kept + f".{os.getpid()}.part"
    try:
        os.makedirs(store, exist_ok=True)
        own = stored.split("-")[0]
        for old in pathlib.Path(store).glob(own + "-*.*"):  # the archive's earlier versions
            old.unlink(missing_ok=True)
        layout = _write_mapped(partial, record)
        os.replace(partial, kept)
        # After the copy it maps: a map is never of another file.
        with open(partial, "w") as f:
            json.dump(layout, f)
        os.replace(partial, _map_of(kept))
        _prune_store(store, settings.VIEWER_RESULTS_CACHE_BYTES)
    except OSError as exc:
        # Said in a line: the viewer found the store writable when it started the worker.
        logger.warning("lasting results cache of %s not written to %s: %s", archive.file, store, exc)
    except Exception:
        logger.warning("lasting results cache of %s not written", archive.file, exc_info=True)
    with contextlib.suppress(OSError):
        os.unlink(partial)


def _preload_readers():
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
    the record it rebuilds (`_Rebuild`); built here too, it would be built twice. The reader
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


def _worker_main(archive, write_end, note_end, store, whole, expected, memory, parent):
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
                found = _stamp(os.fstat(opened))
                if found != expected:
                    _send(out, ("moved", found, False))
                    return
                # The report is read from the cache directory when it lies there: only from a
                # directory of this version. The viewer claims it before it starts the worker.
                version = _folder_version(copy.dir)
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
                if now != found or _stamp(os.fstat(opened)) != found:
                    _send(out, ("moved", now, True))
                    return
                if failure is not None:
                    raise failure
            finally:
                os.close(opened)
            record = reader.results
            if whole and _sliceable(record):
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
    if store and _sliceable(record):
        _write_lasting(copy, record, store, _store_name(copy.file, found))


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


class _Moved(Exception):
    """The worker found another file at the archive's path than the one it was asked for."""

    def __init__(self, stamp, touched):
        super().__init__(stamp, touched)
        self.stamp, self.touched = stamp, touched


class _Bounded:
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


class _Frames:
    """The worker's frames, read from its pipe on the loop."""

    def __init__(self, stream):
        self.stream = stream

    async def next(self):
        """The next frame's bytes."""
        head = await self.stream.readexactly(_FRAME.size)
        return await self.stream.readexactly(_FRAME.unpack(head)[0])

    async def piece(self):
        """The next piece of a record: (tag, codec, bytes)."""
        length, tag, codec = _PIECE.unpack(await self.stream.readexactly(_PIECE.size))
        return tag, codec, await self.stream.readexactly(length)


class _SectionIndex(collections.abc.Mapping):
    """A kept run's section index, each section made as it is first asked for: the sections of
    the reader's own index (``LogSection(archive, record, exec_host, uuid)``), by their records'
    ids, the later of two with one id standing. Made whole as a run loads, 150,000 sections took
    the viewer's loop more time than the rest of the load; a request asks for a few of them.

    Made ones hold the archive, whose results hold the index: the keeper breaks that cycle
    whenever it lets go of the run (`_free`, `close`)."""

    def __init__(self, archive, meta, uuid):
        from torvane.log.commands.parser import _base_reader_core

        self._core, self._archive, self._meta, self._uuid = _base_reader_core, archive, meta, uuid
        self._records, self._made = {}, {}

    def add(self, sections):
        """Indexes a slice of a task's sections by their records' ids."""
        self._records.update(zip(map(_ID, sections), sections))

    def __getitem__(self, key):
        made = self._made.get(key)
        if made is None:
            record = self._records[key]
            host = self._meta.get("exec_host")
            made = self._made[key] = self._core.LogSection(self._archive, record, host, self._uuid)
        return made

    def get(self, key, default=None):
        return self[key] if key in self._records else default

    def __contains__(self, key):
        return key in self._records

    def __iter__(self):
        return iter(self._records)

    def __len__(self):
        return len(self._records)

    def popitem(self):
        key, record = self._records.popitem()
        self._made.pop(key, None)
        return key, record

    def __sizeof__(self):
        return object.__sizeof__(self) + sys.getsizeof(self._records) + sys.getsizeof(self._made)


class _Rebuild:
    """A record rebuilt a slice at a time: its skeleton (the record with an empty list of
    tasks) first, then groups of tasks with empty lists of sections, and slices of each task's
    sections, each untracked and indexed as it arrives. Untracked, the record is never walked
    by the collector, in its young passes while the rest is rebuilt or in its full passes
    later; the lists of tasks and sections, empty at first, stay untracked as they fill with
    what is untracked already. Each step is taken under a `_CollectorPause`.

    What the record and its index take is measured as they arrive (`size`, in bytes): the
    record's containers and what they hold, and the index.

    The index makes each section when it is first asked for (`_SectionIndex`). The reader of
    the rebuilt record has no result id, so making a section writes nothing into its record
    (a link to a section is written only by a reader with one)."""

    def __init__(self, archive, skeleton):
        from torvane.log.commands.parser import BaseResultsParser

        self.size = untrack_tree_measured(skeleton)[1]
        self.record = skeleton
        self.reader = BaseResultsParser(archive)
        self.reader.results = skeleton
        self.index = _SectionIndex(archive, skeleton.get("meta"), self.reader.uuid)
        self.sections = 0

    def add_tasks(self, tasks):
        """Tasks with empty lists of sections, after those added before."""
        self.size += untrack_tree_measured(tasks)[1]
        scripts = self.record["scripts"]
        self.size -= sys.getsizeof(scripts)
        scripts.extend(tasks)
        self.size += sys.getsizeof(scripts)

    def add(self, number, chunk):
        self.size += untrack_tree_measured(chunk)[1]
        sections = self.record["scripts"][number]["sections"]
        self.size -= sys.getsizeof(sections)
        sections.extend(chunk)
        self.size += sys.getsizeof(sections)
        self.index.add(chunk)
        self.sections += len(chunk)

    def done(self):
        reader, record = self.reader, self.record
        reader.meta = record.get("meta")
        reader.scripts = record.get("scripts")
        reader.summary = record.get("summary")
        reader.sections_dict = self.index
        self.size += sys.getsizeof(self.index)
        return reader


def _measured_reader(archive, record):
    """A reader of the whole record, indexed at once, and what the two take in bytes."""
    from torvane.log.commands.parser import BaseResultsParser

    reader = BaseResultsParser(archive)
    reader.results = record
    size = untrack_tree_measured(record)[1]
    reader.parse()
    index = reader.__dict__.get("sections_dict")
    if isinstance(index, dict):
        size += sys.getsizeof(index) + measure_values(index)
    return reader, size


class _CollectorPause:
    """The collector paused while a slice of a record is rebuilt: its passes over the new
    containers would hold the loop longer than the rebuilding itself. Taken around synchronous
    steps alone, never across an await: a rebuild suspended there and never resumed (its
    request gone, its task left in a cycle) would otherwise leave the collector off for the
    process, with no collection to ever free that cycle. Nested pauses end with the last."""

    depth = 0
    was_enabled = False

    def __enter__(self):
        if _CollectorPause.depth == 0:
            _CollectorPause.was_enabled = gc.isenabled()
            gc.disable()
        _CollectorPause.depth += 1

    def __exit__(self, *exc):
        _CollectorPause.depth -= 1
        if _CollectorPause.depth == 0 and _CollectorPause.was_enabled:
            gc.enable()


class _Kept:
    __slots__ = ("stamp", "reader", "size", "sections", "users", "gone")

    def __init__(self, stamp, reader, size, sections):
        self.stamp, self.reader, self.size, self.sections = stamp, reader, size, sections
        # Requests that hold the reader, and whether the run was pushed out meanwhile: a run
        # pushed out is freed when the last of them ends.
        self.users = 0
        self.gone = False


class _Loading:
    """A load under way: for the whole run or its overview alone, and how many requests wait
    for its reader to hold it (each is counted in the kept run's users as soon as it is
    kept, before any other run can push it out)."""

    __slots__ = ("whole", "task", "waiting", "kept")

    def __init__(self, whole):
        self.whole, self.task, self.waiting, self.kept = whole, None, 0, None


class Lease:
    """A run's reader as a request holds it, from ``ResultsKeeper.lease``: while it is held,
    the run pushed out meanwhile keeps its record whole and stays the archive's ``results``."""

    __slots__ = ("reader", "stamp", "_keeper", "_archive", "_kept")

    def __init__(self, keeper, archive, reader, kept):
        self.reader, self._keeper, self._archive, self._kept = reader, keeper, archive, kept
        # The version of the archive that the record was read from (None: not known).
        self.stamp = kept.stamp if kept is not None else None

    def release(self):
        kept, self._kept = self._kept, None
        if kept is not None:
            self._keeper._release(self._archive, kept)

    def __enter__(self):
        return self.reader

    def __exit__(self, *exc):
        self.release()


class ResultsKeeper:
    """Parsed runs of the viewer, least recently used first out."""

    def __init__(self, runs=None, memory=None, workers=None, store=None):
        self.runs = settings.VIEWER_KEPT_RUNS if runs is None else runs
        self.memory = settings.VIEWER_KEPT_MEMORY if memory is None else memory
        self.workers = settings.VIEWER_PARSE_WORKERS if workers is None else workers
        # Each parse worker's bounds: its address space in bytes, its time in seconds.
        self.parse_memory = settings.VIEWER_PARSE_MEMORY
        self.parse_seconds = settings.VIEWER_PARSE_SECONDS
        self.store = os.fspath(settings.VIEWER_RESULTS_CACHE if store is None else store)
        self._kept = collections.OrderedDict()  # archive -> _Kept
        self._overviews = collections.OrderedDict()  # archive -> (stamp, overview or exception)
        self._loading = {}  # archive -> _Loading
        self._folder_users = {}  # archive -> [reads of its cache directory under way, asyncio.Event when none]
        self._workers_of = {}  # archive -> futures of its parse workers that have not ended
        self._slots = None
        self._teardowns = set()
        self._ending = {}  # archive -> reaping of its worker, which writes the caches after answering
        self._forks = ForkServer("torvane-viewer-forks", preload=_preload_readers)

    @property
    def store(self):
        """The folder of the lasting results caches, or None when it cannot be written: that is
        said once, with its path, rather than by a traceback from every parse that fails to
        write there."""
        if self._store_writable is None and self._store:
            try:
                os.makedirs(self._store, exist_ok=True)
                probe, name = tempfile.mkstemp(prefix=".probe-", dir=self._store)
                os.close(probe)
                os.unlink(name)
                self._store_writable = True
            except OSError as exc:
                logger.warning("runs will open from their reports again after a restart: the results store %s "
                               "cannot be written (%s)", self._store, exc.strerror or exc)
                self._store_writable = False
        return self._store if self._store_writable else None

    @store.setter
    def store(self, folder):
        self._store, self._store_writable = folder, None

    @property
    def kept_memory(self):
        return sum(kept.size for kept in self._kept.values())

    def start(self):
        """Makes the fork server of the parse workers now, from the process as it is. The
        viewer calls it as it starts, before it starts any thread: a fork copies only the
        forking thread, and whatever another one held (a lock, say) would stay held in the
        fork server and in every worker forked from it."""
        self._forks.start()

    # -- asked by the server --------------------------------------------------------------------

    async def lease(self, archive):
        """The archive's reader, parsed and kept for the next request, held by the caller until
        the lease is released (``with await keeper.lease(archive) as reader:``). A request that
        works on the reader across awaits must hold it: a run pushed out is otherwise freed a
        slice at a time under it."""
        stamp = stamp_of(archive.file)
        kept = self._kept.get(archive)
        if kept is not None and stamp is not None and kept.stamp == stamp:
            self._kept.move_to_end(archive)
            archive.results = kept.reader
            kept.users += 1
            return Lease(self, archive, kept.reader, kept)
        reader, _, kept = await self._wait(archive, stamp, whole=True, lease=True)
        return Lease(self, archive, reader, kept)

    async def reader(self, archive):
        """The archive's reader, parsed; kept for the next request, but not held."""
        with await self.lease(archive) as reader:
            return reader

    async def overview(self, archive):
        """The run's overview for the list page (a new dict): of a kept run, or kept by
        itself; a run not seen before is parsed in a worker that sends only its overview."""
        stamp = stamp_of(archive.file)
        kept = self._kept.get(archive)
        if kept is not None and stamp is not None and kept.stamp == stamp:
            return kept.reader.get_overview()
        seen = self._overviews.get(archive)
        if seen is not None and stamp is not None and seen[0] == stamp:
            self._overviews.move_to_end(archive)
            overview = seen[1]
        else:
            loading = self._loading.get(archive)
            reader, overview, _ = await self._wait(archive, stamp, whole=loading is not None and loading.whole)
            if reader is not None:
                return reader.get_overview()
        if isinstance(overview, BaseException):
            raise Exception(str(overview))
        return dict(overview)

    async def close(self):
        """Ends the loads under way, and their workers, and lets go of the kept runs: the
        archives let go of them too, as their untracked sections would otherwise keep them
        (see `_Rebuild`), and whatever still holds the server (aiohttp keeps its last
        applications in a cache) holds none of them."""
        tasks = [loading.task for loading in self._loading.values()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        kept, self._kept = self._kept, collections.OrderedDict()
        for archive, run in kept.items():
            if archive.results is run.reader:
                archive.results = None
        # The fork server ends after the workers that still write a run's caches.
        self._forks.close()

    # -- loading --------------------------------------------------------------------------------

    async def _wait(self, archive, stamp, whole, lease=False):
        """(reader, overview, kept run held for the caller when `lease`, else None)."""
        while True:
            loading = self._loading.get(archive)
            if loading is None or loading.task.done():
                # A load that has just ended is not followed: the run it kept may be pushed
                # out already, and the requests it held it for are counted.
                loading = self._loading[archive] = _Loading(whole)
                loading.task = asyncio.ensure_future(self._load(archive, stamp, loading))
                loading.task.add_done_callback(lambda done, loading=loading: self._loaded(archive, loading))
            if loading.whole or not whole:
                break
            # A load for the overview alone is under way on the same cache directory: the
            # whole load follows it, and opens the results cache that it writes.
            await asyncio.wait([loading.task])
        if lease:
            loading.waiting += 1
        try:
            # A request that goes away leaves the load running for the next one.
            reader, overview = await asyncio.shield(loading.task)
        except BaseException:
            if lease and loading.kept is not None:
                self._release(archive, loading.kept)  # held for this request, which went away
            elif lease:
                loading.waiting -= 1
            raise
        return reader, overview, loading.kept if lease else None

    def _loaded(self, archive, loading):
        if self._loading.get(archive) is loading:
            del self._loading[archive]
        if not loading.task.cancelled():
            loading.task.exception()  # retrieved: a failure is the requests' to report

    async def _load(self, archive, stamp, loading):
        """(reader, None) of a run now kept, or (None, overview) of a run parsed for its
        overview alone.

        The record is kept for the stamp of the file that the worker parsed: the archive's path
        may name another file by the time a worker opens it. That worker parses nothing; the
        load starts again for the file it found."""
        whole = loading.whole
        self._drop(archive)
        try:
            if _is_our_archive(archive):
                # Made before the load's first thread, when the viewer has not made it already.
                self.start()
                for _ in range(MOVES):
                    try:
                        await self._prepare_directory(archive, stamp)
                        if archive in self._ending:
                            # Its last worker puts the run's lasting copy in place.
                            await asyncio.wait([self._ending[archive]])
                        opened = await self._open_stored(archive, stamp, whole)
                        if opened is None:
                            opened = await self._load_in_worker(archive, stamp, whole)
                        break
                    except (_Moved, Moved) as moved:
                        # What the worker put in the cache directory came from another file,
                        # which the version named there is not: the next claim empties it.
                        stamp = moved.stamp
                else:
                    raise KeptChanging(f"The archive {archive.file} kept changing on disk while it was read")
                reader, size, sections, overview = opened
            else:
                # An archive of another kind (a test's double) is parsed in place, every time.
                await archive.parse_archive()
                if archive.results is None:
                    raise Exception("Result {} could not be parsed".format(archive.file))
                return archive.results, None
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            self._remember_overview(archive, stamp, exc)
            raise
        if reader is None:
            self._remember_overview(archive, stamp, overview)
            return None, overview
        self._overviews.pop(archive, None)
        archive.results = reader
        if stamp is not None:
            kept = self._kept[archive] = _Kept(stamp, reader, size, sections)
            # Held for every request that waits, before the run can be pushed out: they resume
            # only on a later turn of the loop, when other loads may have ended.
            kept.users, loading.kept = loading.waiting, kept
            self._evict()
        return reader, None

    async def _prepare_directory(self, archive, stamp):
        """The archive's cache directory claimed for the version of `stamp`, emptied first when
        it names another one; Moved when the archive at the path is not of `stamp` now."""
        lock = _unpack_lock(archive)
        async with lock:
            now = _version_now(archive)
            if now != stamp:
                raise Moved(now)
            version = _folder_version(archive.dir)
            if version is None or version[0] != stamp:
                self._overviews.pop(archive, None)
                await self._empty_folder(archive, stamp)

    async def _empty_folder(self, archive, stamp):
        """Empties the cache directory and claims it for `stamp`, under the unpack lock (held
        by the caller): once the reads of it under way have ended and no parse worker can write
        to it, and until the emptying has ended, also when the caller is cancelled meanwhile."""
        while True:
            users = self._folder_users.get(archive)
            workers = [worker for worker in self._workers_of.get(archive, ()) if not worker.done()]
            if archive in self._ending:
                workers.append(self._ending[archive])  # its worker writes the caches there
            if users is not None and users[0]:
                await users[1].wait()
            elif workers:
                await asyncio.wait(workers)
            else:
                break
        archive._uncompressed = False
        emptying = asyncio.get_running_loop().run_in_executor(None, _empty_for, archive.dir, stamp)
        await asyncio.shield(emptying)

    def _hold_folder(self, archive):
        users = self._folder_users.get(archive)
        if users is None:
            users = self._folder_users[archive] = [0, asyncio.Event()]
        users[0] += 1
        users[1].clear()

    def _let_go_of_folder(self, archive):
        users = self._folder_users[archive]
        users[0] -= 1
        if users[0] == 0:
            users[1].set()
            del self._folder_users[archive]

    @contextlib.asynccontextmanager
    async def unpacked(self, archive, stamp=None):
        """The archive's cache directory holding the whole of the archive as it lies at its path
        now, and so held until the block ends: nothing empties it meanwhile. Yields the stamp
        of that version. With `stamp`, the version that the caller holds the record of: Moved
        when the archive is another one now. FileNotFoundError when it is gone, NotAnArchive
        when no file lies at its path, the zip's own errors when it cannot be unpacked."""
        if not _is_our_archive(archive):  # an archive of another kind (a test's double)
            if not getattr(archive, "_uncompressed", False):
                await archive.extract_archive()
            yield stamp
            return
        lock = _unpack_lock(archive)
        for _ in range(MOVES):
            async with lock:
                now = _version_now(archive)
                if stamp is not None and now != stamp:
                    raise Moved(now)
                version = _folder_version(archive.dir)
                if version is None or version[0] != now:
                    self._overviews.pop(archive, None)
                    await self._empty_folder(archive, now)
                    version = (now, False)
                if version[1] and archive._uncompressed:
                    self._hold_folder(archive)
                    break
            # Unpacked by the archive itself, which takes the lock: the archive at the path is
            # what it unpacks, and whether that was this version is told afterwards.
            await archive.extract_archive()
            async with lock:
                if archive._uncompressed and _folder_version(archive.dir) == (now, False) and \
                        stamp_of(archive.file) == now:
                    _mark_folder(archive.dir, now, True)
        else:
            raise KeptChanging(f"The archive {archive.file} kept changing on disk while it was unpacked")
        try:
            yield now
        finally:
            self._let_go_of_folder(archive)

    def _remember_overview(self, archive, stamp, overview):
        if stamp is None:
            return
        if isinstance(overview, BaseException):
            overview = Exception(str(overview))  # its traceback would hold the frames
        self._overviews[archive] = (stamp, overview)
        self._overviews.move_to_end(archive)
        while len(self._overviews) > KEPT_OVERVIEWS:
            self._overviews.popitem(last=False)

    async def _load_in_worker(self, archive, stamp, whole):
        if self._slots is None:
            self._slots = asyncio.Semaphore(max(1, self.workers))
        # The slot goes back to the semaphore it was taken from, whatever takes its place
        # meanwhile.
        slots = self._slots
        await slots.acquire()
        worker, handed_over = None, False
        try:
            loop = asyncio.get_running_loop()
            read_end, write_end = os.pipe()
            # One byte from the worker when it ends over its memory bound.
            note_end, note_write_end = os.pipe()
            try:
                args = (archive, PassedFd(0), PassedFd(1), self.store if stamp is not None else None, whole,
                        stamp, self.parse_memory, ServerPid())
                worker = _Bounded(self._forks.start_worker(_worker_main, args, fds=(write_end, note_write_end)),
                                  note_end, loop, self.parse_seconds)
                # Until it has ended, the worker may write to the cache directory, which is
                # not emptied meanwhile.
                worker.ended_future = loop.create_future()
                self._workers_of.setdefault(archive, set()).add(worker.ended_future)
                worker.ended_future.add_done_callback(lambda done: self._worker_ended(archive, done))
            except BaseException:
                os.close(read_end)
                os.close(note_end)
                raise
            finally:
                os.close(write_end)
                os.close(note_write_end)
            transport = None
            try:
                stream = asyncio.StreamReader(limit=1 << 22)
                transport, _ = await loop.connect_read_pipe(
                    lambda: asyncio.StreamReaderProtocol(stream), os.fdopen(read_end, "rb", buffering=0))
                loaded = await self._receive(archive, _Frames(stream))
            except asyncio.IncompleteReadError:
                raise Exception(self._ended_early(archive, worker)) from None
            finally:
                if transport is not None:
                    transport.close()
                else:
                    os.close(read_end)
            # The worker goes on to write the results caches: it keeps its slot until it ends,
            # and the archive's next load waits for it.
            ending = asyncio.ensure_future(self._reap(worker, kill=False))
            self._ending[archive] = ending
            ending.add_done_callback(lambda _: slots.release())
            ending.add_done_callback(
                lambda done: self._ending.pop(archive) if self._ending.get(archive) is done else None)
            handed_over = True
            return loaded
        finally:
            if not handed_over:
                try:
                    if worker is not None:
                        await self._reap(worker, kill=True)
                finally:
                    slots.release()

    def _ended_early(self, archive, worker):
        """Why the worker ended without its whole answer."""
        if worker.over_time:
            return (f"The parse of {archive.file} was stopped: it took longer than {self.parse_seconds:g} s "
                    f"(VIEWER_PARSE_SECONDS, set by TORVANE_VIEWER_PARSE_SECONDS)")
        if worker.over_memory():
            return (f"The parse of {archive.file} was stopped: it needed more memory than "
                    f"{self.parse_memory} bytes ({self.parse_memory / (1 << 20):.0f} MiB) "
                    f"(VIEWER_PARSE_MEMORY, set by TORVANE_VIEWER_PARSE_MEMORY)")
        return f"The parse of {archive.file} ended without an answer"

    def _worker_ended(self, archive, ended):
        futures = self._workers_of.get(archive)
        if futures is not None:
            futures.discard(ended)
            if not futures:
                del self._workers_of[archive]

    @staticmethod
    async def _reap(worker, kill):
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

    async def _receive(self, archive, frames):
        data = await frames.next()
        with _CollectorPause():
            kind, *rest = pickle.loads(data)
        if kind == "error":
            raise rest[0]
        if kind == "moved":
            raise _Moved(*rest)
        archive.health = rest[0]
        if kind == "overview":
            return None, 0, 0, rest[1]
        if kind == "whole":
            with _CollectorPause():
                reader, size = _measured_reader(archive, rest[1])
            return reader, size, 0, None
        rebuild = None
        while True:
            tag, codec, data = await frames.piece()
            await asyncio.sleep(0)
            with _CollectorPause():
                piece = marshal.loads(data) if codec == _MARSHALLED else pickle.loads(data)
                if tag == _END:
                    break
                if tag == _FAILED:
                    raise piece
                if tag == _SKELETON and rebuild is None:
                    rebuild = _Rebuild(archive, piece)
                elif tag == _TASKS and rebuild is not None:
                    rebuild.add_tasks(piece)
                elif rebuild is not None and tag < len(rebuild.record["scripts"]):
                    rebuild.add(tag, piece)
                else:
                    raise Exception(f"The parse of {archive.file} answered out of order")
        if rebuild is None:
            raise Exception(f"The parse of {archive.file} answered out of order")
        with _CollectorPause():
            reader = rebuild.done()
        return reader, rebuild.size, rebuild.sections, None

    async def _open_stored(self, archive, stamp, whole):
        """Opens the run from its lasting results cache on the loop, without a worker, when
        the cache has its map: (reader, size, sections, None), or (None, 0, 0, overview) for
        the overview alone, which the record's skeleton gives. None when there is no such
        cache, or it does not read as its map says: the worker then opens the run.

        The cache's bytes are read on a thread; its parts (`_stored_parts`) are loaded on the
        loop, a part at a turn."""
        if stamp is None or not self.store:
            return None
        kept = os.path.join(self.store, _store_name(archive.file, stamp))
        loop = asyncio.get_running_loop()
        try:
            data, layout = await loop.run_in_executor(None, _read_stored, kept)
        except OSError:
            return None
        with _CollectorPause():
            try:
                layout = loads(layout)
            except (ValueError, RecursionError):
                return None
            untrack_tree(layout)
            parts = _stored_parts(data, layout)
        if parts is None:
            return None
        archive.health = await archive._read_parsed_result(archive.dir / settings.TORVANE_HEALTH_FILE)
        rebuild = None
        for tag, ranges, bracketed, count in parts:
            await asyncio.sleep(0)
            with _CollectorPause():
                text = b"".join(data[start:end] for start, end in ranges)
                try:
                    piece = loads(b"[" + text + b"]" if bracketed else text)
                except (ValueError, RecursionError):
                    return None
                if tag == _SKELETON:
                    if type(piece) is not dict or not _empty_tasks(piece.get("scripts"), 0):
                        return None
                    if not whole:
                        from torvane.log.commands.parser import BaseResultsParser

                        reader = BaseResultsParser(archive)
                        reader.results = piece
                        return None, 0, 0, reader.parse().get_overview()
                    rebuild = _Rebuild(archive, piece)
                elif tag == _TASKS:
                    if not _empty_tasks(piece, count):
                        return None
                    rebuild.add_tasks(piece)
                else:
                    if type(piece) is not list:
                        return None
                    rebuild.add(tag, piece)
        with _CollectorPause():
            reader = rebuild.done()
        return reader, rebuild.size, rebuild.sections, None

    # -- pushing out ----------------------------------------------------------------------------

    def _evict(self):
        while len(self._kept) > 1 and (len(self._kept) > self.runs or self.kept_memory > self.memory):
            archive, kept = self._kept.popitem(last=False)
            self._let_go(archive, kept)

    def _drop(self, archive):
        kept = self._kept.pop(archive, None)
        if kept is not None:
            self._let_go(archive, kept)

    def _let_go(self, archive, kept):
        kept.gone = True
        if kept.users == 0:
            self._free(archive, kept)

    def _release(self, archive, kept):
        kept.users -= 1
        if kept.users == 0 and kept.gone:
            self._free(archive, kept)

    def _free(self, archive, kept):
        """The run pushed out, no longer held by any request: the archive lets go of it, and a
        large record is freed a slice at a time."""
        if archive.results is kept.reader:
            archive.results = None
        if kept.sections >= LARGE_RUN:
            task = asyncio.ensure_future(self._tear_down(kept.reader))
            self._teardowns.add(task)
            task.add_done_callback(self._teardowns.discard)

    @staticmethod
    async def _tear_down(reader):
        """A large record freed a slice at a time: freed at once it held the loop for a few
        hundred milliseconds."""
        index = reader.__dict__.get("sections_dict") or {}
        while index:
            for _ in range(min(SLICE, len(index))):
                index.popitem()
            await asyncio.sleep(0)
        for task in reader.results.get("scripts") or ():
            sections = task.get("sections") if isinstance(task, dict) else None
            while isinstance(sections, list) and sections:
                del sections[-SLICE:]
                await asyncio.sleep(0)
