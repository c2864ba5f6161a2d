"""The archive registry: ids, registration, results and list pages."""

import asyncio
import pathlib

import pytest

from torvane.log.commands.archive_registry import ArchiveRegistry


class Reader:
    """A parsed reader: what get_overview gives for one run."""

    def __init__(self, archive, fail=False):
        self.meta = {"suite_name": archive.file.stem, "result_id": "orig", "start_time": None}
        self.summary = {"pass": 1}
        self.fail = fail

    def get_overview(self):
        if self.fail:
            raise AttributeError("'Reader' object has no attribute 'meta'")
        return {**self.meta, "summary": self.summary}


def ok(archive):
    return Reader(archive)


def registry_with(fake_archive, n):
    reg = ArchiveRegistry()
    for i in range(1, n + 1):
        reg.add_archive(pathlib.Path(f"/runs/r{i}.zip"))
    return reg


def test_ids_and_registration(fake_archive):
    reg = ArchiveRegistry()
    assert (reg.archive_index, reg.rev_archive_lookup, reg.cur_index) == ({}, {}, 1)
    first = pathlib.Path("/runs/a.zip")
    assert reg.add_archive(first) == "LOG0000001"
    # Same path again: same id, no second Archive, counter unchanged.
    assert reg.add_archive(pathlib.Path("/runs/a.zip")) == "LOG0000001"
    assert len(fake_archive.made) == 1 and reg.cur_index == 2
    assert reg.add_archive(pathlib.Path("/runs/b.zip")) == "LOG0000002"
    assert reg.rev_archive_lookup == {first: "LOG0000001", pathlib.Path("/runs/b.zip"): "LOG0000002"}
    assert list(reg.archive_index) == ["LOG0000001", "LOG0000002"]
    reg.cur_index = 10
    assert reg.add_archive(pathlib.Path("/runs/c.zip")) == "LOG0000010"
    reg.cur_index = 10_000_000
    assert reg.add_archive(pathlib.Path("/runs/d.zip")) == "LOG10000000"


def test_failed_archive_creation_stores_nothing(fake_archive, monkeypatch):
    from torvane.log.commands import archive_registry

    def broken(path):
        raise OSError("no space for a cache directory")

    reg = ArchiveRegistry()
    monkeypatch.setattr(archive_registry, "Archive", broken)
    with pytest.raises(OSError):
        reg.add_archive(pathlib.Path("/runs/a.zip"))
    assert (reg.archive_index, reg.rev_archive_lookup, reg.cur_index) == ({}, {}, 1)


def test_construction_indexes_oldest_first(run_area, fake_archive):
    old = run_area.zip(run_area.user_archive / "old.zip", 100)
    new = run_area.zip(run_area.shared_archive / "new.zip", 300)
    mid = run_area.zip(run_area.user_archive / "x" / "mid.zip", 200)
    reg = ArchiveRegistry()
    assert [a.file for a in reg.archive_index.values()] == [old, mid, new]
    assert reg.rev_archive_lookup[new] == "LOG0000003"
    # An archive registered later comes first in the list.
    assert reg.add_archive(pathlib.Path("/later.zip")) == "LOG0000004"


def test_lookups(fake_archive):
    reg = registry_with(fake_archive, 1)
    assert asyncio.run(reg.archive_exists("LOG0000001")) is True
    assert asyncio.run(reg.archive_exists("LOG0000002")) is False
    assert asyncio.run(reg.get_archive("LOG0000001")) is fake_archive.made[0]
    for call in (reg.get_archive, reg.get_results):
        with pytest.raises(KeyError) as info:
            asyncio.run(call("LOG0000009"))
        assert info.value.args == ("LOG0000009",)
    assert ArchiveRegistry.archive_exists.__doc__ == " Check to see if archive ID exists "
    assert asyncio.iscoroutinefunction(ArchiveRegistry.get_archives)


def test_get_results_parses_every_time(fake_archive):
    reg = registry_with(fake_archive, 1)
    archive = fake_archive.made[0]
    with pytest.raises(Exception, match="could not be parsed"):
        asyncio.run(reg.get_results("LOG0000001"))
    archive.behaviour = ok
    results = asyncio.run(reg.get_results("LOG0000001"))
    assert results is archive.results and isinstance(results, Reader)
    asyncio.run(reg.get_results("LOG0000001"))
    assert archive.parses == 3


@pytest.mark.parametrize(
    "kwargs, ids",
    [
        ({}, [f"LOG{n:07d}" for n in range(12, 2, -1)]),
        ({"offset": 10}, ["LOG0000002", "LOG0000001"]),
        ({"offset": 12}, []),
        ({"offset": 3, "limit": 2}, ["LOG0000009", "LOG0000008"]),
        ({"limit": 0}, []),
        ({"offset": 5, "limit": -2}, []),  # stop before start: empty page
        ({"filters": {"suite": "x"}, "limit": 1}, ["LOG0000012"]),
    ],
)
def test_pages(fake_archive, kwargs, ids):
    reg = registry_with(fake_archive, 12)
    for a in fake_archive.made:
        a.behaviour = ok
    page = asyncio.run(reg.get_archives(**kwargs))
    assert page["count"] == 12
    assert [e["result_id"] for e in page["results"]] == ids
    parsed = [a for a in fake_archive.made if a.parses]
    assert len(parsed) == len(ids)  # only the page is parsed


@pytest.mark.parametrize("kwargs", [{"offset": -1}, {"offset": 2, "limit": -5}])
def test_negative_bounds_raise_before_any_parse(fake_archive, kwargs):
    reg = registry_with(fake_archive, 3)
    with pytest.raises(ValueError):
        asyncio.run(reg.get_archives(**kwargs))
    assert not any(a.parses for a in fake_archive.made)


def test_empty_registry(fake_archive):
    assert asyncio.run(ArchiveRegistry().get_archives()) == {"count": 0, "results": []}


def test_entries_completed_and_errored(fake_archive):
    reg = registry_with(fake_archive, 4)
    a1, a2, a3, a4 = fake_archive.made
    a1.behaviour = ok
    a3.behaviour = lambda archive: Reader(archive, fail=True)  # overview fails
    a4.behaviour = ok
    page = asyncio.run(reg.get_archives())
    e4, e3, e2, e1 = page["results"]
    assert list(e4) == ["suite_name", "result_id", "start_time", "summary", "status"]
    assert e4 == {"suite_name": "r4", "result_id": "LOG0000004", "start_time": None, "summary": {"pass": 1}, "status": "completed"}
    # The reader's own job information keeps its result id.
    assert a4.results.meta["result_id"] == "orig"
    assert e3 == {"result_id": "LOG0000003", "archive_location": "/runs/r3.zip", "status": "errored"}
    assert e2 == {"result_id": "LOG0000002", "archive_location": "/runs/r2.zip", "status": "errored"}
    assert e1["status"] == "completed"


@pytest.mark.parametrize("read_as, status", [("raw", "errored"), ("robot", "completed")],
                         ids=["through its task log alone", "by a later report"])
def test_a_run_read_past_its_unreadable_report_names_it_and_is_errored_only_without_a_report(
        fake_archive, read_as, status):
    reg = registry_with(fake_archive, 1)
    (archive,) = fake_archive.made
    unread = {"file": "results.json", "error": "KeyError: 'summary'"}

    def past_its_report(archive):
        reader = Reader(archive)
        reader.meta["result_format"] = read_as
        reader.meta["unread_report"] = unread
        return reader

    archive.behaviour = past_its_report
    (entry,) = asyncio.run(reg.get_archives())["results"]
    assert entry["status"] == status and entry["unread_report"] == unread
    assert entry["suite_name"] == "r1"


def test_page_parses_run_concurrently(fake_archive):
    reg = registry_with(fake_archive, 3)
    running, peak = [0], [0]

    async def slow_parse(self=None):
        running[0] += 1
        peak[0] = max(peak[0], running[0])
        await asyncio.sleep(0.01)
        running[0] -= 1

    for a in fake_archive.made:
        a.parse_archive = slow_parse
    asyncio.run(reg.get_archives())
    assert peak[0] == 3


def test_a_failed_parse_is_errored_even_after_an_earlier_success(fake_archive):
    reg = registry_with(fake_archive, 2)
    first, second = fake_archive.made
    first.behaviour = second.behaviour = ok
    assert [e["status"] for e in asyncio.run(reg.get_archives())["results"]] == ["completed", "completed"]
    first.behaviour = None  # now its parse fails, though its old reader stays
    page = asyncio.run(reg.get_archives())
    assert [e["status"] for e in page["results"]] == ["completed", "errored"]
    assert first.results is not None
