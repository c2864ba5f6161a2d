"""Whether the archive's native reads apply: what `_line_reads` answers for the read in place
((True, None) for its own, else (False, the read its one lookup found)), and the package's switch (TORVANE_FAST_PATHS=0), which leaves only the plain reads and
the same results."""

import asyncio
import json
import os
import subprocess
import sys
import threading

import pytest

from archive_helpers import build_zip
from step_wrappers import logged
from torvane.log.commands import archive as A

FAST_PATHS = os.environ.get("TORVANE_FAST_PATHS") != "0"


class Overriding(A.Archive):
    async def read_lines(self, *args, **kwargs):
        return await super().read_lines(*args, **kwargs)


class Wrapped(A.Archive):
    read_lines = logged(A.Archive.read_lines)


class Renamed(A.Archive):
    """Another class attribute, the same read: still the archive's own."""
    pages = A.Archive.read_lines


def plain(monkeypatch, arch):
    return arch


def instance_attribute(monkeypatch, arch):
    arch.read_lines = A.Archive.read_lines.__get__(arch)
    return arch


def base_read_replaced(monkeypatch, arch):
    # Archive.read_lines reads through the module's FileHandler.read_lines once unpacked.
    own = A.FileHandler.read_lines
    monkeypatch.setattr(A.FileHandler, "read_lines", lambda self, *a, **k: own(self, *a, **k))
    return arch


def python_text(monkeypatch, arch):
    monkeypatch.setattr(A, "_NATIVE_TEXT", False)
    return arch


def reads_as(answer, obj):
    """Whether `answer` hands back what `obj.read_lines` finds (a wrapper made anew at each
    lookup is the same read when it is the same code)."""
    native, found = answer
    expected = obj.read_lines
    return native is False and (found == expected or (
        type(found) is type(expected) and found.__qualname__ == expected.__qualname__))


@pytest.mark.parametrize("cls, setup, native", [
    (A.Archive, plain, True),
    (Renamed, plain, True),
    (Overriding, plain, False),
    (Wrapped, plain, False),
    (A.Archive, instance_attribute, False),
    (A.Archive, base_read_replaced, False),
    (A.Archive, python_text, False),
])
def test_an_archive_says_whether_its_line_reads_are_its_own(tmp_path, monkeypatch, cls, setup, native):
    arch = setup(monkeypatch, cls(tmp_path / "run.zip", unzip_dir=tmp_path))
    arch._uncompressed = True
    answer = arch._line_reads()
    if native and FAST_PATHS:
        assert answer == (True, None)
    else:
        assert reads_as(answer, arch)
    # Until it is unpacked, its own read (which unpacks first) is the step to call.
    arch._uncompressed = False
    assert reads_as(arch._line_reads(), arch)


@pytest.mark.parametrize("setup, native", [
    (plain, True),
    (instance_attribute, False),
    (python_text, False),
])
def test_a_file_handler_says_whether_its_line_reads_are_its_own(tmp_path, monkeypatch, setup, native):
    def instance_attribute(monkeypatch, handler):
        handler.read_lines = A.FileHandler.read_lines.__get__(handler)
        return handler

    setup = instance_attribute if setup is globals()["instance_attribute"] else setup
    for cls in (A.FileHandler, A.RunInfoFileHandler):
        handler = setup(monkeypatch, cls(tmp_path))
        answer = handler._line_reads()
        assert answer == (True, None) if native and FAST_PATHS else reads_as(answer, handler)


class Counted:
    """A read_lines reached through a descriptor: every lookup is counted, and the read it
    finds answers with the number of that lookup."""

    def __init__(self):
        self.lookups = 0

    def found(self):
        self.lookups += 1
        n = self.lookups

        async def read_lines(logfile, offset=None, limit=None, log_start=0, log_size=-1):
            return {"count": n, "file_content": f"lookup {n}"}
        return read_lines

    def __get__(self, obj, cls=None):
        return self if obj is None else self.found()


def descriptor(counted):
    class Archive(A.Archive):
        read_lines = counted
    return Archive


def data_descriptor(counted):
    class Archive(A.Archive):
        read_lines = property(lambda self: counted.found())
    return Archive


def instance_lookup(counted):
    class Archive(A.Archive):
        def __getattribute__(self, name):
            return counted.found() if name == "read_lines" else super().__getattribute__(name)
    return Archive


def missing_attribute(counted):
    class Double:
        """Not an archive: only what a page read asks for, read_lines from __getattr__."""

        def __init__(self, file, unzip_dir):
            self.dir = unzip_dir

        def __getattr__(self, name):
            if name == "read_lines":
                return counted.found()
            raise AttributeError(name)
    return Double


@pytest.mark.parametrize("make", [descriptor, data_descriptor, instance_lookup, missing_attribute])
def test_a_page_read_looks_read_lines_up_once_and_calls_what_it_found(tmp_path, make):
    from torvane.log.commands.parser.base_parser import LogSection

    counted = Counted()
    arch = make(counted)(tmp_path / "run.zip", unzip_dir=tmp_path)
    section = LogSection(arch, {"id": "1", "log_file": "task.log"}, "host1", "")
    for n in (1, 2, 3):
        assert asyncio.run(section.read_log_lines(0, 1)) == {
            "count": n, "file_content": f"lookup {n}"}
    assert counted.lookups == 3


def test_a_read_lines_that_is_none_is_called_as_found(tmp_path):
    from torvane.log.commands.parser.base_parser import LogSection

    arch = A.Archive(tmp_path / "run.zip", unzip_dir=tmp_path)
    (arch.dir / "task.log").write_text("a\n")
    arch._uncompressed = True
    arch.read_lines = None
    section = LogSection(arch, {"id": "1", "log_file": "task.log"}, "host1", "")
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        asyncio.run(section.read_log_lines(0, 1))


def test_a_page_read_looks_its_own_read_lines_up_once(tmp_path):
    from torvane.log.commands.parser.base_parser import LogSection

    lookups = []

    class Watched(A.Archive):
        def __getattribute__(self, name):
            if name == "read_lines":
                lookups.append(name)
            return super().__getattribute__(name)

    arch = Watched(tmp_path / "run.zip", unzip_dir=tmp_path)
    (arch.dir / "task.log").write_text("a\nb\nc\n")
    arch._uncompressed = True
    section = LogSection(arch, {"id": "1", "log_file": "task.log"}, "host1", "")
    for n in (1, 2):
        assert asyncio.run(section.read_log_lines(1, 1)) == {"count": 3, "file_content": "b\n"}
        assert len(lookups) == n


READS = """
import asyncio, builtins, json, os, sys, zipfile
from torvane.log.commands import archive as A

opened, zips = set(), []
real_open, real_zip = builtins.open, zipfile.ZipFile

def spy_open(file, *args, **kwargs):
    opened.add(os.path.basename(os.fsdecode(file)) if isinstance(file, (str, bytes, os.PathLike))
               else "fd")
    return real_open(file, *args, **kwargs)

class SpyZip(real_zip):
    def __init__(self, file, *args, **kwargs):
        zips.append(os.path.basename(str(file)))
        super().__init__(file, *args, **kwargs)

async def main(folder):
    arch = A.Archive(folder + "/run.zip", unzip_dir=folder + "/cache")
    await arch.extract_archive()
    log = str(arch.dir / "log.txt")
    return {
        "lines": await arch.read_lines(log, offset=1, limit=2),
        "all": await arch.read_lines(log),
        "bytes": await arch.read_bytes(log, log_start=2, log_size=9),
        "tail": await A.RunInfoFileHandler(arch.dir).get_tail_start("log.txt", line_offset=1),
        "cached": await arch._read_parsed_result(arch.dir / "cached.json"),
        "native": arch._line_reads()[0],
    }

builtins.open, zipfile.ZipFile = spy_open, SpyZip
out = asyncio.run(main(sys.argv[1]))
builtins.open, zipfile.ZipFile = real_open, real_zip
print(json.dumps(dict(out, text_opened="log.txt" in opened, zips=zips)))
"""


def test_the_switch_leaves_the_plain_reads_with_the_same_results(tmp_path):
    build_zip(tmp_path / "run.zip", {
        "log.txt": "first\r\nsecond\rthird \u00e9\u2028fourth\nlast without end",
        "cached.json": json.dumps({"a": [1, 2.5, None], "b": "\u00e9"}),
        "sub/": "",
    })

    def reads(switch):
        env = dict(os.environ, TORVANE_FAST_PATHS=switch)
        (tmp_path / "cache").mkdir(exist_ok=True)
        out = subprocess.run([sys.executable, "-c", READS, str(tmp_path)], env=env,
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr[-2000:]
        subprocess.run(["rm", "-rf", str(tmp_path / "cache")], check=True)
        return json.loads(out.stdout)

    on, off = reads("1"), reads("0")
    # With the switch off, every read goes through the interpreter's text files and zipfile.
    assert (off["native"], off["text_opened"], off["zips"]) == (False, True, ["run.zip"])
    if A._NATIVE_UNZIP:
        assert (on["native"], on["text_opened"], on["zips"]) == (True, False, [])
    for key in ("lines", "all", "bytes", "tail", "cached"):
        assert on[key] == off[key], key
    # Lines end at "\n" alone, as the text files are opened.
    assert off["lines"] == {"count": 3,
                            "file_content": "second\rthird \u00e9\u2028fourth\nlast without end"}


def test_pages_read_in_threads_while_the_way_they_are_read_changes(tmp_path, monkeypatch):
    # Each read takes the native or the plain path as the module stands when it starts; all
    # give the plain path's pages.
    import asyncio
    import threading

    log = tmp_path / "big.log"
    log.write_text("".join(f"line {n} \u00e9\u2028x\r\n" for n in range(3000)))
    handler = A.FileHandler(tmp_path)

    async def pages():
        return [await handler.read_lines(str(log), offset=o, limit=7) for o in (0, 1500, 2995)] + [
            await handler.read_bytes(str(log), log_start=5, log_size=-1, offset=100, limit=50)]

    monkeypatch.setattr(A, "_NATIVE_TEXT", False)
    expected = asyncio.run(pages())
    got, failures = [], []

    def reader():
        try:
            for _ in range(20):
                got.append(asyncio.run(pages()))
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    n = 0
    while any(t.is_alive() for t in threads):
        n += 1
        A._NATIVE_TEXT = bool(n % 2)
        threading.Event().wait(0.001)
    assert failures == [] and len(got) == 80
    assert all(result == expected for result in got)
