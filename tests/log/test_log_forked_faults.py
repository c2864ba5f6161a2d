"""Forked task logs under faults: workers that merge while others write, workers killed or cut
short, child files that cannot be made, parent files with awkward names."""

import io
import logging
import os
import re
import resource
import signal
import threading

import pytest

from tasklog_support import FORK, run_child
from torvane.log.threnn import TaskLogHandler

log = logging.getLogger("torvane.test")

HEAD = (r"(\d+): \S+: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d: %(?:TEST|LOG)-6-INFO: "
        r"%(?:\[part=(\d+)\.(\d)/(\d)\])?\[pid=(\d+)\]\[pname=[^\]]+\](?:\[tid=\d+\]\[tname=[^\]]+\])?: ")
HEADED = re.compile(HEAD + "(.*)$")


def headed(path):
    """The lines of a task-log file, each checked to be one whole headed line."""
    with open(path, "rb") as f:
        text = f.read().decode()
    assert text.endswith("\n")
    lines = text[:-1].split("\n")
    for line in lines:
        assert HEADED.match(line), "not a whole task-log line: %r" % line[:200]
    return lines


def message(line):
    return HEADED.match(line).group(6)


# --- a block cut short never glues onto the next line


def cut_block(path):
    """What a worker killed during its merge leaves: its Begin line, a line, half a line."""
    with open(path, "ab") as f:
        f.write(b"0: host: 2024-01-01T00:00:00: %LOG-6-INFO: %[pid=1][pname=P]: "
                b">>>> Begin child log gone:pid-1\n"
                b"1: host: 2024-01-01T00:00:00: %TEST-6-INFO: %[pid=1][pname=P]: whole\n"
                b"2: host: 2024-01-01T00:00:00: %TEST-6-INFO: %[pid=1][pname=P]: ha")


@pytest.mark.parametrize("next_writer", ["parent record", "merged block"])
def test_the_line_after_a_cut_block_starts_a_line(tasklog, next_writer):
    tasklog.enableForked(consolidate=True)
    log.info("before")
    cut_block(tasklog.logfile)
    if next_writer == "parent record":
        log.info("after")
    else:
        run_child(lambda: log.info("after"))
    lines = open(tasklog.logfile).read().split("\n")
    assert lines[3].endswith(": ha")
    assert HEADED.match(lines[4]) and lines.pop() == ""
    assert [message(line) for line in lines[4:]][-2 if next_writer == "merged block" else -1] == "after"


def test_a_merge_refused_at_the_file_size_limit_does_not_glue(tasklog):
    tasklog.enableForked(consolidate=True)
    with open(tasklog.logfile, "a") as f:
        f.write(("x" * 99 + "\n") * 1000)
    limit = os.path.getsize(tasklog.logfile) + 500

    def child():
        for i in range(40):
            log.info("child line %d of a block that the file-size limit cuts", i)
        # the merge at exit writes past the limit: the write is refused part way
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    p = FORK.Process(target=child)
    p.start()
    p.join(60)
    assert os.path.getsize(tasklog.logfile) == limit  # cut inside a line
    log.info("parent after the cut")
    with open(tasklog.logfile) as f:
        last = f.read().split("\n")[-2]
    assert HEADED.match(last) and message(last) == "parent after the cut"


# --- a child whose own file cannot be made


@pytest.mark.parametrize("name", ["missing/dir/child.log", "x" * 300], ids=["no directory", "too long"])
def test_a_child_without_a_file_of_its_own_writes_the_parent_file(tasklog, capfd, name):
    log.info("parent before")
    with tasklog.next_fork_logfile(name, consolidate=True):
        run_child(lambda: [log.info("child %d", i) for i in range(3)])
    log.info("parent after")
    got = [message(line) for line in headed(tasklog.logfile)]
    assert got == ["parent before", "child 0", "child 1", "child 2", "parent after"]
    err = capfd.readouterr().err
    assert err.count("could not create its task log") == 1, err
    assert ("its records go to %s" % tasklog.logfile) in err
    assert ("[Errno %d]" % (2 if name.startswith("missing") else 36)) in err


# --- Begin and End on one line each, whatever the parent file's name


@pytest.mark.parametrize("name, shown", [(b"Task\nLog", r"Task\nLog"), (b"Task-\xff\xfe", r"Task-\xff\xfe")],
                         ids=["line feed", "not UTF-8"])
def test_begin_and_end_lines_for_any_parent_name(tmp_path, handlers, name, shown):
    h = TaskLogHandler(os.fsdecode(os.fsencode(str(tmp_path)) + b"/" + name))
    handlers.append(h)
    logger = logging.getLogger("torvane.log.threnn")
    logger.addHandler(h)
    logger.setLevel(logging.INFO)
    log.addHandler(h)
    log.setLevel(logging.INFO)
    log.propagate = False
    h.enableForked(consolidate=True)
    pid = run_child(lambda: log.info("child line"))
    child = "%s/%s:pid-%d" % (tmp_path, shown, pid)
    assert [message(line) for line in headed(h.logfile)] == [
        ">>>> Begin child log " + child, "child line", "<<<< End child log " + child]
    assert os.listdir(tmp_path) == [os.fsdecode(name)]


# --- memory stays bounded when a large child file is merged


def test_merging_a_large_child_file_takes_bounded_memory(tasklog, tmp_path):
    import multiprocessing.util

    report = tmp_path / "rss"
    size = 48 * 10**6

    def child():
        chunk = ("%s\n" % ("y" * 99)) * 10000  # 1 MB of short lines
        for _ in range(size // len(chunk)):
            tasklog.stream.write(chunk)
        tasklog.flush()

        def peak(tag):
            with open(report, "a") as f:
                f.write("%s %d\n" % (tag, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))

        # around the merge, which runs at exit priority -9999
        multiprocessing.util.Finalize(None, peak, args=("before",), exitpriority=-9998)
        multiprocessing.util.Finalize(None, peak, args=("after",), exitpriority=-10000)

    tasklog.enableForked(consolidate=True)
    run_child(child)
    peaks = dict(line.split() for line in report.read_text().splitlines())
    assert os.path.getsize(tasklog.logfile) >= size
    assert int(peaks["after"]) - int(peaks["before"]) < 16 << 10  # KiB


# --- the storm: 32 workers merging at once, some killed, while the parent logs

WORKERS, RECORDS = 32, 1000
KILLED_HALFWAY = set(range(0, WORKERS, 8))  # 4 workers killed while they log
KILLED_AT_EXIT = set(range(4, WORKERS, 8))  # 4 killed as they start to merge
BODY = re.compile(r"w(\d\d) rec (\d{4}) ([abc])$|parent (\d+) ([abc])$|(>>>> Begin|<<<< End) child log .*:pid-(\d+)$")


def test_storm_of_workers_merging_while_the_parent_logs(tasklog):
    tasklog.enableForked(consolidate=True)
    reached = [FORK.Event() for _ in range(WORKERS)]

    def work(k):
        for i in range(RECORDS):
            log.info("w%02d rec %04d a\nw%02d rec %04d b\nw%02d rec %04d c", k, i, k, i, k, i)
            if i == RECORDS // 2 and k in KILLED_HALFWAY:
                reached[k].set()
                threading.Event().wait(60)  # killed here
        reached[k].set()

    procs = [FORK.Process(target=work, args=(k,)) for k in range(WORKERS)]
    for p in procs:
        p.start()
    done = threading.Event()
    written = []

    def parent_records():
        n = 0
        while not done.is_set() or n < 300:
            log.info("parent %d a\nparent %d b\nparent %d c", n, n, n)
            written.append(n)
            n += 1

    writer = threading.Thread(target=parent_records)
    writer.start()
    for k in sorted(KILLED_HALFWAY | KILLED_AT_EXIT):
        assert reached[k].wait(60)
        try:
            os.kill(procs[k].pid, signal.SIGKILL)
        except ProcessLookupError:  # a worker killed at exit may be gone already
            pass
    for p in procs:
        p.join(120)
    done.set()
    writer.join()
    log.info("parent at the end")
    killed = {procs[k].pid for k in KILLED_HALFWAY | KILLED_AT_EXIT}
    assert {p.pid for p in procs if p.exitcode != 0} <= killed

    with open(tasklog.logfile) as f:
        lines = f.read().split("\n")
    assert lines.pop() == ""
    assert message(lines.pop()) == "parent at the end"  # the parent's handler still writes
    parent_pid, blocks, parent_seen = os.getpid(), {}, []
    current = None  # pid of the block being read
    for line in lines:
        m = HEADED.match(line)
        b = m and BODY.match(m.group(6))
        if not b:
            # only the last line of a block whose merge was killed may be cut short
            assert current in killed and not blocks[current]["ended"], line[:200]
            current = None
            continue
        pid = int(m.group(5))
        if b.group(6) == ">>>> Begin":
            assert current is None or current in killed, "block opened inside another block"
            current = int(b.group(7))
            blocks[current] = {"records": [], "ended": False}
        elif b.group(6) == "<<<< End":
            assert current == int(b.group(7)) == pid
            blocks[current]["ended"] = True
            current = None
        elif b.group(4) is not None:
            # a parent line is never inside a completed block; a killed merge ends where it ends
            assert pid == parent_pid
            if current is not None:
                assert current in killed
                current = None
            parent_seen.append((int(b.group(4)), b.group(5), m.group(2), m.group(3)))
        else:
            assert current == pid, "a worker line outside its own block"
            blocks[pid]["records"].append((int(b.group(1)), int(b.group(2)), b.group(3), m.group(2), m.group(3)))

    def whole(seen, key):
        """Records of three lines each, their lines together and in order."""
        out = []
        for i in range(0, len(seen) - len(seen) % 3, 3):
            group = seen[i:i + 3]
            assert [g[-3] for g in group] == ["a", "b", "c"], group
            assert len({g[-2] for g in group}) == 1 and [g[-1] for g in group] == ["1", "2", "3"]
            assert len({key(g) for g in group}) == 1
            out.append(key(group[0]))
        return out, seen[len(seen) - len(seen) % 3:]

    got, rest = whole(parent_seen, lambda g: g[0])
    assert got == written and rest == []
    survivors = {procs[k].pid: k for k in range(WORKERS) if procs[k].pid not in killed}
    for pid, k in survivors.items():
        assert blocks[pid]["ended"]
        got, rest = whole(blocks[pid]["records"], lambda g: (g[0], g[1]))
        assert got == [(k, i) for i in range(RECORDS)] and rest == []
    for pid in set(blocks) - set(survivors):  # killed while merging: a prefix of their records
        k = next(k for k in range(WORKERS) if procs[k].pid == pid)
        got, _ = whole(blocks[pid]["records"], lambda g: (g[0], g[1]))
        assert got == [(k, i) for i in range(len(got))]
    for pid in survivors:
        assert not os.path.exists(tasklog.logfile + ":pid-%d" % pid)


def test_a_handler_set_up_without_our_constructor_still_writes(tasklog):
    class Bare(TaskLogHandler):
        def __init__(self, stream):
            logging.StreamHandler.__init__(self, stream)

    for consolidating in (False, True):  # before and after workers merge in this process
        if consolidating:
            tasklog.enableForked(consolidate=True)
        stream = io.StringIO()
        h = Bare(stream)
        h.setFormatter(logging.Formatter("%(message)s"))
        h.handle(logging.LogRecord("x", logging.INFO, "f.py", 1, "hi", (), None))
        assert stream.getvalue() == "hi\n"
