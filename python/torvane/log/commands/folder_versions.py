"""Which version of its archive a cache directory holds, and the reads that trust it.

An archive's version is its stamp: the device, inode, size, modification and status change
time of the file at its path. A cache directory names, in its version file, the version of the
archive that everything in it comes from, and whether the whole archive is unpacked there. The
file is written whole or not at all (a new file renamed over it): as the directory is claimed
for a version, emptied, and again once an unpacking of that version has completed. Whatever is
put there comes from the file that lay at the archive's path at that moment: it is of the
version named unless the path has held another file since, and a file that left the path never
comes back with the same stamp (moving or linking it changes its status time), so the version
named is never the one at the path again.

A read of a cache directory (a listing, a page, a download, a section log or a parse) therefore
takes it only when its version is the archive as it lies at its path now, checked under the
archive's unpack lock. Any other directory, which holds a former version's members, is emptied
first, under that lock, once nothing reads from it and no parse worker writes to it, before
anything of the new version is unpacked there.
"""

import asyncio
import contextlib
import json
import logging
import os
import stat
import zipfile

from torvane.log.commands import settings

logger = logging.getLogger(__name__)

# Loads that find the archive another file than the one they were asked for, in a row, before
# the run answers that its archive keeps changing.
MOVES = 5


def stamp_of(path):
    """What tells that an archive file changed on disk, or None when it cannot be seen."""
    try:
        return stamp_of_stat(os.stat(path))
    except (OSError, ValueError, TypeError):
        return None


def stamp_of_stat(st):
    # The status change time too: renaming a file changes it, so a file moved away and back
    # (another one lying at its path meanwhile) is not taken for the one seen before.
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def is_our_archive(archive):
    try:
        from torvane.log.commands.archive import Archive
    except ImportError:
        return False
    return isinstance(archive, Archive)


def empty_directory(directory):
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


class TooLarge(Exception):
    """Unpacking the archive would cost more than ``VIEWER_UNPACK_BYTES``."""


class DamagedMember(zipfile.BadZipFile):
    """A member that the archive cannot give back as it declares it, where zipfile itself
    raises nothing: its data inflates past, or ends before, its declared size. The unpacking
    fails on it as on zipfile's own errors for a member (see ``zip_members.reading``), whatever
    the member's name; `member` (and `damaged_member`, as on those errors) is its name in the
    zip and `why` says what is wrong with it."""

    def __init__(self, member, why):
        from torvane.log.commands.zip_members import mark_damaged

        super().__init__(why)
        self.member, self.why = member, why
        mark_damaged(self, member)

    def __reduce__(self):  # as a parse worker hands it back
        return type(self), (self.member, self.why)


def own_names():
    """(names, prefixes): the top-level names in a cache directory of the viewer's own files,
    which no member of the archive is: its results cache, the version file, the markers of an
    unpacking and a parse; staging folders, and the version file while it is written, begin
    with the prefixes. A member whose path begins with one is never unpacked there: the viewer
    reads it from the zip (see ``Archive._off_disk``)."""
    try:
        from torvane.log.commands import archive as archive_module
    except ImportError:
        archive_module = None
    names = [settings.CACHED_RESULT_FILE, settings.UNPACKED_VERSION_FILE]
    for constant in ("ARCHIVE_FILE", "PARSING_FLAG"):
        value = getattr(archive_module, constant, None)
        if isinstance(value, str):
            names.append(value)
    return names, [".unpack-", settings.UNPACKED_VERSION_FILE + "."]


def _version_now(archive):
    """The stamp of the archive file at its path now; FileNotFoundError when there is none,
    NotAnArchive when a folder (or anything else that is not a file) lies there."""
    st = os.stat(archive.file)
    if not stat.S_ISREG(st.st_mode):
        raise NotAnArchive(f"The archive {archive.file} is not a zip file")
    return stamp_of_stat(st)


def folder_version(folder):
    """(stamp, whole) named by the cache directory's version file, or None."""
    try:
        with open(os.path.join(folder, settings.UNPACKED_VERSION_FILE), "rb") as f:
            stamp, whole = json.loads(f.read())
        return tuple(stamp), whole is True
    except (OSError, ValueError, TypeError):
        return None


def mark_folder(folder, stamp, whole):
    path = os.path.join(folder, settings.UNPACKED_VERSION_FILE)
    partial = f"{path}.{os.getpid()}.part"
    try:
        with open(partial, "w") as f:
            json.dump([list(stamp), whole], f)
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(partial)  # a full disk leaves no half-written version behind
        raise


def _empty_for(folder, stamp):
    """The cache directory emptied and claimed for `stamp` (on a thread). Its version file goes
    first: a directory half emptied names no version."""
    try:
        os.unlink(os.path.join(folder, settings.UNPACKED_VERSION_FILE))
    except FileNotFoundError:
        pass
    empty_directory(folder)
    mark_folder(folder, stamp, False)


def _log_unwritten(archive):
    """One line for the members that the archive's unpacking could not write, if any."""
    unwritten = [(path, member[2]) for path, member in (getattr(archive, "_off_disk", None) or {}).items()
                 if member[2] is not None]
    if unwritten:
        path, why = unwritten[0]
        more = f" and {len(unwritten) - 1} more" if len(unwritten) > 1 else ""
        logger.warning("%s: %r%s could not be unpacked (%s); the rest of the run is served",
                       os.path.basename(os.fspath(archive.file)), path[:200], more, why)


class CacheDirectories:
    """The archives' cache directories as the viewer reads and claims them: who reads each,
    and emptying one of another version once nothing reads from it and no parse worker writes
    to it.

    `writers(archive)` gives the futures of the parse workers that may still write to the
    archive's cache directory (each done once its worker has ended); `forget(archive)` is told
    when the directory is emptied, with what was known of the version it held."""

    def __init__(self, writers, forget):
        self._writers, self._forget = writers, forget
        self._users = {}  # archive -> [reads of its cache directory under way, asyncio.Event when none]

    async def claim(self, archive, stamp):
        """The archive's cache directory claimed for the version of `stamp`, emptied first when
        it names another one; Moved when the archive at the path is not of `stamp` now."""
        lock = _unpack_lock(archive)
        async with lock:
            now = _version_now(archive)
            if now != stamp:
                raise Moved(now)
            version = folder_version(archive.dir)
            if version is None or version[0] != stamp:
                self._forget(archive)
                await self._empty(archive, stamp)

    async def _empty(self, archive, stamp):
        """Empties the cache directory and claims it for `stamp`, under the unpack lock (held
        by the caller): once the reads of it under way have ended and no parse worker can write
        to it, and until the emptying has ended, also when the caller is cancelled meanwhile."""
        while True:
            users = self._users.get(archive)
            workers = self._writers(archive)
            if users is not None and users[0]:
                await users[1].wait()
            elif workers:
                await asyncio.wait(workers)
            else:
                break
        archive._uncompressed = False
        emptying = asyncio.get_running_loop().run_in_executor(None, _empty_for, archive.dir, stamp)
        await asyncio.shield(emptying)

    def _hold(self, archive):
        users = self._users.get(archive)
        if users is None:
            users = self._users[archive] = [0, asyncio.Event()]
        users[0] += 1
        users[1].clear()

    def _let_go(self, archive):
        users = self._users[archive]
        users[0] -= 1
        if users[0] == 0:
            users[1].set()
            del self._users[archive]

    @contextlib.asynccontextmanager
    async def unpacked(self, archive, stamp=None):
        """The archive's cache directory holding the whole of the archive as it lies at its path
        now, and so held until the block ends: nothing empties it meanwhile. Yields the stamp
        of that version. With `stamp`, the version that the caller holds the record of: Moved
        when the archive is another one now. FileNotFoundError when it is gone, NotAnArchive
        when no file lies at its path, the zip's own errors when it cannot be unpacked."""
        if not is_our_archive(archive):  # an archive of another kind (a test's double)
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
                version = folder_version(archive.dir)
                if version is None or version[0] != now:
                    self._forget(archive)
                    await self._empty(archive, now)
                    version = (now, False)
                if version[1] and archive._uncompressed:
                    self._hold(archive)
                    break
            # Unpacked by the archive itself, which takes the lock: the archive at the path is
            # what it unpacks, and whether that was this version is told afterwards.
            await archive.extract_archive()
            async with lock:
                if archive._uncompressed and folder_version(archive.dir) == (now, False) and \
                        stamp_of(archive.file) == now:
                    mark_folder(archive.dir, now, True)
                    _log_unwritten(archive)
        else:
            raise KeptChanging(f"The archive {archive.file} kept changing on disk while it was unpacked")
        try:
            yield now
        finally:
            self._let_go(archive)
