"""One rule decides whether a name leads inside a folder, for every reader of such names: the
file handler's listing and file view, the viewer server's member files, the run folder's
tails, and the results model's section logs. A name relative to the folder (browser and
report names) may not be absolute nor climb out lexically; a path (the run folder's names,
section log paths) counts only by where it leads."""

import asyncio
import errno
import functools
import os

import pytest
from archive_helpers import build_zip

from torvane.log.commands import archive as A
from torvane.log.commands.parser.base_parser import LogSection
from torvane.log.commands.server import _member_file

IN, OUT, FOLDER = "inside", "outside", "the folder itself"

# name: (as a relative name, as a path); "{root}" is the folder's absolute path.
CASES = {
    "a.txt": (IN, IN),
    "./a.txt": (IN, IN),
    "sub/b.txt": (IN, IN),
    "sub/../a.txt": (IN, IN),
    "sub/": (IN, IN),
    "": (FOLDER, FOLDER),
    ".": (FOLDER, FOLDER),
    "sub/..": (FOLDER, FOLDER),
    "..": (OUT, OUT),
    "../secret.txt": (OUT, OUT),
    "../root/a.txt": (OUT, IN),  # climbs out by name, leads back in
    "{root}/a.txt": (OUT, IN),
    "{root}": (OUT, FOLDER),
    "/etc/hostname": (OUT, OUT),
    "link_out/secret.txt": (OUT, OUT),  # a symbolic link to the folder's parent
    "link_in/a.txt": (IN, IN),  # a symbolic link that stays inside
    "loop": (IN, IN),  # a link to itself leads nowhere else
    "loop/../../secret.txt": (OUT, OUT),
}


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_text("a\n")
    (root / "sub" / "b.txt").write_text("b\n")
    (tmp_path / "secret.txt").write_text("secret\n")
    (root / "link_out").symlink_to(tmp_path)
    (root / "link_in").symlink_to(root / "sub" / "..")
    (root / "loop").symlink_to(root / "loop")
    return root


class Unpacked(A.FileHandler):
    _uncompressed = True

    async def extract_archive(self):
        pass


def section_read(root, path):
    archive = Unpacked(root)
    archive.file = root / "run.zip"
    section = LogSection(archive, {"id": "1", "log_file": path}, "host1", "")
    try:
        asyncio.run(section.read_log_lines())
    except OSError as exc:
        return exc.errno
    return "read"


@pytest.mark.parametrize("name", CASES)
def test_one_rule_for_names_inside_a_folder(root, name):
    as_name, as_path = CASES[name]
    name = name.format(root=root)
    joined = os.path.join(str(root), name)
    for relative, answer in ((True, as_name), (False, as_path)):
        assert A._path_inside(root, name, relative=relative) == (None if answer == OUT else joined)

    # The file handler: a name outside gives the refusal view and fails a listing.
    handler = A.FileHandler(root)
    if as_name == OUT:
        assert asyncio.run(handler.read_file(name)) == {
            "filename": name, "file_content": "Could not read file."}
        with pytest.raises(ValueError, match="lies outside"):
            asyncio.run(handler.listdir(name))
    elif os.path.isfile(joined):
        assert asyncio.run(handler.read_file(name))["file_content"] == open(joined).read()
    elif name != "loop":
        assert isinstance(asyncio.run(handler.listdir(name)), list)

    # The viewer server: only a file inside is served; the empty name names none.
    archive = type("Archive", (), {"dir": root})
    if as_name == IN and os.path.isfile(joined):
        with os.fdopen(_member_file(archive, name), "rb") as opened:
            assert os.path.samestat(os.fstat(opened.fileno()), os.stat(joined))
    else:
        with pytest.raises(ValueError if as_name == OUT or not name else FileNotFoundError):
            _member_file(archive, name)

    # The run folder's tails take paths.
    tails = A.RunInfoFileHandler(root)
    if as_path == OUT:
        with pytest.raises(ValueError, match="outside the run directory"):
            asyncio.run(tails.get_tail_start(name))
    elif os.path.isfile(joined):
        assert asyncio.run(tails.get_tail_start(name))["start_line"] == 0

    # The results model takes the joined path: one outside fails as a missing file would.
    got = section_read(root, name) if name else None
    if as_path == OUT:
        assert got == errno.ENOENT
    elif os.path.isfile(joined):
        assert got == "read"


@pytest.mark.parametrize("relative", [True, False])
def test_a_name_with_a_nul_byte_is_refused_as_the_interpreter_refuses_it(root, relative):
    with pytest.raises(ValueError, match="null"):
        A._path_inside(root, "a.txt\0/../../secret.txt", relative=relative)


def swap_for_a_link(path, target):
    path.unlink()
    path.symlink_to(target)


def test_a_file_view_shows_the_file_it_opened_not_what_its_name_leads_to_later(root, tmp_path, monkeypatch):
    # Swapped between the open and the read: when the native reads' switch is looked at (fast
    # paths on), or when the descriptor is copied for the worker thread (the plain path).
    swapped = []

    def swap():
        if not swapped:
            swap_for_a_link(root / "a.txt", tmp_path / "secret.txt")
            swapped.append(True)

    class Swapping:
        def __bool__(self):
            swap()
            return True

    real_dup = os.dup
    monkeypatch.setattr(A, "_NATIVE_TEXT", Swapping())
    monkeypatch.setattr(os, "dup", lambda fd: (swap(), real_dup(fd))[1])
    assert asyncio.run(A.FileHandler(root).read_file("a.txt"))["file_content"] == "a\n"
    assert swapped


class Overriding(A.FileHandler):
    async def read_lines(self, logfile, *args, **kwargs):
        return await super().read_lines(logfile, *args, **kwargs)


async def tailed(handler, name):
    return [batch async for batch in handler.tailing_file(name)]


# A ".." after a folder that is not there, or after a file: the system fails such a name, and
# so does every read, whatever the text folds to. Through a link that leads outside, a name is
# refused as before.
UNWALKABLE = {
    "nope/../a.txt": FileNotFoundError,
    "a.txt/../a.txt": NotADirectoryError,
    "sub/nope/../../a.txt": FileNotFoundError,
    "sub/b.txt/../../a.txt": NotADirectoryError,
}


@pytest.mark.parametrize("name", UNWALKABLE)
def test_a_name_the_system_cannot_walk_fails_on_every_read(root, name):
    error = UNWALKABLE[name]
    joined = os.path.join(str(root), name)
    with pytest.raises(error):
        open(joined)
    reads = {
        "file view": lambda: A.FileHandler(root).read_file(name),
        "file view, read_lines overridden": lambda: Overriding(root).read_file(name),
        "tail start": lambda: A.RunInfoFileHandler(root).get_tail_start(name),
    }
    for what, read in reads.items():
        with pytest.raises(error) as caught:
            asyncio.run(read())
        assert caught.value.filename == joined, what
    # A tail ends without a batch, as `tail` ends on a name it cannot open.
    assert asyncio.run(asyncio.wait_for(tailed(A.RunInfoFileHandler(root), name), 10)) == []
    assert section_read(root, name) == {FileNotFoundError: errno.ENOENT,
                                        NotADirectoryError: errno.ENOTDIR}[error]
    with pytest.raises(FileNotFoundError):
        _member_file(type("Archive", (), {"dir": root}), name)


@pytest.mark.parametrize("name", ["link_out/nope/../secret.txt", "link_out/secret.txt/../secret.txt"])
def test_a_name_through_a_link_out_stays_refused(root, name):
    assert asyncio.run(A.FileHandler(root).read_file(name))["file_content"] == "Could not read file."
    with pytest.raises(ValueError, match="outside the run directory"):
        asyncio.run(A.RunInfoFileHandler(root).get_tail_start(name))


def viewer_file_page(archive, name):
    """The viewer's answer to the file page of `name` in `archive`: its status and body."""
    from aiohttp.test_utils import TestClient, TestServer

    from torvane.log.commands.browse_server import BrowseServer

    app = BrowseServer(archive=archive, latest=True)

    async def go():
        client = TestClient(TestServer(app))
        await client.start_server()
        try:
            response = await client.get(f"/results/{app.res_uuid}/file?path={name}")
            return response.status, await response.json()
        finally:
            await client.close()

    return asyncio.run(go())


def test_the_viewers_file_page_shows_the_member_it_checked(tmp_path, monkeypatch):
    from torvane.log.commands import server

    (tmp_path / "secret.txt").write_text("SECRET\n")
    archive = A.Archive(build_zip(tmp_path / "run.zip", {"f/plain.txt": "plain\n"}))
    checked = server._member_file

    def swapped_once_checked(archive, name):
        fd = checked(archive, name)
        swap_for_a_link(archive.dir / "f" / "plain.txt", tmp_path / "secret.txt")
        return fd

    monkeypatch.setattr(server, "_member_file", swapped_once_checked)
    assert viewer_file_page(archive, "f/plain.txt") == (200, {
        "file_name": "f/plain.txt", "file_content": "plain\n", "content_type": "text/plain", "count": 6})


# What the reads of the archives below were handed.
HANDED = []


class ReadingArchive(A.Archive):
    """An archive whose read_bytes is its own: it opens what it is given, reads and closes it."""

    async def read_bytes(self, logfile, log_start=0, log_size=-1, offset=0, limit=0):
        HANDED.append(logfile)
        with open(logfile, newline="\n") as f:
            f.seek(log_start + offset)
            return {"count": log_size, "file_content": f.read(limit or log_size)}


def replaced_on_the_object(path):
    archive = A.Archive(path)
    archive.read_bytes = functools.partial(ReadingArchive.read_bytes, archive)
    return archive


# A read that closes what it is given, handed the viewer's descriptor, closed it under the viewer,
# which then closed that number again, whatever file had taken it meanwhile.
@pytest.mark.parametrize("make, handed", [
    (A.Archive, []),  # the package's own read: handed the descriptor it checked
    (ReadingArchive, ["f/plain.txt"]),
    (replaced_on_the_object, ["f/plain.txt"]),
], ids=["own", "subclass", "replaced on the object"])
def test_the_viewers_file_page_hands_a_read_of_the_objects_own_the_path(tmp_path, make, handed):
    archive = make(build_zip(tmp_path / "run.zip", {"f/plain.txt": "plain\n"}))
    HANDED.clear()
    assert viewer_file_page(archive, "f/plain.txt") == (200, {
        "file_name": "f/plain.txt", "file_content": "plain\n", "content_type": "text/plain", "count": 6})
    assert HANDED == [os.path.join(str(archive.dir), name) for name in handed]
