"""The cache folders of viewers that are gone.

Each archive unpacks into a temporary folder of its own, which the viewer removes when it ends;
a viewer killed outright leaves them in the temporary folder for good (tens of megabytes each).
So each viewer keeps, beside them, a folder of its own: a lock file that it holds locked for its
whole life, and a ledger that names its archives' folders. A viewer that starts removes the
folders named by the ledgers whose lock it can take: their viewer is gone, whatever became of
its process id. A folder that no ledger names is never removed, and neither is one whose viewer
still holds its lock (the lock goes with the viewer's last process, its fork server included).
"""

import contextlib
import fcntl
import logging
import os
import stat
import tempfile
import weakref

from torvane.log.commands.folder_versions import empty_directory

logger = logging.getLogger(__name__)

VIEWER_FOLDER_PREFIX = "torvane.viewer."
_LOCK, _LEDGER = "lock", "folders"


def _archive_folder_prefix():
    try:
        from torvane.log.commands.archive import TEMP_DIR_PREFIX
    except ImportError:
        return "torvane.logviewer."
    return TEMP_DIR_PREFIX


def _let_go_of_folder(owner, lock, folder):
    if os.getpid() != owner:  # a forked process of the viewer's
        return
    for name in (_LEDGER, _LOCK):
        with contextlib.suppress(OSError):
            os.unlink(os.path.join(folder, name))
    with contextlib.suppress(OSError):
        os.rmdir(folder)
    os.close(lock)


class CacheFolders:
    """This viewer's folder in the temporary folder: its lock, held until the viewer ends, and
    the ledger of its archives' cache folders."""

    def __init__(self):
        self.root = tempfile.gettempdir()
        self._known = set()
        self._seen = -1
        self.folder, self._finalizer = None, None
        try:
            folder = tempfile.mkdtemp(prefix=VIEWER_FOLDER_PREFIX, dir=self.root)
            # Locked before it takes its name: a lock file that can be seen is never one that a
            # viewer has not locked yet.
            staged = os.path.join(folder, _LOCK + ".new")
            lock = os.open(staged, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            fcntl.flock(lock, fcntl.LOCK_EX)
            os.rename(staged, os.path.join(folder, _LOCK))
        except OSError as exc:
            # The viewer serves all the same (a cache root named by the caller needs none of it).
            logger.warning("the cache folders of this viewer will be left behind if it is killed: %s", exc)
            return
        self.folder = folder
        self._finalizer = weakref.finalize(self, _let_go_of_folder, os.getpid(), lock, folder)

    def track(self, archives, archive=None):
        """Names in the ledger the cache folders of the registry's archives (`archives`, its
        index) when it has changed, and of `archive`, before any of them is written to."""
        found = []
        if len(archives) != self._seen:
            self._seen = len(archives)
            found.extend(archives.values())
        if archive is not None:
            found.append(archive)
        names = []
        for each in found:
            folder = getattr(each, "dir", None) if getattr(each, "_tmpdir", None) is not None else None
            if folder is None:
                continue
            folder = os.path.abspath(os.fspath(folder))
            name = os.path.basename(folder)
            if name not in self._known and os.path.dirname(folder) == os.path.abspath(self.root):
                self._known.add(name)
                names.append(name)
        if names and self._finalizer is not None and self._finalizer.alive:
            with open(os.path.join(self.folder, _LEDGER), "a", encoding="utf-8", errors="surrogateescape") as ledger:
                ledger.write("".join(name + "\n" for name in names))

    def close(self):
        if self._finalizer is not None:
            self._finalizer()


def _owned_folder(path):
    """Whether `path` is a folder (not a link) of this user's."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid()


def sweep_gone_viewers(root, own):
    """Removes the cache folders of the viewers that are gone, and their own folders."""
    prefix = _archive_folder_prefix()
    try:
        with os.scandir(root) as entries:
            viewers = [entry.path for entry in entries
                       if entry.name.startswith(VIEWER_FOLDER_PREFIX) and entry.path != own]
    except OSError:
        return
    for viewer in viewers:
        if not _owned_folder(viewer):
            continue
        try:
            lock = os.open(os.path.join(viewer, _LOCK), os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue  # a viewer that is starting, or a folder that another viewer removes
        try:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # its viewer lives
            try:
                with open(os.path.join(viewer, _LEDGER), encoding="utf-8", errors="surrogateescape") as ledger:
                    names = ledger.read().splitlines()
            except FileNotFoundError:
                names = []
            for name in dict.fromkeys(names):
                path = os.path.join(root, name)
                if not name.startswith(prefix) or os.sep in name or not _owned_folder(path):
                    continue
                try:
                    empty_directory(path)
                    os.rmdir(path)
                except OSError as exc:
                    logger.debug("cache folder %s of a viewer that is gone not removed: %s", path, exc)
            for name in (_LEDGER, _LOCK):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(viewer, name))
            with contextlib.suppress(OSError):
                os.rmdir(viewer)
            logger.info("removed the cache folders of a viewer that is gone (%s)", viewer)
        except Exception:
            logger.warning("cache folders of a viewer that is gone (%s) not removed", viewer, exc_info=True)
        finally:
            os.close(lock)
