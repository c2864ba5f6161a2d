import asyncio
import logging
import pathlib
import shutil
import tempfile
import zipfile

import pytest

from archive_helpers import build_zip
from torvane.log.commands import archive as A

MEMBERS = {"TaskLog.Task-1": "line 1\nline 2\n", "logs/": "", "logs/a.log": "a\r\nb\n"}


def test_new_archive_has_an_empty_temporary_cache_directory(make_zip):
    zpath = make_zip(MEMBERS)
    arch = A.Archive(zpath)
    assert arch.dir.name.startswith("torvane.logviewer.")
    assert arch.dir.parent == pathlib.Path(tempfile.gettempdir())
    assert list(arch.dir.iterdir()) == []
    assert (arch.file, arch.results, arch._result_parser, arch.health, arch._uncompressed) == (
        zpath, None, None, {}, False,
    )
    assert isinstance(arch._tmpdir, tempfile.TemporaryDirectory)
    assert A.Archive(zpath, "").dir.name.startswith("torvane.logviewer.")


def test_cache_root_names_the_directory_after_the_zip(make_zip, tmp_path):
    zpath = make_zip(MEMBERS)
    root = tmp_path / "cache"
    root.mkdir()
    arch = A.Archive(zpath, unzip_dir=root)
    assert arch.dir == root / "run1" and arch.dir.is_dir() and arch._tmpdir is None
    (arch.dir / "kept").write_text("")
    assert (A.Archive(zpath, root).dir / "kept").exists()  # reused as it is
    with pytest.raises(FileNotFoundError):
        A.Archive(zpath, tmp_path / "missing")


def test_first_read_unpacks_everything_once(make_zip, run, archive_debug):
    arch = A.Archive(make_zip(MEMBERS))

    async def reads():
        first = await arch.read_file("logs/a.log")
        archive_debug.clear()
        second = await arch.read_lines(arch.dir / "TaskLog.Task-1", offset=1, limit=1)
        return first, second

    first, second = run(reads())
    assert first["file_content"] == "a\r\nb\n"
    assert second == {"count": 2, "file_content": "line 2\n"}
    assert arch._uncompressed
    assert archive_debug.messages == []  # the second read unpacked nothing
    assert sorted(p.name for p in arch.dir.iterdir()) == ["TaskLog.Task-1", "logs"]


def test_unpack_logs_the_zip_name_and_marks_the_directory(make_zip, run, archive_debug, monkeypatch):
    arch = A.Archive(make_zip(MEMBERS))
    seen = []
    real = A.FileHandler.listdir

    async def spy(self, *args):
        seen.append(sorted(p.name for p in self.dir.iterdir()))
        return await real(self, *args)

    monkeypatch.setattr(A.FileHandler, "listdir", spy)
    run(arch.listdir())
    assert "extract all run1.zip" in archive_debug.messages
    assert seen[0] == ["TaskLog.Task-1", "logs"]  # the marker is gone before the listing
    # extract_archive on an unpacked archive still touches and removes ".archives".
    archive_debug.clear()
    touched = []
    real_touch = pathlib.Path.touch
    monkeypatch.setattr(pathlib.Path, "touch", lambda p, **kw: (touched.append(p.name), real_touch(p, **kw)))
    assert run(arch.extract_archive()) is None
    assert touched == [".archives"] and not (arch.dir / ".archives").exists()
    assert archive_debug.messages == []


def test_debug_lines_go_through_the_module_logger_at_call_time(make_zip, run, monkeypatch, caplog):
    other = logging.getLogger("archive-tests.replacement")
    monkeypatch.setattr(A, "logger", other)
    caplog.set_level(logging.DEBUG, logger=other.name)
    run(A.Archive(make_zip(MEMBERS)).extract_archive())
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(other.name, "extract all run1.zip")]


def test_marker_exists_while_the_method_runs_and_is_listed(make_zip, run, monkeypatch):
    arch = A.Archive(make_zip(MEMBERS))
    run(arch.extract_archive())
    during = {}

    async def parse(self, **kwargs):
        during["listing"] = [e["file_name"] for e in await self.listdir()]
        during["kwargs"] = kwargs
        return "parsed"

    wrapped = A.file_flag(flag_name=A.PARSING_FLAG)(func=parse)  # each named as Python allows
    assert run(wrapped(self=arch, result_store=True)) == "parsed"
    assert ".parsing" in during["listing"] and during["kwargs"] == {"result_store": True}
    assert not (arch.dir / ".parsing").exists()


def test_flagged_methods_take_keywords_only(make_zip, run):
    arch = A.Archive(make_zip(MEMBERS))
    with pytest.raises(TypeError):
        run(arch.parse_archive(True))
    assert not (arch.dir / ".parsing").exists()
    assert asyncio.iscoroutinefunction(A.Archive.parse_archive)


def test_marker_removed_on_failure_and_missing_marker_tolerated(make_zip, run):
    arch = A.Archive(make_zip(MEMBERS))

    async def fails(self):
        raise KeyError("boom")

    async def removes_own_marker(self):
        (self.dir / ".archives").unlink()
        return 7

    with pytest.raises(KeyError):
        run(A.file_flag(".archives")(fails)(arch))
    assert not (arch.dir / ".archives").exists()
    assert run(A.file_flag(flag_name=".archives")(removes_own_marker)(arch)) == 7


def test_stale_marker_of_an_earlier_process_is_cleared(make_zip, tmp_path, run):
    root = tmp_path / "cache"
    root.mkdir()
    arch = A.Archive(make_zip(MEMBERS), root)
    (arch.dir / ".archives").write_text("")
    run(arch.extract_archive())
    assert not (arch.dir / ".archives").exists()


def test_damaged_zip_fails_and_the_next_read_retries(tmp_path, run):
    zpath = tmp_path / "run1.zip"
    zpath.write_bytes(b"PK\x03\x04 definitely not a zip")
    arch = A.Archive(zpath)
    with pytest.raises(zipfile.BadZipFile):
        run(arch.read_file("TaskLog.Task-1"))
    assert not arch._uncompressed and not (arch.dir / ".archives").exists()
    build_zip(zpath, MEMBERS)
    assert run(arch.read_file("TaskLog.Task-1"))["file_content"] == "line 1\nline 2\n"


@pytest.fixture(params=["native", "zipfile"])
def unpack_spy(request, monkeypatch):
    """Runs the test over both unpacking paths; each unpacking makes one staging folder, so a
    spy on its creation (`before(dir)` runs first) sees every unpacking on either path."""
    monkeypatch.setattr(A, "_NATIVE_UNZIP", request.param == "native" and A._NATIVE_UNZIP)
    real = tempfile.mkdtemp

    class Spy:
        calls = []
        before = staticmethod(lambda folder: None)

    def spying(*args, **kwargs):
        if kwargs.get("prefix") == ".unpack-":
            Spy.calls.append(kwargs.get("dir"))
            Spy.before(kwargs.get("dir"))
        return real(*args, **kwargs)

    monkeypatch.setattr(tempfile, "mkdtemp", spying)
    return Spy


def test_concurrent_reads_unpack_once(make_zip, run, unpack_spy):
    arch = A.Archive(make_zip(MEMBERS))

    async def many():
        return await asyncio.gather(*(arch.read_file("logs/a.log") for _ in range(8)))

    views = run(many())
    assert len(unpack_spy.calls) == 1 and all(v["file_content"] == "a\r\nb\n" for v in views)


def test_cancelled_unpack_keeps_others_waiting_until_the_worker_ends(make_zip, run, unpack_spy):
    import threading

    gate = threading.Event()
    unpack_spy.before = lambda folder: gate.wait(5)
    arch = A.Archive(make_zip(MEMBERS))

    async def scenario():
        first = asyncio.ensure_future(arch.extract_archive())
        await asyncio.sleep(0.05)
        first.cancel()
        second = asyncio.ensure_future(arch.read_file("logs/a.log"))
        await asyncio.sleep(0.05)
        assert not second.done()  # waits for the worker that is still unpacking
        gate.set()
        return await second, first.cancelled()

    view, cancelled = run(scenario())
    assert cancelled and view["file_content"] == "a\r\nb\n" and len(unpack_spy.calls) == 1


def test_async_with_unpacks_parses_and_removes_the_directory(make_zip, run, readers):
    from archive_helpers import reader_class

    readers({"TaskLog.Task-1": reader_class("Raw", "TaskLog.Task-1")})
    arch = A.Archive(make_zip(MEMBERS))
    cache = arch.dir

    async def use():
        async with arch as entered:
            assert entered is arch and arch._uncompressed
            assert arch.results.results["meta"]["report"] == "TaskLog.Task-1"
        return cache.exists()

    assert run(use()) is False
    assert arch.dir is None and arch.results is None and arch._uncompressed
    with pytest.raises(Exception):
        run(arch.listdir())
    with pytest.raises(Exception):
        run(arch.parse_archive())


def test_exception_inside_async_with_propagates(make_zip, run, readers):
    from archive_helpers import reader_class

    readers({"TaskLog.Task-1": reader_class("Raw", "TaskLog.Task-1")})
    arch = A.Archive(make_zip(MEMBERS))

    async def use():
        async with arch:
            raise LookupError("inside")

    with pytest.raises(LookupError):
        run(use())
    assert arch.dir is None


def test_exit_with_cache_root_keeps_everything(make_zip, tmp_path, run, readers):
    from archive_helpers import reader_class

    readers({"TaskLog.Task-1": reader_class("Raw", "TaskLog.Task-1")})
    root = tmp_path / "cache"
    root.mkdir()
    arch = A.Archive(make_zip(MEMBERS), root)

    async def use():
        async with arch:
            pass

    run(use())
    run(arch.__aexit__(exc_type=None, exc_value=None, traceback=None))
    assert arch.dir == root / "run1" and (root / "run1" / "TaskLog.Task-1").exists()
    assert arch.results is not None


def test_exit_after_the_temporary_directory_went_elsewhere(make_zip, run):
    arch = A.Archive(make_zip(MEMBERS))
    run(arch.read_file("logs/a.log"))
    shutil.rmtree(arch.dir)  # as the standard clean-up, a directory gone already is no failure
    run(arch.__aexit__(None, None, None))
    assert arch.dir is None


@pytest.mark.parametrize("with_root", [False, True], ids=["temporary", "cache root"])
def test_text_paths_work_like_path_objects(make_zip, tmp_path, run, readers, archive_debug, with_root):
    from archive_helpers import reader_class

    readers({"TaskLog.Task-1": reader_class("Raw", "TaskLog.Task-1")})
    zpath = make_zip(MEMBERS)
    root = tmp_path / "cache"
    root.mkdir()
    arch = A.Archive(str(zpath), str(root)) if with_root else A.Archive(str(zpath))
    assert arch.file == str(zpath)  # kept as given

    async def use():
        async with arch:
            view = await arch.read_file("logs/a.log")
            listing = [e["item_path"] for e in await arch.listdir()]
            page = await arch.read_bytes(str(arch.dir / "TaskLog.Task-1"), offset=0, limit=4)
            lines = await arch.read_lines(str(arch.dir / "TaskLog.Task-1"), offset=1, limit=1)
            return view, listing, page, lines, arch.results.results["meta"]["report"]

    view, listing, page, lines, report = run(use())
    assert view["file_content"] == "a\r\nb\n" and listing == ["logs", "logs/a.log", "TaskLog.Task-1"]
    assert page == {"count": 14, "file_content": "line"} and lines["file_content"] == "line 2\n"
    assert report == "TaskLog.Task-1" and "extract all run1.zip" in archive_debug.messages
    if with_root:
        assert arch.dir == root / "run1"


@pytest.mark.parametrize("name", ["..zip", "...zip"])
def test_zip_whose_stem_is_a_dot_folder_is_refused_under_a_cache_root(tmp_path, name):
    root = tmp_path / "outer" / "cache"
    root.mkdir(parents=True)
    zpath = build_zip(tmp_path / name, MEMBERS)
    before = sorted(p for p in tmp_path.rglob("*"))
    with pytest.raises(ValueError, match="cache directory"):
        A.Archive(zpath, root)
    assert sorted(p for p in tmp_path.rglob("*")) == before
    # A temporary cache directory has a name of its own: such a zip still opens there.
    assert A.Archive(zpath).dir.name.startswith("torvane.logviewer.")
