"""A run's record a slice at a time: how it is cut, and how the viewer rebuilds it.

A record travels from its parse worker, and is read from its lasting copy, in slices: the
record with an empty list of tasks (its skeleton), groups of tasks with empty lists of
sections, and slices of each task's sections, each a few milliseconds of work. The viewer
rebuilds it a slice at a time, letting the loop run between slices. A record rebuilt whole would
hold the loop as long as the load it spares, and so would the collector's full passes over it
afterwards. The record's containers are therefore taken out of the collector's reach as they
arrive (``untrack_tree``: plain data holds no cycle for it to find), and what they take in
memory is measured as they arrive, for the keeper's accounting.
"""

import asyncio
import collections.abc
import gc
import operator
import sys

from torvane.log.commands._kept_results_core import measure_values, untrack_tree_measured

# Sections (or tasks) per slice, sent, rebuilt, indexed or freed between two turns of the loop:
# each slice costs a few milliseconds.
SLICE = 1000

# What a slice is, when it is not a slice of the sections of the task of that number:
SKELETON = 0xFFFFFFFF  # the record with an empty list of tasks
TASKS = 0xFFFFFFFC  # a group of tasks with empty lists of sections

_ID = operator.itemgetter("id")


def sliceable(record):
    """Whether the record has the usual shape: a mapping whose tasks are mappings, each with a
    list of sections, which then travel apart."""
    scripts = record.get("scripts") if isinstance(record, dict) else None
    return isinstance(scripts, list) and all(
        isinstance(task, dict) and isinstance(task.get("sections"), list) for task in scripts
    )


# Bytes per entry of a large dict of str keys (its table and index, grown by doubling): about
# what sys.getsizeof of a dict of n such entries is, divided by n.
_INDEX_ENTRY = 40


class SectionIndex(collections.abc.Mapping):
    """A kept run's section index, each section made as it is first asked for: the sections of
    the reader's own index (``LogSection(archive, record, exec_host, uuid)``), by their records'
    ids, the later of two with one id standing. Made whole as a run loads, 150,000 sections took
    the viewer's loop more time than the rest of the load; a request asks for a few of them.

    Made ones hold the archive, whose results hold the index: the keeper breaks that cycle
    whenever it lets go of the run (``ResultsKeeper._free``, ``ResultsKeeper.close``)."""

    def __init__(self, archive, meta, uuid, scripts):
        from torvane.log.commands.parser import _base_reader_core

        self._core, self._archive, self._meta, self._uuid = _base_reader_core, archive, meta, uuid
        self._scripts, self._records_made, self._made = scripts, None, {}
        self._reading = None

    @property
    def _records(self):
        """Each section's record by its id, read from the tasks when first asked for: a run's
        first answer (its outline) needs no section, and indexing 90,000 of them as they
        arrived was a tenth of the run's first open."""
        if self._records_made is None:
            records = {}
            for part in self._parts():
                records.update(zip(map(_ID, part), part))
            self._records_made = records
        return self._records_made

    def built(self):
        """Whether the index has been read from the tasks yet."""
        return self._records_made is not None

    async def ready(self):
        """The index read from the tasks, `SLICE` sections at a turn of the loop, for the
        lookups that follow: read at once on a lookup, the 150,000 sections of a large run held
        the loop for a tenth of a second. Concurrent callers share one reading; a record that
        cannot be indexed is left to the lookup, which fails as it does."""
        if self._records_made is not None:
            return
        if self._reading is None:
            self._reading = asyncio.ensure_future(self._read_in_slices())
        try:
            await asyncio.shield(self._reading)
        except Exception:
            pass

    async def _read_in_slices(self):
        records = {}
        for part in self._parts():
            records.update(zip(map(_ID, part), part))
            await asyncio.sleep(0)
        if self._records_made is None:
            self._records_made = records

    def _parts(self):
        """The tasks' sections, `SLICE` at a time, in the record's order."""
        for task in list(self._scripts):
            sections = task.get("sections") if isinstance(task, dict) else None
            if isinstance(sections, list):
                for at in range(0, len(sections), SLICE):
                    yield sections[at : at + SLICE]

    def __getitem__(self, key):
        made = self._made.get(key)
        if made is None:
            record = self._records[key]
            host = self._meta.get("exec_host")
            made = self._made[key] = self._core.LogSection(self._archive, record, host, self._uuid)
        return made

    def get(self, key, default=None):
        return self[key] if key in self._records else default

    def __contains__(self, key):
        return key in self._records

    def __iter__(self):
        return iter(self._records)

    def __len__(self):
        return len(self._records)

    def popitem(self):
        key, record = self._records.popitem()
        self._made.pop(key, None)
        return key, record

    def __sizeof__(self):
        records = self._records_made if self._records_made is not None else {}
        return object.__sizeof__(self) + sys.getsizeof(records) + sys.getsizeof(self._made)


class Rebuild:
    """A record rebuilt a slice at a time: its skeleton (the record with an empty list of
    tasks) first, then groups of tasks with empty lists of sections, and slices of each task's
    sections, each untracked and indexed as it arrives. Untracked, the record is never walked
    by the collector, in its young passes while the rest is rebuilt or in its full passes
    later; the lists of tasks and sections, empty at first, stay untracked as they fill with
    what is untracked already. Each step is taken under a `CollectorPause`.

    What the record and its index take is measured as they arrive (`size`, in bytes): the
    record's containers and what they hold, and the index.

    The index makes each section when it is first asked for (`SectionIndex`). The reader of
    the rebuilt record has no result id, so making a section writes nothing into its record
    (a link to a section is written only by a reader with one)."""

    def __init__(self, archive, skeleton):
        from torvane.log.commands.parser import BaseResultsParser

        self.size = untrack_tree_measured(skeleton)[1]
        self.record = skeleton
        self.reader = BaseResultsParser(archive)
        self.reader.results = skeleton
        self.index = SectionIndex(archive, skeleton.get("meta"), self.reader.uuid,
                                   skeleton.get("scripts"))
        self.sections = 0

    def add_tasks(self, tasks):
        """Tasks with empty lists of sections, after those added before."""
        self.size += untrack_tree_measured(tasks)[1]
        scripts = self.record["scripts"]
        self.size -= sys.getsizeof(scripts)
        scripts.extend(tasks)
        self.size += sys.getsizeof(scripts)

    def add(self, number, chunk):
        self.size += untrack_tree_measured(chunk)[1]
        sections = self.record["scripts"][number]["sections"]
        self.size -= sys.getsizeof(sections)
        sections.extend(chunk)
        self.size += sys.getsizeof(sections)
        self.sections += len(chunk)

    def done(self):
        reader, record = self.reader, self.record
        reader.meta = record.get("meta")
        reader.scripts = record.get("scripts")
        reader.summary = record.get("summary")
        reader.sections_dict = self.index
        # The index, read from the tasks when first asked for: what its dict of records will
        # take, one entry of a dict that size per section.
        self.size += sys.getsizeof(self.index) + _INDEX_ENTRY * self.sections
        return reader


async def index_ready(reader):
    """The reader's section index read, when it is a kept run's (`SectionIndex.ready`)."""
    index = reader.__dict__.get("sections_dict")
    if isinstance(index, SectionIndex):
        await index.ready()


def measured_reader(archive, record):
    """A reader of the whole record, indexed at once, and what the two take in bytes."""
    from torvane.log.commands.parser import BaseResultsParser

    reader = BaseResultsParser(archive)
    reader.results = record
    size = untrack_tree_measured(record)[1]
    reader.parse()
    index = reader.__dict__.get("sections_dict")
    if isinstance(index, dict):
        size += sys.getsizeof(index) + measure_values(index)
    return reader, size


class CollectorPause:
    """The collector paused while a slice of a record is rebuilt: its passes over the new
    containers would hold the loop longer than the rebuilding itself. Taken around synchronous
    steps alone, never across an await: a rebuild suspended there and never resumed (its
    request gone, its task left in a cycle) would otherwise leave the collector off for the
    process, with no collection to ever free that cycle. Nested pauses end with the last."""

    depth = 0
    was_enabled = False

    def __enter__(self):
        if CollectorPause.depth == 0:
            CollectorPause.was_enabled = gc.isenabled()
            gc.disable()
        CollectorPause.depth += 1

    def __exit__(self, *exc):
        CollectorPause.depth -= 1
        if CollectorPause.depth == 0 and CollectorPause.was_enabled:
            gc.enable()
