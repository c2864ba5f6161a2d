"""Whatever a zip holds or the disk does, the viewer answers cleanly: members named like the
viewer's own files are listed and served byte for byte and change nothing of what it knows of
the run; a member the disk cannot store costs only itself; a full disk answers 507; errors at
the archive's path answer as the outline does; and unpacking is bounded."""

import contextlib
import logging
import os
import resource
import struct
import zipfile
import zlib

import pytest

from .test_kept_results import Viewer, counted, make_zip, task_log  # noqa: F401 - counted is a fixture
from .viewer_process import needs_real_archive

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
        listed = {entry["item_path"]: entry for entry in viewer.get(f"/results/{viewer.ids['run']}/files")[1]}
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


def deep_name(levels):
    return "/".join(["d"] * levels) + "/leaf.txt"


@pytest.mark.parametrize("members, bad, why", [
    ([("a", b"file"), ("a/b.txt", b"in a folder")], "a/b.txt", "Not a directory"),
    ([("x" * 300 + ".txt", b"long")], "x" * 300 + ".txt", "File name too long"),
    ([(".", b"dot")], ".", "Is a directory"),
    ([(deep_name(3000), b"deep")], deep_name(3000), "File name too long"),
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
        listed = {entry["item_path"] for entry in viewer.get(f"/results/{viewer.ids['run']}/files")[1]}
        assert bad in listed and "f/plain.txt" in listed
        logged = warnings_of(got)
        assert len(logged) == 1 and logged[0].exc_info is None and bad[:50] in logged[0].getMessage(), logged
    finally:
        viewer.close()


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


def test_a_member_that_inflates_past_its_declared_size_is_refused_whatever_the_bound(counted, run_area):
    data = b"A" * 12 + b"\0" * (4 << 20)
    path = lying_zip(run_area.user_archive / "run.zip", 12, data)
    with zipfile.ZipFile(path) as zf:  # the zip says 12 bytes, and its CRC is theirs
        assert zf.getinfo("bomb.bin").file_size == 12
    viewer = Viewer(path)
    try:
        for route in ("/download?path=bomb.bin", "/file?path=bomb.bin"):
            status, body = ask(viewer, route)
            assert status == 422 and b"bomb.bin" in body and b"inflates past the 12 bytes" in body, (status, body)
        assert {route: ask(viewer, ROUTES[route])[0] for route in ROUTES} == dict.fromkeys(ROUTES, 200)
        assert disk_bytes(viewer.archive("run").dir) < 1 << 20
    finally:
        viewer.close()
