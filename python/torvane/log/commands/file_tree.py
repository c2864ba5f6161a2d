"""The Files tab's listing of an unpacked archive: what ``GET /results/{rid}/files`` answers.

The listing is the cache directory's tree in pre-order, siblings by lower-case name (stably),
less the viewer's own files at its top and the entries that ``archive.IGNORE_FILES`` skips, with
the members that the unpacking left off the disk in their places. Each entry is a ``TreeEntry``
of the archive's listing without ``item_path``: ``file_name``, ``file_size``, ``is_dir``, ``id``
("depth-index") and ``parent_id`` (the id of the folder that holds it, 0 at the top). The id of
a folder may repeat, but the folder that holds an entry is always the last one before it with
that id, which is how the page builds the tree (and a file's path, from the names above it).

What it costs is what the tree holds: each folder is opened once, from the one above it (or,
going back up, from the one below it through ".."), never by a path from the top, and each
entry is named by its own name. A file a thousand folders deep, listed with whole paths and
each folder's path resolved from the top, was a body of megabytes built in cubic time; one
ten thousand folders deep that the disk could not hold, a body of a hundred megabytes.
"""

import errno
import json
import os
import stat
from fnmatch import fnmatchcase
from pathlib import PurePosixPath

_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC

# A node of the tree: [name, size, is_dir, kids]; kids is None for a file.
_NAME, _SIZE, _IS_DIR, _KIDS = range(4)


class Changed(OSError):
    """The tree changed under the listing (a folder moved while it was walked)."""


class _Ignore:
    """Whether an entry matches a pattern of `patterns` as ``pathlib.Path.match`` matches the
    entry's whole path (`root`, the folders on the way, its name). A relative pattern compares
    its components with as many of the path's from the right end, so those are all it looks
    at; an absolute one (rare) is given the whole path."""

    def __init__(self, root, patterns):
        self.root = PurePosixPath(root).parts
        self.relative, self.absolute = [], []
        for pattern in patterns:
            parts = PurePosixPath(pattern).parts
            if not parts:
                raise ValueError("empty pattern")
            if PurePosixPath(pattern).anchor:
                self.absolute.append(pattern)
            else:
                self.relative.append(parts[::-1])

    def __call__(self, way, name):
        depth = len(self.root) + len(way) + 1
        for parts in self.relative:
            if len(parts) > depth or not fnmatchcase(name, parts[0]):
                continue
            if all(fnmatchcase(self._part(way, back), pattern) for back, pattern in enumerate(parts[1:], 1)):
                return True
        if self.absolute:
            path = PurePosixPath(*self.root, *way, name)
            return any(path.match(pattern) for pattern in self.absolute)
        return False

    def _part(self, way, back):
        """The path's component `back` places left of the entry's name."""
        return way[-back] if back <= len(way) else self.root[len(self.root) + len(way) - back]


def _status(fd, name):
    """The entry's status, links followed; a link that leads nowhere is listed as the link it
    is; None for an entry gone since the folder was read."""
    try:
        return os.stat(name, dir_fd=fd)
    except OSError:
        try:
            return os.lstat(name, dir_fd=fd)
        except FileNotFoundError:
            return None


def _read_folder(fd, node, way, ignore, skip):
    """Fills `node`'s kids from the folder open as `fd`; returns the kids to descend into,
    each with its (device, inode)."""
    folders = []
    for name in os.listdir(fd):
        if skip(name) or ignore(way, name):
            continue
        st = _status(fd, name)
        if st is None:
            continue
        is_dir = stat.S_ISDIR(st.st_mode)
        kid = [name, st.st_size, is_dir, [] if is_dir else None]
        node[_KIDS].append(kid)
        if is_dir:
            folders.append((kid, (st.st_dev, st.st_ino)))
    return folders


def _moved():
    return Changed(errno.ESTALE, "a folder moved while the tree was listed")


def walk(root, ignore_patterns=(), own=((), ())):
    """The tree below the folder `root` as nodes (the root's own, named ""). `own` is (names,
    prefixes) of the viewer's files at the top, which are left out with all they hold."""
    names, prefixes = set(own[0]), tuple(own[1])
    ignore = _Ignore(root, ignore_patterns)
    top = ["", 0, True, []]
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        st = os.fstat(fd)
        way = []  # the names of the folders from the root down to the one open
        # Per folder from the root down to the one open: its (device, inode), the folders in
        # it still to visit.
        stack = [((st.st_dev, st.st_ino), iter(_read_folder(
            fd, top, way, ignore, lambda name: name in names or name.startswith(prefixes))))]
        while stack:
            kid = next(stack[-1][1], None)
            if kid is None:
                stack.pop()
                if stack:  # back up to the folder above, which must be the one left
                    up = os.open("..", _FOLDER, dir_fd=fd)
                    os.close(fd)
                    fd = up
                    st = os.fstat(fd)
                    if (st.st_dev, st.st_ino) != stack[-1][0]:
                        raise _moved()
                    way.pop()
                continue
            node, ident = kid
            try:
                down = os.open(node[_NAME], _FOLDER, dir_fd=fd)
            except OSError as exc:
                if exc.errno == errno.ELOOP:
                    continue  # a link to a folder: listed, not followed
                if exc.errno in (errno.ENOENT, errno.ENOTDIR):
                    node[_IS_DIR] = None  # gone since its folder was read: left out
                    continue
                raise
            st = os.fstat(down)
            if (st.st_dev, st.st_ino) != ident:
                os.close(down)
                raise _moved()
            os.close(fd)
            fd = down
            way.append(node[_NAME])
            stack.append((ident, iter(_read_folder(fd, node, way, ignore, lambda name: False))))
    finally:
        os.close(fd)
    return top


def add_off_disk(top, members):
    """Adds to the tree `top` the members that are not on disk: `members` maps each one's path
    ('/'-separated) to (size, is_dir). The folders that hold them and are not on disk are added
    too (size 0). Each is found from the top by its path's own names, one step per name."""
    folders = {}  # id(node) -> {name: kid folder}, made when first looked into

    def folder_kids(node):
        kids = folders.get(id(node))
        if kids is None:
            kids = folders[id(node)] = {kid[_NAME]: kid for kid in node[_KIDS] if kid[_IS_DIR]}
        return kids

    for path, (size, is_dir) in members.items():
        *parents, name = path.split("/")
        node = top
        for part in parents:
            kids = folder_kids(node)
            kid = kids.get(part)
            if kid is None:
                kid = kids[part] = [part, 0, True, []]
                node[_KIDS].append(kid)
            node = kid
        kids = folder_kids(node)
        if is_dir and name in kids:
            continue
        kid = [name, size, bool(is_dir), [] if is_dir else None]
        node[_KIDS].append(kid)
        if is_dir:
            kids[name] = kid
    return top


def entries(top):
    """The tree's entries in pre-order, siblings by lower-case name (stably), each numbered by
    its depth and its place among its siblings."""
    out = []
    key = lambda node: node[_NAME].lower()  # noqa: E731
    stack = [(iter(sorted(top[_KIDS], key=key)), 0, 0, [0])]
    while stack:
        kids, depth, parent_id, index = stack[-1]
        node = next(kids, None)
        if node is None:
            stack.pop()
            continue
        if node[_IS_DIR] is None:
            continue
        ident = f"{depth}-{index[0]}"
        index[0] += 1
        out.append({"file_name": node[_NAME], "file_size": node[_SIZE], "is_dir": node[_IS_DIR], "id": ident,
                    "parent_id": parent_id})
        if node[_IS_DIR]:
            stack.append((iter(sorted(node[_KIDS], key=key)), depth + 1, ident, [0]))
    return out


def listing_json(root, ignore_patterns, own, off_disk):
    """The Files tab's listing of the cache directory `root` as JSON bytes (see the module's
    docstring); `off_disk` maps the paths of the members not on disk to (size, is_dir)."""
    top = walk(root, ignore_patterns, own)
    if off_disk:
        add_off_disk(top, off_disk)
    return json.dumps(entries(top), default=str).encode()
