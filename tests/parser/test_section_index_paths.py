"""LogSection's constructor takes direct paths for the common record shapes (readers index
hundreds of thousands of sections); these hold them equal to the Python calls they stand for."""

import collections
import os
import types

import pytest

from torvane.log.commands.parser.base_parser import LogSection


class Text(str):
    pass


@pytest.mark.parametrize("directory, log_file", [
    ("/a/b", "x.log"), ("/a/b/", "x.log"), ("/", "x.log"), ("", "x.log"), ("/a", "/abs.log"),
    ("/a", "../x.log"), ("/a", "caf\u00e9 \U0001f600.log"), ("/a", "lone \udcff"),
    ("/a", "//twice"), ("/a", Text("sub/x.log")), (Text("/a"), "x.log"),
])
def test_log_file_paths(directory, log_file):
    archive = types.SimpleNamespace(dir=directory)
    section = LogSection(archive, {"id": "1", "log_file": log_file}, "h", "")
    assert section.logfile == os.path.join(str(directory), log_file)


@pytest.mark.parametrize("record, start, size", [
    ({}, 0, -1),
    ({"log_start": "12", "log_size": " 7 "}, 12, 7),
    ({"log_start": 3.9, "log_size": True}, 3, 1),
    (collections.UserDict({"log_start": "5"}), 5, -1),
])
def test_log_positions(record, start, size):
    section = LogSection(types.SimpleNamespace(dir="/a"), record, None, "")
    assert (section.log_start, section.log_size) == (start, size)
    assert section.data is record


@pytest.mark.parametrize("record, error", [
    ({"log_start": "x"}, ValueError), ({"log_size": None}, TypeError), ([], AttributeError),
])
def test_bad_records(record, error):
    with pytest.raises(error):
        LogSection(types.SimpleNamespace(dir="/a"), record, None, "")


def test_a_replaced_join_is_called(monkeypatch):
    monkeypatch.setattr(os.path, "join", lambda *parts: "|".join(parts))
    section = LogSection(types.SimpleNamespace(dir="/a"), {"log_file": "x"}, None, "")
    assert section.logfile == "/a|x"
