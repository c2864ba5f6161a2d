"""Records of several threads written at once, each through a task-log handler of its thread's
own and then through the managed handlers, while Python code that lets other threads run
(collector finalizers, the text of a field) runs in the middle of building and writing their
lines: every line carries its own record's fields and tags, and the lines of one record stay
together and in order."""

import gc
import io
import logging
import re
import threading
import time

import pytest

from torvane.log import threnn

# Each test says in its id which way the lines went: natively, or the plain way only.
pytestmark = pytest.mark.usefixtures("line_path")

THREADS = 4
LINES = 6
SECONDS = 3.0


class Yielding:
    """A field value whose text lets the other threads run before it is given."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        time.sleep(0)
        return self.text


class Finalized:
    """Garbage in a cycle whose finalizer lets the other threads run when the collector frees it."""

    def __init__(self):
        self.me = self

    def __del__(self):
        time.sleep(0)


class PerThread(logging.Filter):
    """Gives each record fields of its thread's own, a host name and a tag: plain texts, or one
    of them a text that yields, by turns."""

    def __init__(self):
        super().__init__()
        self.turns = threading.local()

    def filter(self, record):
        name = threading.current_thread().name
        turn = getattr(self.turns, "n", 0)
        self.turns.n = turn + 1
        Finalized()
        host = "host-" + name
        record.hostname = Yielding(host) if turn % 3 == 1 else host
        record.tags["who"] = Yielding(name) if turn % 3 == 2 else name
        return True


@pytest.fixture
def managed(tmp_path):
    """The managed handlers writing to tmp_path/task.log and a text buffer; put back after."""
    h = threnn.managed_handlers
    history, screen_stream = list(h.tasklog.history), h.screen._stream
    h.tasklog.changeFile(str(tmp_path / "task.log"))
    screen = io.StringIO()
    h.screen.stream = screen
    log = logging.getLogger("torvane.test")
    log.handlers[:] = [h.tasklog, h.screen]
    log.setLevel(logging.INFO)
    log.propagate = False
    threshold = gc.get_threshold()
    gc.set_threshold(20, 2, 2)
    try:
        yield tmp_path, screen
    finally:
        gc.set_threshold(*threshold)
        h.tasklog.changeFile("")
        h.tasklog.history[:] = history
        h.screen.stream = screen_stream


TASK_LINE = re.compile(
    r"^(\d+): host-(\S+): [^%]*: %[^:]*: %\[part=(\d+)\.(\d+)/(\d+)\]\[pid=\d+\]\[pname=[^\]]*\]"
    r"\[tid=\d+\]\[tname=([^\]]*)\]\[who=([^\]]*)\]: (\S+) record (\d+) line (\d+)$")
SCREEN_LINE = re.compile(r": (\S+) record (\d+) line (\d+)$")


def check_task_log(task_lines):
    """Every block of LINES lines is one record's, each line with that record's fields."""
    for at in range(0, len(task_lines), LINES):
        block = [TASK_LINE.match(line) for line in task_lines[at:at + LINES]]
        assert all(block), [l for l, m in zip(task_lines[at:at + LINES], block) if not m]
        fields = [m.groups() for m in block]
        first = fields[0]
        name, record = first[7], first[8]
        for i, (seqnum, host, parent, index, total, tname, who, writer, number, line) in enumerate(
                fields, 1):
            # The thread's own fields on every line, and the record's lines in order.
            assert (host, tname, who, writer, number) == (name, name, name, name, record)
            assert (parent, index, total, line) == (first[0], str(i), str(LINES), str(i))


def test_lines_of_threads_keep_their_own_fields_and_stay_together(managed, handlers):
    tmp_path, screen = managed
    stop = time.monotonic() + SECONDS
    counts = {}
    names = ["W%d" % k for k in range(THREADS)]
    for name in names:
        # The thread's own handler first: records are formatted under different locks at once.
        own = threnn.TaskLogHandler(str(tmp_path / ("own-" + name)))
        handlers.append(own)
        log = logging.getLogger("torvane.test." + name)
        log.handlers[:] = [own]
        log.filters[:] = [PerThread()]
        log.setLevel(logging.INFO)

    def work():
        name = threading.current_thread().name
        log = logging.getLogger("torvane.test." + name)
        n = 0
        while time.monotonic() < stop:
            log.info("\n".join("%s record %d line %d" % (name, n, i) for i in range(1, LINES + 1)))
            n += 1
        counts[name] = n

    threads = [threading.Thread(target=work, name=name) for name in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    threnn.managed_handlers.tasklog.flush()
    assert len(counts) == THREADS and all(counts.values())

    for h in handlers:
        h.flush()
    for name in names:
        own_lines = (tmp_path / ("own-" + name)).read_text().splitlines()
        assert len(own_lines) == counts[name] * LINES
        check_task_log(own_lines)
        assert {TASK_LINE.match(line).group(6) for line in own_lines} == {name}
    task_lines = (tmp_path / "task.log").read_text().splitlines()
    assert len(task_lines) == sum(counts.values()) * LINES
    check_task_log(task_lines)

    screen_lines = screen.getvalue().splitlines()
    assert len(screen_lines) == len(task_lines)
    for at in range(0, len(screen_lines), LINES):
        block = [SCREEN_LINE.search(line).groups() for line in screen_lines[at:at + LINES]]
        assert [b[:2] for b in block] == [block[0][:2]] * LINES
        assert [b[2] for b in block] == [str(i) for i in range(1, LINES + 1)]
