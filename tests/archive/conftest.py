import asyncio
import logging

import pytest

from archive_helpers import FakeReader, build_zip
from torvane.log.commands import parser as parser_pkg


@pytest.fixture
def make_zip(tmp_path):
    def make(members, name="run1.zip"):
        return build_zip(tmp_path / name, members)

    return make


@pytest.fixture
def run():
    return asyncio.run


@pytest.fixture
def archive_debug(caplog):
    caplog.set_level(logging.DEBUG, logger="torvane.log.commands.archive")
    return caplog


@pytest.fixture
def readers(monkeypatch):
    """Replaces the reader table for one test: readers({"a.yaml": cls, ...})."""
    FakeReader.seen = []

    def install(table):
        monkeypatch.setattr(parser_pkg, "FILE2PARSER", dict(table))
        return FakeReader.seen

    return install


