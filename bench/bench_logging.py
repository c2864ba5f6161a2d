"""Task-log logging: our managed handlers and formatters against standard-library peers.

(a) microseconds per ``logger.info`` through the managed handlers (task log to a file, screen to
    /dev/null) against ``logging.FileHandler`` + ``logging.StreamHandler`` whose format strings
    print the same fields;
(b) the same for a 30-line message, and for 4 threads logging at once (for 30 lines the peer
    writes one header and 29 bare lines, ours 30 headed lines with their own numbers and tags:
    that row shows the price of the format, not a like-for-like race), and for one line once
    workers consolidate their task logs (each record then takes the file's record lock);
(c) ``TaskLogFormatter.format`` alone against a straightforward pure-Python formatter that builds
    the same lines.

The first rows also print the limit: our record and the logging framework's calls through two
handlers that do nothing, plus writing and flushing the same lines to the same streams. Targets:
one line no more than 0.7 of the peer; 30 lines no more than 2x the peer's one header.

Every row is printed twice: with the log line's native fast paths on, then from a fresh process
with TORVANE_LOG_FAST_PATHS=0 (the plain path only).

Run: PYTHONPATH=python .venv/bin/python bench/bench_logging.py
"""

import gc
import itertools
import logging
import os
import socket
import sys
import tempfile
import threading
import time

from log_fast_paths import both_ways
from torvane.log import threnn
from torvane.utils.utils import get_time

N = 20000
REPEAT = 5
THREADS = 4
MESSAGE_30 = "\n".join("line %d of a long device reply" % i for i in range(30))

HOST = socket.gethostname()
PEER_TASK_FMT = (
    "%(relativeCreated)d: " + HOST + ": %(asctime)s: %%%(name)s-%(levelno)s-%(levelname)s: "
    "%%[pid=%(process)s][pname=%(processName)s]: %(message)s"
)
# While threads run, task-log lines also carry the thread id and name.
PEER_THREADED_TASK_FMT = PEER_TASK_FMT.replace(
    "]: %(message)s", "][tid=%(thread)s][tname=%(threadName)s]: %(message)s")
PEER_SCREEN_FMT = "%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"
DATEFMT = "%Y-%m-%dT%H:%M:%S"


def best_of(fn, count):
    """Best time per call in microseconds over REPEAT rounds of `count` calls."""
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn(count)
        best = min(best, time.perf_counter() - start)
    return best / count * 1e6


def run_threads(log, message, count):
    per = count // THREADS

    def work():
        for _ in range(per):
            log.info(message)

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def setup_ours(tmp, devnull):
    tasklog = threnn.managed_handlers.tasklog
    screen = threnn.managed_handlers.screen
    tasklog.changeFile(os.path.join(tmp, "ours.log"))
    screen.stream = devnull
    log = logging.getLogger("torvane.bench.ours")
    log.propagate = False
    log.setLevel(logging.INFO)
    log.addHandler(tasklog)
    log.addHandler(screen)
    return log


def setup_peer(tmp, devnull, task_fmt=PEER_TASK_FMT, name="bench.peer"):
    log = logging.getLogger(name)
    log.propagate = False
    log.setLevel(logging.INFO)
    fh = logging.FileHandler(os.path.join(tmp, "peer.log"))
    fh.setFormatter(logging.Formatter(task_fmt, DATEFMT))
    sh = logging.StreamHandler(devnull)
    sh.setFormatter(logging.Formatter(PEER_SCREEN_FMT, DATEFMT))
    log.addHandler(fh)
    log.addHandler(sh)
    return log


class PythonTaskLogFormatter(logging.Formatter):
    """The task-log line built the plain way, in Python, from the same records."""

    FMT = threnn.TaskLogFormatter.MESSAGE_FORMAT
    counter = itertools.count(10**9)

    def __init__(self):
        super().__init__(self.FMT, DATEFMT)

    def converter(self, seconds):
        return get_time(seconds).timetuple()

    @staticmethod
    def tags_text(tags):
        if not tags:
            return ""
        return "%" + "".join("[%s=%s]" % kv for kv in sorted(tags.items())) + ": "

    def line(self, values):
        values = dict(values)
        values["tags"] = self.tags_text(values["tags"])
        return self.FMT % values

    def format(self, record):
        message = record.getMessage()
        record.asctime = self.formatTime(record, self.datefmt)
        if record.exc_info and not record.exc_text:
            record.exc_text = self.formatException(record.exc_info)
        if record.exc_text:
            message = (message if message.endswith("\n") else message + "\n") + record.exc_text
        record.message = message
        lines = message.splitlines()
        if len(lines) <= 1:
            return self.line(record.__dict__)
        parts = record.__dict__.get("py_parts")
        if parts is None:
            parts = []
            for index, text in enumerate(lines, 1):
                part = dict(record.__dict__)
                if index > 1:
                    part["seqnum"] = next(self.counter)
                part["tags"] = dict(record.tags, part="%s.%s/%s" % (record.seqnum, index, len(lines)))
                part["message"] = text
                parts.append(part)
            record.py_parts = parts
        return "\n".join(self.line(p) for p in parts)


def report(name, ours, peer, limit=None):
    line = "%s: ours %.2f us, peer %.2f us, ratio ours/peer %.2f" % (name, ours, peer, ours / peer)
    if limit is not None:
        line += ", limit %.2f us (ours/limit %.2f)" % (limit, ours / limit)
    print(line)


def limit_of(tmp, devnull, timed, message, args, count):
    """The floor under one of our logging calls: our record and the logging framework's calls with
    two handlers that do nothing (a C call each), plus writing and flushing the same text to the
    same two kinds of stream. Filling the lines natively costs next to nothing beside these."""
    log = logging.getLogger("torvane.bench.limit")
    log.propagate = False
    log.setLevel(logging.INFO)
    for _ in range(2):
        idle = logging.Handler()
        idle.handle = id
        log.addHandler(idle)
    calls = timed(log, threnn.ThrennLogRecord, lambda n: [log.info(message, *args) for _ in range(n)],
                  count)
    record = threnn.ThrennLogRecord(log.name, logging.INFO, "f.py", 1, message, args, None)
    task = threnn.TaskLogFormatter().format(record) + "\n"
    screen = threnn.ColouredScreenFormatter().format(record) + "\n"
    with open(os.path.join(tmp, "limit.log"), "a") as f:
        def write(n):
            for _ in range(n):
                f.write(task)
                f.flush()
                devnull.write(screen)
                devnull.flush()
        writes = best_of(write, count)
    return calls + writes


def main():
    factory = logging.getLogRecordFactory()
    with tempfile.TemporaryDirectory() as tmp, open(os.devnull, "w") as devnull:
        ours = setup_ours(tmp, devnull)
        peer = setup_peer(tmp, devnull)
        threaded_peer = setup_peer(tmp, devnull, PEER_THREADED_TASK_FMT, "bench.peer.threads")

        def timed(log, record_factory, fn, count):
            logging.setLogRecordFactory(record_factory)
            try:
                return best_of(fn, count)
            finally:
                logging.setLogRecordFactory(factory)

        def one_line(log):
            return lambda n: [log.info("device answered in %d ms", 12) for _ in range(n)]

        def thirty_lines(log):
            return lambda n: [log.info(MESSAGE_30) for _ in range(n)]

        def thirty_records(log):
            # The standard library heads only the first line of a message; to write the same
            # 30 headed lines it must log each line as a record of its own.
            lines = MESSAGE_30.split("\n")
            return lambda n: [log.info(line) for _ in range(n) for line in lines]

        def threaded(log):
            return lambda n: run_threads(log, "device answered", n)

        limits = {
            one_line: limit_of(tmp, devnull, timed, "device answered in %d ms", (12,), N),
            thirty_lines: limit_of(tmp, devnull, timed, MESSAGE_30, (), N // 10),
        }
        for name, make, make_peer, count, peer_log in (
            ("logger.info one line", one_line, one_line, N, peer),
            ("logger.info 30 lines (peer: one header)", thirty_lines, thirty_lines, N // 10, peer),
            ("logger.info 30 lines (peer: 30 headed lines)", thirty_lines, thirty_records,
             N // 10, peer),
            ("logger.info 4 threads", threaded, threaded, N, threaded_peer),
        ):
            report(
                name,
                timed(ours, threnn.ThrennLogRecord, make(ours), count),
                timed(peer_log, logging.LogRecord, make_peer(peer_log), count),
                limits.get(make) if make_peer is make else None,
            )

        # Once workers may merge their task logs into the file, every record that ours writes
        # takes the file's record lock (so that it never lands inside a worker's block); that
        # stays on for the process, so this row comes after the others.
        tasklog = threnn.managed_handlers.tasklog
        tasklog.enableForked(consolidate=True)
        tasklog.disableForked()
        tasklog._consolidate_forked_logs = False
        report(
            "logger.info one line, workers consolidating (record lock)",
            timed(ours, threnn.ThrennLogRecord, one_line(ours), N),
            timed(peer, logging.LogRecord, one_line(peer), N),
        )

        # (c) the formatter alone, over fresh records (nothing cached on them yet).
        source = logging.getLogger("torvane.bench.fmt")
        for name, message, count in (
            ("TaskLogFormatter.format one line", "device answered in 12 ms", N),
            ("TaskLogFormatter.format 30 lines", MESSAGE_30, N // 10),
        ):
            results = []
            for fmt in (threnn.TaskLogFormatter(), PythonTaskLogFormatter()):
                best = float("inf")
                for _ in range(REPEAT):
                    records = [source.makeRecord(source.name, 20, "f", 1, message, (), None)
                               for _ in range(count)]
                    # As timeit does: the collector would mostly time the records kept alive here.
                    gc.disable()
                    start = time.perf_counter()
                    for r in records:
                        fmt.format(r)
                    best = min(best, time.perf_counter() - start)
                    gc.enable()
                results.append(best / count * 1e6)
            report(name, *results)
        logging.setLogRecordFactory(factory)
        for h in peer.handlers + threaded_peer.handlers:
            h.close()


if __name__ == "__main__":
    sys.exit(both_ways(main, __file__))
