"""Archives that are broken or built to hurt: each ends in a clear exception or an orderly
failure to parse, and nothing lands outside the cache directory."""

import gc
import io
import os
import sys
import tempfile
import zipfile

import pytest

from archive_helpers import build_zip, reader_class
from torvane.log.commands import archive as A

Text = reader_class("Text", "results.yaml")  # reads its report as text


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for info, data in entries:
            zf.writestr(info, data)
    return buf.getvalue()


def symlink_info(name):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    return info


def corrupt_member():
    data = bytearray(zip_bytes([("results.yaml", "report line\n" * 4000)]))
    for i in range(60, 90):  # inside the compressed data of the only member
        data[i] ^= 0x5A
    return bytes(data)


HOSTILE = {
    "corrupt member": (corrupt_member(), Exception, Exception),
    "not a zip": (b"this is plain text, not an archive", zipfile.BadZipFile, zipfile.BadZipFile),
    "truncated": (
        zip_bytes([("results.yaml", "a: 1\n" * 1000), ("b.txt", "b" * 5000)])[:150],
        zipfile.BadZipFile,
        zipfile.BadZipFile,
    ),
    "dot-dot names": (
        zip_bytes([("../../escaped.txt", "x"), ("a/../../../escaped2.txt", "y"), ("results.yaml", "ok")]),
        None,
        None,
    ),
    "absolute names": (
        zip_bytes([("/tmp/absolute-escape.txt", "x"), ("//etc/also.txt", "y")]),
        None,
        Exception,
    ),
    "symlink members": (
        zip_bytes([(symlink_info("results.yaml"), "/etc/passwd"), (symlink_info("link"), "..")]),
        None,
        None,
    ),
    "expands 1000 times": (zip_bytes([("big.bin", b"\0" * (32 << 20))]), None, Exception),
    "report not UTF-8": (zip_bytes([("results.yaml", b"\xff\xfe\xfa bad bytes")]), None, Exception),
}


def snapshot(root, skip):
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        if dirpath.startswith(str(skip)):
            continue
        found.update(os.path.join(dirpath, n) for n in dirnames + filenames)
    return {p for p in found if not p.startswith(str(skip))}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_archive(case, tmp_path, run, readers, monkeypatch):
    data, extract_error, parse_error = HOSTILE[case]
    readers({"results.yaml": Text})
    # Temporary cache directories go to a temporary location of the test's own, so that what
    # other processes write to the system's one meanwhile does not count.
    systmp = tmp_path / "systmp"
    systmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(systmp))
    zone = tmp_path / "zone"
    root = zone / "deep" / "cache"
    root.mkdir(parents=True)
    zpath = zone / "deep" / "evil.zip"
    zpath.write_bytes(data)
    before = snapshot(tmp_path, root / "evil")

    for arch in (A.Archive(zpath, root), A.Archive(zpath)):
        if parse_error:
            with pytest.raises(parse_error):
                run(arch.parse_archive())
            assert arch.results is None
        else:
            run(arch.parse_archive())
            assert arch.results.results["meta"]["report"] == "results.yaml"
        if extract_error:
            with pytest.raises(extract_error):
                run(arch.extract_archive())
        else:
            run(arch.extract_archive())
            listing = run(arch.listdir())
            for entry in listing:
                full = arch.dir / entry["item_path"]
                assert not full.is_symlink()
                assert os.path.realpath(full).startswith(os.path.realpath(arch.dir))
        assert [p for p in arch.dir.iterdir() if p.name.startswith(".")] == []  # no leftovers

    (made,) = os.listdir(systmp)  # the temporary archive's cache directory, and nothing else
    assert made.startswith("torvane.logviewer.")
    cache = str(systmp / made)
    assert {p for p in snapshot(tmp_path, root / "evil") if not p.startswith(cache)} == before
    assert not os.path.exists("/tmp/absolute-escape.txt")


def test_symlink_member_is_written_as_a_plain_file(tmp_path, run, readers):
    readers({"results.yaml": Text})
    zpath = tmp_path / "l.zip"
    zpath.write_bytes(HOSTILE["symlink members"][0])
    arch = A.Archive(zpath)
    run(arch.extract_archive())
    assert (arch.dir / "results.yaml").read_text() == "/etc/passwd"
    assert run(arch.read_file("link")) == {"file_name": "link", "file_content": "..", "content_type": "text/plain"}


def test_undecodable_file_view_is_a_clear_error(tmp_path, run):
    zpath = build_zip(tmp_path / "u.zip", {"notes.txt": b"\xff\xfe"})
    with pytest.raises(UnicodeDecodeError):
        run(A.Archive(zpath).read_file("notes.txt"))


@pytest.mark.parametrize("native", [True, False], ids=["native", "zipfile"])
def test_member_deeper_than_the_recursion_limit(native, tmp_path, run, monkeypatch):
    # Unpacking, reading and both ways the temporary cache directory goes (leaving the
    # archive, and the finalizer that interpreter exit runs) must not recurse per folder.
    monkeypatch.setattr(A, "_NATIVE_UNZIP", native and A._NATIVE_UNZIP)
    deep = "/".join(["d"] * (sys.getrecursionlimit() + 200)) + "/deep.log"
    zpath = build_zip(tmp_path / "deep.zip", {"TaskLog.Task-1": "top\n", deep: "bottom\n"})

    arch = A.Archive(zpath)
    assert run(arch.read_file("TaskLog.Task-1"))["file_content"] == "top\n"
    assert run(arch.read_file(deep))["file_content"] == "bottom\n"
    assert [p.name for p in arch.dir.iterdir() if p.name.startswith(".")] == []  # staging gone
    cache = arch.dir
    if native:
        run(arch.__aexit__(None, None, None))
    else:
        del arch
        gc.collect()
    assert not cache.exists()
