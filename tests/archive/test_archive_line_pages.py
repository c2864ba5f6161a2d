"""Line and byte pages give one answer on the native and the plain path. The plain path is the
interpreter's text file: it decodes the file in blocks from the seek position (8192 bytes for
lines; for a read of n characters, max(8192, n) bytes, then blocks sized by what is still
wanted), so a byte that does not decode fails the read that decodes its block, even after
the text asked for; past that block it is never met."""

import asyncio
import os
import random
import subprocess
import sys

import pytest

from torvane.log.commands import archive as A
from torvane.log.commands.parser.base_parser import LogSection

BLOCK = 8192
LINE = 16  # bytes of each plain line below


def numbered(count, end=b"\n"):
    return b"".join(b"line %09d" % i + end for i in range(count))


def spliced(data, at, piece):
    return data[:at] + piece + data[at + len(piece):]


class Unpacked(A.FileHandler):
    """An unpacked archive as the results model meets it; it says whether its line reads are
    its own."""

    def __init__(self, folder, native):
        super().__init__(folder)
        self.file = folder / "run.zip"
        self._uncompressed = True
        self._native = native

    def _line_reads(self):
        return (True, None) if self._native else (False, self.read_lines)


def outcome(read):
    try:
        return "page", asyncio.run(read)
    except Exception as exc:  # noqa: BLE001 - the answer compared
        return type(exc).__name__, str(exc)


def both_paths(monkeypatch, tmp_path, data, log_start, log_size, offset=None, limit=None):
    """The page from FileHandler.read_lines and from a section's page, with the native text
    reads on and off: each must be the same answer."""
    (tmp_path / "task.log").write_bytes(data)
    answers = {}
    for native in (True, False):
        monkeypatch.setattr(A, "_NATIVE_TEXT", native)
        handler = A.FileHandler(tmp_path)
        answers["handler", native] = outcome(handler.read_lines(
            str(tmp_path / "task.log"), offset=offset, limit=limit, log_start=log_start,
            log_size=log_size))
        section = LogSection(Unpacked(tmp_path, native), {
            "id": "1", "log_file": "task.log", "log_start": log_start, "log_size": log_size},
            "host1", "")
        answers["section", native] = outcome(section.read_log_lines(offset, limit))
    plain = answers["handler", False]
    assert all(answer == plain for answer in answers.values()), answers
    return plain


CASES = {
    # name: (file bytes, log_start, log_size, fails)
    "bad byte in the block, after the lines": (spliced(numbered(1000), 100, b"\xff"), 0, 32, True),
    "bad byte at the block's last byte": (spliced(numbered(1000), BLOCK - 1, b"\xff"), 0, 32, True),
    "bad byte just past the block": (spliced(numbered(1000), BLOCK, b"\xff"), 0, 32, False),
    "block counted from the seek position, inside": (
        spliced(numbered(1000), 48 + BLOCK - 1, b"\xff"), 48, 40, True),
    "block counted from the seek position, past": (
        spliced(numbered(1000), 48 + BLOCK, b"\xff"), 48, 40, False),
    "bad byte in a line read": (spliced(numbered(1000), 20, b"\xff"), 0, 32, True),
    "bad byte in the second block, lines reach it": (
        spliced(numbered(1000), BLOCK + 5, b"\xff"), 0, BLOCK + 100, True),
    "bad byte in the third block, lines end in the second": (
        spliced(numbered(3000), 2 * BLOCK + 5, b"\xff"), 0, BLOCK + 100, False),
    "character split by the block end, read through": (
        spliced(numbered(1000), BLOCK - 1, b"\xc3\xa9"), 0, -1, False),
    "character split by the block end, after the lines": (
        spliced(numbered(1000), BLOCK - 1, b"\xc3\xa9"), 0, 32, False),
    "start of a sequence ends the block, never completed": (
        spliced(numbered(1000), BLOCK - 1, b"\xc3A"), 0, 32, False),
    "invalid pair cut by the block end": (
        spliced(numbered(1000), BLOCK - 2, b"\xe0\x80"), 0, 32, True),
    "incomplete character at the end of the file, read to it": (
        numbered(10) + b"\xe2\x82", 0, -1, True),
    "incomplete character at the end of the file, lines end before": (
        numbered(10) + b"\xe2\x82", 0, 20, False),
    "CRLF lines, bad byte in the block": (
        spliced(numbered(600, b"\r\n"), 4000, b"\x80"), 0, 50, True),
    "CRLF lines, bad byte past it": (
        spliced(numbered(600, b"\r\n"), BLOCK + 1, b"\x80"), 0, 50, False),
}


@pytest.mark.parametrize("name", CASES)
def test_a_line_page_gives_the_plain_answer(monkeypatch, tmp_path, name):
    data, log_start, log_size, fails = CASES[name]
    kind, _ = both_paths(monkeypatch, tmp_path, data, log_start, log_size, 1, 2)
    assert (kind == "UnicodeDecodeError") is fails


def damaged_text(rng, pieces, longest):
    """Text of 2,000 to `longest` random pieces, one byte of it made invalid UTF-8 four times
    in five."""
    data = bytearray(b"".join(rng.choice(pieces) for _ in range(rng.randrange(2000, longest))))
    if rng.random() < 0.8:
        data[rng.randrange(len(data))] = rng.choice([0xFF, 0x80, 0xC3, 0xED])
    return data


def test_random_pages_give_the_plain_answer(monkeypatch, tmp_path):
    rng = random.Random(31)
    pieces = [b"ab", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\r", b" ", b"\n"]
    kinds = set()
    for _ in range(30):
        data = damaged_text(rng, pieces, 12000)
        for _ in range(8):
            log_start = rng.choice([0, rng.randrange(len(data))])
            log_size = rng.choice([-1, 0, rng.randrange(1, 200), rng.randrange(1, 20000)])
            offset, limit = rng.choice([(None, None), (0, 3), (2, 50)])
            kinds.add(both_paths(monkeypatch, tmp_path, bytes(data), log_start, log_size, offset,
                                 limit)[0])
    assert kinds == {"page", "UnicodeDecodeError"}


SCAN = """
import asyncio, pathlib, sys, types
from torvane.log.commands import archive as A
from torvane.log.commands.parser.base_parser import LogSection

class Unpacked(A.FileHandler):
    _uncompressed = True
    results = types.SimpleNamespace(results={"meta": {}})

    async def extract_archive(self):
        pass

folder = pathlib.Path(sys.argv[1])
archive = Unpacked(folder)
archive.file = folder / "run.zip"
section = LogSection(archive, {"id": "1", "section_id": "s", "log_file": "task.log",
                               "log_start": int(sys.argv[2]), "log_size": int(sys.argv[3])},
                     "host1", "")
try:
    print(repr(asyncio.run(section.all_executions())))
except Exception as exc:
    print(type(exc).__name__, exc)
"""


@pytest.mark.parametrize("name", [
    "bad byte in the block, after the lines", "bad byte just past the block",
    "bad byte in a line read", "incomplete character at the end of the file, read to it"])
def test_a_section_scan_meets_the_bytes_the_plain_read_meets(tmp_path, name):
    # The scan for a section's executions reads the section's lines its own way.
    data, log_start, log_size, fails = CASES[name]
    (tmp_path / "task.log").write_bytes(data)

    def scan(switch):
        out = subprocess.run([sys.executable, "-c", SCAN, str(tmp_path), str(log_start),
                              str(log_size)], capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, TORVANE_FAST_PATHS=switch))
        assert out.returncode == 0, out.stderr[-2000:]
        return out.stdout

    on = scan("1")
    assert on == scan("0")
    assert on.startswith("UnicodeDecodeError") is fails, on


def byte_pages(monkeypatch, tmp_path, data, log_start, log_size, offset, limit):
    """FileHandler.read_bytes with the native text reads on and off: the same answer."""
    (tmp_path / "task.log").write_bytes(data)
    answers = []
    for native in (True, False):
        monkeypatch.setattr(A, "_NATIVE_TEXT", native)
        answers.append(outcome(A.FileHandler(tmp_path).read_bytes(
            str(tmp_path / "task.log"), log_start=log_start, log_size=log_size, offset=offset,
            limit=limit)))
    assert answers[0] == answers[1]
    return answers[1]


WIDE = "\u00e9".encode() * 20000  # two bytes a character

BYTE_CASES = {
    # name: (file bytes, log_start, log_size, offset, limit, fails)
    "bad byte in the block, after the characters": (
        spliced(numbered(1000), 100, b"\xff"), 0, -1, 0, 5, True),
    "bad byte just past the block": (spliced(numbered(1000), BLOCK, b"\xff"), 0, -1, 0, 5, False),
    "block counted from the seek position, inside": (
        spliced(numbered(1000), 58 + BLOCK - 1, b"\xff"), 48, -1, 10, 5, True),
    "block counted from the seek position, past": (
        spliced(numbered(1000), 58 + BLOCK, b"\xff"), 48, -1, 10, 5, False),
    "a read longer than a block takes one block of its length, inside": (
        spliced(numbered(1000), 9999, b"\xff"), 0, -1, 0, 10000, True),
    "a read longer than a block takes one block of its length, past": (
        spliced(numbered(1000), 10000, b"\xff"), 0, -1, 0, 10000, False),
    "wide characters need a second block, inside it": (
        spliced(WIDE, 2 * BLOCK - 1, b"\xff"), 0, -1, 0, 5000, True),
    "wide characters need a second block, past it": (
        spliced(WIDE, 2 * BLOCK, b"\xff"), 0, -1, 0, 5000, False),
    "character split by the block end": (spliced(numbered(1000), BLOCK - 1, b"\xc3\xa9"), 0, -1,
                                         0, 8190, False),
    "the whole region": (spliced(numbered(3000), 40000, b"\xff"), 0, -1, 0, 0, True),
    "incomplete character at the end of the file, read to it": (
        numbered(10) + b"\xe2\x82", 0, -1, 0, 0, True),
}


@pytest.mark.parametrize("name", BYTE_CASES)
def test_a_byte_page_gives_the_plain_answer(monkeypatch, tmp_path, name):
    data, log_start, log_size, offset, limit, fails = BYTE_CASES[name]
    kind, _ = byte_pages(monkeypatch, tmp_path, data, log_start, log_size, offset, limit)
    assert (kind == "UnicodeDecodeError") is fails


def test_random_byte_pages_give_the_plain_answer(monkeypatch, tmp_path):
    rng = random.Random(7)
    pieces = [b"ab", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\r", b"\n"]
    kinds = set()
    for _ in range(30):
        data = damaged_text(rng, pieces, 30000)
        for _ in range(8):
            log_start = rng.choice([0, rng.randrange(len(data))])
            log_size = rng.choice([-1, rng.randrange(1, 60000)])
            offset = rng.choice([0, rng.randrange(0, 500)])
            limit = rng.choice([0, rng.randrange(1, 100), rng.randrange(1, 30000)])
            kinds.add(byte_pages(monkeypatch, tmp_path, bytes(data), log_start, log_size, offset,
                                 limit)[0])
    assert kinds == {"page", "UnicodeDecodeError"}
