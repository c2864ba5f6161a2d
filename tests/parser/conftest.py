import asyncio
import datetime
import logging
import os
import pathlib
import sys
import zipfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from archive_double import ArchiveDouble  # noqa: E402

from torvane.log.commands.parser.base_parser import BaseResultsParser  # noqa: E402


def archive_class():
    """The real run archive when it is built, else the double of its services
    (TORVANE_ARCHIVE_DOUBLE=1 forces the double)."""
    if os.environ.get("TORVANE_ARCHIVE_DOUBLE") == "1":
        return ArchiveDouble
    try:
        from torvane.log.commands.archive import Archive
    except ImportError:
        return ArchiveDouble
    return Archive


HOST = "host1"
TAGS = "%[pid=4242][pname=MainProcess]: "

# Task-log lines come from the real task-log formatter when it is built (a round trip of the
# line format); its import installs the record factory, which is put back here.
_factory = logging.getLogRecordFactory()
try:
    from torvane.log import threnn
except ImportError:
    threnn = None
finally:
    logging.setLogRecordFactory(_factory)


def task_log_lines(host, message, time):
    """The task-log lines of one INFO message, each with its line end."""
    if threnn is None:
        return "".join(f"0: {host}: {time}: %LOG-6-INFO: {TAGS}{line}\n"
                       for line in message.split("\n"))
    saved = logging.getLogRecordFactory()
    try:
        formatter = threnn.TaskLogFormatter()
    finally:
        logging.setLogRecordFactory(saved)
    record = threnn.ThrennLogRecord("torvane.log.threnn", logging.INFO, __file__, 1, message,
                                    None, None)
    record.hostname = host
    record.created = datetime.datetime.fromisoformat(time).timestamp()
    return formatter.format(record) + "\n"


class TaskLog:
    """Builds task-log text, one headed line per message line."""

    def __init__(self, host=HOST):
        self.host = host
        self.parts = []

    def log(self, message, time="2024-03-05T14:07:09"):
        self.parts.append(task_log_lines(self.host, message, time))
        return self

    def raw(self, text):
        """Lines without the header (device output)."""
        self.parts.append(text)
        return self

    def text(self):
        return "".join(self.parts)

    def __len__(self):
        return sum(p.count("\n") for p in self.parts)


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def make_archive(tmp_path):
    """make_archive({name: text-or-bytes}, meta=None) -> an archive whose zip holds the files,
    with a results reader holding a record with that job information."""
    made = []

    def make(files, meta=None, scripts=None, name="run.zip"):
        zip_path = tmp_path / name
        with zipfile.ZipFile(zip_path, "w") as zf:
            for member, data in files.items():
                zf.writestr(member, data.encode() if isinstance(data, str) else data)
        (tmp_path / "cache").mkdir(exist_ok=True)
        archive = archive_class()(zip_path, unzip_dir=tmp_path / "cache")
        reader = BaseResultsParser(archive)
        reader.results = {"meta": dict(meta or {}), "scripts": scripts or [], "summary": {}}
        archive.results = reader
        made.append(archive)
        return archive

    yield make


def section_of(archive, record, host=HOST, result_id=""):
    from torvane.log.commands.parser.base_parser import LogSection

    return LogSection(archive, record, host, result_id)


@pytest.fixture
def unpacked(make_archive):
    """unpacked({name: text}) -> an archive already unpacked."""

    def make(files, meta=None):
        archive = make_archive(files, meta)
        run(archive.extract_archive())
        return archive

    return make


def cache_path(archive, name):
    return pathlib.Path(str(archive.dir)) / name
