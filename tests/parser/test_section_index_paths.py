"""How LogSection's constructor and the section index read a record, the reader and the module:
as Python code reads them, at each section, whatever Python code runs in between."""

import asyncio
import builtins
import collections
import concurrent.futures
import copy
import gc
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from torvane.log.commands.parser import _base_reader_core as core
from torvane.log.commands.parser.base_parser import BaseResultsParser, LogSection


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


# ---------------------------------------------------------------------------------------------
# Whatever the index makes must equal what the class call makes.

class ChangingDir:
    """A directory whose text changes at each read: never taken from an earlier section."""

    def __init__(self):
        self.reads = 0

    def __str__(self):
        self.reads += 1
        return f"/run{self.reads}"


RECORDS = [
    {"id": "1", "log_file": "x.log", "log_start": "3"},
    {"id": "2"},
    {"id": "3", "log_file": "sub/y.log", "log_size": 7.5, "log_start": 2},
    {"id": "4", "log_file": "/abs.log"},
    {"id": "5", "log_file": ""},
]


def indexed(archive, records, host="h", uuid=""):
    reader = BaseResultsParser(archive, uuid=uuid)
    reader.results = {"meta": {"exec_host": host}, "scripts": [{"sections": records[:2]}, {},
                                                               {"sections": records[2:]}]}
    reader.parse()
    return reader.sections_dict


@pytest.mark.parametrize("directory", [pathlib.PosixPath("/a/b"), pathlib.PurePosixPath("/a"),
                                       "/a/b/", Text("/t"), 7])
@pytest.mark.parametrize("url", ["", "https://results/"])
def test_indexed_sections_equal_constructed_ones(directory, url, monkeypatch):
    monkeypatch.setattr(core, "ADVERTISED_URL", url)
    archive = types.SimpleNamespace(dir=directory)
    made = [LogSection(archive, record, "h", "R1") for record in copy.deepcopy(RECORDS)]
    index = indexed(archive, copy.deepcopy(RECORDS), uuid="R1")
    assert list(index) == [r["id"] for r in RECORDS]
    for section, expected in zip(index.values(), made):
        assert type(section) is LogSection and section.archive is archive
        assert vars(section).keys() == vars(expected).keys()
        assert {k: v for k, v in vars(section).items() if k != "data"} == \
            {k: v for k, v in vars(expected).items() if k != "data"}
        assert section.data == expected.data


def test_the_directory_is_read_for_every_section():
    directory = ChangingDir()
    index = indexed(types.SimpleNamespace(dir=directory), copy.deepcopy(RECORDS))
    assert [s.logfile for s in index.values()] == ["/run1/x.log", "", "/run2/sub/y.log",
                                                   "/abs.log", ""]
    # A directory replaced on the archive while sections are made is taken up at once.
    archive = types.SimpleNamespace(dir=pathlib.PosixPath("/a"))

    class Moving(str):
        def __hash__(self):
            archive.dir = pathlib.PosixPath("/b")
            return str.__hash__(self)

    records = copy.deepcopy(RECORDS)
    records[1]["id"] = Moving("2")
    index = indexed(archive, records)
    assert [s.logfile for s in index.values()] == ["/a/x.log", "", "/b/sub/y.log", "/abs.log", ""]


@pytest.mark.parametrize("replace", ["init", "subclass"])
def test_a_replaced_construction_is_called(replace, monkeypatch):
    calls = []
    if replace == "init":
        original = LogSection.__init__

        def init(self, *args):
            calls.append(args[1]["id"])
            original(self, *args)

        monkeypatch.setattr(LogSection, "__init__", init)
    else:
        class Counted(LogSection):
            def __init__(self, *args):
                calls.append(args[1]["id"])
                super().__init__(*args)

        monkeypatch.setattr(core, "LogSection", Counted)
    index = indexed(types.SimpleNamespace(dir="/a"), copy.deepcopy(RECORDS))
    assert calls == ["1", "2", "3", "4", "5"]
    assert index["3"].logfile == "/a/sub/y.log" and index["3"].log_start == 2


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("fails", [False, True])
def test_indexing_puts_the_collector_back(enabled, fails):
    records = copy.deepcopy(RECORDS)
    if fails:
        records[3]["log_start"] = "x"
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        if fails:
            with pytest.raises(ValueError):
                indexed(types.SimpleNamespace(dir="/a"), records)
        else:
            indexed(types.SimpleNamespace(dir="/a"), records)
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_indexing_in_many_threads_puts_the_collector_back(monkeypatch):
    """Indexes that overlap in threads (a Python section class lets them switch in the middle)
    end with the collector as it was, and their sections are all there."""
    class Slow(LogSection):
        def __init__(self, *args):
            super().__init__(*args)
            time.sleep(0)

    monkeypatch.setattr(core, "LogSection", Slow)
    monkeypatch.setattr(sys, "getswitchinterval", sys.getswitchinterval)
    sys.setswitchinterval(1e-6)
    records = [{"id": str(n), "log_file": "x.log"} for n in range(500)]
    was = gc.isenabled()
    try:
        for enabled in (True, False):
            (gc.enable if enabled else gc.disable)()
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                sizes = list(pool.map(
                    lambda _: len(indexed(types.SimpleNamespace(dir="/a"), records)), range(16)))
            assert sizes == [500] * 16 and gc.isenabled() is enabled
    finally:
        sys.setswitchinterval(0.005)
        (gc.enable if was else gc.disable)()


# ---------------------------------------------------------------------------------------------
# Each section reads anew what it needs (the reader's meta, the section class, os.path.join, the
# archive's directory, ADVERTISED_URL). Each case runs Python code at one point in the middle of
# the index (while the third section is built, or as the fourth lets it go), and that code makes
# a replacement; the index must equal the one built section by section by a subclass of
# LogSection, made through the class call.

class Number:
    """A log_start whose int() is Python code."""

    def __init__(self, fire):
        self.fire = fire

    def __int__(self):
        self.fire()
        return 4


class Released:
    """A value whose release is Python code."""

    def __init__(self, fire):
        self.fire = fire

    def __del__(self):
        self.fire()


def hashed_id(records, fire):
    class Id(str):
        def __hash__(self):
            fire()
            return str.__hash__(self)

    records[2]["id"] = Id(records[2]["id"])


def int_of_log_start(records, fire):
    records[2]["log_start"] = Number(fire)


def record_get(records, fire):
    class Record(dict):
        def get(self, *args):
            fire()
            return dict.get(self, *args)

    records[2] = Record(records[2])


def released_link(records, fire):
    records[2]["light_logviewer_url"] = Released(fire)


def released_section(records, fire):
    # The second section of an id lets the first go: LogSection gets a __del__.
    records[3]["id"] = records[2]["id"]
    return fire


def compared_key(records, fire):
    # A key that shares the hash of "log_size": looking that up compares it with this key.
    class Key(str):
        def __hash__(self):
            return hash("log_size")

        def __eq__(self, other):
            fire()
            return False

        __ne__ = object.__ne__

    records[2] = {Key("k"): 0, **records[2]}


def hashed_id_in_a_thread(records, fire):
    def from_a_thread():
        done = threading.Event()
        threading.Thread(target=lambda: (fire(), done.set())).start()
        assert done.wait(10)

    hashed_id(records, from_a_thread)


HOOKS = {f.__name__: f for f in (hashed_id, int_of_log_start, record_get, released_link,
                                 released_section, compared_key, hashed_id_in_a_thread)}


def replace_join(mp, reader, archive):
    mp.setattr(os.path, "join", lambda *parts: "|".join(parts))


def replace_url(mp, reader, archive):
    mp.setattr(core, "ADVERTISED_URL", "https://later/")


def replace_meta(mp, reader, archive):
    mp.setattr(reader, "meta", {"exec_host": "later"})


def replace_init(mp, reader, archive):
    init = LogSection.__init__

    def marked(self, *args):
        init(self, *args)
        self.marked = True

    mp.setattr(LogSection, "__init__", marked)


def replace_setattr(mp, reader, archive):
    def setattr_(self, name, value):
        object.__setattr__(self, name, f"<{value}>" if name == "logfile" else value)

    mp.setattr(LogSection, "__setattr__", setattr_)


def replace_dir(mp, reader, archive):
    mp.setattr(archive, "dir", "/later")


def replace_int(mp, reader, archive):
    mp.setattr(builtins, "int", lambda value: -len(str(value)))


REPLACEMENTS = {f.__name__: f for f in (replace_join, replace_url, replace_meta, replace_init,
                                        replace_setattr, replace_dir, replace_int)}


def index_with_a_replacement(hook, replace, section_class):
    records = [{"id": str(n), "log_file": "/abs.log" if n == 5 else "x.log", "log_start": n}
               for n in range(1, 7)]
    records[5]["id"] = 6
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(core, "ADVERTISED_URL", "https://first/")
        mp.setattr(core, "LogSection", section_class)
        archive = types.SimpleNamespace(dir="/first")
        reader = BaseResultsParser(archive, uuid="R1")
        fired = []

        def fire():
            if not fired:
                fired.append(True)
                replace(mp, reader, archive)

        if HOOKS[hook](records, fire):
            mp.setattr(LogSection, "__del__", lambda self: fire(), raising=False)
        scripts = [{"sections": records[:3]}, {"sections": records[3:]}]
        reader.results = {"meta": {"exec_host": "first"}, "scripts": scripts}
        reader.parse()
        assert fired
        index = reader.sections_dict
        return ([(key, {k: v for k, v in vars(s).items() if k != "data"}) for key, s in
                 index.items()], [r["light_logviewer_url"] for r in records])


@pytest.mark.parametrize("replace", REPLACEMENTS)
@pytest.mark.parametrize("hook", HOOKS)
def test_a_replacement_made_mid_index_is_taken_up(hook, replace):
    class SectionBySection(LogSection):
        pass

    expected = index_with_a_replacement(hook, REPLACEMENTS[replace], SectionBySection)
    assert index_with_a_replacement(hook, REPLACEMENTS[replace], LogSection) == expected
    # The replacement shows in the index (the cases are not vacuous).
    assert expected != index_with_a_replacement(hook, lambda *_: None, SectionBySection)


def test_a_replacement_made_between_slices_is_taken_up(monkeypatch):
    """_parse_in_slices lets the event loop run between slices of sections, where any code may
    run: a replacement made there shows from the next section on."""
    records = [{"id": str(n), "log_file": "x.log"} for n in range(20000)]

    async def replace_on_the_first_turn():
        monkeypatch.setattr(os.path, "join", lambda *parts: "|".join(parts))

    async def main():
        reader = BaseResultsParser(types.SimpleNamespace(dir="/a"))
        reader.results = {"meta": {}, "scripts": [{"sections": records}]}
        replacing = asyncio.ensure_future(replace_on_the_first_turn())
        await reader._parse_in_slices()
        assert replacing.done()
        return [s.logfile for s in reader.sections_dict.values()]

    logfiles = asyncio.run(main())
    first = logfiles.count("/a/x.log")
    assert 0 < first < len(records)  # 20,000 sections take more than one slice
    assert logfiles == ["/a/x.log"] * first + ["/a|x.log"] * (len(records) - first)


@pytest.mark.parametrize("lookup", ["log_size", "log_file"])
def test_a_record_emptied_by_a_key_comparison(lookup):
    """A key whose __eq__ runs while the record's `lookup` is looked up, and drops values read
    before it (the record's log_start, the meta's exec_host): the section keeps what was read,
    as Python code would. Run apart: a value used after its release may crash the process."""
    code = textwrap.dedent(f"""
        import types
        from torvane.log.commands.parser.base_parser import BaseResultsParser

        class Key(str):
            def __hash__(self):
                return hash({lookup!r})

            def __eq__(self, other):
                if armed:
                    record.pop("log_start", None)
                    meta.clear()
                return False

        armed = False
        record = {{Key("k"): 0, "id": "1", "log_start": "".join(["7"] * 1000),
                   "log_file": "".join(["x"] * 999)}}
        meta = {{"exec_host": "".join(["h"] * 1000)}}
        reader = BaseResultsParser(types.SimpleNamespace(dir="/a"))
        reader.results = {{"meta": meta, "scripts": [{{"sections": [record]}}]}}
        armed = True
        reader.parse()
        junk = [{{"x": "".join(["y"] * 1000)}} for _ in range(200)]
        section = reader.sections_dict["1"]
        print(section.log_start == int("7" * 1000), section.logfile == "/a/" + "x" * 999,
              section.host == "h" * 1000)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["True", "True", "True"]


def test_a_walk_left_between_slices_leaves_the_collector_on():
    """A walk in slices lets the loop run between them with the collector as it found it: a walk
    abandoned there (its task caught in a cycle, never resumed) cannot leave it off."""
    reader = BaseResultsParser(types.SimpleNamespace(dir="/a"))
    reader.results = {"meta": {}, "scripts": [{"sections": [{"id": str(n)} for n in range(50000)]}]}
    was = gc.isenabled()
    gc.enable()
    try:
        walk = reader._parse_in_slices()
        assert walk.send(None) is None  # the first slice ran; the walk waits for the loop
        assert gc.isenabled()
        walk.close()
        assert gc.isenabled() and not hasattr(reader, "sections_dict")
    finally:
        (gc.enable if was else gc.disable)()
