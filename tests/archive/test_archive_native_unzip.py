"""The whole-archive unpacking inflates members natively on every core. It must leave exactly
what zipfile's own extraction leaves (names, contents, folders), fail where zipfile fails with
zipfile's own error, and hand anything it does not handle itself to zipfile. A member that the
disk cannot store is left out, and the others are unpacked as zipfile unpacks each."""

import os
import subprocess
import warnings
import zipfile

import pytest

from archive_helpers import tree, zipfile_reference
from torvane.log.commands import archive as A
from torvane.log.commands.zip_members import damaged_member

pytestmark = pytest.mark.skipif(not A._NATIVE_UNZIP, reason="built without zlib")


def write_zip(path, entries):
    """entries: (name or ZipInfo, data, compress_type or None)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about the duplicate names we write on purpose
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            for name, data, method in entries:
                if isinstance(name, str) and name.endswith("/"):
                    zf.writestr(zipfile.ZipInfo(name), b"")
                else:
                    zf.writestr(name, data, compress_type=method)
    return path


def symlink_info(name):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    return info


BIG_LINES = 240000  # over 9 MB of text


def log_text(n):
    return "".join(f"{i:08d} host-{i % 7} app 6 MSG value={i * 7919 % 100003}\n" for i in range(n)).encode()


def awkward_names(path):
    return write_zip(
        path,
        [
            ("/abs/x.txt", b"absolute", None),
            ("//root2.txt", b"two slashes", None),
            ("../up.txt", b"climbs", None),
            ("a/../../b.txt", b"climbs inside", None),
            ("./a/./c.txt", b"dots", None),
            ("a//d.txt", b"double slash", None),
            ("dir\\back\\slash.txt", b"backslashes are plain characters here", None),
            ("sp ace/ lead.txt", b"spaces", None),
            ("deep/er/", b"", None),
            ("emptydir/", b"", None),
            ("./", b"", None),
            ("/", b"", None),
            ("ünï/ɸ.txt", "unicode name".encode(), None),
            ("empty-stored.txt", b"", zipfile.ZIP_STORED),
            ("empty-deflated.txt", b"", zipfile.ZIP_DEFLATED),
            ("stored.bin", bytes(range(256)) * 50, zipfile.ZIP_STORED),
            (symlink_info("link"), b"/etc/passwd", None),
            ("logs/big.log", log_text(60000), None),  # several MB: many input and output chunks
        ],
    )


def big_member(path):
    # Past the size that is inflated whole in memory: this one streams.
    data = log_text(BIG_LINES)
    assert len(data) > 8 << 20
    return write_zip(path, [("big.log", data, None), ("small.txt", b"s", None)])


def cp437_name(path):
    write_zip(path, [("caf_.txt", b"code page 437 name", None), ("ok.txt", b"ok", None)])
    path.write_bytes(path.read_bytes().replace(b"caf_.txt", b"caf\x82.txt"))
    return path


def zip64_member(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in (("z64.log", log_text(2000)), ("plain.txt", b"p")):
            with zf.open(name, "w", force_zip64=True) as member:  # zip64 sizes in the local header
                member.write(data)
    return path


def duplicate_names(path):
    return write_zip(path, [("dup.txt", b"first", None), ("other.txt", b"o", None), ("dup.txt", b"second", None)])


def names_folding_to_one_path(path):
    return write_zip(path, [("x/y.txt", b"first", None), ("/x/y.txt", b"second", None)])


def file_where_a_folder_goes(path):
    return write_zip(path, [("a", b"file", None), ("a/b", b"below the file", None)])


def name_of_dots_only(path):
    return write_zip(path, [("ok.txt", b"ok", None), ("..", b"no name left", None)])


def bzip2_member(path):
    return write_zip(path, [("b.txt", b"bzip2 " * 1000, zipfile.ZIP_BZIP2), ("d.txt", b"deflated", None)])


def encrypted_member(path):
    src = path.parent / "enc-src"
    src.mkdir()
    (src / "secret.txt").write_text("secret " * 100)
    subprocess.run(["zip", "-q", "-P", "pw", str(path), "secret.txt"], cwd=src, check=True)
    return path


# (builder, unpacked natively)
CASES = {
    "awkward names": (awkward_names, True),
    "code page 437 name": (cp437_name, True),
    "member of 9 MB": (big_member, True),
    "zip64": (zip64_member, True),
    "duplicate names": (duplicate_names, False),
    "two names, one path": (names_folding_to_one_path, False),
    "file where a folder goes": (file_where_a_folder_goes, False),
    "name of dots only": (name_of_dots_only, False),
    "bzip2": (bzip2_member, False),
    "encrypted": (encrypted_member, False),
}


@pytest.fixture
def extractall_calls(monkeypatch):
    """Counts zipfile extractions: none when the native unpacking did the work."""
    calls = []
    for name in ("extract", "extractall"):
        real = getattr(zipfile.ZipFile, name)

        def counting(self, *args, _real=real, **kwargs):
            calls.append(args)
            return _real(self, *args, **kwargs)

        monkeypatch.setattr(zipfile.ZipFile, name, counting)
    return calls


def unstorable(exc):
    """Whether zipfile's error is a member the disk cannot store: the file system's refusal, or
    (newer versions) its own refusal of a file whose name comes to nothing, which older ones
    try to write over the target folder itself."""
    return isinstance(exc, OSError) or (isinstance(exc, ValueError) and str(exc) == "Empty filename.")


def member_by_member(zpath, out):
    """zipfile's extraction of each member on its own, those it cannot write left out: (the tree
    it leaves, the paths at which those members land, or their names where no path is left)."""
    out.mkdir()
    failed = []
    with zipfile.ZipFile(zpath) as zf:
        for name in zf.namelist():
            try:
                zf.extract(name, out)
            except (OSError, ValueError) as exc:
                if not unstorable(exc):
                    raise
                failed.append("/".join(p for p in name.split("/") if p not in ("", ".", "..")) or name)
    return tree(out), sorted(failed)


@pytest.mark.parametrize("case", list(CASES))
def test_unpacking_matches_zipfile(case, tmp_path, run, extractall_calls):
    build, native = CASES[case]
    zpath = build(tmp_path / "run1.zip")
    expected = zipfile_reference(zpath, tmp_path / "reference")
    unwritable = []
    if unstorable(expected):  # a member the disk cannot store costs only itself
        expected, unwritable = member_by_member(zpath, tmp_path / "one-by-one")
    extractall_calls.clear()
    arch = A.Archive(zpath)
    if isinstance(expected, Exception):
        # A member that zipfile cannot give back (encrypted here) fails the unpacking with
        # zipfile's own error, which names it as the damaged member.
        with pytest.raises(type(expected)) as raised:
            run(arch.extract_archive())
        assert type(raised.value) is type(expected) and str(raised.value) == str(expected)
        assert damaged_member(raised.value) == "secret.txt"
        assert not arch._uncompressed
        assert [p.name for p in arch.dir.iterdir() if p.name.startswith(".")] == []
        return
    run(arch.extract_archive())
    assert arch._uncompressed and tree(arch.dir) == expected
    assert sorted(path for path, member in arch._off_disk.items() if member[2]) == unwritable
    # The native unpacking does the work unless the package's fast paths are off.
    assert (extractall_calls == []) is (native and os.environ.get("TORVANE_FAST_PATHS") != "0")


def patched(zpath, offset, new_bytes):
    data = bytearray(zpath.read_bytes())
    data[offset : offset + len(new_bytes)] = new_bytes
    zpath.write_bytes(bytes(data))
    return zpath


def one_member(path, lines=3000):
    write_zip(path, [("member.log", log_text(lines), None)])
    with zipfile.ZipFile(path) as zf:
        return zf.infolist()[0].header_offset, zf.start_dir


def bad_crc(path):
    _, central = one_member(path, lines=BIG_LINES)
    return patched(path, central + 16, b"\x01\x02\x03\x04")


def bad_crc_small(path):
    _, central = one_member(path)
    return patched(path, central + 16, b"\x01\x02\x03\x04")


def truncated_data(path):
    _, central = one_member(path, lines=BIG_LINES)
    size = int.from_bytes(path.read_bytes()[central + 20 : central + 24], "little")
    return patched(path, central + 20, (size // 2).to_bytes(4, "little"))


def truncated_data_small(path):
    _, central = one_member(path)
    size = int.from_bytes(path.read_bytes()[central + 20 : central + 24], "little")
    return patched(path, central + 20, (size // 2).to_bytes(4, "little"))


def bad_local_header(path):
    local, _ = one_member(path)
    return patched(path, local, b"PK\x09\x09")


def local_name_differs(path):
    local, _ = one_member(path)
    return patched(path, local + 30, b"X")


def corrupt_deflate_data(path):
    local, _ = one_member(path, lines=BIG_LINES)
    data = bytearray(path.read_bytes())
    for i in range(local + 60, local + 200):
        data[i] ^= 0x5A
    path.write_bytes(bytes(data))
    return path


def sizes_past_the_end(path):
    # A stream that is whole, with a compressed size that reaches past the end of the zip:
    # zipfile still reads the member, so the unpacking must too.
    _, central = one_member(path)
    return patched(path, central + 20, (10 << 20).to_bytes(4, "little"))


@pytest.mark.parametrize(
    "damage",
    [
        bad_crc,
        bad_crc_small,
        truncated_data,
        truncated_data_small,
        bad_local_header,
        local_name_differs,
        corrupt_deflate_data,
        sizes_past_the_end,
    ],
)
def test_damaged_member_fails_as_zipfile_fails(damage, tmp_path, run):
    zpath = damage(tmp_path / "run1.zip")
    expected = zipfile_reference(zpath, tmp_path / "reference")
    arch = A.Archive(zpath)
    if isinstance(expected, Exception):
        # The member the zip cannot give back fails the unpacking with zipfile's own error,
        # the member named beside it.
        with pytest.raises(type(expected)) as raised:
            run(arch.extract_archive())
        assert (type(raised.value), str(raised.value)) == (type(expected), str(expected))
        assert damaged_member(raised.value) == "member.log"
        assert "member.log" in raised.value.__notes__[0]
        assert not arch._uncompressed and list(arch.dir.iterdir()) == []
        # Nothing was half done: the next read tries the whole unpacking again, and fails again.
        with pytest.raises(type(expected)):
            run(arch.read_file("member.log"))
    else:
        run(arch.extract_archive())
        assert tree(arch.dir) == expected


def test_native_and_zipfile_paths_leave_the_same_cache(tmp_path, run, monkeypatch):
    zpath = awkward_names(tmp_path / "run1.zip")
    native = A.Archive(zpath)
    run(native.extract_archive())
    monkeypatch.setattr(A, "_NATIVE_UNZIP", False)
    reference = A.Archive(zpath)
    run(reference.extract_archive())
    assert tree(native.dir) == tree(reference.dir)


def test_unpacking_over_an_earlier_one_replaces_files_whole(tmp_path, run):
    root = tmp_path / "cache"
    root.mkdir()
    zpath = write_zip(tmp_path / "run1.zip", [("logs/a.log", b"new", None), ("b.txt", b"b", None)])
    cache = root / "run1"
    (cache / "logs").mkdir(parents=True)
    (cache / "logs" / "a.log").write_bytes(b"old and longer")
    (cache / "kept.txt").write_bytes(b"not in the zip")
    held = open(cache / "logs" / "a.log", "rb")  # a reader that opened the old file keeps it whole
    try:
        run(A.Archive(zpath, root).extract_archive())
        assert held.read() == b"old and longer"
    finally:
        held.close()
    assert tree(cache) == {
        "logs": "dir",
        "logs/a.log": (b"new", 0o666 & ~current_umask()),
        "b.txt": (b"b", 0o666 & ~current_umask()),
        "kept.txt": (b"not in the zip", tree(cache)["kept.txt"][1]),
    }


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
