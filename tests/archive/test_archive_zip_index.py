"""The central directory is read natively, off the GIL. Where the native reader takes a zip it
must name every entry exactly as zipfile does (with sizes, CRCs and offsets); where it declines,
zipfile reads the zip as before, or raises its own error. Either way the archive unpacks and
finds its reports as zipfile's own extraction would."""

import struct
import warnings
import zipfile

import pytest

from archive_helpers import reader_class, tree, zipfile_reference
from torvane.log.commands import archive as A

pytestmark = pytest.mark.skipif(not A._NATIVE_UNZIP, reason="built without zlib")


def write_zip(path, entries, **options):
    """entries: names (folders end in "/") or (name, data) pairs."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are written on purpose
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, **options) as zf:
            for entry in entries:
                name, data = (entry, b"") if isinstance(entry, str) else entry
                if name.endswith("/"):
                    zf.writestr(zipfile.ZipInfo(name), b"")
                else:
                    zf.writestr(name, data)
    return path


def replaced(path, old, new):
    """Every occurrence of `old` (local headers and central directory alike) becomes `new`, of
    the same length, so that every size and offset still holds."""
    assert len(old) == len(new)
    data = path.read_bytes()
    assert old in data
    path.write_bytes(data.replace(old, new))
    return path


def central_dir(path):
    with zipfile.ZipFile(path) as zf:
        return zf.start_dir


def cp437_high_bytes(path):
    write_zip(path, [("caf_.txt", b"a"), ("box_/x_y.log", b"b")])
    replaced(path, b"caf_.txt", b"caf\x82.txt")
    return replaced(path, b"box_/x_y", b"box\xc9/x\xe1y")


def utf8_flag(path):
    return write_zip(path, [("ünï/ɸ.txt", b"u"), ("日本.log", b"j"), ("plain.txt", b"p")])


def utf8_bytes_without_the_flag(path):
    write_zip(path, [("r__sume.txt", b"r")])
    return replaced(path, b"r__sume", "résume".encode())


def backslashes(path):
    return write_zip(path, [("dir\\back\\slash.txt", b"b"), ("\\lead.txt", b"l")])


def climbing_and_absolute(path):
    return write_zip(path, [("../up.txt", b"u"), ("a/../../b.txt", b"b"), ("/abs/x.txt", b"x"), ("//two.txt", b"t")])


def duplicates(path):
    return write_zip(path, [("dup.txt", b"first"), ("other.txt", b"o"), ("dup.txt", b"second")])


def directories(path):
    return write_zip(path, ["a/", "a/b/", ("a/b/c.txt", b"c"), "./", "/", "empty/"])


def nul_in_names(path):
    write_zip(path, [("nul_tail.txt", b"n"), ("x/y_z", b"y")])
    replaced(path, b"nul_tail", b"nul\x00tail")
    return replaced(path, b"x/y_z", b"x/y\x00z")


def zip64_records(path, monkeypatch):
    # Small limits make zipfile write every zip64 record: sizes and offsets in the extra
    # field, and the zip64 end record with its locator.
    monkeypatch.setattr(zipfile, "ZIP64_LIMIT", 10)
    monkeypatch.setattr(zipfile, "ZIP_FILECOUNT_LIMIT", 2)
    write_zip(path, [("z64.log", b"zip64 " * 500), ("d/", b""), ("d/small.txt", b"s"), ("e.txt", b"")])
    monkeypatch.undo()
    return path


def empty(path):
    return write_zip(path, [])


def comment(path):
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("a.txt", b"a")
        zf.comment = b"a comment PK at the end"
    return path


def bytes_before_the_archive(path):
    write_zip(path, [("a.txt", b"a"), ("b/c.txt", b"c")])
    path.write_bytes(b"#!/bin/sh\nexit 0\n" + path.read_bytes())
    return path


def entry_count_off(path):
    write_zip(path, [("a.txt", b"a"), ("b.txt", b"b")])
    data = bytearray(path.read_bytes())
    data[-12:-8] = struct.pack("<HH", 3, 3)
    path.write_bytes(bytes(data))
    return path


def truncated_central_directory(path):
    write_zip(path, [(f"f{i}.txt", b"x") for i in range(5)])
    cut = central_dir(path) + 60
    path.write_bytes(path.read_bytes()[:cut])
    return path


def damaged_central_directory(path):
    write_zip(path, [("a.txt", b"a"), ("b.txt", b"b")])
    data = bytearray(path.read_bytes())
    at = central_dir(path)
    data[at : at + 4] = b"PK\x09\x09"
    path.write_bytes(bytes(data))
    return path


def bad_utf8_with_the_flag(path):
    write_zip(path, [("é__.txt", b"x")])
    return replaced(path, "é__".encode(), b"\xff\xfe\xfd\xfc")


def unicode_path_extra(path):
    info = zipfile.ZipInfo("plain.txt")
    name = "ünicode.txt".encode()
    info.extra = struct.pack("<HHBL", 0x7075, 5 + len(name), 1, zipfile.crc32(b"plain.txt")) + name
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr(info, b"u")
    return path


def not_a_zip(path):
    path.write_bytes(b"plain text, not an archive")
    return path


# builder: whether the native reader takes the zip (else zipfile reads it, or fails)
CASES = {
    "code page 437 high bytes": (cp437_high_bytes, True),
    "UTF-8 flag": (utf8_flag, True),
    "UTF-8 bytes without the flag": (utf8_bytes_without_the_flag, True),
    "backslashes": (backslashes, True),
    "climbing and absolute names": (climbing_and_absolute, True),
    "duplicate names": (duplicates, True),
    "directories": (directories, True),
    "NUL in names": (nul_in_names, True),
    "zip64 records": (zip64_records, True),
    "empty zip": (empty, True),
    "archive comment": (comment, True),
    "bytes before the archive": (bytes_before_the_archive, False),
    "entry count off": (entry_count_off, False),
    "truncated central directory": (truncated_central_directory, False),
    "damaged central directory": (damaged_central_directory, False),
    "bad UTF-8 with the flag": (bad_utf8_with_the_flag, False),
    "unicode path extra field": (unicode_path_extra, False),
    "not a zip": (not_a_zip, False),
}


def build(case, tmp_path, monkeypatch):
    builder, native = CASES[case]
    path = tmp_path / "run1.zip"
    builder(path, monkeypatch) if builder is zip64_records else builder(path)
    return path, native


def zipfile_index(path):
    try:
        with zipfile.ZipFile(path) as zf:
            return [
                (i.filename, i.orig_filename, i.file_size, i.compress_size, i.CRC, i.header_offset,
                 i.flag_bits, i.compress_type, i.is_dir())
                for i in zf.infolist()
            ]
    except Exception as exc:  # noqa: BLE001 - the error itself is what we compare
        return exc


@pytest.mark.parametrize("case", list(CASES))
def test_index_and_unpacking_match_zipfile(case, tmp_path, run, monkeypatch):
    path, native = build(case, tmp_path, monkeypatch)
    expected_index = zipfile_index(path)
    got = A._zip_index(path)
    if native:
        assert got == expected_index
    else:
        assert got is None

    expected_tree = zipfile_reference(path, tmp_path / "reference")
    arch = A.Archive(path)
    if isinstance(expected_tree, Exception):
        with pytest.raises(type(expected_tree)):
            run(arch.extract_archive())
        assert not arch._uncompressed
    else:
        run(arch.extract_archive())
        assert tree(arch.dir) == expected_tree


Report = reader_class("Report", "résumé.yaml")


@pytest.mark.parametrize("native", [True, False], ids=["native", "zipfile"])
@pytest.mark.parametrize(
    "written, stored",
    [
        ("r_sum_.yaml", b"r\x82sum\x82.yaml"),  # the code page 437 spelling of the key
        ("résumé.yaml", None),  # UTF-8, flag set
        ("r_sum_.yaml_junk", b"r\x82sum\x82.yaml\x00junk"),  # the name ends at the NUL
    ],
)
def test_reports_are_found_by_their_decoded_names(written, stored, native, tmp_path, run, readers, monkeypatch):
    monkeypatch.setattr(A, "_NATIVE_UNZIP", native)
    readers({"résumé.yaml": Report})
    path = write_zip(tmp_path / "run1.zip", [(written, b"report"), ("other.txt", b"o")])
    if stored:
        replaced(path, written.encode(), stored)
    arch = A.Archive(path)
    run(arch.parse_archive())
    assert arch.results.results["meta"]["text"] == "report"
    assert sorted(p.name for p in arch.dir.iterdir()) == ["résumé.yaml"]


def test_duplicate_report_is_read_from_its_last_entry(tmp_path, run, readers):
    readers({"results.yaml": reader_class("Yaml", "results.yaml")})
    path = write_zip(tmp_path / "run1.zip", [("results.yaml", b"first"), ("results.yaml", b"second")])
    arch = A.Archive(path)
    run(arch.parse_archive())
    assert arch.results.results["meta"]["text"] == "second"
