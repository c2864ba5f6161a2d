"""Helpers of the results-model tests: archives, task-log text, section views."""

import asyncio
import datetime
import logging
import os
import pathlib
from xml.etree import ElementTree

from archive_double import ArchiveDouble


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

    def span(self, index):
        """(begin, size) in bytes of the `index`-th message (or raw text) within text(). Taken
        from this log's own text: a line made afresh may carry a record number of another width."""
        begin = sum(len(p.encode()) for p in self.parts[:index])
        return begin, len(self.parts[index].encode())

    def __len__(self):
        return sum(p.count("\n") for p in self.parts)


def run(coro):
    return asyncio.run(coro)


def section_of(archive, record, host=HOST, result_id=""):
    from torvane.log.commands.parser.base_parser import LogSection

    return LogSection(archive, record, host, result_id)


def cache_path(archive, name):
    return pathlib.Path(str(archive.dir)) / name


class RecordingElementTree:
    """The element tree module for a reader, recording the sizes of what its parse reads of a
    report (a reader that feeds expat a large token in blocks makes it scan the token again
    for every block)."""

    def __init__(self):
        self.reads = []

    def __getattr__(self, name):
        return getattr(ElementTree, name)

    def parse(self, source):
        chunks = iter(lambda: source.read(65536), b"")
        data = b"".join(self.reads.append(len(chunk)) or chunk for chunk in chunks)
        return ElementTree.ElementTree(ElementTree.fromstring(data))
