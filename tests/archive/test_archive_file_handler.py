import os
import pathlib
import subprocess
import sys

import pytest

from archive_helpers import build_zip
from torvane.log.commands import archive as A


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "b.txt").write_text("b")
    (tmp_path / "A.log").write_text("a" * 10)
    (tmp_path / "a.pyc").write_bytes(b"")
    (tmp_path / "c").mkdir()
    (tmp_path / "c" / "one.txt").write_text("1")
    (tmp_path / "c" / "__pycache__").mkdir()
    (tmp_path / "c" / "__pycache__" / "x.txt").write_text("x")
    (tmp_path / "c" / "d").mkdir()
    (tmp_path / "c" / "d" / "deep.txt").write_text("deep")
    (tmp_path / "c" / "taskresults").write_text("hidden by pattern")
    (tmp_path / ".hidden").write_text("")
    return tmp_path


def test_listing_is_preorder_with_ids_indices_and_ignores(tree, run):
    listing = run(A.FileHandler(tree).listdir())
    rows = [(e["item_path"], e["id"], e["parent_id"], e["is_dir"]) for e in listing]
    assert rows == [
        (".hidden", "0-0", 0, False),
        ("A.log", "0-1", 0, False),
        ("b.txt", "0-3", 0, False),  # a.pyc skipped but uses index 2
        ("c", "0-4", 0, True),
        ("c/d", "1-1", "0-4", True),  # __pycache__ (index 0) skipped with its subtree
        ("c/d/deep.txt", "2-0", "1-1", False),
        ("c/one.txt", "1-2", "0-4", False),
    ]
    first = listing[1]
    assert list(first) == ["file_name", "file_size", "is_dir", "id", "parent_id", "item_path"]
    assert first["file_name"] == "A.log" and first["file_size"] == 10
    assert listing[3]["file_size"] == os.stat(tree / "c").st_size


def test_a_deep_listing_resolves_no_folder_from_the_top(tmp_path, run, monkeypatch):
    # Each folder of a chain is checked to lie inside; resolved from the top, component by
    # component, that was a status call per folder above it, for every folder: a chain 1,000
    # deep took 16 s. Only the links (one leads back in, one out) are resolved the long way.
    chain = tmp_path / "/".join(["d"] * 300)
    chain.mkdir(parents=True)
    (chain / "leaf.txt").write_text("x")
    (chain / "sub").mkdir()
    (chain / "sub" / "s.txt").write_text("s")
    (chain / "back_in").symlink_to(chain / "sub")
    (chain / "out").symlink_to(tmp_path.parent)
    looked_at = []
    real_lstat = os.lstat

    def lstat(path, *args, **kwargs):
        looked_at.append(path)
        return real_lstat(path, *args, **kwargs)

    monkeypatch.setattr(os, "lstat", lstat)
    listing = run(A.FileHandler(tmp_path).listdir())
    monkeypatch.undo()
    below = "d/" * 300
    assert [e["item_path"] for e in listing[299:]] == [below[:-1]] + [below + name for name in (
        "back_in", "back_in/s.txt", "leaf.txt", "out", "sub", "sub/s.txt")]
    if os.environ.get("TORVANE_FAST_PATHS") != "0":
        assert len(looked_at) < 3000, len(looked_at)


def test_listing_reads_ignore_patterns_at_call_time(tree, run, monkeypatch):
    monkeypatch.setattr(A, "IGNORE_FILES", ["*.log"])
    names = [e["item_path"] for e in run(A.FileHandler(tree).listdir())]
    assert "A.log" not in names and "a.pyc" in names and "c/__pycache__/x.txt" in names


def test_listing_a_subfolder_keeps_paths_relative_to_dir(tree, run):
    listing = run(A.FileHandler(tree).listdir("c/d"))
    assert [(e["item_path"], e["id"], e["parent_id"]) for e in listing] == [
        ("c/d/deep.txt", "0-0", 0)
    ]
    # Down one folder and back up again is inside; names are joined as the caller gave them.
    down_up = run(A.FileHandler(tree).listdir(folder="c/d/.."))
    assert [e["item_path"] for e in down_up][:2] == ["c/d/../d", "c/d/../d/deep.txt"]


def test_top_level_pycache_listed_when_dir_is_dot(tmp_path, run, monkeypatch):
    (tmp_path / "__pycache__").mkdir()
    monkeypatch.chdir(tmp_path)
    assert [e["file_name"] for e in run(A.FileHandler(".").listdir())] == ["__pycache__"]


@pytest.mark.parametrize("folder", ["..", "../x", "/etc", "c/../.."])
def test_listing_outside_dir_raises_value_error(tree, run, folder):
    with pytest.raises(ValueError):
        run(A.FileHandler(tree).listdir(folder))


def test_links_that_lead_nowhere_are_listed_as_links(tree, run):
    (tree / "c" / "gone").symlink_to(tree / "nowhere")
    (tree / "loop").symlink_to(tree / "loop")
    listing = {e["item_path"]: e for e in run(A.FileHandler(tree).listdir())}
    for path in ("c/gone", "loop"):
        assert listing[path]["is_dir"] is False
        assert listing[path]["file_size"] == os.lstat(tree / path).st_size
    assert "c/d/deep.txt" in listing and listing["c"]["is_dir"]  # and the rest is listed


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_only_regular_files_are_read(named_pipe, tmp_path, run, monkeypatch, native):
    monkeypatch.setattr(A, "_NATIVE_TEXT", native)
    fifo = named_pipe(tmp_path / "pipe")
    h = A.RunInfoFileHandler(tmp_path)
    for read in (h.read_bytes(fifo, log_size=10), h.read_lines(fifo), h.get_tail_start("pipe")):
        with pytest.raises(OSError, match="Not a regular file"):
            run(read)
    assert run(h.read_file("pipe")) == {"filename": "pipe", "file_content": "Could not read file."}


def test_symlinked_folder_outside_is_listed_not_descended(tree, tmp_path_factory, run):
    outside = tmp_path_factory.mktemp("outside")
    (outside / "secret.txt").write_text("s")
    (tree / "link").symlink_to(outside)
    paths = [e["item_path"] for e in run(A.FileHandler(tree).listdir())]
    assert "link" in paths and not any("secret" in p for p in paths)
    with pytest.raises(ValueError):
        run(A.FileHandler(tree).listdir("link"))


@pytest.mark.parametrize(
    "name, content_type",
    [("notes", "text/plain"), ("page.html", "text/html"), ("pic.svg", "image/svg+xml")],
)
def test_read_file_text_views(tmp_path, run, name, content_type):
    (tmp_path / name).write_text("one\r\ntwo")
    handler = A.FileHandler(tmp_path)
    view = run(handler.read_file(name))
    assert view == {"file_name": name, "file_content": "one\r\ntwo", "content_type": content_type}
    assert run(handler.read_file(name, read_lines=True)) == view


@pytest.mark.parametrize("name", ["data.json", "../escape.txt", "/etc/hostname", "a/../../x"])
def test_read_file_refusals(tmp_path, run, name):
    (tmp_path / "data.json").write_text("{}")
    (tmp_path.parent / "escape.txt").write_text("outside")
    assert run(A.FileHandler(tmp_path).read_file(name)) == {
        "filename": name,
        "file_content": "Could not read file.",
    }


def test_read_file_refuses_symlink_leading_outside(tmp_path, tmp_path_factory, run):
    outside = tmp_path_factory.mktemp("o") / "secret.txt"
    outside.write_text("secret")
    (tmp_path / "link.txt").symlink_to(outside)
    assert run(A.FileHandler(tmp_path).read_file("link.txt"))["file_content"] == "Could not read file."


class ReadsWhatItIsGiven:
    """A read_lines of its own, written as the plain read is: it opens what it is given and
    closes it. Another file of the process then takes the lowest free number."""

    async def read_lines(self, logfile, offset=None, limit=None, log_start=0, log_size=-1):
        self.given = logfile
        with open(logfile, newline="\n") as f:
            f.seek(log_start)
            lines = f.readlines(log_size)
        self.other = open(__file__)
        return {"count": len(lines), "file_content": "".join(lines)}


class PlainReadLines(ReadsWhatItIsGiven, A.FileHandler):
    pass


class ArchiveReadLines(ReadsWhatItIsGiven, A.Archive):
    pass


@pytest.mark.parametrize("cls", [A.FileHandler, PlainReadLines])
def test_read_file_errors_propagate_naming_the_path(tmp_path, run, cls):
    (tmp_path / "bad.txt").write_bytes(b"\xff\xfe")
    (tmp_path / "sub").mkdir()
    h = cls(tmp_path)
    for name, error in (("missing.txt", FileNotFoundError), ("sub", IsADirectoryError)):
        with pytest.raises(error) as caught:
            run(h.read_file(name))
        assert caught.value.filename == str(tmp_path / name)
        assert str(caught.value).endswith(f": {str(tmp_path / name)!r}")
    with pytest.raises(UnicodeDecodeError):
        run(h.read_file("bad.txt"))


@pytest.mark.parametrize("cls", [PlainReadLines, ArchiveReadLines])
def test_read_file_hands_an_overriding_read_lines_the_full_path(tmp_path, run, cls):
    if cls is ArchiveReadLines:
        (tmp_path / "cache").mkdir()
        h = cls(build_zip(tmp_path / "run.zip", {"a.txt": "a\n"}), unzip_dir=tmp_path / "cache")
    else:
        (tmp_path / "a.txt").write_text("a\n")
        h = cls(tmp_path)
    assert run(h.read_file("a.txt"))["file_content"] == "a\n"
    assert h.given == str(h.dir / "a.txt")
    # Nothing closed what the read_lines opened after its own file was closed.
    os.fstat(h.other.fileno())
    h.other.close()


@pytest.fixture
def hundred(tmp_path):
    path = tmp_path / "hundred.log"
    path.write_text("".join(chr(48 + i % 40) for i in range(100)))
    return path


@pytest.mark.parametrize(
    "kwargs, count, span",
    [
        ({}, 100, (0, 100)),
        ({"offset": 100}, 100, (0, 0)),
        ({"offset": 90, "limit": 20}, 100, (90, 100)),
        ({"offset": 5, "limit": 0}, 100, (0, 0)),
        ({"offset": 5, "limit": -1}, 100, (5, 100)),
        ({"log_start": 10, "log_size": 20}, 20, (10, 30)),
        ({"log_start": 10, "log_size": 20, "offset": 5, "limit": 5}, 20, (15, 20)),
    ],
)
def test_read_bytes_pages(hundred, run, kwargs, count, span):
    text = hundred.read_text()
    page = run(A.FileHandler(hundred.parent).read_bytes(hundred, **kwargs))
    assert page == {"count": count, "file_content": text[span[0] : span[1]]}


def test_read_bytes_past_the_region_does_not_open_the_file(tmp_path, run):
    page = run(A.FileHandler(tmp_path).read_bytes(tmp_path / "nope", log_size=50, offset=60))
    assert page == {"count": 50, "file_content": ""}
    with pytest.raises(FileNotFoundError):
        run(A.FileHandler(tmp_path).read_bytes(tmp_path / "nope"))


def test_multibyte_pages_count_characters_from_byte_positions(tmp_path, run):
    path = tmp_path / "utf8.log"
    path.write_text("äöü-xyz\n", encoding="utf-8")  # 3 two-byte characters
    h = A.FileHandler(tmp_path)
    first = run(h.read_bytes(path, offset=0, limit=4))
    assert first == {"count": 11, "file_content": "äöü-"}
    # The next page starts at byte 4, inside the text already shown (in the middle of "ü").
    assert run(h.read_bytes(path, offset=2, limit=2))["file_content"] == "öü"
    with pytest.raises(UnicodeDecodeError):
        run(h.read_bytes(path, offset=1, limit=2))


@pytest.fixture
def three(tmp_path):
    path = tmp_path / "three.log"
    path.write_text("aa\nbb\ncc\n")
    return path


@pytest.mark.parametrize("log_size, lines", [(2, 1), (5, 2), (6, 3), (-1, 3), (0, 3), (100, 3)])
def test_read_lines_size_hint(three, run, log_size, lines):
    page = run(A.FileHandler(three.parent).read_lines(three, log_size=log_size))
    assert page == {"count": lines, "file_content": "aa\nbb\ncc\n"[: 3 * lines]}


@pytest.mark.parametrize(
    "offset, limit, content",
    [(0, 0, ""), (1, 1, "bb\n"), (1, 10, "bb\ncc\n"), (-2, 1, "bb\n"), (5, 2, ""), (0, -1, "aa\nbb\n")],
)
def test_read_lines_slices(three, run, offset, limit, content):
    page = run(A.FileHandler(three.parent).read_lines(three, offset=offset, limit=limit))
    assert page == {"count": 3, "file_content": content}


@pytest.mark.parametrize("kwargs", [{"offset": 1}, {"limit": 1}])
def test_read_lines_needs_both_or_neither(three, run, kwargs):
    with pytest.raises(TypeError):
        run(A.FileHandler(three.parent).read_lines(three, **kwargs))


def test_reads_reject_negative_positions(three, run):
    h = A.FileHandler(three.parent)
    with pytest.raises(ValueError, match="negative seek position"):
        run(h.read_lines(three, log_start=-1))
    with pytest.raises(ValueError, match="negative seek position"):
        run(h.read_bytes(three, log_start=-5, log_size=3))


# Inputs where a C++ text path and the interpreter's text layer could disagree.
TRICKY = [
    b"crlf\r\nlone\rcr\n",
    b"no final newline",
    b"\xe2\x80\xa8 line separator is not a line end\nnext\n",
    b"\xc3\xa4" * 5000 + b"\n" + b"x" * 70000 + b"\nend",  # multi-byte text across reads
    b"\xef\xbb\xbfbom\n",
    b"\n\n\n",
    b"",
    b"\xf0\x9f\x98\x80 astral\n",
]


@pytest.mark.parametrize("data", TRICKY)
@pytest.mark.parametrize(
    "call",
    [
        lambda h, p: h.read_bytes(p),
        lambda h, p: h.read_bytes(p, offset=3, limit=5000),
        lambda h, p: h.read_bytes(p, log_start=2, log_size=9, offset=0, limit=-1),
        lambda h, p: h.read_lines(p),
        lambda h, p: h.read_lines(p, log_size=40),
        lambda h, p: h.read_lines(p, offset=1, limit=2, log_start=1),
        lambda h, p: h.read_bytes(p, log_start=1.5, log_size=3),
        lambda h, p: h.read_bytes(p, log_size=3, offset=0, limit=1.5),
    ],
)
def test_native_and_python_text_paths_agree(tmp_path, run, monkeypatch, data, call):
    path = tmp_path / "t.log"
    path.write_bytes(data)
    h = A.FileHandler(tmp_path)

    def outcome():
        try:
            return run(call(h, path))
        except (UnicodeDecodeError, FileNotFoundError, TypeError) as e:
            return type(e)

    native = outcome()
    monkeypatch.setattr(A, "_NATIVE_TEXT", False)
    assert outcome() == native


def test_paths_may_be_text_or_path_objects(three, run):
    h = A.FileHandler(str(three.parent))
    assert isinstance(h.dir, pathlib.Path)
    assert run(h.read_lines(str(three))) == run(h.read_lines(three))


def test_undecodable_bytes_fail_the_pages_whose_block_holds_them(tmp_path, run):
    path = tmp_path / "mixed.log"
    path.write_bytes(b"good line\n\xff bad\n")
    h = A.FileHandler(tmp_path)
    # The interpreter's text files decode a whole block at a time: the bad bytes fail the
    # pages before them too, on either path.
    for read in (h.read_bytes(path, offset=0, limit=5), h.read_lines(path, log_size=3)):
        with pytest.raises(UnicodeDecodeError):
            run(read)
    with pytest.raises(UnicodeDecodeError) as caught:
        run(h.read_bytes(path, offset=8, limit=5))
    assert caught.value.reason == "invalid start byte"
    with pytest.raises(UnicodeDecodeError):
        run(h.read_lines(path))


@pytest.mark.parametrize("read, kwargs, plain", [
    # Without a size the page's size is the file's: found by stat, as pathlib finds it.
    ("read_bytes", {}, lambda name: pathlib.Path(name).stat()),
    ("read_bytes", {"log_size": 5}, open),
    ("read_lines", {}, open),
])
def test_reads_refuse_a_name_with_a_nul_byte(three, run, read, kwargs, plain):
    # The file system would see only the name up to the NUL: "three.log" here. The refusal is
    # the interpreter's own, in its own words (which differ between versions).
    name = str(three) + "\0.secret"
    with pytest.raises(ValueError) as expected:
        plain(name)
    with pytest.raises(ValueError) as caught:
        run(getattr(A.FileHandler(three.parent), read)(name, **kwargs))
    assert str(caught.value) == str(expected.value)


CHANGING_PATTERNS = """
import asyncio, pathlib, sys
from torvane.log.commands import archive as A
A.IGNORE_FILES = ["*.p%d" % n + "x" * 200 for n in range(50)]
real = pathlib.PurePath.match

def match(self, pattern):
    # The first pattern matched empties the list, and the memory it held is used again.
    if A.IGNORE_FILES:
        A.IGNORE_FILES.clear()
        junk = [bytes(2000) for _ in range(5000)]
        del junk
        globals()["keep"] = [[n] * 60 for n in range(3000)]
    return real(self, pattern)

pathlib.PurePath.match = match
print(sorted(e["item_path"] for e in asyncio.run(A.FileHandler(sys.argv[1]).listdir())))
"""


def test_patterns_changed_while_a_listing_reads_them(tmp_path):
    # Python's loop over the patterns sees the list as it stands: once emptied, it ends.
    for n in range(3):
        (tmp_path / f"f{n}.txt").write_text("x")
    out = subprocess.run([sys.executable, "-c", CHANGING_PATTERNS, str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "['f0.txt', 'f1.txt', 'f2.txt']"


def test_a_listing_whose_entries_python_code_empties(tmp_path, run, monkeypatch):
    # The sorted entries are iterated as Python iterates a list: a subfolder's listing (a
    # subclass's own) that empties the list ends the loop.
    import builtins

    for name in ("a", "b", "c"):
        (tmp_path / name).mkdir()
    real_sorted, made = builtins.sorted, []

    def sorting(items, key=None):
        made.append(real_sorted(items, key=key))
        return made[-1]

    class Emptying(A.FileHandler):
        async def listdir(self, folder=None, _depth=0, _parent_id=0):
            if made:
                made[0].clear()
            return await super().listdir(folder=folder, _depth=_depth, _parent_id=_parent_id)

    monkeypatch.setattr(builtins, "sorted", sorting)
    listing = run(Emptying(tmp_path).listdir())
    monkeypatch.undo()
    assert [e["item_path"] for e in listing] == ["a"]
