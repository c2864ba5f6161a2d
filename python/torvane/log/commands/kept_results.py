"""The parsed runs that the viewer server keeps.

A run's report is parsed once: its reader is kept, so that the run's record, its section pages,
lines and executions answer without parsing the report again, until the archive file changes
on disk (its inode, size, modification or status change time) or the run is pushed out. At most
``VIEWER_KEPT_RUNS`` runs and about ``VIEWER_KEPT_MEMORY`` bytes are kept, the least recently
used run first out; a run counts what its record and index take in memory, measured as they are
rebuilt. A run is kept for the file that its worker parsed, which the worker tells by the
descriptor it opened: the archive's path may name another file by then.

A run is kept in two forms: its record in the viewer's memory, and its lasting copy (see
`lasting_cache`), from which a run opened once opens after the viewer restarts. A run not seen
before is parsed by a worker (`parse_worker`), from the archive's cache directory of the
archive's version now (`folder_versions`), and rebuilt a slice at a time (`record_slices`).
A large record is freed a slice at a time too as it is pushed out: freed at once, it would hold
the loop as long as its rebuilding did.
"""

import asyncio
import collections
import logging
import os
import tempfile

from torvane.log.commands import record_slices, settings
from torvane.log.commands.folder_versions import (
    MOVES,
    CacheDirectories,
    KeptChanging,
    Moved,
    is_our_archive,
    stamp_of,
)
from torvane.log.commands.fork_server import ForkServer, PassedFd, ServerPid
from torvane.log.commands.lasting_cache import open_stored
from torvane.log.commands.parse_worker import (
    AnotherFile,
    Bounded,
    Frames,
    answer_pipe,
    preload_readers,
    reap,
    receive,
    why_ended,
    worker_main,
)

logger = logging.getLogger(__name__)

# A record of at least so many sections is freed a slice at a time when it is pushed out.
LARGE_RUN = 20_000
# Overviews kept for the list page, of runs that are not kept whole.
KEPT_OVERVIEWS = 4096


def _frameless(exc):
    """A new exception with the text of `exc`, and its `detail` (what a person is told of it),
    which holds no frames."""
    copy = Exception(str(exc))
    detail = getattr(exc, "detail", None)
    if isinstance(detail, str):
        copy.detail = detail
    return copy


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
        self._workers_of = {}  # archive -> futures of its parse workers that have not ended
        self._slots = None
        self._teardowns = set()
        self._ending = {}  # archive -> reaping of its worker, which writes the caches after answering
        self._folders = CacheDirectories(self._writers, self._forget_overview)
        self._forks = ForkServer("torvane-viewer-forks", preload=preload_readers)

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
            raise _frameless(overview)
        return dict(overview)

    async def close(self):
        """Ends the loads under way, and their workers, and lets go of the kept runs: the
        archives let go of them too, as their untracked sections would otherwise keep them
        (see ``record_slices.Rebuild``), and whatever still holds the server (aiohttp keeps its last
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
            if is_our_archive(archive):
                # Made before the load's first thread, when the viewer has not made it already.
                self.start()
                for _ in range(MOVES):
                    try:
                        await self._folders.claim(archive, stamp)
                        if archive in self._ending:
                            # Its last worker puts the run's lasting copy in place.
                            await asyncio.wait([self._ending[archive]])
                        opened = await open_stored(archive, self.store, stamp, whole)
                        if opened is None:
                            opened = await self._load_in_worker(archive, stamp, whole)
                        break
                    except (AnotherFile, Moved) as moved:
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

    def unpacked(self, archive, stamp=None):
        """The archive's cache directory holding the whole of the archive as it lies at its path
        now, held so until the block ends (``async with keeper.unpacked(archive) as stamp:``);
        see ``CacheDirectories.unpacked``."""
        return self._folders.unpacked(archive, stamp)

    def _writers(self, archive):
        """The futures of the parse workers that may still write to the archive's cache
        directory, which is not emptied meanwhile."""
        workers = [worker for worker in self._workers_of.get(archive, ()) if not worker.done()]
        if archive in self._ending:
            workers.append(self._ending[archive])  # its worker writes the caches there
        return workers

    def _forget_overview(self, archive):
        self._overviews.pop(archive, None)

    def _remember_overview(self, archive, stamp, overview):
        if stamp is None:
            return
        if isinstance(overview, BaseException):
            overview = _frameless(overview)  # its traceback would hold the frames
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
            read_end, write_end = answer_pipe()
            # One byte from the worker when it ends over its memory bound.
            note_end, note_write_end = os.pipe()
            try:
                args = (archive, PassedFd(0), PassedFd(1), self.store if stamp is not None else None, whole,
                        stamp, self.parse_memory, ServerPid())
                worker = Bounded(self._forks.start_worker(worker_main, args, fds=(write_end, note_write_end)),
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
            frames = Frames(read_end)
            try:
                loaded = await receive(archive, frames)
            except asyncio.IncompleteReadError:
                raise Exception(why_ended(archive, worker, self.parse_seconds, self.parse_memory)) from None
            finally:
                frames.close()
            # The worker goes on to write the results caches: it keeps its slot until it ends,
            # and the archive's next load waits for it.
            ending = asyncio.ensure_future(reap(worker, kill=False))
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
                        await reap(worker, kill=True)
                finally:
                    slots.release()

    def _worker_ended(self, archive, ended):
        futures = self._workers_of.get(archive)
        if futures is not None:
            futures.discard(ended)
            if not futures:
                del self._workers_of[archive]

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
        index = reader.__dict__.get("sections_dict")
        if index is None or (isinstance(index, record_slices.SectionIndex) and not index.built()):
            index = {}  # an index never read holds nothing of its own to free
        while index:
            for _ in range(min(record_slices.SLICE, len(index))):
                index.popitem()
            await asyncio.sleep(0)
        for task in reader.results.get("scripts") or ():
            sections = task.get("sections") if isinstance(task, dict) else None
            while isinstance(sections, list) and sections:
                del sections[-record_slices.SLICE:]
                await asyncio.sleep(0)
