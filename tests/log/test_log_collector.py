"""The log line's native paths while the collector runs Python code in the middle of them."""

import logging
import sys

import pytest

from collector import collecting
from torvane.log import threnn
from torvane.log.threnn import ThrennLogRecord


# Up to 3.11 an allocation that crosses the collector's threshold collects on the spot, inside
# the native call that allocates; from 3.12 the collection waits for the interpreter's next check
# between bytecodes, after the native call. Tests that need a collection in the middle of one
# native call run where that can happen.
collects_inside_native_calls = pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="the collector runs between bytecodes, never inside a native call's allocations")


class Message:
    """A message that is not a str: its lines are the list it was given, which the test keeps.
    The collector's callback changes that list only once it has been handed out."""

    def __init__(self, lines):
        self.lines = lines
        self.handed_out = False

    def splitlines(self):
        self.handed_out = True
        return self.lines

    def __str__(self):
        return "\n".join(self.lines)


@pytest.mark.parametrize("kept_after", [[], ["first"]], ids=["emptied", "shortened"])
def test_lines_changed_by_a_collector_callback_while_the_parts_are_made(line_path, kept_after):
    kept = ["first", "second", "third"]
    message = Message(kept)

    def callback(phase, info):
        if phase == "start" and message.handed_out:
            kept[:] = kept_after

    r = ThrennLogRecord("torvane.test", logging.INFO, "f.py", 1, "m", (), None)
    r.message = message
    with collecting(callback):
        try:
            parts = list(r)
        except IndexError:
            return  # the plain path's answer: a line gone by the time its place is read
    # Else no collection ran before the lines were read.
    assert [p.message for p in parts] == ["first", "second", "third"]


@collects_inside_native_calls
@pytest.mark.parametrize("change", ["tag added", "field replaced"])
def test_a_record_changed_by_a_collector_callback_while_its_parts_are_made(line_path, change):
    # Each part is a copy of its record as it is when that part is made: the parts made after
    # the change carry it, as the general path makes them.
    message = Message([f"line {i}" for i in range(6)])
    r = ThrennLogRecord("torvane.test", logging.INFO, "f.py", 1, "m", (), None)
    r.message = message
    collections = []

    def callback(phase, info):
        if phase == "start" and message.handed_out:
            collections.append(phase)
            if len(collections) == 3:  # in the middle of making the parts
                if change == "tag added":
                    r.tags["late"] = "yes"
                else:
                    r.hostname = "late"

    with collecting(callback):
        parts = list(r)
    assert len(collections) >= 3
    changed = [("late" in p.tags) if change == "tag added" else (p.hostname == "late")
               for p in parts]
    assert changed == sorted(changed) and changed[-1], changed
    assert [p.message for p in parts] == message.lines


@collects_inside_native_calls
def test_a_part_init_replaced_by_a_collector_callback_is_the_one_run():
    # The type's call looks __init__ up after the instance is allocated: every part allocated
    # after the change is initialised by the replacement.
    part_class = threnn.ThrennLogRecordPart
    original = vars(part_class)["__init__"]
    message = Message(["a", "b", "c"])
    r = ThrennLogRecord("torvane.test", logging.INFO, "f.py", 1, "m", (), None)
    r.message = message
    inits = []

    def replaced(self, record, message, index, total):
        inits.append(index)
        original(self, record, message, index, total)

    def callback(phase, info):
        if phase == "start" and message.handed_out:
            part_class.__init__ = replaced

    try:
        with collecting(callback):
            parts = list(r)
    finally:
        part_class.__init__ = original
    assert [p.message for p in parts] == ["a", "b", "c"]
    assert inits and inits == list(range(inits[0], 4))
