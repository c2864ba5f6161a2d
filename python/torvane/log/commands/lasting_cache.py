"""The lasting copies of parsed runs, from which a viewer opens a run after it restarts.

A run's lasting copy lies in ``VIEWER_RESULTS_CACHE``, named after the archive's path and
stamp (and the form of its map), and its map records that path and stamp: a copy is read only
for the archive and version it records, whatever its name (a copy moved or swapped in the store
is read again from the zip and replaced), and goes as the archive's next copy is written or the
store is pruned to ``VIEWER_RESULTS_CACHE_BYTES``, least recently used first. It is written only
under the version that the record was read from, by the worker that parsed it, once the viewer
has the record. The copy is JSON, written with a map of where each group of tasks and each
slice of sections lies in it; the viewer reads it itself, a part at a time on its loop, without
a worker, and a copy that does not read as its map says is not opened.
"""

import asyncio
import contextlib
import hashlib
import json
import logging
import os
import pathlib
import uuid

from torvane.log.commands import record_slices, settings
from torvane.log.commands._kept_results_core import loads
from torvane.log.commands.record_slices import SKELETON, TASKS, CollectorPause, Rebuild

logger = logging.getLogger(__name__)

# The form of a lasting cache's map (see `write_mapped`).
_MAP_FORM = 2
# The readers' form of the record: raised whenever a reader comes to read a report otherwise
# (2: suite teardowns applied to Robot tests, xUnit skips and nested suites), so that a run kept
# by an earlier release is read again, not shown as that release read it.
_RECORD_FORM = 2


def store_name(path, stamp):
    """The name of a run's lasting results cache: the archive's path, then its stamp, the form of
    the cache's map and the readers' form of the record (a cache of another form is not read,
    and goes as the store is pruned)."""
    own = hashlib.sha256(os.fsencode(os.path.abspath(path))).hexdigest()[:32]
    version = hashlib.sha256(repr((stamp, _MAP_FORM, _RECORD_FORM)).encode()).hexdigest()[:16]
    return f"{own}-{version}.json"


def _map_of(kept):
    """The map of a lasting results cache: where each task's sections lie in it."""
    return kept[: -len(".json")] + ".map"


def _identity(path, stamp):
    """What a lasting copy's map records of the run it was written for: the archive's path and
    the stamp of the version that the record was read from."""
    return {"archive": os.fsdecode(os.path.abspath(path)), "stamp": list(stamp)}


def _skeleton_digest(head, tail):
    """The digest of a copy's bytes before and after its list of tasks (the run's job
    information and summary), which binds a map to the copy it was written with."""
    digest = hashlib.sha256(head)
    digest.update(tail)
    return digest.hexdigest()


def _records(layout, identity, head, tail):
    """Whether a map (as loaded) records `identity` and is of the copy whose bytes around its
    list of tasks are `head` and `tail`."""
    try:
        return layout["of"] == identity and layout["skeleton"] == _skeleton_digest(head, tail)
    except (TypeError, KeyError):
        return False


def _around_tasks(layout):
    """Where a map says the copy's list of tasks begins and ends, as two ints."""
    begin, end = layout["scripts"]
    if type(begin) is not int or type(end) is not int or not 0 <= begin <= end:
        raise ValueError("not a range")
    return begin, end


def write_mapped(path, record):
    """Writes the record as ``json.dump(record, f, default=str)`` writes it, byte for byte, and
    returns its map: for each task, the byte range of each slice of its sections inside the
    brackets of its list ("tasks"); the range of the list of tasks inside its brackets
    ("scripts"); the range of each group of tasks inside it, with how many it holds
    ("heads"); and the digest of the bytes around that list ("skeleton"). A lasting cache with
    this map opens on the viewer's loop a slice at a time, without a worker (`open_stored`).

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
        for first in range(0, len(tasks), record_slices.SLICE):
            group = tasks[first : first + record_slices.SLICE]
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
                for at_section in range(0, len(sections), record_slices.SLICE):
                    if at_section:
                        put(", ")
                    piece = json.dumps(sections[at_section : at_section + record_slices.SLICE], default=str)[1:-1]
                    spans.append((written, written + len(piece)))
                    put(piece)
                put("]")
                layout.append(spans)
                at = place + len(mark)
            put(text[at:-1])
            groups.append((start, written, len(group)))
        end = written
        put("]" + top_text[found + len(top_mark) :])
    skeleton = _skeleton_digest((top_text[:found] + "[").encode("ascii"),
                                ("]" + top_text[found + len(top_mark) :]).encode("ascii"))
    return {"size": written, "tasks": layout, "scripts": (begin, end), "heads": groups, "skeleton": skeleton}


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


def _read_parts(kept, identity):
    """The lasting copy's bytes and its parts (`stored_parts`; None when its map does not
    read, or is not of this copy of the run `identity` names). On a thread: read and checked on
    the loop, the map of a run of 20,000 tasks held it for 50 ms."""
    data, layout = _read_stored(kept)
    try:
        layout = loads(layout)
    except (ValueError, RecursionError):
        return data, None
    try:
        begin, end = _around_tasks(layout)
    except (TypeError, ValueError, KeyError):
        return data, None
    if not _records(layout, identity, data[:begin], data[end:]):
        return data, None
    return data, stored_parts(data, layout)


def stored_parts(data, layout):
    """What a viewer loads of a lasting cache, one part at a time, from its bytes and its map:
    (tag, ranges of the bytes to join, whether they lie in a list's brackets, how many tasks):
    first the record with an empty list of tasks (tag `SKELETON`); then, for each group of
    tasks, the tasks with empty lists of sections (`TASKS`), followed by each slice of their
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
        parts, number, at = [(SKELETON, [(0, begin), (end, len(data))], False, 0)], 0, begin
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
            parts.append((TASKS, ranges, True, count))
            parts.extend(slices)
            at = stop
        if number != len(spans_of) or at != end:
            return None
    except (TypeError, ValueError, KeyError, IndexError):
        return None
    return parts


def empty_tasks(tasks, count):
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


def _holds_copy_of(kept, identity):
    """Whether the lasting copy `kept` lies in the store with a map of it that records
    `identity`."""
    try:
        with open(_map_of(kept), "rb") as f:
            layout = json.load(f)
        begin, end = _around_tasks(layout)
        with open(kept, "rb") as f:
            head = f.read(begin)
            f.seek(end)
            tail = f.read()
    except (OSError, ValueError, TypeError, KeyError, RecursionError):
        return False
    return _records(layout, identity, head, tail)


def write_lasting(archive, record, store, stamp):
    """After the record has been sent: its lasting copy in the results store, with its map,
    from which a viewer opens the run after a restart (the version `stamp` of the archive). A
    copy under its name that is not of this run and version is replaced. A failure leaves the
    run shown, without one."""
    kept = os.path.join(store, store_name(archive.file, stamp))
    identity = _identity(archive.file, stamp)
    if _holds_copy_of(kept, identity):
        return  # written by another viewer meanwhile
    stored = os.path.basename(kept)
    partial = kept + f".{os.getpid()}.part"
    try:
        os.makedirs(store, exist_ok=True)
        own = stored.split("-")[0]
        for old in pathlib.Path(store).glob(own + "-*.*"):  # the archive's earlier versions
            old.unlink(missing_ok=True)
        layout = write_mapped(partial, record)
        layout["of"] = identity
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


async def open_stored(archive, store, stamp, whole):
    """Opens the run from its lasting results cache on the loop, without a worker, when
    the cache has its map: (reader, size, sections, None), or (None, 0, 0, overview) for
    the overview alone, which the record's skeleton gives. None when there is no such
    cache, or it does not read as its map says: the worker then opens the run.

    The cache's bytes are read, and cut into parts by its map (`stored_parts`), on a thread;
    the parts are loaded on the loop, a part at a turn."""
    if stamp is None or not store:
        return None
    kept = os.path.join(store, store_name(archive.file, stamp))
    loop = asyncio.get_running_loop()
    try:
        data, parts = await loop.run_in_executor(None, _read_parts, kept, _identity(archive.file, stamp))
    except OSError:
        return None
    if parts is None:
        return None
    archive.health = await archive._read_parsed_result(archive.dir / settings.TORVANE_HEALTH_FILE)
    rebuild = None
    for tag, ranges, bracketed, count in parts:
        await asyncio.sleep(0)
        with CollectorPause():
            text = b"".join(data[start:end] for start, end in ranges)
            try:
                piece = loads(b"[" + text + b"]" if bracketed else text)
            except (ValueError, RecursionError):
                return None
            if tag == SKELETON:
                if type(piece) is not dict or not empty_tasks(piece.get("scripts"), 0):
                    return None
                if not whole:
                    from torvane.log.commands.parser import BaseResultsParser

                    reader = BaseResultsParser(archive)
                    reader.results = piece
                    return None, 0, 0, reader.parse().get_overview()
                rebuild = Rebuild(archive, piece)
            elif tag == TASKS:
                if not empty_tasks(piece, count):
                    return None
                rebuild.add_tasks(piece)
            else:
                if type(piece) is not list:
                    return None
                rebuild.add(tag, piece)
    with CollectorPause():
        reader = rebuild.done()
    return reader, rebuild.size, rebuild.sections, None
