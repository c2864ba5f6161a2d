"""Whatever a zip holds or the disk does, the viewer answers cleanly: members named like the
viewer's own files are listed and served byte for byte and change nothing of what it knows of
the run; a member the disk cannot store costs only itself; a full disk answers 507; errors at
the archive's path answer as the outline does; and unpacking is bounded."""

import asyncio
import contextlib
import json
import logging
import os
import pickle
import resource
import struct
import urllib.parse
import zipfile
import zlib

import aiohttp
import pytest

from .test_kept_results import Viewer, counted, make_zip, task_log  # noqa: F401 - counted is a fixture
from .viewer_process import listed_paths, needs_real_archive

pytestmark = needs_real_archive

RUN = {"report.txt": "word 1", "TaskLog.Task-1": task_log("word"), "f/plain.txt": "plain\n"}

# The routes that read the archive's files or its record, by name.
ROUTES = {
    "detail": "",
    "outline": "/outline",
    "sections": "/sections",
    "executions": "/sections/0.0/executions",
    "files": "/files",
    "page": "/file?path=f/plain.txt",
    "download": "/download?path=f/plain.txt",
    "log": "/sections/0.0/log",
    "lines": "/sections/0.0/lines",
}


async def fetch(viewer, route):
    response = await viewer.client.get(route)
    return response.status, await response.read()


def ask(viewer, route):
    return viewer.run(fetch(viewer, f"/results/{viewer.ids['run']}{route}"))


@contextlib.contextmanager
def records(name="torvane.log.commands"):
    """The records that reach the viewer's loggers meanwhile (they do not propagate)."""
    got = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = got.append
    logger = logging.getLogger(name)
    logger.addHandler(handler)
    try:
        yield got
    finally:
        logger.removeHandler(handler)


def warnings_of(got):
    return [record for record in got if record.levelno >= logging.WARNING]


@pytest.mark.parametrize("name", [
    ".torvane_unpacked.json",
    ".torvane_results.json",
    ".parsing",
    ".archives",
    ".unpack-notes",
    ".torvane_unpacked.json.7.part",
    ".parsing/inside.txt",
])
def test_a_member_named_like_the_viewers_own_files_is_listed_served_and_changes_nothing(counted, run_area, name):
    data = '[[1, 2, 3, 4, 5], true]\n\u00e9 '.encode() + name.encode()
    path = run_area.user_archive / "run.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for member, text in RUN.items():
            zf.writestr(member, text)
        zf.writestr(name, data)
    viewer = Viewer(path)
    try:
        answers = {route: ask(viewer, ROUTES[route]) for route in ROUTES}
        assert {route: status for route, (status, _) in answers.items()} == dict.fromkeys(ROUTES, 200), answers
        tree = viewer.get(f"/results/{viewer.ids['run']}/files")[1]
        listed = dict(zip(listed_paths(tree), tree))
        assert listed[name]["file_size"] == len(data) and not listed[name]["is_dir"]
        assert {"report.txt", "f/plain.txt"} <= set(listed)
        assert ask(viewer, f"/download?path={name}") == (200, data)
        page = viewer.get(f"/results/{viewer.ids['run']}/file?path={name}&offset=2&limit=5")[1]
        assert (page["file_content"], page["count"]) == (data[2:7].decode(), len(data))
        # Asked again, nothing is unpacked anew: the folder still holds this version whole.
        folder = viewer.archive("run").dir
        from torvane.log.commands.folder_versions import folder_version, stamp_of

        assert folder_version(folder) == (stamp_of(path), True)
    finally:
        viewer.close()


@pytest.fixture
def logged_at(run_area, monkeypatch):
    """A reader whose sections' log is the member that report.txt names (its second word);
    returns new_run(log_name, members) -> path of a zip of report.txt and `members`."""
    from torvane.log.commands import parser
    from torvane.log.commands.parser import BaseResultsParser

    class NamesItsLog(BaseResultsParser):
        async def parse(self):
            word, log = (self.archive.dir / "report.txt").read_text().split()
            self.results = {
                "meta": {"result_id": word, "exec_host": "host1", "result_format": "test"},
                "scripts": [{"meta": {"task_id": "task0"},
                             "sections": [{"id": "0.0", "section_id": "s0", "log_file": log, "log_start": 0,
                                           "log_size": -1, "result": {"value": "passed"}}]}],
                "summary": {"passed": 1},
            }
            return super().parse()

    monkeypatch.setattr(parser, "FILE2PARSER", {"report.txt": NamesItsLog})
    run_area.user_archive.mkdir(parents=True)

    def new_run(log_name, members):
        return make_zip(run_area.user_archive / "run.zip", dict(members, **{"report.txt": f"word {log_name}"}))

    return new_run


SECTION = "/sections/0.0"


@pytest.mark.parametrize("log_name, member", [
    (".torvane_unpacked.json", ".torvane_unpacked.json"),
    ("./.torvane_unpacked.json", ".torvane_unpacked.json"),
    (".torvane_results.json", ".torvane_results.json"),
    (".parsing", ".parsing"),
    (".archives", ".archives"),
    (".unpack-notes", ".unpack-notes"),
    (".parsing/inside.txt", ".parsing/inside.txt"),
    ("f/../.torvane_unpacked.json", ".torvane_unpacked.json"),
])
def test_a_section_log_under_the_viewers_own_names_is_read_from_the_zip(logged_at, log_name, member):
    text = task_log("zipped")
    viewer = Viewer(logged_at(log_name, {member: text, "f/plain.txt": "plain\n"}))
    try:
        run = f"/results/{viewer.ids['run']}{SECTION}"
        assert viewer.get(run + "/log") == (200, {"count": len(text), "file_content": text})
        assert viewer.get(run + "/log?offset=3&limit=20")[1]["file_content"] == text[3:23]
        assert viewer.get(run + "/lines?offset=1&limit=2") == (
            200, {"count": len(text.splitlines()), "file_content": "".join(text.splitlines(True)[1:3])})
        status, executions = viewer.get(run + "/executions")
        assert status == 200 and [each["title"] for each in executions] == ["show clock"], executions
        status, execution = viewer.get(f"{run}/executions/{executions[0]['execute_id']}")
        assert status == 200 and "zipped clock" in execution["log"]["file_content"], execution
    finally:
        viewer.close()


@pytest.mark.parametrize("log_name", [".torvane_unpacked.json", ".torvane_results.json", ".parsing/x.txt"])
def test_a_section_log_naming_the_viewers_own_file_that_no_member_holds_is_not_found(logged_at, log_name):
    viewer = Viewer(logged_at(log_name, {"f/plain.txt": "plain\n"}))
    try:
        run = f"/results/{viewer.ids['run']}{SECTION}"
        assert ask(viewer, "/files")[0] == 200  # the version file and the results cache are there
        for route in ("/log", "/lines", "/executions"):
            status, body = viewer.get(run + route)
            assert status == 404 and "Log file not found" in body["detail"], (route, status, body)
    finally:
        viewer.close()


# A ".." after a folder that is not on the disk, or after a file, fails as the disk fails it, for
# a member read from the zip as for a file on the disk: the page refuses it, the download finds
# nothing. Through a folder that is there, the name leads to the member.
@pytest.mark.parametrize("name, found", [
    ("f/../.torvane_results.json", True),
    ("nope/../.torvane_results.json", False),
    ("report.txt/../.torvane_results.json", False),
    ("f/../" + "x" * 300 + ".txt", None),  # left off the disk: the zip's record says why
    ("nope/../" + "x" * 300 + ".txt", False),
    ("f/plain.txt/../plain.txt", False),  # on the disk, as before
])
def test_a_name_the_system_cannot_walk_finds_no_member_read_from_the_zip(counted, run_area, name, found):
    data = b"read from the zip\n"
    path = make_zip(run_area.user_archive / "run.zip", RUN)
    with zipfile.ZipFile(path, "a") as zf:
        zf.writestr(".torvane_results.json", data)
        zf.writestr("x" * 300 + ".txt", b"long")
    viewer = Viewer(path)
    try:
        page = ask(viewer, f"/file?path={name}")
        download = ask(viewer, f"/download?path={name}")
        if found:
            assert (page[0], json.loads(page[1])["file_content"], download) == (200, data.decode(), (200, data))
        elif found is None:
            assert (page[0], download[0]) == (422, 422)
        else:
            assert (page[0], json.loads(page[1])["file_content"], download[0]) == (200, "Could not read file.", 404)
    finally:
        viewer.close()


def deep_name(levels):
    return "/".join(["d"] * levels) + "/leaf.txt"


@pytest.mark.parametrize("members, bad, why", [
    ([("a", b"file"), ("a/b.txt", b"in a folder")], "a/b.txt", "Not a directory"),
    ([("x" * 300 + ".txt", b"long")], "x" * 300 + ".txt", "File name too long"),
    ([(".", b"dot")], ".", "Is a directory"),
    ([(deep_name(3000), b"deep")], deep_name(3000), "File name too long"),
    # Further past the longest path than the interpreter's recursion limit: os.makedirs recursed.
    ([(deep_name(3500), b"deep")], deep_name(3500), "File name too long"),
])
def test_a_member_the_disk_cannot_store_costs_only_itself(counted, run_area, members, bad, why):
    path = make_zip(run_area.user_archive / "run.zip", RUN)
    with zipfile.ZipFile(path, "a") as zf:
        for name, data in members:
            zf.writestr(name, data)
    viewer = Viewer(path)
    try:
        with records() as got:
            answers = {route: ask(viewer, ROUTES[route]) for route in ROUTES}
            for route in (f"/file?path={bad}", f"/download?path={bad}"):
                answers[route] = ask(viewer, route)
        for route in ROUTES:
            assert answers[route][0] == 200, (route, answers[route][1][:300])
        for route in (f"/file?path={bad}", f"/download?path={bad}"):
            status, body = answers[route]
            assert status == 422 and why.encode() in body and bad[:50].encode() in body, (route, status, body[:300])
            assert b"torvane.logviewer" not in body and b".unpack-" not in body
        listed = set(listed_paths(viewer.get(f"/results/{viewer.ids['run']}/files")[1]))
        assert bad in listed and "f/plain.txt" in listed
        logged = warnings_of(got)
        assert len(logged) == 1 and logged[0].exc_info is None and bad[:50] in logged[0].getMessage(), logged
    finally:
        viewer.close()


def test_folder_entries_past_the_longest_path_cost_only_themselves(tmp_path):
    from torvane.log.commands.archive import Archive

    path = make_zip(tmp_path / "run.zip", RUN)
    with zipfile.ZipFile(path, "a") as zf:
        for level in range(1, 1401):
            zf.writestr("dd/" * level, b"")
    archive = Archive(path)
    asyncio.run(archive.extract_archive())
    made = 0
    while (archive.dir / ("dd/" * (made + 1))).is_dir():
        made += 1
    # Each folder that a path can reach is there (those past it were each refused alone, and
    # took none of the others with them).
    assert made >= 1300 and (archive.dir / "f/plain.txt").read_text() == "plain\n"
    assert sorted((len(name) + 1) // 3 for name, member in archive._off_disk.items() if member[2]) == \
        list(range(made + 1, 1401))


@contextlib.contextmanager
def file_size_limit(size):
    """Files of this process and its children may grow to `size` bytes (``ulimit -f``)."""
    before = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, before[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, before)


def test_a_full_disk_answers_507_by_the_setting_and_the_next_request_unpacks_again(counted, run_area):
    path = make_zip(run_area.user_archive / "run.zip", dict(RUN, **{"big.bin": "x" * (1 << 20)}))
    viewer = Viewer(path)
    routes = ["files", "page", "download", "log", "lines", "executions"]
    try:
        assert ask(viewer, "/outline")[0] == 200
        with records() as got, file_size_limit(256 << 10):
            answers = {route: ask(viewer, ROUTES[route]) for route in routes}
        for route, (status, body) in answers.items():
            assert status == 507 and b"TMPDIR" in body, (route, status, body[:300])
            assert b"/tmp" not in body and b"torvane.logviewer" not in body
        logged = warnings_of(got)
        assert len(logged) == len(routes) and all(record.exc_info is None for record in logged)
        answers = {route: ask(viewer, ROUTES[route]) for route in routes}
        assert {route: status for route, (status, _) in answers.items()} == dict.fromkeys(routes, 200)
        assert ask(viewer, "/download?path=big.bin") == (200, b"x" * (1 << 20))
    finally:
        viewer.close()


def test_a_report_the_full_disk_cannot_take_answers_507_on_the_run_routes(tmp_path, run_area, monkeypatch):
    from torvane.log.commands import parser
    from torvane.log.commands.parser import BaseResultsParser

    class FirstWord(BaseResultsParser):
        async def parse(self):
            word = (self.archive.dir / "report.txt").read_text().split()[0]
            self.results = {"meta": {"result_id": word}, "scripts": [], "summary": {}}
            return self

    monkeypatch.setattr(parser, "FILE2PARSER", {"report.txt": FirstWord})
    path = make_zip(tmp_path / "run.zip", {"report.txt": "word " + "x" * (1 << 20)})
    with file_size_limit(256 << 10):  # the viewer's parse workers start under it too
        viewer = Viewer(path)
        try:
            for route in ["", "/outline", "/sections", "/files"]:
                status, body = ask(viewer, route)
                assert status == 507 and b"TMPDIR" in body, (route, status, body[:300])
        finally:
            viewer.close()


def break_path(path, state):
    """The archive's path made unreadable as `state` says."""
    if state == "link loop":
        os.unlink(path)
        path.symlink_to(path)
    elif state == "not a folder":
        folder = path.parent
        folder.rename(folder.with_name(folder.name + ".moved"))
        folder.write_text("a file where the folder was")
    elif state == "no permission":
        path.chmod(0)


@pytest.mark.parametrize("state", ["link loop", "not a folder", "no permission"])
def test_an_unreadable_archive_path_answers_as_the_outline_does_on_every_route(counted, run_area, state):
    if state == "no permission" and os.geteuid() == 0:
        pytest.skip("permissions do not hold for root")
    (run_area.user_archive / "sub").mkdir()
    path = make_zip(run_area.user_archive / "sub" / "run.zip", RUN)
    viewer = Viewer(path)
    try:
        break_path(path, state)
        with records() as got:
            answers = {route: ask(viewer, ROUTES[route]) for route in ROUTES}
        assert {route: status for route, (status, _) in answers.items()} == dict.fromkeys(ROUTES, 422), answers
        assert not [record for record in got if record.exc_info]
    finally:
        viewer.close()


def big_member_run(path, big):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for member, text in RUN.items():
            zf.writestr(member, text)
        zf.writestr("big.bin", b"\0" * big)
    return path


def disk_bytes(folder):
    return sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(folder) for name in names)


def test_an_unpacking_over_the_bound_is_refused_by_the_setting_before_it_writes(counted, run_area, monkeypatch):
    from torvane.log.commands import settings

    monkeypatch.setattr(settings, "VIEWER_UNPACK_BYTES", 64 << 10, raising=False)
    path = big_member_run(run_area.user_archive / "run.zip", 8 << 20)
    viewer = Viewer(path)
    try:
        assert ask(viewer, "/outline")[0] == 200  # its report alone is unpacked for it
        for route in ["files", "page", "download", "log", "lines", "executions"]:
            status, body = ask(viewer, ROUTES[route])
            assert status == 422 and b"VIEWER_UNPACK_BYTES" in body, (route, status, body[:300])
        assert disk_bytes(viewer.archive("run").dir) <= 64 << 10
        monkeypatch.setattr(settings, "VIEWER_UNPACK_BYTES", 16 << 20)
        assert ask(viewer, "/download?path=big.bin") == (200, b"\0" * (8 << 20))
    finally:
        viewer.close()


def lying_zip(path, declared, data):
    """A zip of RUN and one deflated member "bomb.bin" that declares `declared` bytes (and the
    CRC of as many) but inflates to all of `data`."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for member, text in RUN.items():
            zf.writestr(member, text)
        zf.writestr("bomb.bin", data)
        entry = zf.getinfo("bomb.bin")
    blob = bytearray(path.read_bytes())
    crc = zlib.crc32(data[:declared])
    struct.pack_into("<I", blob, entry.header_offset + 14, crc)
    struct.pack_into("<I", blob, entry.header_offset + 22, declared)
    central = blob.rindex(b"bomb.bin") - 46  # its central record: the name's last occurrence
    struct.pack_into("<I", blob, central + 16, crc)
    struct.pack_into("<I", blob, central + 24, declared)
    path.write_bytes(bytes(blob))
    return path


def patched_zip(path, name, data, patch, method=zipfile.ZIP_DEFLATED, members=RUN):
    """A zip of `members` and the member `name` (`data`, packed by `method`), its entry then
    changed by `patch(blob, at, central)`, `at` and `central` the offsets of its local and
    central headers in the zip's bytes."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for member, text in members.items():
            zf.writestr(member, text)
        zf.writestr(name, data, compress_type=method)
        entry = zf.getinfo(name)
    with zipfile.ZipFile(path) as zf:
        central = zf.start_dir
    blob = bytearray(path.read_bytes())
    while True:
        sizes = struct.unpack_from("<HHH", blob, central + 28)
        if blob[central + 46 : central + 46 + sizes[0]] == name.encode():
            break
        central += 46 + sum(sizes)
    patch(blob, entry.header_offset, central)
    path.write_bytes(bytes(blob))
    return path


def flags(bits):
    def patch(blob, at, central):
        struct.pack_into("<H", blob, at + 6, struct.unpack_from("<H", blob, at + 6)[0] | bits)
        struct.pack_into("<H", blob, central + 8, struct.unpack_from("<H", blob, central + 8)[0] | bits)
    return patch


def method(number):
    def patch(blob, at, central):
        struct.pack_into("<H", blob, at + 8, number)
        struct.pack_into("<H", blob, central + 10, number)
    return patch


def crc(value):
    def patch(blob, at, central):
        struct.pack_into("<I", blob, at + 14, value)
        struct.pack_into("<I", blob, central + 16, value)
    return patch


def declared(size, data):
    """The entry says `size` bytes, with the CRC of as many of `data`."""
    def patch(blob, at, central):
        crc(zlib.crc32(data[:size]))(blob, at, central)
        struct.pack_into("<I", blob, at + 22, size)
        struct.pack_into("<I", blob, central + 24, size)
    return patch


def flipped(blob, at, central):
    """Eight bytes of the member's packed data flipped."""
    start = at + 30 + sum(struct.unpack_from("<HH", blob, at + 26)) + 40
    blob[start : start + 8] = bytes(byte ^ 0xFF for byte in blob[start : start + 8])


PAST = b"A" * 12 + b"\0" * (4 << 20)
PACKED = bytes(range(256)) * 200
SHORT = b"x" * 2590
D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
# (data, damage, what the answer says, packed by)
DAMAGE = {
    "encrypted": (b"secret text", flags(0x1), b"is encrypted", D),
    "strong encryption": (b"secret text", flags(0x41), b"strong encryption", D),
    "unknown method": (b"packed text", method(99), b"compression method is not supported", D),
    "bad CRC": (b"some text", crc(0x1234), b"Bad CRC-32", D),
    "inflates past its size": (PAST, declared(12, PAST), b"inflates past the 12 bytes", D),
    "deflated data flipped": (PACKED, flipped, b"while decompressing data", D),
    "LZMA data flipped": (PACKED, flipped, b"Corrupt input data", zipfile.ZIP_LZMA),
    "bzip2 data flipped": (PACKED, flipped, b"Invalid data stream", zipfile.ZIP_BZIP2),
    # Sizes that say more than the data holds, or less, with the CRC of what is there.
    "stored data shorter than declared": (SHORT, declared(52590, SHORT), b"ends after 2590 of the 52590 bytes", S),
    "stored data longer than declared": (SHORT, declared(590, SHORT), b"Bad CRC-32", S),
}
FILE_ROUTES = ["files", "page", "download", "log", "lines", "executions"]


@pytest.mark.parametrize("name", ["f/bad.bin", ".torvane_results.json", ".parsing/bad.bin"])
@pytest.mark.parametrize("damage", list(DAMAGE))
def test_a_member_the_zip_cannot_give_back_fails_the_unpacking_with_422_naming_it(counted, run_area, damage, name):
    data, patch, why, packing = DAMAGE[damage]
    path = patched_zip(run_area.user_archive / "run.zip", name, data, patch, packing)
    viewer = Viewer(path)
    try:
        with records() as got:
            answers = {route: ask(viewer, ROUTES[route]) for route in ROUTES}
            answers["member"] = ask(viewer, f"/download?path={name}")
        for route in ["detail", "outline", "sections"]:
            assert answers[route][0] == 200, (route, answers[route])
        for route in FILE_ROUTES + ["member"]:
            status, body = answers[route]
            assert status == 422 and name.encode() in body and why in body, (route, status, body[:300])
            assert b"torvane.logviewer" not in body
        logged = warnings_of(got)
        assert len(logged) == len(FILE_ROUTES) + 1 and not [record for record in got if record.exc_info], logged
        assert all(name in record.getMessage() for record in logged)
        assert disk_bytes(viewer.archive("run").dir) < 1 << 20
    finally:
        viewer.close()


@pytest.mark.parametrize("log_name", ["logs/task.log", ".parsing/task.log"])
@pytest.mark.parametrize("damage", ["bzip2 data flipped", "LZMA data flipped", "stored data shorter than declared"])
def test_a_section_log_the_zip_cannot_give_back_answers_422_naming_it(logged_at, run_area, damage, log_name):
    data, patch, why, packing = DAMAGE[damage]
    path = patched_zip(run_area.user_archive / "run.zip", log_name, data, patch, packing,
                       members={"report.txt": f"word {log_name}", "f/plain.txt": "plain\n"})
    viewer = Viewer(path)
    try:
        for route in [f"{SECTION}/log", f"{SECTION}/lines", f"{SECTION}/executions", f"/file?path={log_name}",
                      f"/download?path={log_name}"]:
            status, body = ask(viewer, route)
            assert status == 422 and log_name.encode() in body and why in body, (route, status, body[:300])
    finally:
        viewer.close()


@pytest.mark.parametrize("damage", ["bzip2 data flipped", "LZMA data flipped", "stored data shorter than declared",
                                    "stored data longer than declared"])
def test_a_member_read_from_the_zip_is_checked_whole_before_any_of_it_is_given(tmp_path, damage):
    from torvane.log.commands import zip_members

    data, patch, why, packing = DAMAGE[damage]
    name = ".parsing/bad.log"
    path = patched_zip(tmp_path / "run.zip", name, data, patch, packing)
    member = zip_members.LogMember(path, None, name, name)
    reads = {
        "download": lambda: zip_members.ZipMember(path, None, name, name),
        "file view": lambda: zip_members.member_page(path, None, name, name, 0, 10),
        "section log by bytes": lambda: asyncio.run(zip_members.read_bytes(member, 0, -1, 0, 10)),
        "section log by lines": lambda: asyncio.run(zip_members.read_lines(member, 0, 1, 0, -1)),
    }
    for route, read in reads.items():
        with pytest.raises(Exception) as caught:
            read()
        assert zip_members.damaged_member(caught.value) == name and why.decode() in str(caught.value), route


@pytest.mark.parametrize("end", ["ends early", "fails"])
def test_a_download_that_cannot_be_read_to_its_end_is_never_taken_for_whole(counted, run_area, monkeypatch, end):
    from torvane.log.commands import zip_members

    path = make_zip(run_area.user_archive / "run.zip", dict(RUN, **{".parsing/x.bin": "z" * 100}))
    read = zip_members.ZipMember.read

    def part_then_end(self, size):
        if not hasattr(self, "given"):
            self.given = True
            return read(self, 40)
        if end == "fails":  # as a zip changed on disk while it was read
            raise zip_members.DamagedMember(".parsing/x.bin", "its data ends early")
        return b""

    monkeypatch.setattr(zip_members.ZipMember, "read", part_then_end)
    viewer = Viewer(path)
    try:
        with records() as got, pytest.raises(aiohttp.ClientError):
            ask(viewer, "/download?path=.parsing/x.bin")
        assert len(warnings_of(got)) == 1
    finally:
        viewer.close()


def raw_zip(path, members):
    """A zip of stored members written record by record, `members` mapping each name's bytes to
    its data: names that zipfile cannot write (NUL first, or none at all)."""
    records, central = bytearray(), bytearray()
    for name, data in members.items():
        sizes = (zlib.crc32(data), len(data), len(data), len(name))
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, *sizes, 0, 0, 0, 0, 0,
                               len(records)) + name
        records += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, *sizes, 0) + name + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), len(records), 0)
    path.write_bytes(bytes(records + central + end))
    return path


@pytest.mark.parametrize("name", [b"\x00abc.txt", b"\x00", b""])
def test_a_member_whose_name_reads_as_empty_costs_only_itself(counted, run_area, name):
    members = {member.encode(): text.encode() for member, text in RUN.items()}
    viewer = Viewer(raw_zip(run_area.user_archive / "run.zip", {**members, name: b"hidden"}))
    try:
        with records() as got:
            answers = {route: ask(viewer, ROUTES[route]) for route in ROUTES}
        assert {route: status for route, (status, _) in answers.items()} == dict.fromkeys(ROUTES, 200), answers
        listed = set(listed_paths(json.loads(answers["files"][1])))
        assert {name.decode(), "f/plain.txt", "report.txt"} <= listed
        logged = warnings_of(got)
        assert len(logged) == 1 and logged[0].exc_info is None and repr(name.decode()) in logged[0].getMessage()
        if name:
            for route in ("file", "download"):
                status, body = ask(viewer, f"/{route}?path={urllib.parse.quote(name)}")
                assert status == 422 and b"reads as empty" in body, (route, status, body)
    finally:
        viewer.close()


@pytest.mark.parametrize("damage", ["inflates past its size", "LZMA data flipped", "bzip2 data flipped"])
def test_a_damaged_report_fails_its_single_extraction(tmp_path, run_area, monkeypatch, damage):
    from torvane.log.commands import parser
    from torvane.log.commands.archive import Archive
    from torvane.log.commands.parser import BaseResultsParser
    from torvane.log.commands.zip_members import damaged_member

    class Reads(BaseResultsParser):
        async def parse(self):
            self.results = {"meta": {}, "scripts": [], "summary": {}, "text": (self.archive.dir / "f/bad.bin").read_text()}
            return self

    monkeypatch.setattr(parser, "FILE2PARSER", {"f/bad.bin": Reads})
    data, patch, why, packing = DAMAGE[damage]
    path = patched_zip(tmp_path / "run.zip", "f/bad.bin", data, patch, packing)
    archive = Archive(path)
    with pytest.raises(Exception, match=why.decode()) as caught:
        asyncio.run(archive.parse_archive())
    # As a parse worker hands it back.
    assert damaged_member(pickle.loads(pickle.dumps(caught.value))) == "f/bad.bin"
    assert not (archive.dir / "f/bad.bin").exists()


def folder_chains(path, chains, depth):
    with zipfile.ZipFile(path, "w") as zf:
        for member, text in RUN.items():
            zf.writestr(member, text)
        for chain in range(chains):
            zf.writestr(f"c{chain}/" + "d/" * depth, b"")
    return path


def lying_sizes(path, sizes, big):
    """A zip of RUN, the honest member "big.bin" of `big` bytes, and one stored member of a byte
    per size of `sizes` that declares it (past 4 GB, in its zip64 record)."""
    with zipfile.ZipFile(path, "w") as zf:
        for member, text in RUN.items():
            zf.writestr(member, text)
        zf.writestr("big.bin", b"\0" * big)
        for number, size in enumerate(sizes):
            info = zipfile.ZipInfo(f"lie{number}.bin")
            with zf.open(info, "w", force_zip64=True) as member:
                member.write(b"x")
            info.file_size = size
    return path


@pytest.mark.parametrize("make, bound", [
    # Ten folder entries 400 deep: 4,010 folders, which the declared sizes (all 0) leave out.
    (lambda path: folder_chains(path, 10, 400), 10000),
    # Declared sizes whose sum passes 2**64 and wraps to less than the bound.
    (lambda path: lying_sizes(path, [2**63, 2**63 - (1 << 20)], 2 << 20), 4 << 20),
])
def test_the_unpack_bound_counts_every_entry_and_folder_and_never_wraps(counted, run_area, monkeypatch, make, bound):
    from torvane.log.commands import settings

    monkeypatch.setattr(settings, "VIEWER_UNPACK_BYTES", bound, raising=False)
    path = make(run_area.user_archive / "run.zip")
    viewer = Viewer(path)
    try:
        assert ask(viewer, "/outline")[0] == 200
        with records() as got:
            for route in FILE_ROUTES:
                status, body = ask(viewer, ROUTES[route])
                assert status == 422 and b"VIEWER_UNPACK_BYTES" in body, (route, status, body[:300])
        assert not [record for record in got if record.exc_info]
        folder = viewer.archive("run").dir
        assert disk_bytes(folder) <= bound
        assert sum(len(folders) for _, folders, _ in os.walk(folder)) == 0
    finally:
        viewer.close()


def test_a_folder_costs_a_block_against_the_bound_on_both_unpackings(tmp_path, monkeypatch):
    from torvane.log.commands import archive as archive_module, settings
    from torvane.log.commands.archive import Archive
    from torvane.log.commands.folder_versions import TooLarge

    path = folder_chains(tmp_path / "run.zip", 1, 20)
    block = os.statvfs(tmp_path).f_bsize
    # RUN: three files (each a block at least) in one folder "f"; the chain: "c0" and 20 more.
    need = 3 * block + block + 21 * block
    for native in (True, False):
        monkeypatch.setattr(archive_module, "_NATIVE_UNZIP", native)
        monkeypatch.setattr(settings, "VIEWER_UNPACK_BYTES", need - 1, raising=False)
        archive = Archive(path)
        with pytest.raises(TooLarge, match=f"needs {need} bytes"):
            asyncio.run(archive.extract_archive())
        assert not list(archive.dir.iterdir())
        monkeypatch.setattr(settings, "VIEWER_UNPACK_BYTES", need)
        asyncio.run(archive.extract_archive())
        assert (archive.dir / "c0" / "/".join(["d"] * 20)).is_dir()


def chain(levels, leaf="leaf.txt"):
    return "d/" * levels + leaf


@pytest.mark.parametrize("levels, on_disk", [(1000, True), (2000, True), (10000, False)],
                         ids=["1,000 deep", "2,000 deep", "10,000 deep, off the disk"])
def test_the_files_tab_costs_what_the_tree_holds(counted, run_area, levels, on_disk):
    # One file at the end of a chain of folders: each entry of the listing names itself, not
    # its whole path, so the body grows with the entries, not with the square of the depth.
    path = make_zip(run_area.user_archive / "run.zip", RUN)
    with zipfile.ZipFile(path, "a") as zf:
        zf.writestr(chain(levels), b"at the end")
    viewer = Viewer(path)
    try:
        status, body = ask(viewer, "/files")
        assert status == 200, body[:300]
        tree = json.loads(body)
        assert len(tree) == len(RUN) + 1 + levels + 1  # RUN's files, its folder f, the chain, the leaf
        assert len(body) < 100 * len(tree), len(body)
        paths = listed_paths(tree)
        assert chain(levels) in paths and chain(levels - 1, "d") in paths and "f/plain.txt" in paths
        assert (viewer.archive("run")._off_disk.get(chain(levels)) is None) == on_disk
        if on_disk:
            assert ask(viewer, f"/download?path={chain(levels)}") == (200, b"at the end")
    finally:
        viewer.close()


def test_the_listing_walk_opens_each_folder_once_by_its_own_name(tmp_path, monkeypatch):
    from torvane.log.commands import file_tree

    deep = tmp_path / "root" / "/".join(["d"] * 50)
    deep.mkdir(parents=True)
    (deep / "leaf.txt").write_text("x")
    for name in ("a/x.txt", "a/b/y.txt", "c.txt"):
        (tmp_path / "root" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "root" / name).write_text("x")
    asked = []
    for call in ("open", "listdir", "stat", "lstat"):
        def record(*args, _real=getattr(os, call), _call=call, **kwargs):
            asked.append((_call, args[0] if args else None))
            return _real(*args, **kwargs)
        monkeypatch.setattr(os, call, record)
    top = file_tree.walk(str(tmp_path / "root"))
    monkeypatch.undo()
    assert len(file_tree.entries(top)) == 50 + 1 + 5  # the chain and its leaf; a, a/x.txt, a/b, a/b/y.txt, c.txt
    listed = [what for call, what in asked if call == "listdir"]
    assert len(listed) == 50 + 3 and all(isinstance(fd, int) for fd in listed)  # the root, d*50, a, a/b
    names = [what for call, what in asked if call != "listdir"][1:]  # the root itself is opened by its path
    assert names and all("/" not in name for name in names), [name for name in names if "/" in name][:3]


@pytest.mark.parametrize("patterns", [
    ["*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"],
    ["*.log"],
    ["a/*/*.txt"],
    ["root/*"],  # reaches past the listed folder into the path above it
    ["*/root/a/b"],
    ["ROOT/*"],  # case counts
    ["{root}/a/*/x.txt", "/x.txt"],  # absolute: the whole path
])
def test_the_listing_skips_what_path_match_skips(tmp_path, patterns):
    from torvane.log.commands import file_tree

    root = tmp_path / "root"
    patterns = [pattern.format(root=root) for pattern in patterns]
    for name in ("a/b/x.txt", "a/b/c/x.txt", "a/x.log", "__pycache__/m.pyc", "q/__pycache__/n.txt",
                 "taskresults/t.txt", "x.txt", "p.pyc"):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text("x")
    expected = []

    def listed(folder, prefix):
        for entry in sorted(folder.iterdir(), key=lambda entry: entry.name.lower()):
            if any(entry.match(pattern) for pattern in patterns):
                continue
            expected.append(prefix + entry.name)
            if entry.is_dir():
                listed(entry, prefix + entry.name + "/")

    listed(root, "")
    assert listed_paths(file_tree.entries(file_tree.walk(str(root), patterns))) == expected
