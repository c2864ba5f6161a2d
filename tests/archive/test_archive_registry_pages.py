"""A page of the archive registry is read while the parses it starts run Python code."""

import asyncio
import itertools
import pathlib

from torvane.log.commands import archive_registry
from torvane.log.commands.archive_registry import ArchiveRegistry


def test_a_page_that_python_code_empties_while_parses_start(monkeypatch):
    # islice, as the module reads it, may be replaced by one that gives a list it keeps; the
    # first parse empties that list before the others start.
    kept = []

    def islice(items, start, stop):
        kept[:] = itertools.islice(items, start, stop)
        return kept

    class Archive:
        def __init__(self, file):
            self.file = pathlib.Path(file)
            self.results = None

        def parse_archive(self):
            kept.clear()
            return asyncio.sleep(0)

    monkeypatch.setattr(archive_registry, "Archive", Archive)
    monkeypatch.setattr(archive_registry, "islice", islice)
    registry = ArchiveRegistry()
    for n in range(1, 4):
        registry.add_archive(pathlib.Path(f"/runs/r{n}.zip"))
    page = asyncio.run(registry.get_archives())
    assert [(e["result_id"], e["status"]) for e in page["results"]] == [
        ("LOG0000003", "errored"), ("LOG0000002", "errored"), ("LOG0000001", "errored")]
