"""The log line's native paths while the collector runs Python code in the middle of them."""

import logging

import pytest

from collector import collecting
from torvane.log.threnn import ThrennLogRecord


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
