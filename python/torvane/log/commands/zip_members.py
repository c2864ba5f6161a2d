"""How the viewer reads a member of an archive, on every route that reads one (the Files tab,
downloads, section logs by bytes and by lines, executions).

A member lies in the archive's cache directory where the unpacking put it, unless the unpacking
left it off the disk (``Archive._off_disk``): one under the viewer's own names (its results
cache, the version file, the markers, staging folders), which is never written there, or one
that the disk could not store. A member of the first kind is read from the zip itself; and a
path under the viewer's own names that no such member holds names no member at all: none of
the viewer's own files ever stands for one.
"""

import asyncio
import contextlib
import copy
import errno
import io
import locale
import os
import zipfile

from torvane.log.commands.folder_versions import (DamagedMember, Moved, folder_version, is_our_archive, own_names,
                                                  stamp_of_stat)


def landing(name):
    """The path below the cache directory at which the zip's member `name` is unpacked."""
    return "/".join(part for part in name.split("/") if part not in ("", ".", ".."))


def viewers_own(path):
    """Whether `path` (relative to the cache directory) names one of the viewer's own files,
    however it is spelt."""
    top = os.path.normpath(path).split(os.sep, 1)[0]
    names, prefixes = own_names()
    return top in names or top.startswith(tuple(prefixes))


def off_disk(archive, path):
    """(size, is_dir, reason or None, member name) of the member at `path` (relative to the
    cache directory) that the archive's unpacking left off the disk, or None: one under the
    viewer's own names (read from the zip), or one that could not be written (`reason` says
    why)."""
    members = getattr(archive, "_off_disk", None)
    if not members or not path:
        return None
    return members.get(os.path.normpath(path))


# Damage. A member is damaged when the zip fails to give its bytes back, whatever fails and
# whatever it raises: zlib's, lzma's or bz2's error, zipfile's BadZipFile, RuntimeError or
# NotImplementedError, an EOFError, bz2's OSError (which looks like the disk's), or data that
# ends before, or runs past, the size that the zip declares. So the step that reads them marks
# whatever is raised in it (`reading`), and the marker, never the error's class, tells damage
# from the disk's failures: the error itself stays the one that was raised.

def damaged_member(exc):
    """The name in the zip of the member whose bytes were being read when `exc` was raised, or
    None when `exc` was raised elsewhere."""
    return getattr(exc, "damaged_member", None)


def damage_text(exc):
    """What the viewer says of a damaged member: its name, and the error that its read raised."""
    return f"The archive is damaged at its member {damaged_member(exc)[:200]!r}: {str(exc) or type(exc).__name__}"


@contextlib.contextmanager
def reading(name):
    """The step in which the bytes of the member `name` come out of the zip: what it raises is
    that member's damage (running out of memory aside), marked so and raised as it is."""
    try:
        yield
    except MemoryError:
        raise
    except Exception as exc:
        if damaged_member(exc) is None:
            mark_damaged(exc, name)
        raise


def mark_damaged(exc, name):
    """Marks `exc` as the damage of the member `name`: named in an attribute, which the viewer
    reads, and in a note, which a traceback shows."""
    exc.damaged_member = name
    if hasattr(exc, "add_note"):  # Python 3.11 and later
        exc.add_note(f"The archive is damaged at its member {name[:200]!r}")


class MemberBytes(io.BufferedIOBase):
    """The bytes of the member `info` of the open zip `zf` as they come out of it, each read in
    the `reading` step. Read to its end, the member must hold exactly the size that the zip
    declares for it (zipfile checks its CRC there): zipfile itself stops at the declared size,
    and takes data that ends early for the whole member, so the member is opened as one byte
    longer, and a byte past the size, or an end before it, is DamagedMember before any byte
    past it is handed out. `opener` opens the entry (default: ``zf.open``)."""

    def __init__(self, zf, info, opener=None):
        super().__init__()
        self.member, self._size, self._at, self._raw = info.filename, info.file_size, 0, None
        longer = copy.copy(info)
        longer.file_size = info.file_size + 1
        with reading(self.member):
            self._raw = (opener or zf.open)(longer)

    def readable(self):
        return True

    def seekable(self):
        return self._raw.seekable()

    def read(self, size=-1):
        with reading(self.member):
            data = self._raw.read(size)
            self._at += len(data)
            if self._at > self._size:
                raise DamagedMember(self.member, f"its data runs past the {self._size} bytes that the zip declares")
            if not data and size != 0 and self._at < self._size:
                raise DamagedMember(self.member, f"its data ends after {self._at} of the {self._size} bytes that the "
                                                 "zip declares")
        return data

    read1 = read

    def seek(self, offset, whence=io.SEEK_SET):
        with reading(self.member):
            self._at = self._raw.seek(offset, whence)
        return self._at

    def tell(self):
        return self._at

    def close(self):
        try:
            if self._raw is not None:  # None when opening it failed
                self._raw.close()
        finally:
            super().close()


def read_through(zf, info):
    """Reads the member `info` of the open zip `zf` to its end, keeping nothing: raises as
    `MemberBytes` does for a member the zip cannot give back whole."""
    with MemberBytes(zf, info) as member:
        while member.read(1 << 20):
            pass


def open_entry(zf, info):
    """Opens the member `info` of `zf` and closes it again, in the `reading` step: zipfile's
    own refusal of an entry it cannot read at all (encrypted, a method it does not know)."""
    with reading(info.filename):
        zf.open(info).close()


def extract(zf, member, folder):
    """``zf.extract(member, folder)``, the member's bytes coming out through `MemberBytes`: an
    error while they do is the member's damage, any other (opening or writing the file) the
    disk's."""
    real = zf.open

    def checked_open(name, mode="r", pwd=None, **kwargs):
        if mode != "r":
            return real(name, mode, pwd, **kwargs)
        info = name if isinstance(name, zipfile.ZipInfo) else zf.getinfo(name)
        return MemberBytes(zf, info, lambda entry: real(entry, mode, pwd, **kwargs))

    zf.open = checked_open  # the zip object is this unpacking's own while it runs
    try:
        return zf.extract(member, folder)
    finally:
        del zf.open


def open_member(file, stamp, path, name):
    """(zip, entry): the zip at `file` open, which must be of version `stamp` (else Moved; None
    when the caller holds no version), and its member that lands at `path`, `name` its name in
    the zip (the last entry of that name, which the unpacking would have written)."""
    zf = zipfile.ZipFile(file)
    try:
        if stamp is not None and stamp_of_stat(os.fstat(zf.fp.fileno())) != stamp:
            raise Moved(None)
        info = zf.NameToInfo.get(name)
        if info is None or landing(info.filename) != path:
            found = [each for each in zf.infolist() if landing(each.filename) == path]
            if not found:
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
            info = found[-1]
        return zf, info
    except BaseException:
        zf.close()
        raise


def _text(raw):
    return io.TextIOWrapper(raw, encoding=locale.getpreferredencoding(False), newline="\n")


def member_page(file, stamp, path, name, offset, limit):
    """(text, size): a page of the member read from the zip, as a page of a file on disk is
    read: from byte `offset`, at most `limit` characters of the region in the default text
    encoding."""
    zf, info = open_member(file, stamp, path, name)
    with zf:
        size = info.file_size
        if offset >= size:
            return "", size
        with checked(zf, info) as raw:
            raw.seek(offset)
            return _text(raw).read(min(limit, size - offset)), size


def checked(zf, info):
    """The member `info` of `zf` opened after its bytes have all been read once and found whole:
    nothing of a member is sent before the whole of it is known to be what the zip declares."""
    read_through(zf, info)
    return MemberBytes(zf, info)


class ZipMember:
    """A member read from the zip as a file is read (see `open_member` for the arguments): what
    a download reads and closes."""

    def __init__(self, file, stamp, path, name):
        zf, info = open_member(file, stamp, path, name)
        self._zf, self.size = zf, info.file_size
        try:
            self._file = checked(zf, info)
        except BaseException:
            zf.close()
            raise

    def read(self, size):
        return self._file.read(size)

    def close(self):
        try:
            self._file.close()
        finally:
            self._zf.close()


# Section logs. A report names its sections' log files by path in the cache directory; a path
# at one of the viewer's own names is read from the zip, as the Files tab reads it.

class LogMember:
    """A section's log file that is read from the zip: the archive's zip `file`, the version
    `stamp` that its cache directory holds (None: not known), the member's `path` below the
    directory and its `name` in the zip."""

    __slots__ = ("file", "stamp", "path", "name")

    def __init__(self, file, stamp, path, name):
        self.file, self.stamp, self.path, self.name = file, stamp, path, name


async def log_member(archive, logfile):
    """The member to read from the zip for the section log file `logfile` (a path, inside the
    archive's cache directory), or None when it is read from the disk as it lies.
    FileNotFoundError when it names one of the viewer's own files that no member holds,
    IsADirectoryError for a member that is a folder."""
    folder = getattr(archive, "dir", None)
    if folder is None or not isinstance(logfile, str) or not logfile or not is_our_archive(archive):
        return None  # a run directory (the live view's) holds no files of the viewer's
    path = os.path.relpath(os.path.abspath(logfile), os.path.abspath(folder))
    if path == os.curdir or path == os.pardir or path.startswith(os.pardir + os.sep):
        return None
    if not off_disk(archive, path) and not viewers_own(path):
        return None  # as nearly every section's log: a file in the directory
    if not archive._uncompressed:
        await archive.extract_archive()  # which tells what it left off the disk
    member = off_disk(archive, path)
    if member is None or member[2] is not None:
        if viewers_own(path):
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), logfile)
        return None  # not written: the disk says it is missing
    if member[1]:
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), logfile)
    version = folder_version(folder)
    return LogMember(archive.file, version[0] if version else None, os.path.normpath(path), member[3])


def _seek(raw, start):
    """Seeks a member to byte `start` as a file on disk is sought: a member's own seek would
    take a negative position as 0."""
    if start < 0:
        raise ValueError(f"negative seek position {start}")
    raw.seek(start)


def _lines(member, start, hint):
    """The member's lines from byte `start` as ``readlines(hint)`` gives them."""
    zf, info = open_member(member.file, member.stamp, member.path, member.name)
    with zf, checked(zf, info) as raw:
        _seek(raw, start)
        return _text(raw).readlines(hint)


def _chars(member, start, count):
    zf, info = open_member(member.file, member.stamp, member.path, member.name)
    with zf, checked(zf, info) as raw:
        _seek(raw, start)
        return _text(raw).read(count)


def _size(member):
    zf, info = open_member(member.file, member.stamp, member.path, member.name)
    with zf:
        return info.file_size


def _blocking(function, *args):
    return asyncio.get_running_loop().run_in_executor(None, function, *args)


async def readlines(member, start, hint):
    """The member's lines from byte `start`, `hint` the size hint of ``readlines``."""
    return await _blocking(_lines, member, start, hint)


async def read_bytes(member, log_start, log_size, offset, limit):
    """A page of the member as ``FileHandler.read_bytes`` reads one of a file."""
    if log_size <= 0:
        log_size = await _blocking(_size, member)
    if offset >= log_size:
        return {"count": log_size, "file_content": ""}
    if offset == 0 and limit == 0:
        count = log_size
    else:
        if offset + limit > log_size:
            limit = log_size - offset
        count = limit
    return {"count": log_size, "file_content": await _blocking(_chars, member, log_start + offset, count)}


async def read_lines(member, offset, limit, log_start, log_size):
    """A page of the member's lines as ``FileHandler.read_lines`` reads one of a file."""
    lines = await readlines(member, log_start, log_size)
    if offset is None and limit is None:
        return {"count": len(lines), "file_content": "".join(lines)}
    return {"count": len(lines), "file_content": "".join(lines[offset : offset + limit])}
