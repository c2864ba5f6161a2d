"""The managed handlers' own steps: microseconds per ``handler.handle(record)`` of a one-line record.

Ours is the managed handler (task log to a file, screen to /dev/null, and the screen following
``sys.stdout``); the peer is the standard library's ``logging.StreamHandler`` with a formatter of
the same class on the same kind of stream, so both do the same formatting, writing and flushing
and differ only in the handler's steps (filter, lock, emit, flush). The limit is the formatter's
``format`` and the stream's ``write`` and ``flush`` called directly, without any handler.
Printed with the log line's native fast paths on, then from a fresh process with them off.

Run: PYTHONPATH=python .venv/bin/python bench/bench_log_handlers.py
"""

import contextlib
import logging
import os
import sys
import tempfile
import time

from log_fast_paths import both_ways
from torvane.log import threnn

N = 50000
REPEAT = 7


def best_of(fn):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best / N * 1e6


def handle_time(handler, record):
    handle = handler.handle
    return best_of(lambda: [handle(record) for _ in range(N)])


def direct_time(formatter, stream, record):
    fmt, write, flush = formatter.format, stream.write, stream.flush

    def run():
        for _ in range(N):
            write(fmt(record) + "\n")
            flush()

    return best_of(run)


def report(name, ours, peer, limit):
    print("%s: ours %.2f us, peer %.2f us, ratio ours/peer %.2f, limit %.2f us (ours/limit %.2f)"
          % (name, ours, peer, ours / peer, limit, ours / limit))


def main():
    record = threnn.ThrennLogRecord("torvane.bench.handlers", logging.INFO, "f.py", 1,
                                    "device answered in %d ms", (12,), None)
    tasklog = threnn.managed_handlers.tasklog
    screen = threnn.managed_handlers.screen
    with tempfile.TemporaryDirectory() as tmp, open(os.devnull, "w") as devnull, \
            open(os.path.join(tmp, "peer.log"), "a") as peer_file, \
            open(os.path.join(tmp, "limit.log"), "a") as limit_file:
        tasklog.changeFile(os.path.join(tmp, "ours.log"))
        try:
            rows = [("handle one line, task log", tasklog, peer_file, limit_file,
                     threnn.TaskLogFormatter)]
            screen.stream = devnull
            rows.append(("handle one line, screen", screen, devnull, devnull,
                         threnn.ColouredScreenFormatter))
            for name, ours, peer_stream, limit_stream, formatter_class in rows:
                peer = logging.StreamHandler(peer_stream)
                peer.setFormatter(formatter_class())
                report(name, handle_time(ours, record), handle_time(peer, record),
                       direct_time(formatter_class(), limit_stream, record))
            # The screen handler as set up by default: it follows sys.stdout.
            screen.stream = None
            peer = logging.StreamHandler(devnull)
            peer.setFormatter(threnn.ColouredScreenFormatter())
            with contextlib.redirect_stdout(devnull):
                times = (handle_time(screen, record), handle_time(peer, record),
                         direct_time(threnn.ColouredScreenFormatter(), devnull, record))
            report("handle one line, screen on sys.stdout", *times)
        finally:
            tasklog.changeFile(None)
            screen.stream = None


if __name__ == "__main__":
    sys.exit(both_ways(main, __file__))
